// The host names of the self-hosted client's module: its constants and the
// AsyncSelfHostedMemoryClient class.
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client_ops.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client {

// Fills the module in a fixed order: the engine's helpers, the constants, then the class. Each
// entry's lambda picks its arguments out of host::Args by position, in the order the parameter
// list declares them, so adding or moving a parameter means changing the indices in its lambda
// too.
void bind(nb::module_& m) {
  using namespace ops;
  m.doc() = "Asynchronous REST client of a self-hosted memory engine server.";

  // Deprecation warnings are shown once per issuing place, process-wide.
  host::import_attr("warnings", "filterwarnings")(
      "default", nb::arg("category") = nb::handle(PyExc_DeprecationWarning));
  m.attr("setup_config") = host::import_attr("mem0.memory.setup", "setup_config");
  m.attr("get_user_id") = host::import_attr("mem0.memory.setup", "get_user_id");
  m.attr("capture_client_event") =
      host::import_attr("mem0.memory.telemetry", "capture_client_event");
  m.attr("api_error_handler") = host::import_attr("mem0.client.utils", "api_error_handler");
  // Runs the engine's setup while the module is being built, before a client can exist. An
  // exception raised here leaves bind before the class is published.
  m.attr("setup_config")();

  m.attr("DEFAULT_HOST") = DEFAULT_HOST;
  m.attr("AUTH_TOKEN_PREFIX") = AUTH_TOKEN_PREFIX;
  m.attr("MEM0_USER_ID_HEADER") = MEM0_USER_ID_HEADER;
  m.attr("API_KEY_HEADER") = API_KEY_HEADER;
  m.attr("API_ENDPOINT_MEMORIES") = API_ENDPOINT_MEMORIES;
  m.attr("API_ENDPOINT_SEARCH") = API_ENDPOINT_SEARCH;
  m.attr("TELEMETRY_EVENT_INIT") = TELEMETRY_EVENT_INIT;
  m.attr("SYNC_TYPE_ASYNC") = SYNC_TYPE_ASYNC;
  m.attr("TELEMETRY_KEY_SYNC_TYPE") = TELEMETRY_KEY_SYNC_TYPE;
  m.attr("TELEMETRY_KEY_BASE_URL") = TELEMETRY_KEY_BASE_URL;
  m.attr("DEFAULT_OUTPUT_FORMAT") = DEFAULT_OUTPUT_FORMAT;
  m.attr("DEPRECATION_WARNING_MESSAGE") = DEPRECATION_WARNING_MESSAGE;
  m.attr("INSECURE_REDIRECT_ERROR_MESSAGE") = INSECURE_REDIRECT_ERROR_MESSAGE;
  m.attr("API_KEY_MISSING_ERROR") = API_KEY_MISSING_ERROR;
  m.attr("ORG_PROJECT_ID_ERROR") = ORG_PROJECT_ID_ERROR;
  m.attr("SEARCH_IDENTIFIER_ERROR") = SEARCH_IDENTIFIER_ERROR;
  m.attr("GET_ALL_IDENTIFIER_ERROR") = GET_ALL_IDENTIFIER_ERROR;
  m.attr("DELETE_IDENTIFIER_ERROR") = DELETE_IDENTIFIER_ERROR;
  m.attr("FILTERED_DELETE_REFUSED_ERROR") = FILTERED_DELETE_REFUSED_ERROR;
  m.attr("DEFAULT_TIMEOUT") = DEFAULT_TIMEOUT;
  // The two HTTP redirects that require the method and body to be repeated unchanged.
  m.attr("REDIRECT_STATUS_CODES") = nb::make_tuple(307, 308);

  // The builder gathers the class piece by piece; host code cannot reach the class through the
  // module until build() at the end.
  detail::ClassBuilder cls(kClass, kModule);
  nb::object none = nb::none();
  // construct already takes host::Args itself, so it is passed without a lambda. The prefix and
  // the three defaults can only be given by name; an empty prefix is one that compose_base_url
  // adds nothing for.
  cls.method("__init__",
             {arg("self"), opt("api_key"), opt("host"), opt("org_id"), opt("project_id"),
              opt("client"), kwonly("api_prefix", nb::str("")), kwonly("default_user_id", none),
              kwonly("default_uid", none), kwonly("default_agent_id", none)},
             construct,
             "Creates the client from its key (or MEM0_API_KEY) and the server's address. No "
             "request is made.");

  // Tests one key and value pair: the key must fold to an identifier name and the value must be
  // non-empty text. ("User_ID", "bob") is true, while ("user_id", "") and ("user_id", 7) are
  // false.
  cls.static_method("_is_identifier_key", {arg("key"), arg("value")}, [](host::Args& a) {
    nb::object key = a[0], value = a[1];
    // The host lower-cases the key first, so a key that is not text fails the same way.
    nb::object lowered = key.attr("lower")();
    // The type test has to stand before nb::len: a number has no length, and asking for one would
    // raise instead of giving false.
    return nb::cast(is_identifier_key_name(host::utf8(lowered)) &&
                    nb::isinstance<nb::str>(value) && nb::len(value) > 0);
  });
  // One routine serves three host names, because to_filter_node takes the whole value and
  // scan_identifiers branches on the kind of each node. The identifiers go into the caller's own
  // ids mapping by item assignment: found keys are overwritten, other entries stay, and the return
  // value is None.
  auto scan = [](host::Args& a) {
    FoundIdentifiers found;
    // The scan fills a local list first, so a value that fails to convert leaves the caller's ids
    // untouched.
    scan_identifiers(to_filter_node(a[0], 0), found);
    nb::handle ids = a[1];
    for (const auto& [k, v] : found) ids[host::text(k)] = host::text(v);
    return nb::object(nb::none());
  };
  cls.static_method("_scan_dict_for_identifiers", {arg("obj"), arg("ids")}, scan);
  cls.static_method("_scan_list_for_identifiers", {arg("obj"), arg("ids")}, scan);
  cls.static_method("_scan_for_identifiers", {arg("obj"), arg("ids")}, scan);
  // Index 1 is the filters, since index 0 holds self. Unlike the scan methods above, this one
  // returns its findings as a dict.
  cls.method("_extract_identifier_from_filters", {arg("self"), arg("maybe_filters")},
             [](host::Args& a) { return nb::object(ids_to_dict(extract_identifiers(a[1]))); });
  cls.static_method("_parse_filters", {arg("maybe_filters")},
                    [](host::Args& a) { return parse_filters(a[0]); });
  // The extra keywords arrive gathered as the single argument a[2]. The routine returns void, so
  // the lambda hands back None explicitly.
  cls.method("_ensure_identifiers", {arg("self"), arg("container"), varkw("kwargs")},
             [](host::Args& a) {
               ensure_identifiers(a[0], a[1], a[2]);
               return nb::object(nb::none());
             });
  // self is accepted for the method call but not passed on; the rows, filters and operation name
  // are all the routine receives.
  cls.method("_filter_listed_rows",
             {arg("self"), arg("rows"), arg("filters"), opt("operation", nb::str("memory.list"))},
             [](host::Args& a) { return filter_listed_rows(a[1], a[2], a[3]); });
  cls.method("_prepare_params", {arg("self")},
             [](host::Args& a) { return nb::object(prepare_params(a[0])); });
  cls.method("_process_scopes", {arg("self"), arg("container"), arg("options")}, [](host::Args& a) {
    process_scopes(a[1], a[2]);
    return nb::object(nb::none());
  });
  cls.method("_extract_common_params",
             {arg("self"), arg("container"), arg("param_keys"), arg("options")}, [](host::Args& a) {
               extract_common_params(a[1], a[2], a[3]);
               return nb::object(nb::none());
             });
  cls.method("_validate_identifiers_present", {arg("self"), arg("container"), arg("error_message")},
             [](host::Args& a) {
               validate_identifiers_present(a[1], a[2]);
               return nb::object(nb::none());
             });
  // The lambda returns the coroutine from make_api_request, and async_method exposes it to the
  // host as an awaitable method.
  cls.async_method("_make_api_request", {arg("self"), arg("method"), arg("endpoint"), opt("body")},
                   [](host::Args& a) { return make_api_request(a[0], a[1], a[2], a[3]); });
  cls.method("_prepare_payload", {arg("self"), arg("messages"), arg("options")},
             [](host::Args& a) { return nb::object(prepare_payload(a[1], a[2])); });
  // params and json must be named by the caller, yet they still sit at positions 3 and 4 of the
  // arguments, after self, method and path.
  cls.async_method(
      "_send",
      {arg("self"), arg("method"), arg("path"), kwonly("params", none), kwonly("json", none)},
      [](host::Args& a) { return send(a[0], a[1], a[2], a[3], a[4]); });

  // Every page of get_all is cut from one read of the rows up to its end: a walk of a scope asks
  // for those rows whole.
  cls.attr("_pages_from_the_start", nb::bool_(true));

  // The public operations reach callers through the engine's error wrapper.
  nb::object wrap = m.attr("api_error_handler");
  // Replaces a registered method with its wrapped form under the same name. It must follow the
  // registration, because cls.get reads the entry from the builder. _make_api_request and _send
  // are not passed through it, so calls made directly to them bypass the wrapper.
  auto wrapped = [&](const char* name) { cls.attr(name, wrap(cls.get(name))); };
  // Keywords other than messages are collected into options, which the cast hands on as a dict.
  cls.async_method(
      "add", {arg("self"), arg("messages"), varkw("options")},
      [](host::Args& a) { return op_add(a[0], a[1], nb::cast<nb::dict>(a[2])); },
      "Stores memories from the messages; returns the server's answer.");
  wrapped("add");
  cls.async_method(
      "search", {arg("self"), arg("query"), varkw("options")},
      [](host::Args& a) { return search_lanes(a[0], a[1], nb::cast<nb::dict>(a[2])); },
      "Searches memories; a filter tree with several identifier lanes is searched one lane at a "
      "time and the rows merged.");
  wrapped("search");
  // page and page_size are parameters of their own, so they never appear among the options, which
  // start at index 3.
  cls.async_method(
      "get_all", {arg("self"), opt("page"), opt("page_size"), varkw("options")},
      [](host::Args& a) { return get_all_pages(a[0], a[1], a[2], nb::cast<nb::dict>(a[3])); },
      "Lists memories of the identifiers; a filter tree with several identifier lanes is listed "
      "one lane at a time and the rows merged, and a page is cut from the rows up to its end.");
  wrapped("get_all");
  // One entry covers both forms of deletion. A memory_id given by name binds to its parameter and
  // so is never mistaken for one of the options.
  cls.async_method(
      "delete", {arg("self"), opt("memory_id"), varkw("options")},
      [](host::Args& a) { return op_delete(a[0], a[1], nb::cast<nb::dict>(a[2])); },
      "Deletes one memory, or the memories of the identifiers.");
  wrapped("delete");
  cls.async_method(
      "batch_delete", {arg("self"), arg("memory_ids")},
      [](host::Args& a) { return op_batch_delete(a[0], a[1]); },
      "Deletes each memory in turn; failures are reported under \"errors\".");
  wrapped("batch_delete");
  // text and metadata are optional separately, so a caller can name metadata without giving a
  // text.
  cls.async_method(
      "update", {arg("self"), arg("memory_id"), opt("text"), opt("metadata")},
      [](host::Args& a) { return op_update(a[0], a[1], a[2], a[3]); },
      "Updates one memory's text and metadata.");
  wrapped("update");
  cls.async_method(
      "get", {arg("self"), arg("memory_id")}, [](host::Args& a) { return op_get(a[0], a[1]); },
      "Reads one memory.");
  wrapped("get");

  // Must stay last: by now the methods are registered and the wrapped operations have replaced the
  // plain ones.
  m.attr(kClass) = cls.build("Asynchronous REST client of a self-hosted memory engine server.");
}

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client
