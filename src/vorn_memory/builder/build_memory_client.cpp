#include "vorn_memory/builder/build_memory_client.hpp"

#include "host/host.hpp"
#include "vorn_memory/backends/resolver.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/remote_settings.hpp"
#include "vorn_memory/detail/rules.hpp"

namespace vorn_memory::builder::build_memory_client {

namespace {

using detail::arg;
using detail::opt;

constexpr const char* kUnsupportedProvider =
    "The configured memory provider is not supported. Choose a supported provider and try again.";

using default_resolver::environ_get;

bool unset_or_empty(nb::handle value) {
  return value.is_none() || host::text_equals(value, "");
}

nb::object mem0_provider() {
  return host::import_attr("vorn_memory.enums", "MemoryProviderType").attr("MEM0");
}

// int() of the text, so a malformed value fails with the host's own conversion error.
nb::object read_timeout() {
  nb::object raw = environ_get(TIMEOUT_SEC_ENV);
  if (unset_or_empty(raw)) return nb::int_(DEFAULT_TIMEOUT_SEC);
  return nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))(raw);
}

// A fresh debug mapping per raise: a caller that edits one error's mapping edits no other.
[[noreturn]] void raise_configuration_error(nb::handle message, nb::dict debug_info) {
  nb::dict kwargs;
  if (message.is_valid()) kwargs["message"] = message;
  kwargs["debug_info"] = debug_info;
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise(host::call_kw(cls, nb::tuple(), kwargs));
}

nb::dict debug_info(const char* operation) {
  nb::dict info;
  info["class_name"] = "MemoryConfigurationError";
  info["operation"] = operation;
  return info;
}

// The key travels as a header value (a self-hosted server's X-API-Key) and the host is the
// address of every request: a key no header carries or an address that reaches no server fails
// every request, which the client would report as an outage again and again. The message names
// the fault, never the key.
using detail::header_safe;
using detail::http_address;

[[noreturn]] void raise_invalid_remote_field(const char* field, const char* message) {
  nb::dict info = debug_info("memory.build_from_env");
  nb::list invalid;
  invalid.append(field);
  info["invalid_fields"] = invalid;
  raise_configuration_error(nb::str(message), info);
}

nb::object build_memory_client(nb::handle provider, nb::handle kwargs) {
  nb::object key = provider.attr("lower")();
  nb::object registry = host::import_attr(kModule, "_PROVIDER_REGISTRY");
  if (!host::contains(registry, key)) {
    raise_configuration_error(nb::str(kUnsupportedProvider), debug_info("memory.build_client"));
  }
  return host::call_kw(registry[key], nb::tuple(), kwargs);
}

}  // namespace

nb::object build_from_env(nb::handle api_key, nb::handle instruction, nb::handle host_url,
                          nb::handle config) {
  if (host::truthy(config)) {
    // The manager is built on these sections: a setting no request can use, or an invoker keyword
    // argument the invoker does not take, is refused now rather than at the first call.
    nb::object config_cls =
        host::import_attr("vorn_memory.builder.memory_manager", "MemoryManagerConfig");
    if (host::isinstance(config, config_cls)) {
      detail::rules::check_sections(config.attr("to_dict")(), "memory.build_client");
    } else if (host::is_mapping(config)) {
      detail::rules::check_sections(config, "memory.build_client");
    }
    nb::object timeout = read_timeout();
    return backends::resolver::build_configured_memory_client(config, instruction, timeout);
  }
  nb::object provider = environ_get(MEMORY_PROVIDER_ENV);
  if (unset_or_empty(provider)) provider = nb::str("mem0");
  provider = provider.attr("lower")();  // not trimmed: " mem0" is another provider
  nb::object timeout = read_timeout();  // a malformed time-out wins over a wrong provider
  if (!provider.equal(nb::str("mem0"))) {
    nb::dict info = debug_info("memory.build_from_env");
    info["provider_source"] = "environment";
    nb::list invalid;
    invalid.append(MEMORY_PROVIDER_ENV);
    info["invalid_fields"] = invalid;
    raise_configuration_error(
        nb::str("The memory configuration is invalid: the environment variable MEMORY_PROVIDER "
                "names a provider that is not supported; set it to 'mem0' or unset it."),
        info);
  }
  // Anything but text is never sent (the client would look for MEM0_API_KEY instead, or fail on
  // every call), so it is refused here rather than answered with empty lists.
  if (!api_key.is_none() && !host::is_text(api_key)) {
    raise_invalid_remote_field("api_key",
                               "The memory configuration is invalid: 'api_key' must be text.");
  }
  if (!host_url.is_none() && !host::is_text(host_url)) {
    raise_invalid_remote_field("host", "The memory configuration is invalid: 'host' must be text.");
  }
  nb::object key = nb::borrow(api_key);
  // An empty key is passed on: the client falls back to MEM0_API_KEY when it is built. Without
  // that variable the platform client could never be built, and every call would answer an empty
  // list; a self-hosted server in local mode takes no key, so with a host none is needed.
  const bool self_hosted = host::is_text(host_url) && nb::len(host_url) > 0;
  nb::object sent_key = key;
  if (unset_or_empty(key)) {
    sent_key = environ_get(MEM0_API_KEY_ENV);
    if (key.is_none()) key = sent_key;
    if (unset_or_empty(sent_key) && !self_hosted) {
      nb::dict info = debug_info("memory.build_from_env");
      nb::list missing;
      missing.append("api_key");
      info["missing_fields"] = missing;
      raise_configuration_error(
          nb::str("The memory configuration is invalid: 'api_key' is missing. Without a "
                  "configuration (config=...) the hosted memory service needs an API key: pass "
                  "api_key or set MEM0_API_KEY."),
          info);
    }
  }
  if (!unset_or_empty(sent_key) && !header_safe(sent_key)) {
    raise_invalid_remote_field(
        "api_key",
        "The memory configuration is invalid: 'api_key' holds a character an HTTP header cannot "
        "carry (a line break, a control or non-ASCII character, or white space at either end). "
        "Check the key and MEM0_API_KEY.");
  }
  if (host::is_text(host_url) && nb::len(host_url) > 0 && !http_address(host_url)) {
    raise_invalid_remote_field(
        "host",
        "The memory configuration is invalid: 'host' is not an http:// or https:// address with "
        "a host name and a port from 1 to 65535 (for example 'http://localhost:8000').");
  }
  nb::dict kwargs;
  kwargs["api_key"] = key;
  kwargs["instruction"] = instruction;
  kwargs["timeout_sec"] = timeout;
  kwargs["host"] = host_url;
  return build_memory_client(mem0_provider(), kwargs);
}

void bind(nb::module_& m) {
  m.doc() = "The memory client factory.";
  nb::dict registry;
  registry[mem0_provider()] =
      host::import_attr("vorn_memory.clients.mem0.http.mem0_client", "Mem0Client");
  m.attr("_PROVIDER_REGISTRY") = registry;

  m.attr("build_memory_client") = host::make_function(
      detail::spec(kModule, "build_memory_client",
                   "Build the memory client registered for the provider name (case-insensitive) "
                   "with the given keyword arguments.",
                   {arg("provider"), detail::varkw("kwargs")}),
      [](host::Args& a) -> nb::object { return build_memory_client(a[0], a[1]); });
  m.attr("build_from_env") = host::make_function(
      detail::spec(kModule, "build_from_env",
                   "Build the configured backend's client for a configuration; without one, the "
                   "remote memory client from the arguments and the environment "
                   "(TIMEOUT_SEC, MEMORY_PROVIDER, MEM0_API_KEY).",
                   {opt("api_key", nb::none()), opt("instruction", nb::none()),
                    opt("host", nb::none()), opt("config", nb::none())}),
      [](host::Args& a) -> nb::object { return build_from_env(a[0], a[1], a[2], a[3]); });
}

void bind_package(nb::module_& m) {
  host::reexport(m, host::import(kModule), {"build_from_env", "build_memory_client"});
  host::reexport(m, host::import("vorn_memory.builder.memory_manager"),
                 {"MemoryManagerConfig", "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"});
  nb::list all;
  for (const char* name : {"build_from_env", "build_memory_client", "MemoryManagerConfig",
                           "MemoryManagerConfigBuilder", "Neo4jGraphStoreConfig"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::build_memory_client
