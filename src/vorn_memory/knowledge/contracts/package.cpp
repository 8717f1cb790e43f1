/*
 * Fills two package modules by re-exporting names from the contracts and schema modules, which
 * must be importable when these functions run.
 */
#include "vorn_memory/knowledge/contracts/package.hpp"

#include "host/host.hpp"
#include "vorn_memory/knowledge/contracts/base.hpp"
#include "vorn_memory/knowledge/models/schema.hpp"

namespace vorn_memory::knowledge::contracts::package {

void bind(nb::module_& m) {
  m.doc() = "Contracts of the knowledge layer.";
  host::reexport(m, host::import(base::kModule),
                 {"BaseKnowledgeClient", "BaseKnowledgeSeedResolver", "BaseTextToGraphExtractor"},
                 /*set_all=*/true);
}

void bind_knowledge(nb::module_& m) {
  m.doc() = "Knowledge-graph contracts and records.";
  host::reexport(m, host::import(base::kModule),
                 {"BaseKnowledgeClient", "BaseKnowledgeSeedResolver", "BaseTextToGraphExtractor"});
  host::reexport(m, host::import(models::schema::kModule),
                 {"ExtractedGraphPayload", "GraphContribution", "KnowledgeFact", "KnowledgeSeed"});
  // The names come from two modules, so the export list is assembled here once both re-exports are
  // done. A name added to either call above must be added here too.
  nb::list all;
  for (const char* name :
       {"BaseKnowledgeClient", "BaseKnowledgeSeedResolver", "BaseTextToGraphExtractor",
        "ExtractedGraphPayload", "GraphContribution", "KnowledgeFact", "KnowledgeSeed"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::knowledge::contracts::package
