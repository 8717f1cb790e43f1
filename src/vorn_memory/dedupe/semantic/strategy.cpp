/*
 * Publishes two Python strategy classes, an abstract base and one that searches by similarity
 * through the memory client, and lets C++ callers run that search directly. The Python method is a
 * coroutine around embedding_search(), so both ways send the same request. finds_by_embedding()
 * tells a caller whether a strategy object still has the published method; a subclass that
 * overrides it does not. bind() has to run before that question is asked.
 */
#include "vorn_memory/dedupe/semantic/strategy.hpp"

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/dedupe/semantic/attr_names.hpp"
#include "vorn_memory/dedupe/semantic/models.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::dedupe::semantic::strategy {

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.dedupe.semantic.strategy";

std::vector<host::Param> find_params() {
  return {detail::arg("self"),          detail::kwonly("client"),    detail::kwonly("target"),
          detail::kwonly("anchor"),     detail::kwonly("threshold"), detail::kwonly("top_k")};
}

// Assigned in bind() once the class is published, because it is made from that class's attribute.
host::Step embedding_find_step;

// The objects are taken by value: the coroutine frame then owns them while the search is awaited,
// after the call that passed them has returned.
host::Coro embedding_find(nb::object client, nb::object target, nb::object anchor,
                          nb::object threshold, nb::object top_k) {
  nb::object rows = co_await embedding_search(client, target, anchor, threshold, top_k);
  co_return rows;
}

}  // namespace

bool finds_by_embedding(nb::handle strategy) {
  return embedding_find_step.method_is_own(strategy);
}

nb::object embedding_search(nb::handle client, nb::handle target, nb::handle anchor,
                            nb::handle threshold, nb::handle top_k) {
  // The partition's scope and filter are taken before the search, so a target without source or
  // target fails here without searching.
  nb::object scopes = models::target_scopes(target);
  nb::object metadata =
        models::target_metadata_filter(target);
  static const attr_names::Keywords kSearch{"query",  "user_id",   "agent_id",
                                            "scopes", "metadata",  "threshold",
                                            "top_k",  "include_important", "rerank"};
  const attr_names::Names& n = attr_names::names();
  nb::object query = anchor.attr(n.content), user_id = target.attr(n.user_id),
             agent_id = target.attr(n.agent_id);
  // The values follow the order of the names in kSearch, so the two lists must change together;
  // the two Py_False are include_important and rerank.
  return kSearch.call_method(client, n.search,
                             {query, user_id, agent_id, scopes, metadata, threshold, top_k,
                              Py_False, Py_False});
}

void bind(nb::module_& m) {
  m.doc() = "Duplicate-candidate strategies of semantic memory deduplication.";

  nb::dict base_ns;
  base_ns["__doc__"] = "Finds the stored memories that may duplicate one anchor memory.";
  // The empty list is only a body for the function that abstract_method() marks; a concrete
  // strategy brings its own search.
  base_ns["find_duplicate_candidates"] = host::abstract_method(host::make_async_function(
      detail::spec(kModule, "find_duplicate_candidates",
                   "The rows of the target's partition that may duplicate the anchor.",
                   find_params(), "BaseSemanticMemoryDedupeStrategy.find_duplicate_candidates"),
      [](host::Args) -> host::Coro { co_return nb::list(); }));
  nb::object base = host::make_abstract_class("BaseSemanticMemoryDedupeStrategy", nb::tuple(),
                                              base_ns, kModule);
  m.attr("BaseSemanticMemoryDedupeStrategy") = base;

  detail::ClassBuilder embedding("EmbeddingSemanticMemoryDedupeStrategy", kModule);
  // a[0] is self, which the search does not need; a[1] to a[5] follow the order of find_params().
  embedding.async_method(
      "find_duplicate_candidates", find_params(),
      [](host::Args a) -> host::Coro { return embedding_find(a[1], a[2], a[3], a[4], a[5]); },
      "One thresholded similarity search of the partition with the anchor's text, without "
      "important-memory expansion or reranking.");
  m.attr("EmbeddingSemanticMemoryDedupeStrategy") = embedding.build(
      "Finds duplicate candidates through the memory client's similarity search.",
      nb::make_tuple(base));
  embedding_find_step = host::Step(m.attr("EmbeddingSemanticMemoryDedupeStrategy"),
                                        "find_duplicate_candidates");
  m.attr("__all__") = nb::make_tuple("BaseSemanticMemoryDedupeStrategy",
                                     "EmbeddingSemanticMemoryDedupeStrategy");
}

}  // namespace vorn_memory::dedupe::semantic::strategy
