/*
 * Fills the package module by importing the component module and re-exporting its two component
 * classes and two records, so callers can import them from the package.
 */
#include "vorn_memory/llm/package.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/llm/memory_component.hpp"

namespace vorn_memory::llm::package {

void bind(nb::module_& m) {
  m.doc() = "The memory-aware language-model component.";
  host::reexport(m, host::import(memory_component::kModule),
                 {"BaseMemoryLMComponent", "MemoryLMComponent", "MemoryLLMRequest",
                  "MemoryLLMResponse"},
                 true);
}

}  // namespace vorn_memory::llm::package
