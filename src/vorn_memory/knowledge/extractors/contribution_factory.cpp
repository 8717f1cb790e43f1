/*
 * Turns an extraction payload plus its source, user and agent into one GraphContribution, and
 * publishes that step as a static Python method. The build function checks the source id, layers
 * the metadata and copies the graph records before constructing the model. The binding functions
 * then expose the factory and gather it with the extractor and the seed resolver in the package
 * module.
 */
#include "vorn_memory/knowledge/extractors/contribution_factory.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vorn_memory/knowledge/extractors/vorn_misc_text_to_graph_extractor.hpp"

namespace vorn_memory::knowledge::extractors::contribution_factory {

namespace {

using namespace nb::literals;
using detail::kwonly;
namespace k = constants;

// Deep copies keep later changes to the contribution's nodes and edges from reaching the payload
// they came from.
nb::object deep_copies(nb::handle records) {
  nb::list out;
  for (nb::handle r : records) out.append(r.attr("model_copy")("deep"_a = true));
  return out;
}

nb::object build(host::Args& a) {
  nb::handle source_id = a[0], user_id = a[1], agent_id = a[2], payload = a[3], metadata = a[4];
  // The trimmed id is what gets stored, so " doc-1 " becomes "doc-1"; an id of nothing but
  // whitespace is rejected.
  nb::object trimmed = source_id.attr("strip")();
  if (nb::len(trimmed) == 0) {
    host::raise(nb::handle(PyExc_ValueError)("source_id must be a non-empty string"));
  }
  // Merging into a fresh dict leaves the caller's metadata unchanged. Payload entries are applied
  // second and win where both hold the same key.
  nb::dict merged;
  if (!metadata.is_none() && host::truthy(metadata)) merged.update(metadata);
  for (nb::handle item : payload.attr("metadata").attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    merged[pair[0]] = pair[1];
  }
  nb::object facts = payload.attr("facts");
  // These two keys are written last so that neither the caller's nor the payload's metadata can
  // replace them.
  merged[k::KG_SOURCE_ID_METADATA_KEY] = trimmed;
  // The facts go into a new list here and another below; the fact objects themselves are not
  // copied in this function, unlike nodes and edges.
  merged[k::KG_FACTS_METADATA_KEY] = nb::list(facts);
  return host::import_attr("vorn_memory.knowledge.models.schema", "GraphContribution")(
      "source_id"_a = trimmed, "user_id"_a = user_id, "agent_id"_a = agent_id,
      "nodes"_a = deep_copies(payload.attr("nodes")), "edges"_a = deep_copies(payload.attr("edges")),
      "facts"_a = nb::list(facts), "metadata"_a = merged);
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Build provenance-aware graph contributions from extraction payloads.";
  detail::ClassBuilder cls("GraphContributionFactory", kModule);
  // The order of these parameters fixes the indexes build reads, from a[0] for source_id to a[4]
  // for metadata.
  cls.static_method("build",
                    {kwonly("source_id"), kwonly("user_id"), kwonly("agent_id"), kwonly("payload"),
                     kwonly("metadata", nb::none())},
                    build,
                    "Build one graph contribution from an extraction payload and its source.");
  m.attr("GraphContributionFactory") =
      cls.build("Build provenance-aware graph contributions from extraction payloads.");
}

void bind_package(nb::module_& m) {
  m.doc() = "Extractor-side classes of the knowledge layer.";
  host::reexport(m, host::import(kModule), {"GraphContributionFactory"});
  host::reexport(m, host::import(vorn_misc_text_to_graph_extractor::kModule),
                 {"VornMiscTextToGraphExtractor"});
  host::reexport(m, host::import(text_to_graph_seed_resolver::kModule),
                 {"TextToGraphKnowledgeSeedResolver"});
  nb::list all;
  for (const char* name : {"GraphContributionFactory", "VornMiscTextToGraphExtractor",
                           "TextToGraphKnowledgeSeedResolver"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::knowledge::extractors::contribution_factory
