/*
 * Answers one query from stored memories and a knowledge graph at the same time and merges both
 * into one list. `search` forwards to `search_with_memory_ids`, which starts the two sides, waits
 * for both, turns a side that failed into an empty list, adjusts scores, merges and cuts to
 * `top_k`. The graph side resolves seeds, traverses from them and then passes the facts through
 * `_facts_check` if one is set. Scores are adjusted on copies before the merge, so the records the
 * two sides returned keep their own.
 */
#include "vorn_memory/knowledge/retrieval/hybrid_retrieval.hpp"

#include <string>
#include <utility>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"

namespace vorn_memory::knowledge::retrieval::hybrid_retrieval {

// ---- plain data ------------------------------------------------------------------------------

namespace {

// Letters, digits and "_" continue a word, as in a regular expression's \w; every byte of a
// non-ASCII character counts as a letter, so "éhow" is one word, not "how".
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// A term, its plural ("paths", "relationships"), or the noun the term "related" comes from.
bool is_relational_word(std::string_view word) {
  // Both are spelled out because the loop below accepts just a listed term or that term plus "s",
  // and neither form can be reached from "related" that way.
  if (word == "relation" || word == "relations") return true;
  for (const char* term : constants::RELATIONAL_QUERY_TERMS) {
    std::string_view t(term);
    if (word == t) return true;
    // The size test comes first, so `back()` never sees an empty view and exactly one extra letter
    // is allowed: "paths" (5) passes against "path" (4), while "pathos" (6) does not.
    if (word.size() == t.size() + 1 && word.back() == 's' && word.starts_with(t)) return true;
  }
  return false;
}

}  // namespace

// Cuts the text into runs of word bytes and tests each run as a whole, stopping at the first hit.
// Terms are compared byte for byte, so the caller must lower-case first: "Relation" would not
// match "relation". An empty query, or one of punctuation alone, gives false.
bool is_relational_query(std::string_view lowered_utf8) {
  size_t i = 0;
  while (i < lowered_utf8.size()) {
    if (!is_word_byte(static_cast<unsigned char>(lowered_utf8[i]))) {
      ++i;
      continue;
    }
    // Byte `i` is known to be a word byte here, so `end` moves at least one step and `i = end`
    // makes progress. For "how is", `end` stops at 3, the word is "how", and the space at 3 is
    // skipped on the next round.
    size_t end = i;
    while (end < lowered_utf8.size() && is_word_byte(static_cast<unsigned char>(lowered_utf8[end]))) {
      ++end;
    }
    std::string_view word = lowered_utf8.substr(i, end - i);
    if (is_relational_word(word)) return true;
    i = end;
  }
  return false;
}

// ---- host side -------------------------------------------------------------------------------

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;
namespace cs = clients::mem0::client_support;
namespace k = constants;
using host::call_kw;
using host::is_mapping;

constexpr const char* kClass = "HybridMemoryRetriever";

// The Python function is looked up on each call, and it alone decides how duplicates and order are
// handled. Callers pass memory chunks first and graph chunks second; the last merge of a search
// passes the cut list first and the important memories second.
nb::object merge(nb::handle first, nb::handle second) {
  return host::import_attr("vorn_memory.clients.utils", "merge_and_dedupe_chunks")(first, second);
}

// The leading `top_k` entries; a negative limit gives none (a plain slice would drop entries from
// the end instead).
nb::object head(nb::handle chunks, nb::handle top_k) {
  nb::object limit = nb::borrow(top_k);
  // The comparison is left to Python, so an integer of any size works. A result of -1 means the
  // comparison raised, as it would for None, which is why the search handles a `top_k` of None
  // before calling this.
  int negative = PyObject_RichCompareBool(top_k.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative) limit = nb::int_(0);
  // Equivalent to `chunks[:limit]`. With five entries and a `top_k` of -2, a plain slice would
  // keep three; the limit has become 0 by now, so none are kept. A limit beyond the end keeps them
  // all.
  nb::object cut = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
  if (!cut.is_valid()) throw nb::python_error();
  nb::object out = nb::steal(PyObject_GetItem(chunks.ptr(), cut.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// A number's value as a double (a boolean counts as an integer); anything else scores 0.
double numeric_score(nb::handle score) {
  if (PyLong_Check(score.ptr()) || PyFloat_Check(score.ptr())) {
    // -1.0 is both a possible score and the error marker, so the pending error decides which it
    // is. An integer too large for a double raises here instead of being scored.
    double v = PyFloat_AsDouble(score.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
  }
  return k::DEFAULT_MEMORY_SCORE;
}

// A chunk with no `score` attribute is read as None and so gets the default score rather than an
// error.
double normalize_chunk_score(nb::handle chunk) {
  return numeric_score(nb::getattr(chunk, "score", nb::none()));
}

// One importance rule for the whole library: the memory core's.
bool is_important_chunk(nb::handle chunk) {
  // A chunk without metadata, or with metadata that is not a mapping, counts as regular and never
  // reaches the importance rule.
  nb::object metadata = nb::getattr(chunk, "metadata", nb::none());
  if (!is_mapping(metadata)) return false;
  return host::truthy(
      host::import_attr("vorn_memory.utils.memory_partition", "is_important_memory")(metadata));
}

// Works on a copy made by the record's `model_copy`, so the caller's record is untouched. A deep
// copy also separates nested values such as metadata; a shallow one still shares them with the
// original.
nb::object with_score(nb::handle record, double score, bool deep) {
  nb::dict update;
  update["score"] = score;
  return record.attr("model_copy")("update"_a = update, "deep"_a = deep);
}

// Returns a copy for each chunk even when nothing is boosted, so a missing or non-numeric score
// leaves here as a real number. An important chunk without a score ends up with the default plus
// the boost. Input order is kept.
nb::list boost_memory_chunks(nb::handle chunks, bool include_important) {
  nb::list out;
  for (nb::handle chunk : chunks) {
    double score = normalize_chunk_score(chunk);
    if (include_important && is_important_chunk(chunk)) score += k::IMPORTANT_MEMORY_BOOST;
    out.append(with_score(chunk, score, true));
  }
  return out;
}

// Each chunk lands in exactly one list. The test reads metadata and not the score, so splitting
// after the boost gives the same groups as splitting before it.
nb::tuple partition_memory_chunks(nb::handle chunks) {
  nb::list regular, important;
  for (nb::handle chunk : chunks) (is_important_chunk(chunk) ? important : regular).append(chunk);
  return nb::make_tuple(regular, important);
}

// The query is classified once for the whole batch, and not at all when there are no facts. Facts
// are rescored in their own type first and turned into chunks afterwards, so that both sides of
// the merge hold chunks.
nb::list boost_knowledge_chunks(nb::handle query, nb::handle facts) {
  nb::list out;
  if (nb::len(facts) == 0) return out;
  const bool relational = is_relational_query(host::utf8(host::lower(host::to_text(query))));
  for (nb::handle fact : facts) {
    double score = numeric_score(nb::getattr(fact, "score", nb::none()));
    // The same amount is added to each fact, so the boost does not favour one fact over another;
    // it lifts the graph side as a whole against the memories.
    if (relational) score += k::RELATIONAL_QUERY_BOOST;
    out.append(with_score(fact, score, false).attr("to_chunk")());
  }
  return out;
}

// Tells which chunks of the merged list came from the memory side by comparing ids. With memory
// ids a and b and merged chunks b, g, a, the ids returned are b, a: they follow the merged order,
// and a memory removed by the cut is not reported. The chunks themselves are passed back
// unchanged.
nb::tuple with_returned_memory_ids(nb::handle chunks, nb::handle memory_chunks) {
  nb::object memory_ids = nb::steal(PySet_New(nullptr));
  for (nb::handle chunk : memory_chunks) {
    nb::object id = nb::getattr(chunk, "id", nb::none());
    // A missing or empty id is skipped, so chunks without ids cannot match one another. Adding an
    // id that cannot be hashed raises.
    if (host::truthy(id) && PySet_Add(memory_ids.ptr(), id.ptr()) < 0) throw nb::python_error();
  }
  nb::list ids;
  for (nb::handle chunk : chunks) {
    nb::object id = nb::getattr(chunk, "id", nb::none());
    if (!host::truthy(id)) continue;
    // The answer is 1, 0 or -1, so the error case must be taken out before the value is used as a
    // truth value; -1 would otherwise count as found.
    int found = PySet_Contains(memory_ids.ptr(), id.ptr());
    if (found < 0) throw nb::python_error();
    if (found) ids.append(id);
  }
  return nb::make_tuple(nb::borrow(chunks), ids);
}

// One side of a search as its own coroutine, so that a failure while starting the call (a bad
// argument set) is that side's outcome too.
host::Coro run_side(nb::object callable, nb::dict kwargs) {
  nb::object call = call_kw(callable, nb::tuple(), kwargs);
  co_return co_await std::move(call);
}

// The arguments are taken by value, so the coroutine holds its own references while it is
// suspended. An error in any step ends the coroutine and becomes the outcome of the knowledge
// side.
host::Coro search_knowledge(nb::object self, nb::object query, nb::object user_id,
                            nb::object agent_id, nb::object metadata, nb::object top_k) {
  nb::object resolve = self.attr("_seed_resolver").attr("resolve")(
      "query"_a = query, "user_id"_a = user_id, "agent_id"_a = agent_id, "metadata"_a = metadata,
      "top_k"_a = top_k);
  nb::object seeds = co_await std::move(resolve);
  // Without seeds the facts check is not called either, which spares it a read of the store.
  if (!host::truthy(seeds)) co_return nb::list();
  nb::object traverse = self.attr("_knowledge_client").attr("traverse")(
      "seeds"_a = seeds, "user_id"_a = user_id, "agent_id"_a = agent_id, "metadata"_a = metadata,
      "top_k"_a = top_k);
  nb::object facts = co_await std::move(traverse);
  // The facts' check (their owners read from the store) runs here, while the memory side is
  // still on its way, not one request after the merge.
  nb::object check = nb::getattr(self, "_facts_check", nb::none());
  // `__init__` leaves the check at None, so facts pass unfiltered until something sets it on the
  // instance.
  if (check.is_none()) co_return facts;
  // The owner check hands back anything that is not a list without looking at it, so another kind
  // of sequence is copied into a list first.
  nb::object checked = check(PyList_Check(facts.ptr()) ? facts : host::list_copy(facts));
  co_return co_await std::move(checked);
}

// The side's result, or an empty list after a logged failure; cancellation is not a failure.
nb::object side_outcome(nb::handle outcome, bool& failed) {
  failed = false;
  // `gather` with `return_exceptions` delivers a failure as an ordinary value, so a failed side is
  // recognised by its outcome being an exception instance.
  if (!PyExceptionInstance_Check(outcome.ptr())) return nb::borrow(outcome);
  // Cancellation, keyboard interrupts and exit requests derive from BaseException but not from
  // Exception. They are raised again here instead of being turned into an empty side.
  if (!PyObject_IsInstance(outcome.ptr(), PyExc_Exception)) host::raise(nb::borrow(outcome));
  failed = true;
  return nb::list();
}

host::Coro search_with_memory_ids(host::Args a) {
  // Positions follow `search_params`, with `self` at 0. A parameter added or moved there shifts
  // these indexes and the ones in `search`.
  nb::object self = a[0], query = a[1], user_id = a[2], agent_id = a[3], scopes = a[4],
             metadata = a[5], threshold = a[6], top_k = a[7], include_important = a[8],
             rerank = a[9];
  nb::dict search_kwargs = cs::make_dict({{"query", query},
                                          {"user_id", user_id},
                                          {"agent_id", agent_id},
                                          {"scopes", scopes},
                                          {"metadata", metadata},
                                          {"threshold", threshold},
                                          {"top_k", top_k},
                                          {"include_important", include_important},
                                          {"rerank", rerank}});
  nb::object reranking = self.attr("_retrieval_reranking_search");
  nb::object memory_side;
  // Both branches send the same search arguments; the reranking search additionally receives the
  // memory client it is to work with.
  if (reranking.is_none()) {
    memory_side = run_side(self.attr("_memory_client").attr("search"), search_kwargs).into_host();
  } else {
    nb::dict with_client;
    with_client["memory_client"] = self.attr("_memory_client");
    with_client.update(search_kwargs);
    memory_side = run_side(reranking.attr("search"), with_client).into_host();
  }
  nb::object knowledge_top_k = top_k;
  // None and 0 both fall back to the default of 10 for the graph side alone. The final cut still
  // uses the caller's `top_k`, so None leaves the merged list uncut and 0 keeps nothing but
  // important memories, and those only when they were asked for.
  if (!host::truthy(top_k)) knowledge_top_k = nb::int_(kDefaultKnowledgeTopK);
  // The graph side gets no scopes, threshold, importance flag or rerank flag, so those settings
  // shape the memory results alone.
  nb::dict knowledge_kwargs = cs::make_dict({{"query", query},
                                             {"user_id", user_id},
                                             {"agent_id", agent_id},
                                             {"metadata", metadata},
                                             {"top_k", knowledge_top_k}});
  // Looked up on the instance, so a subclass or a replaced attribute takes effect here.
  nb::object knowledge_side =
      run_side(self.attr("_search_knowledge"), knowledge_kwargs).into_host();
  // Both sides at once; a failing side must not cancel the other.
  nb::object both = host::import_attr("asyncio", "gather")(memory_side, knowledge_side,
                                                            "return_exceptions"_a = true);
  nb::object outcomes = co_await std::move(both);
  bool memory_failed = false, knowledge_failed = false;
  // `gather` returns outcomes in the order its arguments were given, whichever side finished
  // first: memory at 0, knowledge at 1.
  nb::object memory_outcome = outcomes[0], knowledge_outcome = outcomes[1];
  // The raw outcomes are kept in their own variables because the log calls below need the
  // exception after `side_outcome` has replaced it with an empty list. If a side was cancelled,
  // this raises before anything is logged or merged.
  nb::object memory_chunks = side_outcome(memory_outcome, memory_failed);
  nb::object facts = side_outcome(knowledge_outcome, knowledge_failed);
  host::Logger logger = cs::logger_of(self);
  if (memory_failed) {
    logger.warning("Memory retrieval failed for user_id=%s agent_id=%s: %s", user_id, agent_id,
                   host::error_text(memory_outcome));
  }
  if (knowledge_failed) {
    // A graph known to be unreachable was reported when it was found; skips are not repeated.
    const char* message = "Knowledge retrieval failed for user_id=%s agent_id=%s: %s";
    if (stores::graph_data_store_knowledge_client::is_skipped_while_unreachable(
            knowledge_outcome)) {
      logger.debug(message, user_id, agent_id, host::error_text(knowledge_outcome));
    } else {
      logger.warning(message, user_id, agent_id, host::error_text(knowledge_outcome));
    }
  }
  const bool important = host::truthy(include_important);
  nb::list boosted = boost_memory_chunks(memory_chunks, important);
  nb::list knowledge_chunks = boost_knowledge_chunks(query, facts);
  nb::object result;
  // No limit means no cut, so important memories need no separate treatment and everything is
  // merged in one step.
  if (top_k.is_none()) {
    result = merge(boosted, knowledge_chunks);
  } else if (!important) {
    // Important memories were not asked for, so they carry no boost and compete for the `top_k`
    // places like the rest.
    result = head(merge(boosted, knowledge_chunks), top_k);
  } else {
    // Important memories are exempt from the cut.
    nb::tuple split = partition_memory_chunks(boosted);
    // The cut covers regular memories and graph chunks only. With a `top_k` of 3, five such chunks
    // and two important ones, three survive the cut and the result holds up to 3 + 2 = 5 chunks.
    nb::object base = head(merge(split[0], knowledge_chunks), top_k);
    result = merge(base, split[1]);
  }
  // The chunks from before the boost serve as well as the copies, since only the score differs.
  // After a failed memory side this list is empty, and so are the returned ids.
  co_return with_returned_memory_ids(result, memory_chunks);
}

// Shared by both public searches, which lets `search` hand its arguments on index by index. Only
// `query` has no default and must be given.
std::vector<host::Param> search_params() {
  nb::object none = nb::none();
  return {arg("self"),
          kwonly("query"),
          kwonly("user_id", none),
          kwonly("agent_id", none),
          kwonly("scopes", none),
          kwonly("metadata", none),
          kwonly("threshold", nb::float_(0.3)),
          kwonly("top_k", nb::int_(10)),
          kwonly("include_important", nb::bool_(false)),
          kwonly("rerank", nb::bool_(false))};
}

// Goes through the instance attribute, so a replaced `search_with_memory_ids` also changes what
// `search` returns. The ids are computed and then dropped.
host::Coro search(host::Args a) {
  nb::dict kwargs = cs::make_dict({{"query", a[1]},
                                   {"user_id", a[2]},
                                   {"agent_id", a[3]},
                                   {"scopes", a[4]},
                                   {"metadata", a[5]},
                                   {"threshold", a[6]},
                                   {"top_k", a[7]},
                                   {"include_important", a[8]},
                                   {"rerank", a[9]}});
  nb::object call = call_kw(a[0].attr("search_with_memory_ids"), nb::tuple(), kwargs);
  nb::object pair = co_await std::move(call);
  co_return pair[0];
}

nb::object make_class() {
  detail::ClassBuilder cls(kClass, kModule);
  cls.method(
      "__init__",
      {arg("self"), kwonly("memory_client"), kwonly("knowledge_client"),
       kwonly("retrieval_reranking_search"), kwonly("seed_resolver")},
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        // The indexes follow the parameter list above, where the knowledge client (2) comes before
        // the reranking search (3); the assignments are not in that order.
        self.attr("_memory_client") = a[1];
        self.attr("_retrieval_reranking_search") = a[3];
        self.attr("_knowledge_client") = a[2];
        self.attr("_seed_resolver") = a[4];
        // An async callable the traversal's facts pass through before the merge, or None.
        self.attr("_facts_check") = nb::none();
        self.attr("_logger") = cs::class_named_logger(self);
        return nb::none();
      },
      "Hold the memory client, the knowledge client, the optional reranking search and the "
      "seed resolver.");
  // The arguments are moved into the coroutine, which may still be running after this lambda has
  // returned.
  cls.async_method("search", search_params(), [](host::Args a) { return search(std::move(a)); },
                   "Search memories and knowledge at once and return the merged chunks.");
  cls.async_method(
      "search_with_memory_ids", search_params(),
      [](host::Args a) { return search_with_memory_ids(std::move(a)); },
      "The merged chunks and the ids of the returned chunks that are stored memories.");
  cls.async_method(
      "_search_knowledge",
      {arg("self"), kwonly("query"), kwonly("user_id"), kwonly("agent_id"), kwonly("metadata"),
       kwonly("top_k")},
      [](host::Args a) { return search_knowledge(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Resolve seeds and traverse from them; no seeds, no traversal.");
  // The search calls the C++ functions behind this and the next two methods directly, so
  // overriding these methods in Python does not change its results. `_search_knowledge` differs,
  // as it is fetched from the instance.
  cls.method(
      "_boost_memory_chunks", {arg("self"), arg("chunks"), kwonly("include_important")},
      [](host::Args& a) -> nb::object { return boost_memory_chunks(a[1], host::truthy(a[2])); },
      "Scored copies of the memory chunks, important ones boosted when asked for.");
  cls.method(
      "_partition_memory_chunks", {arg("self"), arg("chunks")},
      [](host::Args& a) -> nb::object { return partition_memory_chunks(a[1]); },
      "The regular and the important chunks, each in input order.");
  cls.method(
      "_boost_knowledge_chunks", {arg("self"), kwonly("query"), kwonly("facts")},
      [](host::Args& a) -> nb::object { return boost_knowledge_chunks(a[1], a[2]); },
      "Chunks of the facts, boosted for a relational query.");
  return cls.build(
      "Answers one memory search from the vector memories and the knowledge graph concurrently "
      "and merges both into one ranked list.");
}

void add_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
            std::function<nb::object(host::Args&)> impl) {
  m.attr(name) =
      host::make_function(detail::spec(kModule, name, doc, std::move(params)), std::move(impl));
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Hybrid retrieval over vector memories and the knowledge graph.";
  add_fn(m, "_is_relational_query", "Whether the query asks about relations.", {arg("query")},
         [](host::Args& a) -> nb::object {
           // Prepares the text just as `boost_knowledge_chunks` does, so this function and a real
           // search agree on the same query.
           return nb::bool_(is_relational_query(host::utf8(host::lower(host::to_text(a[0])))));
         });
  add_fn(m, "_normalize_chunk_score", "The chunk's numeric score as a float, else 0.0.",
         {arg("chunk")},
         [](host::Args& a) -> nb::object { return nb::float_(normalize_chunk_score(a[0])); });
  add_fn(m, "_is_important_chunk", "Whether the chunk's metadata marks it important.",
         {arg("chunk")},
         [](host::Args& a) -> nb::object { return nb::bool_(is_important_chunk(a[0])); });
  add_fn(m, "_with_returned_memory_ids",
         "The chunks and the ids among them that the memory side returned.",
         {arg("chunks"), arg("memory_chunks")},
         [](host::Args& a) -> nb::object { return with_returned_memory_ids(a[0], a[1]); });
  m.attr(kClass) = make_class();
}

void bind_package(nb::module_& m) {
  m.doc() = "Knowledge-aware retrieval.";
  // Imports the retrieval module by name, so that module must be importable when the package is
  // bound.
  host::reexport(m, host::import(kModule), {kClass}, /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::retrieval::hybrid_retrieval
