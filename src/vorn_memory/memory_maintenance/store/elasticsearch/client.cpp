// The maintenance store's own Elasticsearch client, built from the vector store's settings.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/endpoint.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;
using detail::arg;
using detail::kwonly;

namespace {

bool resolve_boolean_config(nb::handle value, bool default_value, const std::string& option) {
  if (value.is_none()) return default_value;
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_int(value)) {
    if (value.equal(nb::int_(0))) return false;
    if (value.equal(nb::int_(1))) return true;
  } else if (host::is_text(value)) {
    if (std::optional<bool> b = boolean_from_text(host::utf8(host::lower(host::strip(value))))) {
      return *b;
    }
  }
  throw nb::value_error((option + " must be a boolean value").c_str());
}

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

bool default_use_ssl() {
  return host::truthy(host::import_attr("vorn_memory.builder.memory_manager.shared", "DEFAULTS")
                          .attr("elasticsearch_use_ssl"));
}

nb::object build_elasticsearch_client(nb::handle config) {
  nb::object cloud_id = get(config, "cloud_id");
  nb::object api_key = get(config, "api_key");
  bool use_ssl = resolve_boolean_config(get(config, "use_ssl"), default_use_ssl(), "use_ssl");
  bool verify_certs = resolve_boolean_config(get(config, "verify_certs"), true, "verify_certs");
  nb::object raw_headers = get(config, "headers");
  nb::dict headers = host::is_mapping(raw_headers) ? shared::dict_of(raw_headers) : nb::dict();
  nb::object client_cls = host::import_attr("elasticsearch", "Elasticsearch");
  if (host::is_text(cloud_id) && !host::is_blank(cloud_id)) {
    return client_cls("cloud_id"_a = cloud_id, "api_key"_a = api_key,
                      "verify_certs"_a = verify_certs, "headers"_a = headers);
  }
  nb::object user = get(config, "user");
  nb::object password = get(config, "password");
  nb::object basic_auth = nb::none();
  if (host::is_text(user) && host::is_text(password)) basic_auth = nb::make_tuple(user, password);
  std::string url = normalize_host_text(get(config, "host"), use_ssl);
  nb::object port = get(config, "port");
  // A host that names its port keeps it; the port setting fills in only a bare host.
  if (!port.is_none()) url = detail::endpoint_url(url, host::str(port));
  nb::list hosts;
  hosts.append(host::text(url));
  return client_cls("hosts"_a = hosts, "basic_auth"_a = basic_auth,
                    "verify_certs"_a = verify_certs, "headers"_a = headers);
}

namespace {

void scanner_init(nb::handle self, nb::handle vector_store) {
  nb::object config = get(vector_store, "config");
  if (!host::is_mapping(config)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires a config mapping.");
  }
  nb::dict own = shared::clone_memory_config_payload(config);
  nb::object collection = get(own, "collection_name");
  if (!host::is_text(collection) || host::is_blank(collection)) {
    throw nb::value_error("Elasticsearch memory-maintenance scan requires collection_name.");
  }
  nb::object client = module_attr("_build_elasticsearch_client")(own);
  self.attr("_config") = own;
  self.attr("_collection_name") = collection;
  self.attr("_client") = client;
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
  fn("_normalize_elasticsearch_host", "",
     {arg("host"), kwonly("use_ssl", nb::bool_(default_use_ssl()))}, [text_result](host::Args& a) {
       return text_result(normalize_host_text(a[0], host::truthy(a[1])));
     });
  fn("_resolve_elasticsearch_boolean_config", "",
     {arg("value"), kwonly("default"), kwonly("option_name")}, [](host::Args& a) -> nb::object {
       return nb::bool_(resolve_boolean_config(a[0], host::truthy(a[1]), host::str(a[2])));
     });
  fn("_response_as_dict", "", {arg("response")},
     [](host::Args& a) { return response_as_dict(a[0]); });
  fn("_elasticsearch_status_code", "", {arg("error")},
     [status_result](host::Args& a) { return status_result(elasticsearch_status_code(a[0])); });
  fn("_is_resource_already_exists_error", "", {arg("error")},
     [](host::Args& a) -> nb::object { return nb::bool_(is_resource_already_exists_error(a[0])); });

  scanner.method("__init__", {arg("self"), kwonly("vector_store")},
                 none_after([](host::Args& a) { scanner_init(a[0], a[1]); }));
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
