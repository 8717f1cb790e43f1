// Shared plumbing of the engine clients' host classes: their loggers, and the failure kinds the
// clients tell apart.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::client_support {

// One entry of make_dict; the value converts as `d[key] = value` would convert it.
struct DictEntry {
  template <typename T>
  DictEntry(const char* k, T&& v) : key(k), value(nb::cast(std::forward<T>(v))) {}
  const char* key;
  nb::object value;
};

// A dict of the given entries, in order (keyword arguments and log fields).
inline nb::dict make_dict(std::initializer_list<DictEntry> entries) {
  nb::dict out;
  for (const DictEntry& e : entries) out[e.key] = e.value;
  return out;
}

// Text an engine can take: it hashes, stores and sends memory text as UTF-8, which has no form
// for a lone surrogate, so each becomes U+FFFD and the rest of the text is kept. Anything else as
// it is.
inline nb::object engine_text(nb::handle value) {
  if (!host::is_text(value)) return nb::borrow(value);
  return host::replace_lone_surrogates(value, 0xFFFD);
}

// The host exception of the C++ exception in flight (call inside a catch block): host errors
// as they are, C++ errors translated the way a host call would see them.
inline nb::object current_exception_object() {
  try {
    throw;
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (...) {
    host::set_error_from_current_exception();
    nb::python_error e;
    return nb::borrow(e.value());
  }
}

// The asynchronous HTTP client's common error base (time-out, transport and status errors).
inline bool is_http_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("httpx", "HTTPError"));
}
inline bool is_http_status_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("httpx", "HTTPStatusError"));
}
// A failure after which the server may still have acted: its answer timed out, the connection
// broke, or a gateway or the server answered with a server error.
inline bool answer_may_be_lost(nb::handle error) {
  if (host::isinstance(error, host::import_attr("httpx", "TransportError"))) return true;
  if (!is_http_status_error(error)) return false;
  return nb::cast<int>(error.attr("response").attr("status_code")) >= 500;
}
// The library's own error family: never contained, never normalised again.
inline bool is_library_error(nb::handle error) {
  return host::isinstance(error, host::import_attr("vorn_memory.errors", "BaseMemoryError"));
}

// The eight failure kinds an engine client contains, in their published order.
inline nb::tuple handled_failure_kinds() {
  auto builtin = [](PyObject* cls) { return nb::borrow(nb::handle(cls)); };
  return nb::make_tuple(
      builtin(PyExc_AttributeError), builtin(PyExc_ImportError), builtin(PyExc_KeyError),
      builtin(PyExc_LookupError), builtin(PyExc_RuntimeError), builtin(PyExc_TypeError),
      host::import_attr("pydantic", "ValidationError"), builtin(PyExc_ValueError));
}
inline bool is_handled_failure(nb::handle error) {
  return !is_library_error(error) && host::isinstance(error, handled_failure_kinds());
}

// A provider error of the library's engine family, built without any provider text.
inline nb::object make_provider_error(const char* class_name, const std::string& operation,
                                      const std::string& error_type) {
  nb::dict debug_info;
  debug_info["class_name"] = class_name;
  debug_info["provider"] = "mem0";
  debug_info["operation"] = operation;
  debug_info["error_type"] = error_type;
  nb::dict kwargs;
  kwargs["debug_info"] = debug_info;
  return host::call_kw(host::import_attr("vorn_memory.errors", class_name), kwargs);
}

// MemoryInputError naming the parameter that cannot be used, and why; no caller text in it.
inline nb::object make_input_error(const char* operation, const char* field,
                                   const std::string& constraint) {
  nb::dict debug_info;
  debug_info["class_name"] = "MemoryInputError";
  debug_info["operation"] = operation;
  nb::list fields;
  fields.append(field);
  debug_info["invalid_fields"] = fields;
  debug_info["constraint"] = host::text(constraint);
  nb::dict kwargs;
  kwargs["debug_info"] = debug_info;
  return host::call_kw(host::import_attr("vorn_memory.errors", "MemoryInputError"), kwargs);
}

// The instance's `_logger` as a kernel logger (a missing one logs nothing).
inline host::Logger logger_of(nb::handle self) {
  nb::object logger = nb::getattr(self, "_logger", nb::none());
  if (logger.is_none()) return host::Logger();
  return host::Logger(logger);
}

// An add writes its scopes one after the other. A scope whose write fails after an earlier scope
// stored its memories ends the add with what was stored (true): raising would report those
// memories as never written, and a caller that retries would store them twice. Nothing stored yet:
// false, and the caller raises as before.
inline bool keep_stored_scopes(nb::handle self, bool stored_any, nb::handle scope,
                               nb::handle error) {
  if (!stored_any) return false;
  logger_of(self).error("memory_add_scope_dropped scope=%s error_type=%s", nb::str(scope),
                        host::type_name(error));
  return true;
}

// The asynchronous HTTP client for the running loop, modelled on `model`. A pooled connection
// belongs to the loop that opened it: reused under a later loop it fails with "Event loop is
// closed" after the server already acted. The model serves the first loop that sends; every later
// loop (or thread) gets its own with the model's settings, and each is closed when its loop
// closes. `owner` keeps the clients, and under `used_attr` whether the model was handed out.
inline nb::object loop_http_client(nb::handle owner, nb::handle model, const char* used_attr) {
  auto make = [owner, model, used_attr](nb::handle) -> nb::object {
    if (!host::truthy(owner.attr(used_attr))) {
      owner.attr(used_attr) = true;
      return nb::borrow(model);
    }
    return host::call_kw(host::import_attr("httpx", "AsyncClient"),
                         make_dict({{"base_url", model.attr("base_url")},
                                    {"headers", model.attr("headers")},
                                    {"timeout", model.attr("timeout")},
                                    {"follow_redirects", model.attr("follow_redirects")}}));
  };
  nb::object close = host::cached_attr("operator", "methodcaller")("aclose");
  return host::loop_state(owner, {.key = "http_client", .make = make, .drain = close});
}

// The logger named after the instance's own class (subclasses get their own name).
inline nb::object class_named_logger(nb::handle self) {
  host::Logger logger = host::get_logger(host::type_name(self));
  return logger.handle().is_valid() ? nb::borrow(logger.handle()) : nb::object(nb::none());
}

}  // namespace vorn_memory::clients::mem0::client_support
