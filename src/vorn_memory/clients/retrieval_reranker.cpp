/*
 * Reranks memory search results and exposes the pieces as Python classes and functions. A search
 * object asks a memory client for extra candidates, passes them to the reranker, and merges in
 * important memories when asked. The reranker scores either by embedding similarity or through a
 * language model, then cuts the list to the smaller of the requested and configured limits.
 * Methods call each other through Python attributes, so an override in a subclass takes effect. If
 * reranking fails with one of the listed error kinds, the client's own order is used instead.
 */
#include "vorn_memory/clients/retrieval_reranker.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::retrieval_reranker {

namespace {
constexpr const char* kTopKBelowOne = "top_k must be at least 1";
using host::raise_value_error;
}  // namespace

// Picks which count limits the output, leaving the caller to fetch the value. With one count
// present, that one wins; with both, the smaller. Requested 10 and configured 5 gives Configured,
// while 5 and 5 gives Requested, since the comparison is strict.
OutputLimit choose_output_limit(std::optional<long long> requested,
                                std::optional<long long> configured) {
  if (!requested) return configured ? OutputLimit::Configured : OutputLimit::None;
  if (!configured) return OutputLimit::Requested;
  return *configured < *requested ? OutputLimit::Configured : OutputLimit::Requested;
}

std::size_t trimmed_length(std::size_t size, long long top_k) {
  // The check has to come before the cast: a negative count turned into size_t would become huge
  // and keep the whole list. With a valid count, size 3 and top_k 10 gives 3.
  if (top_k < 1) throw std::invalid_argument(kTopKBelowOne);
  return std::min(size, static_cast<std::size_t>(top_k));
}

namespace {

namespace cs = clients::mem0::client_support;
using host::call_kw;
using detail::arg;
using detail::kwonly;
using detail::opt;

// init_reranker and extract_retrieval_reranker_config both compare against these two provider
// names, so a new provider has to be added in both places.
constexpr const char* kSimilarityProvider = "vorn_retrieval_similarity";
constexpr const char* kLmProvider = "llm_reranker";
constexpr const char* kLmDefaultModel = "gpt-4o-mini";
constexpr const char* kRerankerClass = "RetrievalReranker";
// resolved_em_invoker finds the wrapper class under this name on the module, so bind must register
// it under the same constant.
constexpr const char* kWrapperClass = "_BoundInvokeKwargsEMInvoker";
constexpr const char* kSearchClass = "RetrievalRerankingSearch";

// Reaches helpers and classes through the Python module instead of calling the C++ function
// directly. A name used here must have been set by bind.
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

// An integer count, saturated to 64 bits (only its order against list sizes matters).
long long saturated_count(nb::handle value) { return host::saturating_index(value); }

// A result count: none, or a whole number of at least 1 (zero or a negative count would keep
// nothing, or everything but a few, instead of what the caller meant).
std::optional<long long> optional_count(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  const long long count = saturated_count(value);
  if (count < 1) raise_value_error(kTopKBelowOne);
  return count;
}

nb::object trim_chunks(nb::handle chunks, nb::handle top_k) {
  // Without a limit the caller gets the very same object back, not a copy; with one, a new list is
  // built and the input stays unchanged.
  if (top_k.is_none()) return nb::borrow(chunks);
  // None was handled above, so the optional holds a value here; a count below 1 has already raised
  // ValueError inside optional_count.
  std::size_t keep = trimmed_length(nb::len(chunks), *optional_count(top_k));
  nb::list out;
  std::size_t i = 0;
  for (nb::handle chunk : chunks) {
    // The counter is compared before it is raised, so with keep at 3 the items 0, 1 and 2 are
    // appended and the loop stops at the fourth.
    if (i++ >= keep) break;
    out.append(chunk);
  }
  return out;
}

// ---- RetrievalReranker -------------------------------------------------------------------------

nb::object first_set(std::initializer_list<nb::handle> values) {
  for (nb::handle v : values) {
    // Text that is empty after stripping counts as unset, so a blank setting falls through to the
    // next source. Other values count as set even when they are falsy, so a temperature of 0 is
    // kept.
    if (!v.is_none() && !(host::is_text(v) && nb::len(host::strip(v)) == 0)) return nb::borrow(v);
  }
  return nb::none();
}

// The language-model reranker: an OpenAI-compatible chat model scores each candidate. Its
// settings reach every scoring request, and its calls are bounded like every model call.
void init_lm_reranker(nb::handle self, nb::handle section) {
  nb::object llm = host::mapping_get(section, "llm");
  nb::object nested = host::is_mapping(llm) ? host::mapping_get(llm, "config") : nb::none();
  // A missing or malformed nested section becomes an empty dict, so the lookups below can run
  // without testing for it each time.
  if (!host::is_mapping(nested)) nested = nb::dict();
  nb::object llm_provider = host::is_mapping(llm) ? host::mapping_get(llm, "provider") : nb::none();
  // An absent provider is accepted and treated as the OpenAI-compatible case; a different name is
  // refused before an invoker is built.
  if (!llm_provider.is_none() && !host::text_equals(llm_provider, "openai")) {
    raise_value_error("retrieval LLM reranker runs on an OpenAI-compatible server; the reranker "
                      "LLM provider '" + host::str(llm_provider) +
                      "' is not supported (use llm_provider='openai' with a base_url)");
  }
  nb::object top_k = host::mapping_get(section, "top_k");
  // The type is checked before the value, so text or a float gets the message about integers
  // rather than reaching the count conversion.
  if (!top_k.is_none() && !PyLong_Check(top_k.ptr())) {
    raise_value_error("retrieval LLM reranker top_k must be an integer");
  }
  if (!top_k.is_none() && saturated_count(top_k) < 1) {
    raise_value_error("retrieval LLM reranker top_k must be at least 1");
  }
  nb::object environ = host::import_attr("os", "environ");
  nb::dict kw;
  // The order of the sources sets their priority: the reranker section, then the nested LLM
  // config, then the environment, then the built-in default. The environment is read once, at
  // construction, so later changes to it do not affect this reranker.
  nb::object model = first_set({host::mapping_get(section, "model"),
                                host::mapping_get(nested, "model"),
                                environ.attr("get")("OPENAI_MODEL_NAME")});
  kw["model_name"] = model.is_none() ? nb::object(nb::str(kLmDefaultModel)) : model;
  nb::object api_key =
      first_set({host::mapping_get(section, "api_key"), host::mapping_get(nested, "api_key")});
  // An unset key is left out of the arguments instead of being passed as None, which leaves the
  // choice to the invoker's own default.
  if (!api_key.is_none()) kw["api_key"] = api_key;
  // Unlike the model and the key, the server address is not looked up in the reranker section,
  // just in the nested config under two spellings and then in the environment.
  nb::object base_url = first_set({host::mapping_get(nested, "openai_base_url"),
                                   host::mapping_get(nested, "base_url"),
                                   environ.attr("get")("OPENAI_BASE_URL")});
  if (!base_url.is_none()) kw["base_url"] = base_url;
  nb::dict hyper;
  // These two settings travel as default hyperparameters of the scoring requests, with the
  // reranker section taking priority over the nested config.
  for (const char* key : {"temperature", "max_tokens"}) {
    nb::object value = first_set({host::mapping_get(section, key), host::mapping_get(nested, key)});
    if (!value.is_none()) hyper[key] = value;
  }
  kw["default_hyperparameters"] = hyper;
  // These are arguments of the invoker itself, not hyperparameters, and come from the nested
  // config alone. They are tested for None and not for blank text.
  for (const char* key : {"timeout", "max_retries"}) {
    nb::object value = host::mapping_get(nested, key);
    if (!value.is_none()) kw[key] = value;
  }
  nb::object invoker = call_kw(
      host::import_attr("vorn_inference.lm_invoker.openai_lm_invoker", "OpenAILMInvoker"),
      nb::tuple(), kw);
  nb::dict reranker_kw;
  reranker_kw["lm_invoker"] = invoker;
  reranker_kw["scoring_prompt"] = host::mapping_get(section, "scoring_prompt");
  self.attr("_lm_reranker") =
      call_kw(host::import_attr("vorn_retrieval.reranker", "LMBasedReranker"), nb::tuple(),
              reranker_kw);
  self.attr("provider") = nb::str(kLmProvider);
  self.attr("_configured_top_k") = top_k;
  // Both attributes are set although the language model does not use them, so _resolved_em_invoker
  // can still read them. The reverse does not hold: a similarity reranker has no _lm_reranker,
  // which is why rerank tests the provider first.
  self.attr("_em_invoker") = nb::none();
  self.attr("_invoke_kwargs") = nb::dict();
}

// Checks the configuration and stores what the later calls read from self. The similarity branch
// finishes its checks before it sets an attribute, so a rejected section leaves nothing half
// stored. The language-model branch hands the section to init_lm_reranker and adds the runner
// afterwards.
void init_reranker(nb::handle self, nb::handle config, nb::handle run_awaitable) {
  if (!host::is_mapping(config)) raise_value_error("retrieval reranker config must be a dict");
  nb::object provider = host::mapping_get(config, "provider");
  bool lm = host::text_equals(provider, kLmProvider);
  if (!lm && !host::text_equals(provider, kSimilarityProvider)) {
    raise_value_error("unsupported retrieval reranker provider");
  }
  nb::object section = host::mapping_get(config, "config");
  if (!host::is_mapping(section)) {
    raise_value_error("retrieval reranker config section must be a dict");
  }
  if (lm) {
    init_lm_reranker(self, section);
    self.attr("_run_awaitable") = run_awaitable;
    return;
  }
  nb::object em_invoker = host::mapping_get(section, "em_invoker");
  // The invoke attribute is looked up just when an invoker is present, with None as the fallback,
  // so a missing invoker and one without the method end in the same ValueError instead of an
  // AttributeError.
  nb::object invoke =
      em_invoker.is_none() ? nb::object(nb::none()) : nb::getattr(em_invoker, "invoke", nb::none());
  if (em_invoker.is_none() || !PyCallable_Check(invoke.ptr())) {
    raise_value_error(
        "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method");
  }
  nb::object top_k = host::mapping_get(section, "top_k");
  if (!top_k.is_none() && !PyLong_Check(top_k.ptr())) {
    raise_value_error("retrieval similarity reranker top_k must be an integer");
  }
  if (!top_k.is_none() && saturated_count(top_k) < 1) {
    raise_value_error("retrieval similarity reranker top_k must be at least 1");
  }
  nb::object invoke_kwargs = host::mapping_get(section, "invoke_kwargs");
  if (!invoke_kwargs.is_none() && !host::is_mapping(invoke_kwargs)) {
    raise_value_error("retrieval similarity reranker invoke_kwargs must be a dict");
  }
  nb::object trace = nb::none();
  // Trace attributes are looked up here for validation alone; they stay inside invoke_kwargs and
  // are separated again in merged_invoke_kwargs.
  if (!invoke_kwargs.is_none() && nb::len(invoke_kwargs) > 0) {
    trace = host::mapping_get(invoke_kwargs, "trace_attributes");
  }
  if (!trace.is_none() && !host::is_mapping(trace)) {
    raise_value_error(
        "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping");
  }
  self.attr("provider") = provider;
  self.attr("_configured_top_k") = top_k;
  self.attr("_em_invoker") = em_invoker;
  // A private copy: later changes to the caller's mapping must not reach the reranker.
  self.attr("_invoke_kwargs") = invoke_kwargs.is_none()
                                    ? nb::dict()
                                    : builder::memory_manager::shared::dict_of(invoke_kwargs);
  self.attr("_run_awaitable") = run_awaitable;
}

// Passes both counts through optional_count, so a requested 0 raises ValueError even when a
// configured limit exists. The value returned is the original Python object, not the saturated
// number. With 10 requested and 4 configured the result is 4; with neither, None, which means no
// cut.
nb::object effective_output_top_k(nb::handle self, nb::handle requested) {
  nb::object configured = self.attr("_configured_top_k");
  switch (choose_output_limit(optional_count(requested), optional_count(configured))) {
    case OutputLimit::None:
      return nb::none();
    case OutputLimit::Requested:
      return nb::borrow(requested);
    case OutputLimit::Configured:
      break;
  }
  return configured;
}

nb::object candidate_top_k(nb::handle requested, nb::handle rerank) {
  // The reranker's own limit holds only when it reranks; a plain search passes the count on.
  if (requested.is_none() || !host::truthy(rerank)) return nb::borrow(requested);
  // Called for its check alone: a count below 1 raises ValueError before the memory client is
  // asked for anything.
  optional_count(requested);
  nb::object factor = nb::int_(RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER);
  // The product is computed on Python integers, so a very large count cannot overflow. With a
  // multiplier of 2, a requested 10 asks the client for 20 candidates.
  nb::object out = nb::steal(PyNumber_Multiply(requested.ptr(), factor.ptr()));
  // A failed multiplication returns a null object with the Python error already set, and
  // python_error carries that error onward.
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Chooses between the bare invoker and a wrapper around it. Either configured defaults or a runner
// is enough to need the wrapper, which is created anew on each such call.
nb::object resolved_em_invoker(nb::handle self) {
  nb::object invoke_kwargs = self.attr("_invoke_kwargs");
  nb::object runner = self.attr("_run_awaitable");
  // Nothing to add: the library calls the configured invoker itself.
  if (nb::len(invoke_kwargs) == 0 && runner.is_none()) return self.attr("_em_invoker");
  nb::dict kwargs;
  kwargs["run_awaitable"] = runner;
  return call_kw(module_attr(kWrapperClass),
                 nb::make_tuple(self.attr("_em_invoker"), invoke_kwargs), kwargs);
}

// Returns a pair of the class and the keyword its constructor takes for the invoker, because the
// two library classes name that parameter differently. The newer name is tried first, and
// ImportError is raised when neither is there.
nb::object load_similarity_reranker() {
  nb::object library = host::import("vorn_retrieval.reranker");
  nb::object preferred = nb::getattr(library, "SimilarityReranker", nb::none());
  if (!preferred.is_none()) return nb::make_tuple(preferred, "em_invoker");
  nb::object legacy = nb::getattr(library, "SimilarityBasedReranker", nb::none());
  if (!legacy.is_none()) return nb::make_tuple(legacy, "embeddings");
  host::raise(nb::handle(PyExc_ImportError)(
      "No supported similarity reranker is available from vorn_retrieval.reranker"));
}

host::Coro rerank(nb::object self, nb::object query, nb::object chunks, nb::object requested) {
  // The limit is worked out before the shortcut for short lists, so an invalid requested count
  // raises even when there is nothing to rerank.
  nb::object final_top_k = self.attr("effective_output_top_k")(requested);
  // Zero or one chunk has no order to change: no library, no embedding.
  if (nb::len(chunks) <= 1) co_return trim_chunks(chunks, final_top_k);
  if (host::text_equals(self.attr("provider"), kLmProvider)) {
    nb::object lm_reranker = self.attr("_lm_reranker");
    // The model's connections belong to this loop: released when it closes.
    host::release_on_loop_close(self, "lm_reranker_release",
                                lm_reranker.attr("lm_invoker").attr("release_resources"),
                                host::cached_attr("asyncio", "get_running_loop")());
    // The library takes the chunks first and the query second, the reverse of this method's own
    // order. The cut comes after scoring, so a chunk the client ranked low can still make it into
    // the result.
    nb::object scored = co_await lm_reranker.attr("rerank")(chunks, query);
    co_return trim_chunks(scored, final_top_k);
  }
  // The class, the invoker and the reranker are resolved again on each call. The keyword from the
  // pair becomes the argument name, which lets one construction serve both library classes.
  nb::object loaded = module_attr("_load_similarity_reranker")();
  nb::object cls = loaded[0], keyword = loaded[1];
  nb::dict kwargs;
  kwargs[keyword] = self.attr("_resolved_em_invoker")();
  nb::object reranker = call_kw(cls, nb::tuple(), kwargs);
  nb::object reranked = co_await reranker.attr("rerank")(chunks, query);
  co_return trim_chunks(reranked, final_top_k);
}

// ---- the invoker wrapper -----------------------------------------------------------------------

nb::dict merged_invoke_kwargs(nb::handle self, nb::handle hyperparameters,
                              nb::handle trace_attributes) {
  // Combines the configured defaults with the arguments of one call, the call winning key by key.
  // Defaults of {"dimensions": 256, "trace_attributes": {"a": 1}} with call hyperparameters
  // {"dimensions": 512} give hyperparameters {"dimensions": 512} and trace_attributes {"a": 1}.
  // The stored defaults are copied from, not changed.
  nb::object configured = self.attr("_invoke_kwargs");
  nb::dict merged_hp;
  nb::object configured_trace = nb::none();
  for (nb::handle item : configured.attr("items")()) {
    nb::handle key = item[0];
    // The configured mapping is flat: trace_attributes is set apart, and each other key is taken
    // as a hyperparameter.
    if (host::text_equals(key, "trace_attributes")) {
      configured_trace = item[1];
    } else {
      merged_hp[key] = item[1];
    }
  }
  if (!hyperparameters.is_none()) merged_hp.attr("update")(hyperparameters);
  nb::dict merged_trace;
  if (!configured_trace.is_none()) merged_trace.attr("update")(configured_trace);
  if (!trace_attributes.is_none()) merged_trace.attr("update")(trace_attributes);
  nb::dict out;
  // An empty group is left out, so an invoker is not handed a keyword for which there is nothing
  // to say.
  if (nb::len(merged_hp) > 0) out["hyperparameters"] = merged_hp;
  if (nb::len(merged_trace) > 0) out["trace_attributes"] = merged_trace;
  return out;
}

host::Coro resolve_invoke_result(nb::object result, nb::object run_awaitable) {
  // An invoker may be synchronous or asynchronous; a plain value goes straight back, even when a
  // runner is configured.
  if (!host::truthy(host::import_attr("inspect", "isawaitable")(result))) co_return result;
  // Without a runner the awaitable is awaited on the loop that is running now.
  if (run_awaitable.is_none()) co_return co_await result;
  // The runner blocks until its own loop has the value: keep it off this loop's thread.
  nb::object loop = host::import_attr("asyncio", "get_running_loop")();
  // Passing None picks the loop's default executor, whose worker thread calls
  // run_awaitable(result). Awaiting the returned future keeps this loop free for other tasks
  // meanwhile.
  co_return co_await loop.attr("run_in_executor")(nb::none(), run_awaitable, result);
}

// Stands in for the invoker's own invoke. It merges the arguments, calls the real invoker, and
// leaves it to _resolve_invoke_result to decide whether and where the outcome must be awaited.
host::Coro wrapped_invoke(nb::object self, nb::object content, nb::object hyperparameters,
                          nb::object trace_attributes) {
  nb::object kwargs = self.attr("_merged_invoke_kwargs")(hyperparameters, trace_attributes);
  nb::object result = call_kw(self.attr("_em_invoker").attr("invoke"), nb::make_tuple(content),
                              kwargs);
  co_return co_await module_attr("_resolve_invoke_result")(result, self.attr("_run_awaitable"));
}

// ---- RetrievalRerankingSearch ------------------------------------------------------------------

// The failure kinds of the reranking step that fall back to the client's order.
bool is_rerank_fallback_error(nb::handle error) {
  // Subclasses match too, so KeyError and IndexError are covered by LookupError, and
  // ModuleNotFoundError by ImportError. Kinds outside the list, such as OSError or
  // asyncio.CancelledError, go on to the caller; swallowing a cancellation would keep a cancelled
  // search running.
  auto kind = [](PyObject* cls) { return nb::borrow(nb::handle(cls)); };
  nb::tuple kinds = nb::make_tuple(kind(PyExc_AttributeError), kind(PyExc_ImportError),
                                   kind(PyExc_LookupError), kind(PyExc_RuntimeError),
                                   kind(PyExc_TypeError), kind(PyExc_ValueError));
  return host::isinstance(error, kinds);
}

host::Coro apply_retrieval_reranking(nb::object self, nb::object query, nb::object chunks,
                                     nb::object top_k, nb::object rerank) {
  // The chunks go back uncut here. That fits candidate_top_k, which without reranking passes the
  // client the requested count itself, so there are no extra candidates to remove.
  if (!host::truthy(rerank) || nb::len(chunks) == 0) co_return chunks;
  host::Logger logger = cs::logger_of(self);
  nb::object reranker = self.attr("_retrieval_reranker");
  nb::object result;
  std::string failure;
  try {
    logger.debug("[search] Executing retrieval reranker provider=%s with %s candidate chunks",
                 reranker.attr("provider"), nb::len(chunks));
    result = co_await reranker.attr("rerank")(query, chunks, top_k);
  } catch (nb::python_error& e) {
    if (!is_rerank_fallback_error(e.value())) throw;
    // The type name is kept for use after the handler, and a non-empty string is what marks the
    // fallback. The warning therefore names the kind of error and leaves out its message.
    failure = host::type_name(e.value());
  }
  if (!failure.empty()) {
    logger.warning("memory_retrieval_rerank_failed fallback=backend_chunks error_type=%s",
                   failure);
    // The fallback list still holds the extra candidates, so it needs the same cut: 20 candidates
    // for a requested 10 become the client's first 10. This runs outside the try block, so an
    // invalid count raises again here and reaches the caller.
    co_return trim_chunks(chunks, reranker.attr("effective_output_top_k")(top_k));
  }
  co_return result;
}

// Builds the filter for the important-memories listing in a new dict, so the caller's metadata is
// not modified. The flag is set last and overrides the caller's: {"topic": "x", "is_important":
// False} becomes {"topic": "x", "is_important": True}.
nb::dict important_metadata(nb::handle metadata) {
  nb::dict out;
  if (!metadata.is_none() && host::truthy(metadata)) out.attr("update")(metadata);
  out["is_important"] = true;
  return out;
}

host::Coro reranking_search(nb::object self, nb::object client, nb::object query,
                            nb::object user_id, nb::object agent_id, nb::object scopes,
                            nb::object metadata, nb::object threshold, nb::object top_k,
                            nb::object include_important, nb::object rerank) {
  // The client receives the enlarged count, while the reranking step below receives the original
  // top_k for the final cut.
  nb::object candidates = self.attr("_retrieval_reranker").attr("candidate_top_k")(top_k, rerank);
  // Both flags are sent as false whatever the caller chose, because this function does the
  // reranking and the merging itself; passing them on could apply either step twice.
  nb::dict search_kwargs = cs::make_dict({{"query", query},
                                          {"user_id", user_id},
                                          {"agent_id", agent_id},
                                          {"scopes", scopes},
                                          {"metadata", metadata},
                                          {"threshold", threshold},
                                          {"top_k", candidates},
                                          {"include_important", false},
                                          {"rerank", false}});
  // The chunks entry is a placeholder until the search has answered, and both branches below fill
  // it before the call.
  nb::dict apply_kwargs = cs::make_dict(
      {{"query", query}, {"chunks", nb::none()}, {"top_k", top_k}, {"rerank", rerank}});
  nb::object apply = self.attr("_apply_retrieval_reranking");
  if (!host::truthy(include_important)) {
    apply_kwargs["chunks"] = co_await call_kw(client.attr("search"), nb::tuple(), search_kwargs);
    co_return co_await call_kw(apply, nb::tuple(), apply_kwargs);
  }
  // The call result is kept without awaiting it here, so that it can be handed to gather together
  // with the listing.
  nb::object by_query = call_kw(client.attr("search"), nb::tuple(), search_kwargs);
  nb::dict list_kwargs = cs::make_dict({{"user_id", user_id},
                                        {"agent_id", agent_id},
                                        {"scopes", scopes},
                                        {"metadata", self.attr("_important_metadata")(metadata)},
                                        {"page", 1},
                                        {"page_size", DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE}});
  nb::object important = call_kw(client.attr("list_memories"), nb::tuple(), list_kwargs);
  // Both in flight at once; reranking waits for both.
  nb::object pair = co_await host::import_attr("asyncio", "gather")(by_query, important);
  // asyncio.gather returns results in argument order, so index 0 holds the search and index 1 the
  // important memories. If either call fails, the error reaches the caller; the fallback covers
  // the reranking step alone.
  apply_kwargs["chunks"] = pair[0];
  nb::object ranked = co_await call_kw(apply, nb::tuple(), apply_kwargs);
  // Important chunks join after the ranking and the cut, so they do not count against top_k: 10
  // ranked chunks and 3 other important ones can give 13.
  co_return self.attr("_merge_query_and_important_chunks")(ranked, pair[1]);
}

nb::object merge_query_and_important_chunks(nb::handle self, nb::handle query_chunks,
                                            nb::handle important_chunks) {
  // Query chunks go in before the important ones, so dedupe_chunks meets the ranked entries first.
  // Sorting by importance comes last and sets the final order.
  nb::list combined;
  for (nb::handle c : query_chunks) combined.append(c);
  for (nb::handle c : important_chunks) combined.append(c);
  nb::object deduped = host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(combined);
  return self.attr("_important_policy").attr("sort_chunks_by_importance")(deduped);
}

// ---- classes -----------------------------------------------------------------------------------

nb::object make_reranker_class() {
  // The indexes into host::Args follow the parameter list, with self at 0, so a parameter list and
  // its lambda must be changed together.
  detail::ClassBuilder cls(kRerankerClass, kModule);
  cls.method("__init__", {arg("self"), arg("reranker_config"), opt("run_awaitable")},
             [](host::Args& a) {
               init_reranker(a[0], a[1], a[2]);
               return nb::none();
             });
  cls.method(
      "candidate_top_k", {arg("self"), arg("requested_top_k"), arg("rerank")},
      [](host::Args& a) { return candidate_top_k(a[1], a[2]); },
      "How many candidates to ask the memory client for: twice the requested count when "
      "reranking.");
  cls.method(
      "effective_output_top_k", {arg("self"), arg("requested_top_k")},
      [](host::Args& a) { return effective_output_top_k(a[0], a[1]); },
      "The final limit: the smaller of the requested and the configured count.");
  // Async methods take their Args by value and pass objects by value, so the coroutine holds its
  // own references while it is suspended.
  cls.async_method(
      "rerank", {arg("self"), arg("query"), arg("chunks"), arg("requested_top_k")},
      [](host::Args a) { return rerank(a[0], a[1], a[2], a[3]); },
      "Reorder the chunks by their relevance to the query (embedding similarity, or the "
      "language model's score) and cut them to the output limit.");
  cls.method("_resolved_em_invoker", {arg("self")},
             [](host::Args& a) { return resolved_em_invoker(a[0]); });
  // A static method has no self, so index 0 is already the chunks.
  cls.static_method(
      "trim_chunks", {arg("chunks"), arg("top_k")},
      [](host::Args& a) { return trim_chunks(a[0], a[1]); },
      "The first top_k chunks (the list itself when top_k is None).");
  return cls.build(
      "Reranks the chunks of one memory search through a reranker of vorn_retrieval: by "
      "embedding similarity, or by a language model's relevance score.");
}

nb::object make_wrapper_class() {
  detail::ClassBuilder cls(kWrapperClass, kModule);
  cls.method("__init__",
             {arg("self"), arg("em_invoker"), arg("invoke_kwargs"), opt("run_awaitable")},
             [](host::Args& a) {
               // The invoker is stored as given, while the defaults go through dict_of, or become
               // an empty dict for None, so merged_invoke_kwargs can iterate over them without a
               // test.
               a[0].attr("_em_invoker") = a[1];
               a[0].attr("_invoke_kwargs") =
                   a[2].is_none() ? nb::dict() : builder::memory_manager::shared::dict_of(a[2]);
               a[0].attr("_run_awaitable") = a[3];
               return nb::none();
             });
  cls.async_method(
      "invoke", {arg("self"), arg("content"), opt("hyperparameters"), opt("trace_attributes")},
      [](host::Args a) { return wrapped_invoke(a[0], a[1], a[2], a[3]); },
      "Embed the content with the configured invocation defaults merged under the call's own.");
  cls.method("_merged_invoke_kwargs",
             {arg("self"), arg("hyperparameters"), arg("trace_attributes")},
             [](host::Args& a) -> nb::object { return merged_invoke_kwargs(a[0], a[1], a[2]); });
  return cls.build(
      "An embedding invoker that adds configured invocation defaults to every call and resolves "
      "awaitable results, through a runner when one is given.");
}

nb::object make_search_class() {
  detail::ClassBuilder cls(kSearchClass, kModule);
  nb::object none = nb::none();
  // The importance policy is created once per search object and read later by
  // merge_query_and_important_chunks. The memory client is not stored, so one search object can
  // serve several clients.
  cls.method("__init__", {arg("self"), arg("retrieval_reranker")}, [](host::Args& a) {
    a[0].attr("_retrieval_reranker") = a[1];
    a[0].attr("_important_policy") = host::import_attr(
        "vorn_memory.clients.mem0.core.mem0_add_important_policy", "Mem0AddImportantPolicy")();
    a[0].attr("_logger") = cs::class_named_logger(a[0]);
    return nb::none();
  });
  cls.async_method(
      "search",
      {arg("self"), kwonly("memory_client"), kwonly("query"), kwonly("user_id", none),
       kwonly("agent_id", none), kwonly("scopes", none), kwonly("metadata", none),
       kwonly("threshold", nb::float_(0.3)), kwonly("top_k", nb::int_(10)),
       kwonly("include_important", nb::bool_(false)), kwonly("rerank", nb::bool_(false))},
      [](host::Args a) {
        return reranking_search(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                a[10]);
      },
      "Search through the memory client, rerank the candidates and merge important memories "
      "in.");
  // The parameters are keyword-only, so reranking_search has to pass them by name; the keys of its
  // apply_kwargs must match the names listed here.
  cls.async_method(
      "_apply_retrieval_reranking",
      {arg("self"), kwonly("query"), kwonly("chunks"), kwonly("top_k"), kwonly("rerank")},
      [](host::Args a) { return apply_retrieval_reranking(a[0], a[1], a[2], a[3], a[4]); });
  cls.method("_merge_query_and_important_chunks",
             {arg("self"), arg("query_chunks"), arg("important_chunks")}, [](host::Args& a) {
               return merge_query_and_important_chunks(a[0], a[1], a[2]);
             });
  cls.static_method("_important_metadata", {arg("metadata")},
                    [](host::Args& a) -> nb::object { return important_metadata(a[0]); });
  return cls.build(
      "Puts retrieval reranking around one memory search; the memory client is an argument of "
      "every call.");
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Similarity and language-model reranking of memory search results.";
  m.attr("RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER") = RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER;
  m.attr("DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE") = DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE;

  // An unknown provider yields None here, whereas the RetrievalReranker constructor raises for it,
  // so a payload meant for another reranker can be passed through this function without an error.
  m.attr("extract_retrieval_reranker_config") = host::make_function(
      detail::spec(kModule, "extract_retrieval_reranker_config",
                   "The reranker section of a configuration payload when the library reranks "
                   "itself (the similarity or the language-model reranker), copied with its "
                   "invoker kept by identity; else None.",
                   {arg("payload")}),
      [](host::Args& a) -> nb::object {
        nb::object section = host::mapping_get(a[0], "reranker");
        if (!host::is_mapping(section)) return nb::none();
        nb::object provider = host::mapping_get(section, "provider");
        if (!host::text_equals(provider, kSimilarityProvider) &&
            !host::text_equals(provider, kLmProvider)) {
          return nb::none();
        }
        // The clone helper works on a whole payload, so the section is wrapped under its key,
        // cloned, and taken out again.
        nb::dict payload;
        payload["reranker"] = section;
        return builder::memory_manager::shared::clone_memory_config_payload(payload)["reranker"];
      });
  // This helper and the next are registered because rerank and wrapped_invoke look them up on the
  // module by these exact names.
  m.attr("_load_similarity_reranker") = host::make_function(
      detail::spec(kModule, "_load_similarity_reranker",
                   "The similarity reranker class of vorn_retrieval and its invoker keyword.", {}),
      [](host::Args&) { return load_similarity_reranker(); });
  m.attr("_resolve_invoke_result") = host::make_async_function(
      detail::spec(kModule, "_resolve_invoke_result",
                   "An invoker's result, awaited (through the runner, in a worker thread, when one "
                   "is given) when it is awaitable.",
                   {arg("result"), arg("run_awaitable")}),
      [](host::Args a) { return resolve_invoke_result(a[0], a[1]); });

  // The classes refer to each other and to the helpers by name at call time, so their order here
  // is free, but each must be set before the first rerank.
  m.attr(kRerankerClass) = make_reranker_class();
  m.attr(kWrapperClass) = make_wrapper_class();
  m.attr(kSearchClass) = make_search_class();
}

}  // namespace vorn_memory::clients::retrieval_reranker
