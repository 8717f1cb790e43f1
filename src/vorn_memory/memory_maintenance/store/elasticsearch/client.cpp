// The maintenance store's own Elasticsearch client, built from the vector store's settings.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;
using detail::arg;
using detail::kwonly;

namespace {

namespace connection = detail::elasticsearch;

// Text is stripped before normalize_host sees it. Any other type skips that call and leaves url
// unset, so None and a text that yields no URL end in the same ValueError.
std::string normalize_host_text(nb::handle host_value, bool use_ssl) {
  std::optional<std::string> url;
  if (host::is_text(host_value)) {
    url = normalize_host(host::utf8(host::strip(host_value)), use_ssl);
  }
  if (!url) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires a non-empty host.");
  }
  return *url;
}

}  // namespace

bool default_use_ssl() { return connection::default_use_ssl(); }

// The library's one client of the store section; the scan's own refusals come first, with the
// scan's messages.
nb::object build_elasticsearch_client(nb::handle config) {
  // An absent use_ssl falls back to default_use_ssl(), and the result serves only the host check
  // below, because build_client reads the config again for itself.
  bool use_ssl = connection::boolean_setting(get(config, "use_ssl"), default_use_ssl(), "use_ssl");
  // The result is dropped, so this call matters only for an error it may raise before a client
  // exists.
  connection::boolean_setting(get(config, "verify_certs"), true, "verify_certs");
  nb::object cloud_id = get(config, "cloud_id");
  // A non-blank cloud_id makes the host optional. A cloud_id of "  " counts as missing, so the
  // host is checked then, and its normalized form is discarded.
  if (!host::is_text(cloud_id) || host::is_blank(cloud_id)) {
    normalize_host_text(get(config, "host"), use_ssl);
  }
  return connection::build_client(config);
}

namespace {

void scanner_init(nb::handle self, nb::handle vector_store) {
  nb::object config = get(vector_store, "config");
  if (!host::is_mapping(config)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires a config mapping.");
  }
  // From here on only the clone is used: the collection name, the client and _config all come from
  // it, not from the vector store's own mapping.
  nb::dict own = shared::clone_memory_config_payload(config);
  nb::object collection = get(own, "collection_name");
  if (!host::is_text(collection) || host::is_blank(collection)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires collection_name.");
  }
  // Looked up as a module attribute rather than called directly, so a replacement set on the
  // module takes effect here. It runs before the first assignment to self, so a failure leaves
  // none of these attributes set.
  nb::object client = module_attr("_build_elasticsearch_client")(own);
  self.attr("_config") = own;
  self.attr("_collection_name") = collection;
  self.attr("_client") = client;
  // Start state of a scan: no page size, no open point in time and no cursor, with page 1 next.
  self.attr("_page_size") = nb::none();
  self.attr("_next_page") = nb::int_(1);
  self.attr("_pit_id") = nb::none();
  self.attr("_search_after") = nb::none();
}

}  // namespace

void bind_client(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner) {
  auto text_result = [](const std::string& s) -> nb::object { return host::text(s); };
  auto status_result = [](std::optional<long long> s) -> nb::object {
    return s ? nb::object(nb::int_(*s)) : nb::none();
  };
  fn("_build_elasticsearch_client", "", {arg("config")},
     [](host::Args& a) { return build_elasticsearch_client(a[0]); });
  // The use_ssl default is computed once, while the module is being bound, whereas
  // build_elasticsearch_client asks for it on each call.
  fn("_normalize_elasticsearch_host", "",
     {arg("host"), kwonly("use_ssl", nb::bool_(default_use_ssl()))}, [text_result](host::Args& a) {
       return text_result(normalize_host_text(a[0], host::truthy(a[1])));
     });
  fn("_resolve_elasticsearch_boolean_config", "",
     {arg("value"), kwonly("default"), kwonly("option_name")}, [](host::Args& a) -> nb::object {
       return nb::bool_(
           connection::boolean_setting(a[0], host::truthy(a[1]), host::str(a[2])));
     });
  fn("_response_as_dict", "", {arg("response")},
     [](host::Args& a) { return response_as_dict(a[0]); });
  // An error without a status gives None in Python, not 0.
  fn("_elasticsearch_status_code", "", {arg("error")},
     [status_result](host::Args& a) { return status_result(elasticsearch_status_code(a[0])); });
  fn("_is_resource_already_exists_error", "", {arg("error")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_resource_already_exists_error(a[0])); });

  // Python requires __init__ to return None, and scanner_init returns nothing itself, hence the
  // wrapper.
  scanner.method("__init__", {arg("self"), kwonly("vector_store")},
                 none_after([](host::Args& a) { scanner_init(a[0], a[1]); }));
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
