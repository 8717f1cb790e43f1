/*
 * Checks how a host setting and a port setting become one endpoint URL, by running a table of
 * pairs through the builder and comparing the text that comes out.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn_memory/detail/endpoint.hpp"

namespace {

// A colon is not proof of a port: those in "user:pw@" and inside IPv6 brackets do not count. A
// lone trailing slash goes when the port is appended, but a slash after a path stays. An empty
// port setting leaves the host as it is.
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
      // The port goes after the host, before any path.
      {"https://es.local/prefix", "9200", "https://es.local:9200/prefix"},
      {"https://es.local/prefix/", "9200", "https://es.local:9200/prefix/"},
      {"es.local/prefix", "9200", "es.local:9200/prefix"},
      {"https://user:pw@es.local/a/b", "9243", "https://user:pw@es.local:9243/a/b"},
      {"http://[::1]/x", "9200", "http://[::1]:9200/x"},
      {"http://es.local?x=1", "9200", "http://es.local:9200?x=1"},
      {"https://es.local:9243/prefix", "9200", "https://es.local:9243/prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn_memory::detail::endpoint_url(c.host, c.port), c.url);
}

}  // namespace
