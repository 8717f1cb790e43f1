/*
 * Publishes the module docstring and the default instruction as a Python string of explicit
 * length.
 */
#include "vorn_memory/prompts/prompts.hpp"

namespace vorn_memory::prompts::prompts {

void bind(nb::module_& m) {
  m.doc() = "Prompts for the memory system.";
  m.attr("default_instruction_prompt") =
      nb::str(default_instruction_prompt.data(), default_instruction_prompt.size());
}

}  // namespace vorn_memory::prompts::prompts
