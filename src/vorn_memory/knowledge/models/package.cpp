/*
 * Loads the schema module and re-exports four of its record classes on the package;
 * KnowledgeDeleteTarget has to be taken from the schema module itself.
 */
#include "vorn_memory/knowledge/models/package.hpp"

#include "host/host.hpp"
#include "vorn_memory/knowledge/models/schema.hpp"

namespace vorn_memory::knowledge::models::package {

void bind(nb::module_& m) {
  m.doc() = "Backend-neutral knowledge records.";
  host::reexport(m, host::import(schema::kModule),
                 {"ExtractedGraphPayload", "GraphContribution", "KnowledgeFact", "KnowledgeSeed"},
                 /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::models::package
