/*
 * Creates three abstract Python classes for graph extraction, graph storage with traversal, and
 * seed resolution, and sets them on the module. For each class, bind fills a dict with a docstring
 * and abstract async methods, then hands it to the host's class maker. The methods share one body
 * that raises NotImplementedError, so a subclass has to supply the behaviour. Parameter names,
 * keyword-only marks and defaults declared here are the signatures callers see.
 */
#include "vorn_memory/knowledge/contracts/base.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::knowledge::contracts::base {

namespace {

using detail::arg;
using detail::kwonly;
using host::Param;

// Reached only when an implementation delegates to the base operation.
host::Coro not_implemented() {
  // The co_return makes this function a coroutine; control is meant to leave at the raise.
  host::raise(nb::handle(PyExc_NotImplementedError)());
  co_return nb::none();
}

// Callers list the parameters after self, which is put in front here. The class name goes only
// into the qualified name, such as BaseKnowledgeClient.traverse, so it must match the class the
// result is stored on.
nb::object abstract_operation(const char* cls, const char* name, const char* doc,
                              std::vector<Param> params) {
  params.insert(params.begin(), arg("self"));
  nb::object fn = host::make_async_function(
      detail::spec(kModule, name, doc, std::move(params), std::string(cls) + "." + name),
      [](host::Args&) { return not_implemented(); });
  return host::abstract_method(fn);
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Backend-neutral contracts of the knowledge layer.";
  nb::object none = nb::none();

  nb::dict extractor;
  extractor["__doc__"] = "Define the contract for text-to-graph extraction implementations.";
  extractor["extract"] = abstract_operation(
      "BaseTextToGraphExtractor", "extract", "Extract one graph payload from a message batch.",
      {kwonly("messages"), kwonly("user_id"), kwonly("agent_id"), kwonly("metadata", none),
       kwonly("source_id", none)});
  m.attr("BaseTextToGraphExtractor") =
      host::make_abstract_class("BaseTextToGraphExtractor", nb::tuple(), extractor, kModule);

  // One variable serves as method qualifier, class name and module attribute, so the three cannot
  // drift apart.
  const char* client = "BaseKnowledgeClient";
  nb::dict ops;
  ops["__doc__"] = "Define the contract for knowledge-graph storage and retrieval backends.";
  ops["upsert_contribution"] =
      abstract_operation(client, "upsert_contribution",
                         "Upsert one provenance-aware graph contribution.", {arg("contribution")});
  ops["replace_contribution"] =
      abstract_operation(client, "replace_contribution",
                         "Replace one provenance-aware graph contribution.", {arg("contribution")});
  ops["delete_contribution"] = abstract_operation(
      client, "delete_contribution",
      "Delete one provenance-aware graph contribution by source ownership.", {arg("target")});
  // Only seeds is required; a call without limits asks for top_k 10 and depth 2.
  ops["traverse"] = abstract_operation(
      client, "traverse", "Traverse the knowledge graph from one or more resolved seeds.",
      {kwonly("seeds"), kwonly("user_id", none), kwonly("agent_id", none),
       kwonly("metadata", none), kwonly("top_k", nb::int_(10)), kwonly("depth", nb::int_(2))});
  m.attr(client) = host::make_abstract_class(client, nb::tuple(), ops, kModule);

  nb::dict resolver;
  resolver["__doc__"] = "Define the contract for query-to-seed resolution implementations.";
  resolver["resolve"] = abstract_operation(
      "BaseKnowledgeSeedResolver", "resolve", "Resolve one query into traversal seeds.",
      {kwonly("query"), kwonly("user_id", none), kwonly("agent_id", none),
       kwonly("metadata", none), kwonly("top_k", nb::int_(3))});
  m.attr("BaseKnowledgeSeedResolver") =
      host::make_abstract_class("BaseKnowledgeSeedResolver", nb::tuple(), resolver, kModule);
}

}  // namespace vorn_memory::knowledge::contracts::base
