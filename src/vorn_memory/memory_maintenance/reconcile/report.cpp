/*
 * Formats a phase's failure as text, joins it to a run result, and names the logger the parts
 * share.
 */
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

host::Logger logger() { return host::get_logger(kRuntimeModule); }

nb::object phase_failure(const char* phase, const std::string& what) {
  return nb::str((std::string(phase) + ":" + what).c_str());
}

// Without a failure the same result object comes back; otherwise dataclasses.replace makes a new
// one and the given result keeps its old text. An earlier a:x joined with b:y reads a:x, b:y.
nb::object with_phase_failure(nb::handle result, nb::handle failure) {
  if (failure.is_none()) return nb::borrow(result);
  nb::object before = result.attr("vector_error");
  nb::object joined = !before.is_none() && host::truthy(before)
                          ? nb::object(nb::str(before) + nb::str(", ") + nb::str(failure))
                          : nb::borrow(failure);
  nb::dict changes;
  changes["vector_error"] = joined;
  return host::call_kw(host::import_attr("dataclasses", "replace"), nb::make_tuple(result),
                       changes);
}

}  // namespace vorn_memory::memory_maintenance::reconcile
