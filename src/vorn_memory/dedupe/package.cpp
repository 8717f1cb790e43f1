/*
 * Gives the two deduplication packages their docstrings, and the outer one an empty `__all__`, so
 * a star import brings in no names.
 */
#include "vorn_memory/dedupe/package.hpp"

namespace vorn_memory::dedupe::package {

void bind(nb::module_& m) {
  m.doc() = "Memory deduplication.";
  m.attr("__all__") = nb::list();
}

void bind_semantic(nb::module_& m) {
  m.doc() = "Semantic deduplication of stored memories: near-duplicates of one partition are "
            "merged into one canonical memory.";
}

}  // namespace vorn_memory::dedupe::package
