#include <gtest/gtest.h>

#include <string>

#include "vorn_memory/detail/endpoint.hpp"

namespace {

TEST(DetailEndpoint, APortIsAppendedOnlyWhenTheHostHasNone) {
  struct Case {
    const char *host, *port, *url;
  } cases[] = {
      {"http://es.local", "9200", "http://es.local:9200"},
      {"http://es.local:9200", "9200", "http://es.local:9200"},
      {"http://es.local:9300", "9200", "http://es.local:9300"},
      {"es.local:9200", "9200", "es.local:9200"},
      {"http://es.local/", "9200", "http://es.local:9200"},
      {"https://user:pw@es.local", "9243", "https://user:pw@es.local:9243"},
      {"https://user:pw@es.local:9243", "9200", "https://user:pw@es.local:9243"},
      {"http://[::1]", "9200", "http://[::1]:9200"},
      {"http://[::1]:9201", "9200", "http://[::1]:9201"},
      {"http://es.local", "", "http://es.local"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn_memory::detail::endpoint_url(c.host, c.port), c.url);
}

}  // namespace
