#include "vorn_memory/memory_maintenance/errors.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::errors {

namespace {
constexpr const char* kPartialResultAttr = "_maintenance_partial_result";
}

void attach_partial_result(nb::python_error& error, nb::handle result) noexcept {
  // An exception without a __dict__ simply carries nothing; the error itself must pass unchanged.
  if (PyObject_SetAttrString(error.value().ptr(), kPartialResultAttr, result.ptr()) != 0) {
    PyErr_Clear();
  }
}

void add_count(nb::handle result, const char* name, long long n) {
  if (n == 0) return;
  // Counter names are few and read for every group: each is made an interned host string once,
  // which also lets the host's attribute caches hit.
  static std::unordered_map<std::string_view, PyObject*> interned;
  auto it = interned.find(name);
  if (it == interned.end()) {
    PyObject* key = PyUnicode_InternFromString(name);  // kept for the process
    if (!key) throw nb::python_error();
    // The map's key views the host string's own text, which lives as long as the string.
    const char* text = PyUnicode_AsUTF8(key);
    if (!text) throw nb::python_error();
    it = interned.emplace(std::string_view(text), key).first;
  }
  nb::handle key = it->second;
  result.attr(key) = result.attr(key) + nb::int_(n);
}

host::Coro renew_lease_or_raise(nb::object renew_lease) {
  if (renew_lease.is_none()) co_return nb::none();
  nb::object held = co_await renew_lease();
  if (!host::truthy(held)) {
    host::raise(host::import_attr("vorn_memory.memory_maintenance.errors",
                                  "MemoryMaintenanceLeaseLostError")());
  }
  co_return nb::none();
}

nb::object partial_result_of(nb::python_error& error) {
  nb::object value = nb::getattr(error.value(), kPartialResultAttr, nb::none());
  return value.is_none() ? nb::object() : value;
}

void bind(nb::module_& m) {
  m.doc() = "Errors of the memory maintenance runs.";
  nb::object parent = host::import_attr("vorn_memory.errors", "BaseMemoryError");
  m.attr(std::string(kLeaseLost.name).c_str()) = vorn_memory::errors::make_error_class(
      kLeaseLost, parent, "vorn_memory.memory_maintenance.errors");
}

}  // namespace vorn_memory::memory_maintenance::errors
