#include "vorn_memory/clients/mem0/http/mem0_client.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::http::mem0_client {

namespace {

namespace cs = client_support;
using namespace nb::literals;
using detail::arg;
using detail::kwonly;

constexpr const char* kModule = "vorn_memory.clients.mem0.http.mem0_client";
constexpr const char* kClass = "Mem0Client";
constexpr const char* kSelfHostedModule = "vorn_memory.clients.mem0.http.mem0_self_hosted_client";
constexpr const char* kLoopBoundClass = "_LoopBoundHttpClient";

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

bool is_self_hosted(nb::handle client) {
  return host::isinstance(client, module_attr("AsyncSelfHostedMemoryClient"));
}

nb::object wait_for(nb::object awaitable, nb::handle timeout) {
  return host::import_attr("asyncio", "wait_for")(awaitable, timeout);
}

// The engine's platform client validates its key with a blocking request in its constructor;
// that request reveals a rejected key only through the status of the error it was raised from.
bool rejected_key(nb::handle error) {
  nb::object link = nb::borrow(error);
  for (int depth = 0; depth < 8 && !link.is_none(); ++depth) {
    nb::object response = nb::getattr(link, "response", nb::none());
    if (!response.is_none()) {
      nb::object status = nb::getattr(response, "status_code", nb::none());
      if (!status.is_none() && (status.equal(nb::int_(401)) || status.equal(nb::int_(403))))
        return true;
    }
    nb::object cause = nb::getattr(link, "__cause__", nb::none());
    link = cause.is_none() ? nb::getattr(link, "__context__", nb::none()) : cause;
  }
  return false;
}

// The status of the HTTP answer an error carries, 0 when it carries none.
int answer_status(nb::handle error) {
  if (!cs::is_http_status_error(error)) return 0;
  return nb::cast<int>(error.attr("response").attr("status_code"));
}

// A refused key names the settings that give it, never the key: the same error on every
// operation, so a forgotten or wrong key never reads as an empty memory.
nb::object rejected_key_error(const char* operation, const std::string& error_type, int status) {
  std::string message = "The memory server rejected the API key";
  if (status > 0) message += " (HTTP " + std::to_string(status) + ")";
  message +=
      ". Check the 'api_key' argument or the MEM0_API_KEY environment variable; a self-hosted "
      "server in local mode refuses any key it does not know, so leave both unset for it.";
  nb::dict debug_info = cs::make_dict({{"class_name", "Mem0AuthError"},
                                       {"provider", "mem0"},
                                       {"operation", operation},
                                       {"error_type", host::text(error_type)}});
  nb::dict kwargs = cs::make_dict({{"message", host::text(message)}, {"debug_info", debug_info}});
  return host::call_kw(host::import_attr("vorn_memory.errors", "Mem0AuthError"), kwargs);
}

[[noreturn]] void raise_provider_error(nb::handle self, const char* class_name,
                                       const std::string& error_type) {
  nb::object error =
      std::string_view(class_name) == "Mem0AuthError"
          ? rejected_key_error("memory.initialize", error_type, 0)
          : cs::make_provider_error(class_name, "memory.initialize", error_type);
  cs::logger_of(self).error(
      "memory_provider_operation_failed operation=%s error_code=%s error_type=%s",
      "memory.initialize", error.attr("code"), error_type);
  host::raise_bare(error);
}

// The platform client's constructor checks the key with a blocking request that has no time
// limit of its own. The check is the client's shared start-up work: one attempt at a time in a
// thread of its own, every caller waiting on it within the caller's time limit; a caller that runs
// out of time leaves the attempt (and its one thread) to the next caller instead of adding another.
host::Coro create_platform_client(nb::object self) {
  nb::object build = host::import_attr("functools", "partial")(module_attr("AsyncMemoryClient"),
                                                               self.attr("api_key"));
  nb::object built;
  const char* failure = nullptr;
  std::string error_type;
  try {
    nb::object pending = host::shared_start(self, "platform_client", build,
                                            "vorn-memory-platform-key-check")
                             .into_host("_check_platform_key");
    built = co_await wait_for(pending, self.attr("timeout_sec"));
  } catch (nb::python_error& e) {
    nb::handle error = e.value();
    error_type = host::type_name(error);
    if (host::isinstance(error, nb::handle(PyExc_TimeoutError))) {
      failure = "Mem0TimeoutError";
    } else if (host::isinstance(error, nb::handle(PyExc_ValueError)) && rejected_key(error)) {
      failure = "Mem0AuthError";
    } else if (host::isinstance(error, host::import_attr("requests.exceptions", "Timeout"))) {
      failure = "Mem0TimeoutError";
    } else if (host::isinstance(error,
                                host::import_attr("requests.exceptions", "RequestException"))) {
      failure = "Mem0UnavailableError";
    } else {
      throw;
    }
  }
  if (failure) raise_provider_error(self, failure, error_type);
  co_return built;
}

// The platform client (and its project reader) send through one HTTP client, whose pooled
// connections belong to the loop that opened them. It is given a stand-in that sends through the
// HTTP client of the running loop instead, the platform client's own serving the first loop.
nb::object loop_bound(nb::handle model) {
  nb::object proxy = module_attr(kLoopBoundClass)();
  proxy.attr("_model") = model;
  proxy.attr("_model_used") = false;
  return proxy;
}

void bind_http_client_to_loops(nb::handle platform) {
  nb::object sender = nb::getattr(platform, "async_client", nb::none());
  if (sender.is_none() || host::isinstance(sender, module_attr(kLoopBoundClass))) return;
  nb::object proxy = loop_bound(sender);
  platform.attr("async_client") = proxy;
  nb::object project = nb::getattr(platform, "project", nb::none());
  if (!project.is_none() && nb::hasattr(project, "_client")) project.attr("_client") = proxy;
}

nb::object loop_bound_getattr(host::Args& a) {
  nb::object self = a[0], name = a[1];
  // Its own state (and the loop-state registry kept on it) is never forwarded.
  if (host::utf8(name).rfind('_', 0) == 0) {
    host::raise(nb::handle(PyExc_AttributeError)(name));
  }
  nb::object model = self.attr("_model");
  nb::object target = model;
  if (!host::cached_attr("asyncio", "_get_running_loop")().is_none()) {
    target = cs::loop_http_client(self, model, "_model_used");
  }
  return nb::getattr(target, name);
}

host::Coro retrieve_app_id(nb::object self) {
  nb::object client = self.attr("client");
  if (!host::truthy(client)) co_return nb::none();
  host::Logger logger = cs::logger_of(self);
  nb::object auth_error;
  try {
    nb::object response =
        co_await wait_for(client.attr("project").attr("get")(), self.attr("timeout_sec"));
    nb::object app_id = nb::none();
    if (host::truthy(response) && host::is_mapping(response)) app_id = response.attr("get")("name");
    self.attr("app_id") = app_id;
    co_return nb::none();
  } catch (nb::python_error& e) {
    nb::object error = nb::borrow(e.value());
    if (!host::isinstance(error, nb::handle(PyExc_Exception))) throw;  // cancellation
    self.attr("app_id") = nb::none();
    if (host::isinstance(error, nb::handle(PyExc_TimeoutError))) {
      logger.warning("Failed to get project info: request timed out");
    } else if (cs::is_http_status_error(error)) {
      nb::dict kw;
      kw["operation"] = "memory.project_lookup";
      nb::object resolve =
          host::import_attr("vorn_memory.clients.mem0.errors", "resolve_mem0_error");
      nb::object normalized = host::call_kw(resolve, nb::make_tuple(error), kw);
      if (host::isinstance(normalized, host::import_attr("vorn_memory.errors", "Mem0AuthError"))) {
        logger.error("memory_project_lookup_failed error_code=%s error_type=%s",
                     normalized.attr("code"), host::type_name(error));
        auth_error = rejected_key_error("memory.project_lookup", host::type_name(error),
                                        answer_status(error));
      } else {
        logger.warning("memory_project_lookup_failed error_code=%s error_type=%s",
                       normalized.attr("code"), host::type_name(error));
      }
    } else if (cs::is_http_error(error)) {
      logger.warning("Failed to get project info: HTTP error (%s)", host::type_name(error));
    } else if (host::isinstance(error, nb::handle(PyExc_OSError))) {
      logger.warning("Failed to get project info: network error (%s)", host::type_name(error));
    } else {
      logger.warning("Failed to get project info: unexpected error (%s)", host::type_name(error));
    }
  }
  // Raised after the handler: the status error is neither cause nor context.
  if (auth_error.is_valid()) host::raise_bare(auth_error);
  co_return nb::none();
}

host::Coro init_client(nb::object self) {
  nb::object host_value = self.attr("host");
  if (nb::isinstance<nb::str>(host_value) && nb::len(host_value) > 0) {
    // One engine client for every loop and thread (it keeps an HTTP client per loop itself):
    // concurrent first calls share its construction instead of each building one.
    nb::object build = host::import_attr("functools", "partial")(
        module_attr("AsyncSelfHostedMemoryClient"), self.attr("api_key"), "host"_a = host_value);
    self.attr("client") = co_await host::shared_start(self, "self_hosted_client", build,
                                                      "vorn-memory-self-hosted-client");
    co_return nb::none();
  }
  nb::object client = co_await create_platform_client(self);
  bind_http_client_to_loops(client);
  self.attr("client") = client;
  co_await self.attr("_retrieve_app_id")();
  co_return nb::none();
}

host::Coro handle_update(nb::object self, nb::object memory_id, nb::object payload,
                         nb::object new_content) {
  nb::object client = self.attr("client");
  if (!is_self_hosted(client) || !new_content.is_none()) co_return nb::none();
  std::string line =
      "[update] Fetching current content for self-hosted memory " + host::str(memory_id);
  cs::logger_of(self).debug(line.c_str());
  nb::object stored = co_await client.attr("get")(memory_id);
  nb::object get = stored.attr("get");
  nb::object text = get("memory");
  if (!host::truthy(text)) text = get("content");
  if (!host::truthy(text)) text = get("text");
  payload["text"] = text;
  co_return nb::none();
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Remote memory client of the mem0 engine: hosted platform or self-hosted server.";
  m.attr("AsyncMemoryClient") = host::import_attr("mem0.client.main", "AsyncMemoryClient");
  m.attr("AsyncSelfHostedMemoryClient") =
      host::import_attr(kSelfHostedModule, "AsyncSelfHostedMemoryClient");

  detail::ClassBuilder loop_bound_cls(kLoopBoundClass, kModule);
  loop_bound_cls.method("__getattr__", {arg("self"), arg("name")}, loop_bound_getattr);
  m.attr(kLoopBoundClass) = loop_bound_cls.build(
      "Sends through the asynchronous HTTP client of the running event loop.");

  nb::object base =
      host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
  detail::ClassBuilder cls(kClass, kModule);
  // A remote server extracts with the instructions it was configured with.
  cls.attr("_SENDS_DEFAULT_INSTRUCTION", nb::bool_(false));
  nb::object none = nb::none();
  cls.method(
      "__init__",
      {arg("self"), kwonly("api_key"), kwonly("instruction", none),
       kwonly("timeout_sec", nb::int_(30)), kwonly("host", none)},
      [](host::Args& a) {
        nb::object base_init =
            host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient")
                .attr("__init__");
        nb::dict kw = cs::make_dict({{"instruction", a[2]}, {"timeout_sec", a[3]}});
        nb::object out = host::call_kw(base_init, nb::make_tuple(a[0]), kw);
        a[0].attr("api_key") = a[1];
        a[0].attr("host") = a[4];
        return nb::object(nb::none());
      },
      "Stores the key and host; nothing touches the network until the first operation.");
  cls.async_method(
      "_init_client", {arg("self")}, [](host::Args& a) { return init_client(a[0]); },
      "Creates the self-hosted REST client when a host is set, else the platform "
      "client followed by the project lookup.");
  cls.async_method(
      "_retrieve_app_id", {arg("self")}, [](host::Args& a) { return retrieve_app_id(a[0]); },
      "Sets app_id from the hosted project's name; only a rejected key fails.");
  cls.async_method(
      "_handle_update", {arg("self"), arg("memory_id"), arg("update_payload"), arg("new_content")},
      [](host::Args& a) { return handle_update(a[0], a[1], a[2], a[3]); },
      "On a self-hosted server, sends the stored text along when no new text is given.");
  cls.method(
      "_normalize_provider_error", {arg("self"), arg("operation"), arg("error")},
      [](host::Args& a) {
        nb::dict kw;
        kw["operation"] = a[1];
        nb::object normalized = host::call_kw(
            host::import_attr("vorn_memory.clients.mem0.errors", "resolve_mem0_error"),
            nb::make_tuple(a[2]), kw);
        if (!host::isinstance(normalized,
                              host::import_attr("vorn_memory.errors", "Mem0AuthError"))) {
          nb::object base = host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client",
                                              "Mem0BaseClient");
          return nb::object(base.attr("_normalize_provider_error")(a[0], a[1], a[2]));
        }
        // One line for a refused key: the provider failure's fields and the settings to check.
        nb::object named = rejected_key_error(host::utf8(host::to_text(a[1])).c_str(),
                                              host::type_name(a[2]), answer_status(a[2]));
        cs::logger_of(a[0]).error(
            "memory_server_key_rejected operation=%s error_code=%s error_type=%s %s", a[1],
            named.attr("code"), host::type_name(a[2]), nb::str(named));
        return named;
      },
      "The base's provider error; a refused key names the settings that give it.");
  cls.method("_backend_rerank_flag", {arg("self"), arg("rerank")}, [](host::Args& a) {
    if (is_self_hosted(a[0].attr("client"))) return a[1];
    return nb::object(nb::bool_(false));
  });
  std::string doc =
      std::string(
          "Memory client of the mem0 engine over the network: the hosted platform, or a "
          "self-hosted server when a host is given.\n") +
      host::utf8(host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client",
                                              "MEM0_SHARED_CLASS_DOC_ATTRIBUTES"));
  m.attr(kClass) = cls.build(doc.c_str(), nb::make_tuple(base));
}

}  // namespace vorn_memory::clients::mem0::http::mem0_client
