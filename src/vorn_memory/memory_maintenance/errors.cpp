/*
 * Lets a failing maintenance phase carry its counters on the exception, and separates failures a
 * run can survive from those that end it. attach_partial_result stores the result on the error,
 * and the job reads it back with partial_result_of once is_phase_failure has accepted the error.
 */
#include "vorn_memory/memory_maintenance/errors.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::errors {

namespace {
constexpr const char* kPartialResultAttr = "_maintenance_partial_result";
}

void attach_partial_result(nb::python_error& error, nb::handle result) noexcept {
  // An exception without a __dict__ simply carries nothing; the error itself must pass unchanged.
  if (PyObject_SetAttrString(error.value().ptr(), kPartialResultAttr, result.ptr()) != 0) {
    // The failed assignment leaves its own Python error pending, which would disturb the calls
    // that follow.
    PyErr_Clear();
  }
}

void add_count(nb::handle result, const char* name, long long n) {
  if (n == 0) return;
  // Counter names are few and read for every group.
  nb::handle key = host::interned(name);
  result.attr(key) = result.attr(key) + nb::int_(n);
}

bool is_phase_failure(const nb::python_error& error) {
  // The lease error would pass the Exception test too, so it has to be excluded by class.
  return error.matches(PyExc_Exception) &&
         !error.matches(host::import_attr("vorn_memory.memory_maintenance.errors",
                                          "MemoryMaintenanceLeaseLostError"));
}

host::Coro renew_lease_or_raise(nb::object renew_lease) {
  if (renew_lease.is_none()) co_return nb::none();
  nb::object held = co_await renew_lease();
  // Any falsy answer counts as a lost lease, None included, so a callback must return something
  // true.
  if (!host::truthy(held)) {
    host::raise(host::import_attr("vorn_memory.memory_maintenance.errors",
                                  "MemoryMaintenanceLeaseLostError")());
  }
  co_return nb::none();
}

nb::object partial_result_of(nb::python_error& error) {
  nb::object value = nb::getattr(error.value(), kPartialResultAttr, nb::none());
  // None is turned into an invalid object, so callers need only test is_valid().
  return value.is_none() ? nb::object() : value;
}

void bind(nb::module_& m) {
  m.doc() = "Errors of the memory maintenance runs.";
  nb::object parent = host::import_attr("vorn_memory.errors", "BaseMemoryError");
  m.attr(std::string(kLeaseLost.name).c_str()) = vorn_memory::errors::make_error_class(
      kLeaseLost, parent, "vorn_memory.memory_maintenance.errors");
}

}  // namespace vorn_memory::memory_maintenance::errors
