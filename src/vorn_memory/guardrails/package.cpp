/*
 * Fills the guardrails package module by re-exporting four names from the guardrail module, so
 * callers can import them from the package; no screening happens here.
 */
#include "vorn_memory/guardrails/package.hpp"

#include "host/host.hpp"

namespace vorn_memory::guardrails::package {

void bind(nb::module_& m) {
  m.doc() = "Guardrails that screen memory writes.";
  host::reexport(m, host::import("vorn_memory.guardrails.memory_input_guardrail"),
                 {"MemoryInputGuardrail", "allow_memory_add", "allow_memory_update",
                  "build_memory_input_guardrail"},
                 /*set_all=*/true);
}

}  // namespace vorn_memory::guardrails::package
