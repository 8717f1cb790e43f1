// Maintenance errors: the lease-lost error that ends a maintenance run.
#pragma once

#include "host/common.hpp"
#include "host/coro.hpp"
#include "vorn_memory/errors.hpp"

namespace vorn_memory::memory_maintenance::errors {

inline constexpr vorn_memory::errors::ExtraBase kRuntimeBase[] = {
    vorn_memory::errors::ExtraBase::Runtime};

inline constexpr vorn_memory::errors::ErrorDef kLeaseLost = {
    "MemoryMaintenanceLeaseLostError",
    "BaseMemoryError",
    kRuntimeBase,
    false,
    "A maintenance run no longer owns its lease.",
    "VORN-MEM-MAINTENANCE-LEASE-LOST",
    "The maintenance run no longer owns its lease. The next scheduled run will continue the work.",
    {false, "another maintenance run is active or lease ownership remains unavailable"}};

// A phase that fails part way keeps what it already did: the run's counters travel on the error
// (a plain attribute), so the maintenance job reports them instead of zeros.
void attach_partial_result(nb::python_error& error, nb::handle result) noexcept;
// The counters a failed phase attached, or an invalid object.
nb::object partial_result_of(nb::python_error& error);

// Adds `n` to the counter `name` of a run result.
void add_count(nb::handle result, const char* name, long long n);

// Whether a phase records `error` by its class name and the run goes on: an ordinary error. The
// lost lease ends the whole run; cancellation and exit requests are not ordinary errors.
bool is_phase_failure(const nb::python_error& error);

// Awaits the run's lease callback, when there is one, and raises
// MemoryMaintenanceLeaseLostError when it answers false.
host::Coro renew_lease_or_raise(nb::object renew_lease);

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::errors
