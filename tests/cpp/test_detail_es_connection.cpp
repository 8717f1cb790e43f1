// The one host rule of every Elasticsearch client the library opens.
#include <gtest/gtest.h>

#include "vorn_memory/detail/elasticsearch/connection.hpp"

namespace es = vorn_memory::detail::elasticsearch;

TEST(EsConnection, NodeUrl) {
  struct Case {
    const char* host;
    bool use_ssl;
    const char* port;
    const char* expected;
  };
  const Case cases[] = {
      // A bare host: scheme from use_ssl, then the port setting, else the Elasticsearch port.
      {"es.local", false, "9201", "http://es.local:9201"},
      {"es.local", true, "", "https://es.local:9200"},
      {" es.local// ", true, "", "https://es.local:9200"},
      {"es.local:9300", true, "9201", "https://es.local:9300"},
      {"[::1]", false, "", "http://[::1]:9200"},
      // A URL keeps its scheme whatever use_ssl says, and its scheme's port when none is given.
      {"https://es.example.com", false, "", "https://es.example.com"},
      {"http://es.local/prefix", true, "9200", "http://es.local:9200/prefix"},
      {"https://es.local:9243", false, "9200", "https://es.local:9243"},
  };
  for (const Case& c : cases) {
    const std::string host = c.host;
    EXPECT_EQ(es::node_url(host, host.find("://") != std::string::npos, c.use_ssl, c.port),
              c.expected)
        << c.host;
  }
  EXPECT_EQ(es::normalize_host("  ", true), std::nullopt);
}
