/*
 * Runs a memory client's add, search, list, update and delete as coroutines over a Python object
 * `self`, whose `client` attribute is the provider. A body checks its input first, then resolves
 * scopes, initialises the provider, builds filters, sends the request and turns the answer into
 * chunks. Many steps are looked up as attributes of `self`, so an override on a Python subclass
 * takes part. Updates and deletes find their targets within the caller's scopes first, by reading
 * named ids or by walking the pages of a listing. The shared state sits on `self`: `construct`
 * leaves `client` none and `_initialized` false, so the client may be used only after
 * `_ensure_initialized`.
 */
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client_ops.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::core::mem0_base_client {

// ---- host side ---------------------------------------------------------------------------------

host::Lane operation_lane(std::string_view method) {
  // The match is on the exact name, and any other name takes the write lane. So
  // "delete_by_user_query" runs as a write although it begins with a search.
  return method == "search" || method == "list_memories" ? host::Lane::Read : host::Lane::Write;
}

// Add and update replace the caller's metadata with this result right after their checks, before
// it is merged or sent.
nb::object strip_reserved(nb::handle metadata) {
  return host::import_attr("vorn_memory.utils.metadata",
                           "strip_reserved_memory_metadata")(metadata);
}

// A set of scopes has no dependable order, so the user scope is moved to the front and the rest
// keep their iteration order: {ASSISTANT, USER} becomes USER, ASSISTANT. `add_helper` writes in
// this order, so when a later scope fails the user scope has already been tried.
std::vector<nb::object> ordered_scopes(nb::handle scopes) {
  std::vector<nb::object> out;
  for (nb::handle s : scopes) out.push_back(nb::borrow(s));
  nb::object user = host::import_attr("vorn_memory.enums", "MemoryScope").attr("USER");
  std::stable_partition(out.begin(), out.end(), [&](const nb::object& s) { return s.equal(user); });
  return out;
}

// Packs the arguments into the record that `_prepare_scoped_operation` reads back by attribute.
// `defaults` is applied there, and only when `scopes` is none or empty.
nb::object scoped_params(const char* method, nb::handle user_id, nb::handle agent_id,
                         nb::handle scopes, nb::handle defaults, nb::handle log_kwargs) {
  nb::dict kw = client_support::make_dict({{"method_name", method},
                                           {"user_id", user_id},
                                           {"agent_id", agent_id},
                                           {"scopes", scopes},
                                           {"default_scopes", defaults},
                                           {"log_kwargs", log_kwargs}});
  nb::object record = host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client",
                                        "ScopedOperationParams");
  nb::object out = host::call_kw(record, nb::tuple(), kw);
  return out;
}

// For a page that was not narrowed: the same records drive the walk and join the result.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::list& records) {
  return accept_page(walk, self, page_records, page_records, records);
}

// The walk is judged on every id the provider answered, while only `kept_records` can join
// `records`. Keeping the two apart means rows dropped by a filter do not make a page look shorter
// or different to the walk.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::handle kept_records, nb::list& records) {
  std::vector<std::optional<std::string>> ids;
  std::set<std::string> fresh;  // a memory joins the walk's records once, whatever pages repeat
  for (nb::handle r : page_records) {
    nb::object id = r["memory_id"];
    // A record without an id still takes a slot, so the walk is given one entry for each row of
    // the page.
    ids.push_back(id.is_none() ? std::nullopt : std::optional<std::string>(host::str(id)));
    // Compared with earlier pages before `accept` receives this one, so `fresh` holds just the ids
    // that are new on this page.
    if (ids.back() && !walk.seen(*ids.back())) fresh.insert(*ids.back());
  }
  // Read before `accept`, so the warnings below carry the number of the page being judged.
  const int page = walk.page();
  PageOutcome outcome = walk.accept(ids);
  if (ScopeWalk::keeps_records(outcome)) {
    for (nb::handle r : kept_records) {
      nb::object id = r["memory_id"];
      // Erasing is both the test and the guard against repeats. With ids a, b, a and b already
      // seen, `fresh` is {a}: the first a is appended, b and the second a erase nothing and are
      // skipped. A record without an id cannot be compared and is always appended.
      if (id.is_none() || fresh.erase(host::str(id)) > 0) records.append(r);
    }
  }
  if (outcome == PageOutcome::EndRepeated) {
    client_support::logger_of(self).warning(
        "memory_scope_walk_stopped reason=repeated_page page=%s", page);
  } else if (outcome == PageOutcome::EndCap) {
    client_support::logger_of(self).warning("memory_scope_walk_stopped reason=page_cap page=%s",
                                            page);
  }
  return outcome;
}

namespace ops {

// Module prefix of the shaping helpers; `construct` appends a module name such as
// "mem0_message_mapper".
constexpr const char* kShaping = "vorn_memory.clients.mem0.core.";

using host::call_kw;

nb::object enums(const char* cls) { return host::import_attr("vorn_memory.enums", cls); }
nb::object scope(const char* member) { return enums("MemoryScope").attr(member); }
// The plain value, as search and listing parameters carry it; `add_body` passes the enum member
// itself.
nb::object v2() { return enums("ApiVersion").attr("V2").attr("value"); }
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

// The default of add, search and listing when the caller names no scope. A new set is built on
// each call, so a caller may keep or change it.
nb::object user_scopes() {
  nb::set s;
  s.add(scope("USER"));
  return s;
}
// The default of delete, delete by query and update: a memory named by id is looked for in both
// scopes unless the caller limits them.
nb::object both_scopes() {
  nb::set s;
  s.add(scope("USER"));
  s.add(scope("ASSISTANT"));
  return s;
}

// Identifiers count as present unless none or the empty text; blanks are present.
bool present(nb::handle v) {
  if (v.is_none()) return false;
  if (nb::isinstance<nb::str>(v)) return nb::len(v) > 0;
  return true;
}

// A query or memory id with nothing to act on: falsy, or only white space once made text.
bool blank(nb::handle v) { return !host::truthy(v) || host::strip(host::str(v)).empty(); }

nb::object resolve_scopes(nb::handle scopes, nb::object defaults) {
  // An empty set counts as not given, just like none, and falls back to the defaults.
  return host::truthy(scopes) ? nb::borrow(scopes) : defaults;
}

// The method name goes in as the one positional argument and the fields as keyword arguments, so
// the keys of `fields` must be text.
void log_start(nb::handle self, const char* method, nb::dict fields) {
  nb::tuple args = nb::make_tuple(method);
  host::call_kw(self.attr("_log_method_start"), args, fields);
}

// The common opening of an operation: the scopes resolved against the defaults, the provider
// client initialised, the start logged with `fields` (its "scopes" entry set to the resolved
// ones, in place). Gives the resolved scopes.
host::Coro open_operation(nb::object self, const char* method, nb::object scopes,
                          nb::object defaults, nb::dict fields) {
  nb::object resolved = resolve_scopes(scopes, defaults);
  // Awaited before the log call, so an operation whose initialisation fails logs no start.
  co_await self.attr("_ensure_initialized")();
  fields["scopes"] = resolved;
  log_start(self, method, fields);
  co_return resolved;
}

nb::object filters_params(nb::handle user_id, nb::handle agent_id, nb::handle scopes,
                          nb::handle metadata, nb::handle keywords = nb::none(),
                          const char* error_context = nullptr) {
  nb::dict kw = cs::make_dict({{"user_id", user_id},
                               {"agent_id", agent_id},
                               {"scopes", scopes},
                               {"metadata", metadata},
                               {"keywords", keywords}});
  // Set only when given, so that the record's own default applies otherwise.
  if (error_context) kw["error_context"] = error_context;
  return call_kw(module_attr("_BuildFiltersParams"), kw);
}

nb::object get_memory_params(nb::handle page, nb::handle page_size, nb::handle filters) {
  nb::dict kw = cs::make_dict(
      {{"page", page}, {"page_size", page_size}, {"filters", filters}, {"version", v2()}});
  return call_kw(host::import_attr("vorn_memory.schema", "GetMemoryParams"), kw);
}

nb::dict dump(nb::handle record) { return nb::borrow<nb::dict>(record.attr("model_dump")()); }

// ---- the guarded region of every public operation
// ------------------------------------------------

// A client whose engine a close may take away while operations run holds it for each of them.
host::Coro holding_engine(nb::object self, host::Coro body) {
  // Without the hook the body is awaited directly. With it the body is handed over as a host
  // coroutine that has not been awaited yet, so the hook can take its hold before the body runs.
  // The body is moved because it can be consumed only once.
  nb::object hold = nb::getattr(self, "_engine_call", nb::none());
  if (hold.is_none()) co_return co_await std::move(body);
  co_return co_await hold(std::move(body).into_host());
}

// HTTP client errors are normalised and raised after the handler (no cause, no context); the
// eight handled kinds give the contained result with a warning; the rest passes unchanged.

host::Coro guarded(nb::object self, const char* method, const char* operation, bool none_result,
                   host::Coro body) {
  // Declared outside the `try` because the handler only records what happened and the work follows
  // after it. Control gets past the handler with exactly one of the two set: success returns, and
  // the remaining errors are rethrown.
  nb::object normalized;
  nb::object contained;
  try {
    // `method` picks the lane and the log name, while `operation` is the dotted name put into
    // normalised errors.
    nb::object result =
        co_await host::in_lane(operation_lane(method), holding_engine(self, std::move(body)));
    co_return result;
  } catch (...) {
    nb::object error = cs::current_exception_object();
    // The order of these tests matters. Library errors leave untouched before the rest is
    // considered, and the HTTP test comes before the handled kinds, so an error that is both is
    // raised to the caller rather than turned into an empty answer.
    if (cs::is_library_error(error)) throw;
    if (cs::is_http_error(error)) {
      normalized = self.attr("_normalize_provider_error")(operation, error);
    } else if (cs::is_handled_failure(error)) {
      contained = error;
    } else {
      throw;
    }
  }
  if (contained.is_valid()) {
    // `none_result` chooses the shape of the empty answer: none for an operation that gives a
    // single memory, a new list for one that gives several.
    nb::object fallback = none_result ? nb::object(nb::none()) : nb::object(nb::list());
    co_return self.attr("_handle_error")(method, contained, fallback);
  }
  self.attr("_raise_normalized_error")(normalized);
  // Reached only if `_raise_normalized_error` returns instead of raising.
  co_return nb::none();
}

// ---- initialisation ----------------------------------------------------------------------------

// Releases the initialisation lock however the body ends; a destructor must not throw, so a
// failed release is logged rather than lost.
struct LockRelease {
  // Both are owning references, so the lock and the object named in the log stay alive until the
  // destructor has run, also when the coroutine frame is destroyed early.
  nb::object lock;
  nb::object self;
  ~LockRelease() {
    if (!lock.is_valid()) return;
    try {
      lock.attr("release")();
    } catch (nb::python_error& e) {
      cs::logger_of(self).warning("memory_client_init_lock_release_failed error_type=%s",
                                  host::type_name(e.value()));
    } catch (...) {
      cs::logger_of(self).warning("memory_client_init_lock_release_failed error_type=%s",
                                  "RuntimeError");
    }
  }
};

// An asyncio lock belongs to the loop it first waits on: each loop has its own, and callers on
// different loops or threads meet in the shared start-up work behind _init_client instead.
nb::object init_lock(nb::handle self) {
  return host::loop_state(self, {.key = "init_lock", .make = [](nb::handle) {
                                   return host::cached_attr("asyncio", "Lock")();
                                 }});
}

// Checks the flag twice, before and after taking the lock. If A and B both find it false, A
// initialises while B waits; B then finds it true and returns without a second `_init_client`.
// Once the flag is set, later calls skip the lock altogether.
host::Coro ensure_initialized(nb::object self) {
  if (host::truthy(self.attr("_initialized"))) co_return nb::none();
  nb::object lock = init_lock(self);
  co_await lock.attr("acquire")();
  // Created only after the acquire has finished: a wait that failed or was cancelled holds no
  // lock, and releasing one it does not hold would be wrong.
  LockRelease release{lock, self};
  if (host::truthy(self.attr("_initialized"))) co_return nb::none();
  nb::object normalized;
  try {
    cs::logger_of(self).debug("Initializing Mem0 client");
    co_await self.attr("_init_client")();
    // Set last, after `_init_client` has succeeded, so that a failed start leaves the flag false
    // and the next operation tries again.
    self.attr("_initialized") = true;
  } catch (...) {
    nb::object error = cs::current_exception_object();
    if (cs::is_library_error(error)) throw;
    // Here the handled kinds are normalised and raised together with HTTP errors. `guarded`
    // instead turns a handled kind into an empty answer, which would hide that the client never
    // started.
    if (cs::is_http_error(error) || cs::is_handled_failure(error)) {
      normalized = self.attr("_normalize_provider_error")("memory.initialize", error);
    } else {
      throw;
    }
  }
  // Raised outside the handler, with the lock still held; `release` gives it back as the coroutine
  // unwinds.
  if (normalized.is_valid()) self.attr("_raise_normalized_error")(normalized);
  co_return nb::none();
}

// ---- input checks -------------------------------------------------------------------------------

// Wrong-typed input is refused where it enters, naming the parameter, before the engine sees it:
// an identifier that is not text would otherwise fail inside the engine and be contained as an
// empty answer.
void check_identifiers(const char* operation,
                       std::initializer_list<std::pair<const char*, nb::handle>> identifiers) {
  // Checked in the order listed, so with several wrong identifiers the first listed is the one
  // reported.
  for (const auto& [name, value] : identifiers) detail::check_identifier(value, name, operation);
}

// Search, listing and the deletes use the default, since their metadata is a condition to match;
// add and update pass their own use, since theirs is stored.
void check_metadata(const char* operation, nb::handle metadata,
                    detail::MetadataUse use = detail::MetadataUse::Conditions) {
  detail::check_metadata(metadata, "metadata", operation, use);
}

void check_messages(const char* operation, nb::handle messages) {
  detail::check_messages(messages, "messages", operation);
}

// From here on the scopes are a set of MemoryScope members (or None).
nb::object checked_scopes(const char* operation, nb::handle scopes) {
  return detail::checked_scopes(scopes, "scopes", operation);
}

// The limits as the host's own numbers from here on.
void check_search_limits(const char* operation, nb::object& threshold, nb::object& top_k) {
  threshold = detail::checked_threshold(threshold, "threshold", operation);
  top_k = detail::checked_count(top_k, "top_k", operation, 0, true);
}

}  // namespace ops

// The shared entry checks in the same order the operations here apply them: identifiers, metadata,
// scopes. The checked scopes are returned and should replace the caller's value from then on.
nb::object check_scoped_request(const char* operation, nb::handle user_id, nb::handle agent_id,
                                nb::handle scopes, nb::handle metadata, detail::MetadataUse use) {
  ops::check_identifiers(operation, {{"user_id", user_id}, {"agent_id", agent_id}});
  ops::check_metadata(operation, metadata, use);
  return ops::checked_scopes(operation, scopes);
}

namespace ops {

// ---- add
// -----------------------------------------------------------------------------------------

// A server may answer an add with slim rows (id, text, event): those rows carry the metadata this
// scope's write sent, importance included, as the rows of a store that echoes it do.
void with_sent_metadata(nb::handle result, nb::handle call_metadata) {
  // Changes the rows in place, so the result that `add_helper` appends afterwards already carries
  // the metadata. An answer that is not a mapping with a list under "results" is left as it came.
  if (!host::is_mapping(result)) return;
  nb::object rows = result.attr("get")("results");
  if (!nb::isinstance<nb::list>(rows) || !host::is_mapping(call_metadata)) return;
  for (nb::handle row : rows) {
    // A row that has the key keeps its value, even none: what the server says wins over what was
    // sent.
    if (!PyDict_Check(row.ptr()) || host::contains(row, "metadata")) continue;
    // Each row gets its own copy. With one shared dict, a later change to the metadata of one
    // memory would show up on the others of the same add.
    row["metadata"] = call_metadata.attr("copy")();
  }
}

bool reads_named_memories(nb::handle client);
nb::object unknown_outcome_event();

// An add the server may have applied: its answer was lost after the request went out. A
// connection never made sent nothing.
bool add_may_have_landed(nb::handle self, nb::handle error) {
  // Limited to clients that can read a memory by id. For any other client a lost answer takes the
  // ordinary error path in `add_helper`.
  if (!reads_named_memories(self.attr("client")) || !cs::answer_may_be_lost(error)) return false;
  return !host::isinstance(error, host::import_attr("httpx", "ConnectError")) &&
         !host::isinstance(error, host::import_attr("httpx", "ConnectTimeout"));
}

// One row per message the server may have stored, with the text sent; the server chooses the id,
// so it is empty.
nb::dict unknown_add_rows(nb::handle base_params, nb::handle call_metadata) {
  // Built from the messages as they were sent. System messages are skipped, so a system, a user
  // and an assistant message give two rows. The rows of one call share the same `call_metadata`
  // object.
  nb::list rows;
  for (nb::handle message : base_params["messages"]) {
    nb::object get = message.attr("get");
    if (host::text_equals(get("role"), "system")) continue;
    rows.append(cs::make_dict({{"id", ""},
                               {"memory", get("content")},
                               {"event", unknown_outcome_event()},
                               {"metadata", call_metadata}}));
  }
  return cs::make_dict({{"results", rows}});
}

// Sends one add per scope, one after the other, and collects the raw answers for
// `process_add_response`. A scope that fails is reported as unknown, ends the loop, is dropped
// with a warning or fails the whole add, depending on the error. With USER stored and ASSISTANT
// failing with a handled error that is not HTTP, the list holds the one answer for USER.
host::Coro add_helper(nb::object self, nb::object user_id, nb::object agent_id,
                      nb::object base_params, nb::object metadata, nb::object scopes,
                      nb::object has_multiple_scopes, nb::object is_important) {
  nb::list results;
  // Tells `keep_stored_scopes` whether an earlier scope was stored, which bears on whether a later
  // HTTP error may end the loop without losing those results.
  bool stored_any = false;
  for (nb::object s : ordered_scopes(scopes)) {
    // Declared before the `try` because the handler needs it to build rows for an add with an
    // unknown outcome.
    nb::object call_metadata;
    try {
      call_metadata = self.attr("_build_call_metadata")(s, user_id, agent_id, metadata);
      call_metadata =
          self.attr("important_policy").attr("enrich_metadata")(call_metadata, is_important);
      nb::dict call_params;
      // A copy for each scope, so that the metadata and identifiers set below do not leak into the
      // next scope's request. The copy is shallow: nested values such as the message list are
      // shared between the requests.
      for (nb::handle item : base_params.attr("items")()) call_params[item[0]] = item[1];
      call_params["metadata"] = call_metadata;
      self.attr("_add_identifiers_to_params")(call_params, s, user_id, agent_id,
                                              has_multiple_scopes);
      nb::object app_id = self.attr("app_id");
      if (host::truthy(app_id)) call_params["app_id"] = app_id;
      nb::object result = co_await call_kw(self.attr("client").attr("add"), call_params);
      with_sent_metadata(result, call_metadata);
      // An answer can be kept without counting as stored. {"results": []} is a non-empty mapping
      // and is appended, but its rows are empty, so `stored_any` stays as it was. A mapping
      // without "results" stands for itself and does count.
      if (host::truthy(result)) {
        results.append(result);
        // An acknowledgement of a queued add counts: the server stores it.
        nb::object rows = host::is_mapping(result) ? result.attr("get")("results", result)
                                                   : nb::object(result);
        stored_any = stored_any || host::truthy(rows);
      }
    } catch (...) {
      nb::object error = cs::current_exception_object();
      if (add_may_have_landed(self, error)) {
        // The server may have stored it before its answer was lost: reported as unknown, never
        // as not stored, so a caller lists before adding it again.
        cs::logger_of(self).warning("memory_add_outcome_unknown scope=%s error_type=%s",
                                    nb::str(s), host::type_name(error));
        results.append(unknown_add_rows(base_params, call_metadata));
        stored_any = true;
        // An unknown outcome does not stop the loop; the next scope is still written.
        continue;
      }
      // When `keep_stored_scopes` agrees, the remaining scopes are not tried and the results so
      // far are returned. When it declines, the next test rethrows the error, because HTTP errors
      // are excluded from the dropped-scope path.
      if (cs::is_http_error(error) && cs::keep_stored_scopes(self, stored_any, s, error)) break;
      if (!cs::is_handled_failure(error) || cs::is_http_error(error)) throw;
      // The other scopes still get written; this one is dropped, visibly.
      cs::logger_of(self).warning("memory_add_scope_dropped scope=%s error_type=%s", nb::str(s),
                                  host::type_name(error));
    }
  }
  co_return results;
}

// The extraction prompt an add sends. A remote server extracts with the instructions it was
// configured with, and a prompt sent along replaces them: such a client sends one only when the
// caller or the configuration gave it.
nb::object add_prompt(nb::handle self) {
  // A client that lacks the attribute counts as having been given its instruction, so the
  // instruction is still sent.
  const bool given = host::truthy(nb::getattr(self, "_instruction_given", nb::bool_(true)));
  if (given || host::truthy(self.attr("_SENDS_DEFAULT_INSTRUCTION"))) {
    return self.attr("instruction");
  }
  return nb::none();
}

host::Coro add_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object messages,
                    nb::object scopes, nb::object metadata, nb::object infer,
                    nb::object is_important) {
  check_identifiers("memory.add", {{"user_id", user_id}, {"agent_id", agent_id}});
  check_messages("memory.add", messages);
  detail::check_message_lengths(messages, "messages", "memory.add");
  check_metadata("memory.add", metadata, detail::MetadataUse::Add);
  detail::check_flag(is_important, "is_important", "memory.add");
  scopes = checked_scopes("memory.add", scopes);
  // Stripped after the check, so the check sees what the caller passed, and before any use of the
  // metadata below.
  metadata = strip_reserved(metadata);
  // Add needs both identifiers, while the other operations go on with one. The type checks come
  // first, so wrong-typed input raises even when an identifier is missing, and this early return
  // happens before the provider is initialised.
  if (!present(user_id) || !present(agent_id)) co_return nb::list();
  nb::object resolved = resolve_scopes(scopes, user_scopes());
  co_await self.attr("_ensure_initialized")();
  // The length is taken only of messages that are truthy; none has no length and is logged as 0.
  nb::dict fields =
      cs::make_dict({{"user_id", user_id},
                     {"agent_id", agent_id},
                     {"scopes", resolved},
                     {"message_count", host::truthy(messages) ? nb::len(messages) : 0}});
  log_start(self, "add", fields);

  nb::object mapped = self.attr("message_mapper").attr("mapping_messages")(messages);
  nb::list engine_messages;
  // The mapper's records are dumped to plain dicts, the form in which `unknown_add_rows` later
  // reads "role" and "content".
  for (nb::handle msg : mapped) engine_messages.append(dump(msg));
  nb::dict record_kw = cs::make_dict({{"messages", engine_messages},
                                      {"version", enums("ApiVersion").attr("V2")},
                                      {"output_format", enums("OutputFormat").attr("V1_1")},
                                      {"infer", infer},
                                      {"prompt", add_prompt(self)},
                                      {"async_mode", false}});
  nb::object record = call_kw(
      host::import_attr("vorn_memory.clients.mem0.core.mem0_schema", "Mem0AddParams"), record_kw);
  // Taken from the resolved scopes, not from the caller's argument. With none given the default is
  // the user scope alone and this is false; with USER and ASSISTANT it is true.
  const bool multiple = nb::len(resolved) > 1;
  nb::object base_params = dump(record);
  // The same prompt goes out under both keys. When `add_prompt` withholds it, neither key brings
  // in an instruction of its own.
  base_params["custom_instructions"] = base_params["prompt"];

  nb::dict helper_kw = cs::make_dict({{"user_id", user_id},
                                      {"agent_id", agent_id},
                                      {"base_params", base_params},
                                      {"metadata", metadata},
                                      {"scopes", resolved},
                                      {"has_multiple_scopes", multiple},
                                      {"is_important", is_important}});
  // The scopes are written one after the other: once the first write is sent, the add runs to
  // its end even if the caller gives up, so a call cut short stores every scope or none.
  nb::object raw = co_await host::await_own_task(call_kw(self.attr("_add_helper"), helper_kw));
  // No scope gave an answer worth keeping: an empty list, without the success log.
  if (!host::truthy(raw)) co_return nb::list();
  nb::object chunks = self.attr("response_processor").attr("process_add_response")(raw);
  self.attr("_log_method_success")("add");
  co_return chunks;
}

// ---- search ----------------------------------------------------------------------------------

// A provider that re-checks the rows it is answered refuses a condition it cannot check before
// the request is sent, not after: a refused call reaches no server.
void refuse_unnarrowable(nb::handle self, nb::handle filters, const char* operation) {
  // Calls the provider's row filter with an empty list. There is nothing to filter, so the call
  // matters only for the error it raises on a condition it cannot check.
  nb::object narrow = nb::getattr(self.attr("client"), "_filter_listed_rows", nb::none());
  if (narrow.is_none() || filters.is_none()) return;
  narrow(nb::list(), filters, operation);
}

// A provider that may ignore a read's filters re-checks the rows it answered against them.
nb::object narrowed_items(nb::handle self, nb::handle items, nb::handle filters,
                          const char* operation) {
  // The items come back unchanged when the client has no row filter, when there are no filters, or
  // when the items are not a list.
  nb::object narrow = nb::getattr(self.attr("client"), "_filter_listed_rows", nb::none());
  if (narrow.is_none() || filters.is_none() || !nb::isinstance<nb::list>(items)) {
    return nb::borrow(items);
  }
  return narrow(items, filters, operation);
}

// One search request over the given scopes. `search_body` calls it through `self`, alone or side
// by side with `_get_important_memories`, so it builds its own filters and does not rely on the
// other having run.
host::Coro search_by_query(nb::object self, nb::object query, nb::object scopes, nb::object user_id,
                           nb::object agent_id, nb::object metadata, nb::object threshold,
                           nb::object top_k, nb::object rerank) {
  nb::object flag = self.attr("_backend_rerank_flag")(rerank);
  nb::object filters =
      self.attr("_build_filters")(filters_params(user_id, agent_id, scopes, metadata));
  // `build_filters` answers none after a rejected condition. The filters are what ties a search to
  // the caller's identifiers, so nothing is sent without them.
  if (filters.is_none()) co_return nb::list();
  refuse_unnarrowable(self, filters, "memory.search");
  nb::dict kw = cs::make_dict({{"query", query},
                               {"version", v2()},
                               {"top_k", top_k},
                               {"threshold", threshold},
                               {"filters", filters},
                               {"rerank", flag}});
  nb::object params = call_kw(host::import_attr("vorn_memory.schema", "SearchParams"), kw);
  nb::object result = co_await call_kw(self.attr("client").attr("search"), dump(params));
  nb::object items = self.attr("_extract_response_items")(result);
  // Rows are narrowed before conversion, because the provider's filter works on its own raw rows
  // and not on chunks.
  co_return self.attr("_process_retrieved_items")(
      narrowed_items(self, items, filters, "memory.search"));
}

// Lists memories marked important instead of searching for them, so the query, threshold and top_k
// play no part. `search_body` merges the result with the hits of the query.
host::Coro get_important_memories(nb::object self, nb::object user_id, nb::object agent_id,
                                  nb::object scopes, nb::object metadata) {
  // A new dict, because the caller's metadata is also used by the query search that runs at the
  // same time; adding the mark there would limit that search to important memories too.
  nb::dict important;
  if (host::truthy(metadata)) {
    for (nb::handle item : metadata.attr("items")()) important[item[0]] = item[1];
  }
  // Set after the copy, so it replaces an "is_important" entry the caller may have passed.
  important["is_important"] = true;
  nb::object filters = self.attr("_build_filters")(
      filters_params(user_id, agent_id, scopes, important, nb::none(),
                     "Filter validation failed for important memories"));
  if (filters.is_none()) co_return nb::list();
  refuse_unnarrowable(self, filters, "memory.search");
  // Reads page 1 alone, so at most one page of important memories, of the client's default size,
  // is asked for.
  nb::object params =
      get_memory_params(nb::int_(1), self.attr("_DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE"), filters);
  nb::object result = co_await call_kw(self.attr("client").attr("get_all"), dump(params));
  nb::object items = self.attr("_extract_response_items")(result);
  co_return self.attr("_process_retrieved_items")(
      narrowed_items(self, items, filters, "memory.search"));
}

host::Coro search_body(nb::object self, nb::object query, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object metadata, nb::object threshold,
                       nb::object top_k, nb::object include_important, nb::object rerank) {
  check_identifiers("memory.search", {{"user_id", user_id}, {"agent_id", agent_id}});
  check_metadata("memory.search", metadata);
  scopes = checked_scopes("memory.search", scopes);
  check_search_limits("memory.search", threshold, top_k);
  // One identifier is enough here. This test and the one for a blank query come before
  // `open_operation`, so such a call neither initialises the provider nor logs a start.
  if (!(present(user_id) || present(agent_id))) co_return nb::list();
  if (blank(query)) co_return nb::list();
  detail::check_condition_identifiers(metadata, user_id, agent_id, "memory.search");
  nb::dict fields = cs::make_dict({{"query", query},
                                   {"user_id", user_id},
                                   {"agent_id", agent_id},
                                   {"scopes", scopes},
                                   {"threshold", threshold},
                                   {"top_k", top_k},
                                   {"include_important", include_important},
                                   {"rerank", rerank}});
  nb::object resolved = co_await open_operation(self, "search", scopes, user_scopes(), fields);
  // Converted after the start was logged: the log shows the query as the caller gave it, and the
  // provider gets the engine's form.
  query = cs::engine_text(query);
  nb::object result;
  if (host::truthy(include_important)) {
    nb::object by_query = self.attr("_search_by_query")(query, resolved, user_id, agent_id,
                                                        metadata, threshold, top_k, rerank);
    nb::object important =
        self.attr("_get_important_memories")(user_id, agent_id, resolved, metadata);
    // Both in flight at once; the first failure ends the wait and the other runs on.
    nb::object pair = co_await host::import_attr("asyncio", "gather")(by_query, important);
    // `gather` answers in the order of its arguments, not of completion, so `pair[0]` is the query
    // result even when the important memories arrive first.
    result = self.attr("_merge_query_and_important_chunks")(pair[0], pair[1]);
  } else {
    result = co_await self.attr("_search_by_query")(query, resolved, user_id, agent_id, metadata,
                                                    threshold, top_k, rerank);
  }
  self.attr("_log_method_success")("search");
  co_return result;
}

// ---- listing and the scope walk ----------------------------------------------------------------

host::Coro prepare_scoped_operation(nb::object self, nb::object params) {
  nb::object user_id = params.attr("user_id"), agent_id = params.attr("agent_id");
  // None tells `list_body` and `resolve_delete_targets` to answer with an empty list. It differs
  // from an empty set of scopes, which would have fallen back to the defaults.
  if (!present(user_id) && !present(agent_id)) co_return nb::none();
  nb::object resolved = resolve_scopes(params.attr("scopes"), params.attr("default_scopes"));
  co_await self.attr("_ensure_initialized")();
  nb::dict fields =
      cs::make_dict({{"user_id", user_id}, {"agent_id", agent_id}, {"scopes", resolved}});
  nb::object extra = params.attr("log_kwargs");
  if (host::truthy(extra)) {
    // Copied in last, so an extra entry with the same name as a common field replaces it in the
    // log.
    for (nb::handle item : extra.attr("items")()) fields[item[0]] = item[1];
  }
  host::call_kw(self.attr("_log_method_start"), nb::make_tuple(params.attr("method_name")), fields);
  co_return resolved;
}

// Reads a single page chosen by the caller, unlike `get_all_in_scope`, which walks them all up to
// a cap. Input is checked before `_prepare_scoped_operation`, so a wrong page number is refused
// before the provider is initialised.
host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size) {
  check_identifiers("memory.list", {{"user_id", user_id}, {"agent_id", agent_id}});
  check_metadata("memory.list", metadata);
  scopes = checked_scopes("memory.list", scopes);
  page = detail::checked_count(page, "page", "memory.list", 1, false);
  page_size = detail::checked_count(page_size, "page_size", "memory.list", 1, false);
  nb::dict log_kwargs =
      cs::make_dict({{"page", page}, {"page_size", page_size}, {"keywords", keywords}});
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(
      scoped_params("list_memories", user_id, agent_id, scopes, user_scopes(), log_kwargs));
  if (resolved.is_none()) co_return nb::list();
  detail::check_condition_identifiers(metadata, user_id, agent_id, "memory.list");
  nb::object filters =
      self.attr("_build_filters")(filters_params(user_id, agent_id, resolved, metadata, keywords));
  // With conditions given, missing filters mean they could not be applied. Listing without them
  // would answer memories the caller meant to leave out, so the result is empty.
  if ((!metadata.is_none() || !keywords.is_none()) && filters.is_none()) co_return nb::list();
  refuse_unnarrowable(self, filters, "memory.list");
  nb::object params = get_memory_params(page, page_size, filters);
  nb::object answer = co_await call_kw(self.attr("client").attr("get_all"), dump(params));
  nb::object items = self.attr("_extract_response_items")(answer);
  nb::object chunks =
      self.attr("_process_retrieved_items")(narrowed_items(self, items, filters, "memory.list"));
  if (!host::truthy(chunks)) co_return nb::list();
  // The sort sees just the chunks of this page. Important memories come first within it, but one
  // on page 2 does not move ahead of the memories on page 1.
  nb::object ordered = self.attr("important_policy").attr("sort_chunks_by_importance")(chunks);
  self.attr("_log_method_success")("list_memories");
  co_return ordered;
}

// Collects the memories of the scopes as records with "memory_id", "content" and "metadata", not
// as chunks, for update and delete to pick from. The loop ends on an empty page, on a 404 after
// the first page, when `ScopeWalk` says so, or on a short answer from a client that reads from the
// start.
host::Coro get_all_in_scope(nb::object self, nb::object user_id, nb::object agent_id,
                            nb::object scopes, nb::object metadata) {
  nb::list records;
  nb::object filters =
      self.attr("_build_filters")(filters_params(user_id, agent_id, scopes, metadata));
  if (!metadata.is_none() && filters.is_none()) co_return nb::list();
  refuse_unnarrowable(self, filters, "memory.list");
  nb::object page_size = self.attr("_DEFAULT_MEMORIES_PAGE_SIZE");
  const int max_pages = nb::cast<int>(self.attr("_MAX_SCOPE_PAGES"));
  // Created once for the whole walk: it carries the page number, the ids seen so far and the page
  // cap from one request to the next.
  ScopeWalk walk(nb::cast<std::size_t>(page_size), max_pages);
  host::Logger logger = cs::logger_of(self);
  // A provider that may ignore the listing's filters re-checks its rows against them.
  nb::object narrow = nb::getattr(self.attr("client"), "_filter_listed_rows", nb::none());
  // A provider that cuts each page from one read of the rows up to the page's end is asked for
  // those rows whole: a memory deleted behind the walk then moves no other past it, and an answer
  // shorter than asked for holds every memory the scope had when it was read.
  const bool from_start = host::truthy(
      nb::getattr(self.attr("client"), "_pages_from_the_start", nb::bool_(false)));
  std::size_t dropped = 0;
  while (true) {
    const int page = walk.page();
    // In this mode page 1 is requested each time with a growing size. With a page size of 50, the
    // third step asks for page 1 with 150 rows. The rows of earlier steps come back again, and
    // `accept_page` keeps them from being added twice.
    nb::object ask = from_start ? nb::object(nb::int_(page) * page_size) : page_size;
    nb::object params = get_memory_params(nb::int_(from_start ? 1 : page), ask, filters);
    nb::object answer;
    bool ended_by_404 = false;
    try {
      answer = co_await call_kw(self.attr("client").attr("get_all"), dump(params));
    } catch (nb::python_error& e) {
      nb::handle error = e.value();
      // A 404 is taken as the end of the pages only after page 1 was read. On the first page it is
      // a real failure and is raised, as is any other status on any page.
      if (!cs::is_http_status_error(error) || page <= 1) throw;
      nb::object status = error.attr("response").attr("status_code");
      if (!status.equal(nb::int_(404))) throw;
      logger.debug("get_all returned HTTP %s on page %s; end of paginated results.", status, page);
      ended_by_404 = true;
    }
    if (ended_by_404) break;
    nb::object rows = answer.attr("get")("results", nb::list());
    if (!host::truthy(rows)) break;
    nb::object page_records = self.attr("_memory_records_from_results")(rows);
    nb::object kept_records = page_records;
    if (!narrow.is_none() && !filters.is_none()) {
      nb::object kept_rows = narrow(rows, filters);
      // The records are rebuilt only when rows were dropped; otherwise the page's own records
      // serve as they are.
      if (nb::len(kept_rows) != nb::len(rows)) {
        dropped += nb::len(rows) - nb::len(kept_rows);
        kept_records = self.attr("_memory_records_from_results")(kept_rows);
      }
    }
    // Gets both lists: the full page decides whether the walk goes on, the narrowed one is what is
    // collected. A page whose rows were all dropped is therefore not mistaken for an empty one.
    if (accept_page(walk, self, page_records, kept_records, records) != PageOutcome::Continue)
      break;
    // Fewer rows than asked for means the scope is exhausted. At step 2 with a page size of 50 the
    // request is for 100 rows; an answer of 80 ends the walk, one of 100 goes on.
    if (from_start && nb::int_(nb::len(rows)) < ask) break;
  }
  if (dropped > 0) logger.warning("memory_scope_rows_narrowed dropped=%s", dropped);
  co_return records;
}

// Renames the provider's "id" and "memory" to "memory_id" and "content", the keys the update and
// delete code reads. A missing id or text becomes none instead of an error, and a row without
// "metadata" gets a new empty dict.
nb::object memory_records_from_results(nb::handle results) {
  nb::list out;
  for (nb::handle row : results) {
    nb::object get = row.attr("get");
    nb::dict record = cs::make_dict({{"memory_id", get("id")}, {"content", get("memory")}});
    nb::object contains = row.attr("__contains__");
    record["metadata"] =
        host::truthy(contains("metadata")) ? nb::object(row["metadata"]) : nb::object(nb::dict());
    out.append(record);
  }
  return out;
}

// ---- delete ----------------------------------------------------------------------------------

// A provider whose listing may leave memories of a scope out (it may ignore a listing's filters
// and paging and answer a window of the scope) is asked for the memories named by id, each kept
// when it satisfies the scope's filters: an update or a delete by id reaches a memory wherever it
// lies in the scope.
bool reads_named_memories(nb::handle client) {
  // The client is none until initialisation, so callers must initialise first, or a capable client
  // would be taken for one that cannot read by id.
  if (client.is_none()) return false;
  // Both are needed: a read by id takes no scope, so the row filter is what tells whether the
  // memory found belongs to the caller's scope.
  return PyCallable_Check(nb::getattr(client, "get", nb::none()).ptr()) &&
         PyCallable_Check(nb::getattr(client, "_filter_listed_rows", nb::none()).ptr());
}

// One named memory, or none when the provider does not hold it.
host::Coro read_named_memory(nb::object client, nb::object memory_id) {
  try {
    nb::object row = co_await client.attr("get")(memory_id);
    co_return row;
  } catch (nb::python_error& e) {
    if (!cs::is_http_status_error(e.value())) throw;
    nb::object status = e.value().attr("response").attr("status_code");
    // Only a 404 means the memory is not there. Another status, such as 500, is rethrown, so a
    // failed read is not taken for a missing memory.
    if (!status.equal(nb::int_(404))) throw;
  }
  co_return nb::none();
}

// Reads the named memories at the same time and then keeps those that satisfy the scope's filters.
// An id that does not exist and one that lies outside the scope end alike: absent from the result,
// without an error.
host::Coro named_records_in_scope(nb::object self, nb::object memory_ids, nb::object user_id,
                                  nb::object agent_id, nb::object scopes, nb::object metadata,
                                  const char* operation) {
  nb::object filters =
      self.attr("_build_filters")(filters_params(user_id, agent_id, scopes, metadata));
  // Without filters there is nothing to test a named memory against, so none is read and none can
  // become a target.
  if (filters.is_none()) co_return nb::list();
  refuse_unnarrowable(self, filters, operation);
  nb::object client = self.attr("client");
  nb::list asked, pending;
  for (nb::handle id : memory_ids) {
    // Empty and repeated ids are skipped: a, "", a, b leads to two reads, for a and b. This also
    // keeps one memory from becoming a target twice.
    if (!host::truthy(id) || host::truthy(asked.attr("__contains__")(id))) continue;
    asked.append(id);
    pending.append(read_named_memory(client, nb::borrow(id))
                       .into_host("Mem0BaseClient._read_named_memory"));
  }
  if (nb::len(pending) == 0) co_return nb::list();
  nb::object gather = host::import_attr("asyncio", "gather");
  // The answers keep the order of the ids. `gather` runs without `return_exceptions`, so one
  // failed read other than a 404 fails the whole lookup instead of shortening the list.
  nb::object answers = co_await call_kw(gather, nb::tuple(pending), nb::dict());
  nb::list rows;
  // Drops the none that `read_named_memory` gives for a missing memory, since the row filter
  // expects rows.
  for (nb::handle row : answers) {
    if (host::is_mapping(row)) rows.append(row);
  }
  nb::object kept = client.attr("_filter_listed_rows")(rows, filters, operation);
  co_return self.attr("_memory_records_from_results")(kept);
}

// Finds what a delete may touch, in one of three ways: named ids read directly when the client can
// do so, named ids picked out of a full walk when it cannot, or the whole walk when no ids are
// given.
host::Coro resolve_delete_targets(nb::object self, nb::object memory_ids, nb::object user_id,
                                  nb::object agent_id, nb::object scopes, nb::object metadata) {
  nb::dict log_kwargs;
  log_kwargs["memory_ids"] = memory_ids;
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(
      scoped_params("delete", user_id, agent_id, scopes, both_scopes(), log_kwargs));
  if (resolved.is_none()) co_return nb::list();
  detail::check_condition_identifiers(metadata, user_id, agent_id, "memory.delete");
  // An empty list of ids still counts as given and selects nothing. Only none means every memory
  // that matches.
  if (!memory_ids.is_none() && reads_named_memories(self.attr("client"))) {
    co_return co_await named_records_in_scope(self, memory_ids, user_id, agent_id, resolved,
                                              metadata, "memory.delete");
  }
  nb::object records =
      co_await self.attr("_get_all_memories_in_scope")(user_id, agent_id, resolved, metadata);
  if (memory_ids.is_none()) co_return records;
  nb::list selected;
  nb::object contains = memory_ids.attr("__contains__");
  for (nb::handle r : records) {
    // Named ids that the walk did not find are left out without an error.
    if (host::truthy(contains(r.attr("get")("memory_id")))) selected.append(r);
  }
  co_return selected;
}

bool offers_delete_all(nb::handle client) {
  if (client.is_none()) return false;
  nb::object fn = nb::getattr(client, "delete_all", nb::none());
  return !fn.is_none() && PyCallable_Check(fn.ptr());
}

// The provider's answer decides what counts as deleted: ids it reports under "errors" stay, ids
// it reports under "unknown" (the server may or may not have deleted them) go to `unknown`.
nb::list confirmed_targets(nb::handle answer, nb::handle targets, std::size_t& failed_count,
                           nb::list& unknown) {
  // An id the answer does not mention counts as deleted, so an answer that is not a mapping
  // confirms every target. With targets a, b, c, "errors" naming b and "unknown" naming c, the
  // result is a, `failed_count` is 1 and c is appended to `unknown`.
  std::set<std::string> failed, undecided;
  if (host::is_mapping(answer)) {
    for (auto [key, into] : {std::pair{"errors", &failed}, std::pair{"unknown", &undecided}}) {
      nb::object entries = answer.attr("get")(key);
      if (!nb::isinstance<nb::list>(entries)) continue;
      for (nb::handle entry : entries) {
        if (host::is_mapping(entry)) into->insert(host::str(entry.attr("get")("id")));
      }
    }
  }
  nb::list deleted;
  // Reset on each call, while `unknown` is only appended to; the rounds of `delete_body` add up
  // the failures themselves and share one `unknown` list.
  failed_count = 0;
  for (nb::handle t : targets) {
    const std::string id = host::str(t["memory_id"]);
    // Tested first, so an id reported under both keys counts as failed.
    if (failed.count(id)) {
      ++failed_count;
    } else if (undecided.count(id)) {
      unknown.append(t);
    } else {
      deleted.append(t);
    }
  }
  return deleted;
}

nb::object unknown_outcome_event() {
  return enums("MemoryOperationType").attr("UNKNOWN");
}

// Deletes through the provider's `delete_all` when the call has both identifiers and no ids,
// conditions or scopes, and the client offers it. Otherwise it resolves targets and sends them as
// batches, sorting each target into deleted, failed or unknown.
host::Coro delete_body(nb::object self, nb::object memory_ids, nb::object user_id,
                       nb::object agent_id, nb::object scopes, nb::object metadata) {
  check_identifiers("memory.delete", {{"user_id", user_id}, {"agent_id", agent_id}});
  check_metadata("memory.delete", metadata);
  detail::check_identifier_list(memory_ids, "memory_ids", "memory.delete");
  scopes = checked_scopes("memory.delete", scopes);
  // The delete-all path is chosen after initialisation, so a fresh client decides like a used
  // one; it needs both identifiers, since one alone reaches memories of other parties too.
  if (memory_ids.is_none() && metadata.is_none() && scopes.is_none() && present(user_id) &&
      present(agent_id)) {
    co_await self.attr("_ensure_initialized")();
    nb::object client = self.attr("client");
    if (offers_delete_all(client)) {
      nb::dict fields = cs::make_dict({{"user_id", user_id},
                                       {"agent_id", agent_id},
                                       {"scopes", scopes},
                                       {"memory_ids", memory_ids}});
      log_start(self, "delete", fields);
      nb::list chunks;
      std::vector<std::pair<nb::object, nb::object>> pairs{{user_id, agent_id}};
      // Memories can be stored under either ordering of the pair, so the second call swaps the
      // roles: u1 and a1 give (u1, a1), then (a1, u1). With equal identifiers the second call
      // would repeat the first and is left out.
      if (!user_id.equal(agent_id)) pairs.emplace_back(agent_id, user_id);
      for (auto& [first, second] : pairs) {
        nb::dict kw = cs::make_dict({{"user_id", first}, {"agent_id", second}});
        nb::object answer = co_await call_kw(self.attr("client").attr("delete_all"), kw);
        for (nb::handle c :
             self.attr("response_processor").attr("process_delete_ack_response")(answer)) {
          chunks.append(c);
        }
      }
      self.attr("_log_method_success")("delete");
      co_return chunks;
    }
  }
  nb::dict kw = cs::make_dict({{"memory_ids", memory_ids},
                               {"user_id", user_id},
                               {"agent_id", agent_id},
                               {"scopes", scopes},
                               {"metadata", metadata}});
  // Also initialises the client, which the check for a windowed listing below depends on.
  nb::object targets = co_await call_kw(self.attr("_resolve_delete_targets"), kw);
  if (!host::truthy(targets)) co_return nb::list();
  // A listing that answers only a window of the scope shows the next memories once these are
  // gone: a delete of the whole scope lists again until nothing new is left to delete.
  const bool windowed = memory_ids.is_none() && reads_named_memories(self.attr("client"));
  // Uses the same defaults as `resolve_delete_targets`, so a later look for more covers the scopes
  // the first targets came from.
  nb::object resolved = resolve_scopes(scopes, both_scopes());
  // Holds every id sent so far, including failed and unknown ones. Without it a memory the server
  // refuses to delete would be listed and tried again in each round.
  std::set<std::string> attempted;
  std::size_t requested = 0, failed = 0;
  nb::list deleted, unknown;
  for (int round = 1;; ++round) {
    nb::list payload;
    for (nb::handle t : targets) {
      nb::dict entry;
      entry["memory_id"] = t["memory_id"];
      payload.append(entry);
      attempted.insert(host::str(t["memory_id"]));
    }
    // One request per memory: once the first is sent, the round runs to its end even if the
    // caller gives up or its loop shuts down, so a round deletes every target or none.
    nb::object answer =
        co_await host::await_own_task(self.attr("client").attr("batch_delete")(payload));
    std::size_t round_failed = 0;
    for (nb::handle t : confirmed_targets(answer, targets, round_failed, unknown)) {
      deleted.append(t);
    }
    requested += nb::len(targets);
    failed += round_failed;
    // A delete with named ids, or on a client whose listing is complete, ends after one round. The
    // cap bounds a windowed delete even if new memories keep appearing in the scope.
    if (!windowed || round >= MAX_SCOPE_PAGES) break;
    nb::object listed;
    try {
      listed =
          co_await self.attr("_get_all_memories_in_scope")(user_id, agent_id, resolved, metadata);
    } catch (nb::python_error& e) {
      // These deletions are done: a failed look for more ends the delete with them reported.
      if (!host::isinstance(e.value(), nb::handle(PyExc_Exception))) throw;
      cs::logger_of(self).warning("memory_delete_relist_failed deleted=%s error_type=%s",
                                  nb::len(deleted), host::type_name(e.value()));
      break;
    }
    nb::list fresh;
    for (nb::handle r : listed) {
      // Windowed listings can still show memories just tried; only ids not sent before make up the
      // next round.
      if (!attempted.count(host::str(r["memory_id"]))) fresh.append(r);
    }
    if (nb::len(fresh) == 0) break;
    targets = fresh;
  }
  if (failed > 0) {
    host::Logger logger = cs::logger_of(self);
    logger.warning("memory_delete_incomplete requested=%s failed=%s", requested, failed);
    // A partial delete is reported through its chunks and the warning; the call fails only when
    // nothing was deleted and nothing is undecided. Of 3 targets, 1 failure gives the 2 deleted
    // chunks, while 3 failures raise the error.
    if (nb::len(deleted) == 0 && nb::len(unknown) == 0) {
      nb::object error =
          cs::make_provider_error("Mem0OperationError", "memory.delete", "BatchDeleteFailed");
      logger.error("memory_provider_operation_failed operation=%s error_code=%s error_type=%s",
                   "memory.delete", error.attr("code"), "BatchDeleteFailed");
      host::raise_bare(error);
    }
  }
  nb::object chunks = self.attr("chunk_creator").attr("create_deleted_chunks")(deleted);
  if (nb::len(unknown) > 0) {
    // Deleted or not, the server cannot say yet: reported as such, never as not deleted.
    cs::logger_of(self).warning("memory_delete_outcome_unknown count=%s", nb::len(unknown));
    nb::list reported;
    for (nb::handle c : chunks) reported.append(c);
    for (nb::handle c : self.attr("chunk_creator").attr("create_deleted_chunks")(unknown)) {
      // Replaces the event the chunk creator set, so an undecided memory is not shown as deleted.
      c.attr("metadata")["event"] = unknown_outcome_event();
      reported.append(c);
    }
    chunks = reported;
  }
  self.attr("_log_method_success")("delete");
  co_return chunks;
}

// A search followed by a delete of the ids it found. Both go through the public methods on `self`,
// so each applies its own checks and handling of errors.
host::Coro delete_by_query_body(nb::object self, nb::object query, nb::object user_id,
                                nb::object agent_id, nb::object scopes, nb::object metadata,
                                nb::object threshold, nb::object top_k) {
  check_identifiers("memory.delete_by_user_query",
                    {{"user_id", user_id}, {"agent_id", agent_id}});
  check_metadata("memory.delete_by_user_query", metadata);
  scopes = checked_scopes("memory.delete_by_user_query", scopes);
  std::tie(threshold, top_k) =
      detail::checked_delete_limits(threshold, top_k, "memory.delete_by_user_query");
  if (!present(user_id) && !present(agent_id)) co_return nb::list();
  if (blank(query)) co_return nb::list();
  nb::dict fields = cs::make_dict({{"query", query},
                                   {"user_id", user_id},
                                   {"agent_id", agent_id},
                                   {"scopes", scopes},
                                   {"threshold", threshold},
                                   {"top_k", top_k}});
  nb::object resolved =
      co_await open_operation(self, "delete_by_user_query", scopes, both_scopes(), fields);
  // The resolved scopes are passed on explicitly. Left out, the search would fall back to the user
  // scope alone, while this operation defaults to both.
  nb::dict search_kw = cs::make_dict({{"query", query},
                                      {"user_id", user_id},
                                      {"agent_id", agent_id},
                                      {"scopes", resolved},
                                      {"metadata", metadata},
                                      {"threshold", threshold},
                                      {"top_k", top_k}});
  nb::object found = co_await call_kw(self.attr("search"), search_kw);
  // Returns before the delete when nothing matched, so no call without targets is made.
  if (!host::truthy(found)) co_return nb::list();
  nb::list ids;
  for (nb::handle c : found) ids.append(c.attr("id"));
  // The ids are always a list here, so this call cannot take the path that deletes everything for
  // the identifiers.
  nb::dict delete_kw = cs::make_dict({{"memory_ids", ids},
                                      {"user_id", user_id},
                                      {"agent_id", agent_id},
                                      {"scopes", resolved},
                                      {"metadata", metadata}});
  nb::object result = co_await call_kw(self.attr("delete"), delete_kw);
  self.attr("_log_method_success")("delete_by_user_query");
  co_return result;
}

// ---- update ----------------------------------------------------------------------------------

host::Coro resolve_update_target(nb::object self, nb::object memory_id, nb::object user_id,
                                 nb::object agent_id, nb::object scopes) {
  // A blank id or the lack of both identifiers answers none before the provider is initialised,
  // and `update_body` passes that none on.
  if (blank(memory_id)) co_return nb::none();
  if (!present(user_id) && !present(agent_id)) co_return nb::none();
  nb::dict fields = cs::make_dict({{"memory_id", memory_id},
                                   {"user_id", user_id},
                                   {"agent_id", agent_id},
                                   {"scopes", scopes}});
  // Initialises the client for the whole update: `update_body` has no such step of its own and
  // reads `client` only after this returns.
  nb::object resolved = co_await open_operation(self, "update", scopes, both_scopes(), fields);
  nb::object records;
  if (reads_named_memories(self.attr("client"))) {
    nb::list named;
    named.append(memory_id);
    records = co_await named_records_in_scope(self, named, user_id, agent_id, resolved,
                                              nb::none(), "memory.update");
  } else {
    // For a client that cannot read by id, the full walk runs and the one record is picked out of
    // it.
    records = co_await self.attr("_get_all_memories_in_scope")(user_id, agent_id, resolved);
  }
  for (nb::handle r : records) {
    nb::object contains = r.attr("__contains__");
    if (host::truthy(contains("memory_id")) && nb::object(r["memory_id"]).equal(memory_id)) {
      co_return nb::borrow(r);
    }
  }
  std::string message = "[update] Memory " + host::str(memory_id) + " not found in scope " +
                        host::str(resolved) + " (user_id=" + host::str(user_id) +
                        ", agent_id=" + host::str(agent_id) + ")";
  // A memory outside the caller's scope answers None, as documented: not a fault.
  cs::logger_of(self).info(message.c_str());
  co_return nb::none();
}

// Whether the stored row holds what the update sent: its text, and each metadata entry.
bool row_shows_update(nb::handle row, nb::handle payload) {
  // A memory that is gone is read back as none and shows no update, so the caller rethrows the
  // original error.
  if (!host::is_mapping(row)) return false;
  nb::object get = row.attr("get");
  // Only what was sent is compared; an update of metadata alone says nothing about the text.
  if (host::contains(payload, "text") && !get("memory").equal(payload["text"])) return false;
  if (!host::contains(payload, "metadata")) return true;
  nb::object sent = payload["metadata"];
  nb::object stored = get("metadata");
  if (!host::is_mapping(stored)) stored = nb::dict();
  for (nb::handle item : sent.attr("items")()) {
    // Extra stored entries do not matter. If {"a": 1} was sent, a stored {"a": 1, "b": 2} confirms
    // the update, while {"b": 2} or {"a": 2} does not.
    if (!host::contains(stored, item[0]) || !nb::object(stored[item[0]]).equal(item[1])) {
      return false;
    }
  }
  return true;
}

// Builds the full metadata to store, not just the change: the existing entries, then the caller's
// over them, then the importance mark. Existing {"a": 1, "b": 2} with {"b": 3} gives {"a": 1, "b":
// 3}, so entries the caller does not mention survive the update.
nb::object build_update_payload(nb::handle self, nb::handle memory_id, nb::handle existing,
                                nb::handle new_content, nb::handle metadata,
                                nb::handle is_important) {
  host::Logger logger = cs::logger_of(self);
  const std::string id = host::str(memory_id);
  nb::dict payload;
  // Empty text counts as no change, so an update cannot blank a memory; the "text" key is then
  // left out of the payload.
  if (nb::isinstance<nb::str>(new_content) && nb::len(new_content) > 0) {
    payload["text"] = cs::engine_text(new_content);
    logger.debug(
        ("[update] Updating content = " + host::str(new_content) + " for memory " + id).c_str());
  }
  nb::object base = existing.attr("get")("metadata");
  if (!host::truthy(base)) base = nb::dict();
  if (host::truthy(metadata)) {
    // Merges in place when the record already has metadata, so the target held by `update_body`
    // shows the merged entries afterwards as well.
    base.attr("update")(metadata);
    logger.debug(
        ("[update] Merging metadata = " + host::str(metadata) + " for memory " + id).c_str());
  }
  // None leaves the importance as it is. False is a value of its own and is applied.
  if (!is_important.is_none()) {
    base = self.attr("important_policy").attr("update_important_metadata")(base, is_important);
    logger.debug(
        ("[update] Setting is_important=" + host::str(is_important) + " for memory " + id).c_str());
  }
  // Empty metadata is left out; `row_shows_update` and the fallback answers of `update_body` test
  // for the key for this reason.
  if (host::truthy(base)) payload["metadata"] = base;
  return payload;
}

// Resolves the target in the caller's scopes, builds the payload and sends it. Most of the rest
// deals with answers that were lost or came without the memory: it reads the memory back to learn
// what the server holds. None means not found or an answer that could not be used.
host::Coro update_body(nb::object self, nb::object memory_id, nb::object new_content,
                       nb::object metadata, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object is_important) {
  check_identifiers("memory.update",
                    {{"memory_id", memory_id}, {"user_id", user_id}, {"agent_id", agent_id}});
  check_metadata("memory.update", metadata, detail::MetadataUse::Update);
  detail::check_flag(is_important, "is_important", "memory.update");
  scopes = checked_scopes("memory.update", scopes);
  metadata = strip_reserved(metadata);
  nb::dict target_kw = cs::make_dict(
      {{"memory_id", memory_id}, {"user_id", user_id}, {"agent_id", agent_id}, {"scopes", scopes}});
  nb::object target = co_await call_kw(self.attr("_resolve_update_target"), target_kw);
  // Not found in scope: none is returned and no update is sent, so a memory outside the caller's
  // scopes is left alone.
  if (!host::truthy(target)) co_return nb::none();
  nb::dict payload_kw = cs::make_dict({{"memory_id", memory_id},
                                       {"existing_memory", target},
                                       {"new_content", new_content},
                                       {"metadata", metadata},
                                       {"is_important", is_important}});
  nb::object payload = call_kw(self.attr("_build_update_payload"), payload_kw);
  co_await self.attr("_handle_update")(memory_id, payload, new_content);
  host::Logger logger = cs::logger_of(self);
  const std::string id = host::str(memory_id);
  logger.debug(("[update] Update payload = " + host::str(payload) + " for memory " + id).c_str());
  nb::dict update_kw;
  update_kw["memory_id"] = memory_id;
  for (nb::handle item : payload.attr("items")()) update_kw[item[0]] = item[1];
  nb::object client = self.attr("client");
  nb::object answer;
  // Keeps the error beyond its handler, because C++ does not allow `co_await` inside a `catch`
  // block and the recovery has to read from the server.
  std::optional<nb::python_error> lost;
  try {
    answer = co_await call_kw(client.attr("update"), update_kw);
  } catch (nb::python_error& e) {
    // Recovery needs a client that can read by id and an error that leaves the outcome open; any
    // other failure is raised at once.
    if (!reads_named_memories(client) || !cs::answer_may_be_lost(e.value())) throw;
    lost.emplace(std::move(e));
  }
  if (lost) {
    // The server may have applied the update before its answer was lost: what it holds now
    // decides, and a retry by the caller would apply it twice.
    nb::object row;
    // Tells a read that failed from one that succeeded and found no memory. In both cases `row`
    // holds no mapping, but the first means the outcome is unknown and the second that the update
    // is not there.
    bool read = false;
    try {
      row = co_await read_named_memory(client, memory_id);
      read = true;
    } catch (nb::python_error& e) {
      // Cancellation is passed on and is not reported as an unknown outcome.
      if (!host::isinstance(e.value(), nb::handle(PyExc_Exception))) throw;
      logger.warning("memory_update_outcome_unknown memory_id=%s error_type=%s", id,
                     host::type_name(e.value()));
    }
    if (!read) {
      // Applied or not, the server cannot say yet: the memory as sent, reported as such.
      nb::object get = target.attr("get");
      // Put together from the payload where it has a value and from the resolved record otherwise.
      // The record calls the text "content", while the response processor is given it as "memory",
      // as in a provider's row.
      nb::dict memory = cs::make_dict(
          {{"id", memory_id},
           {"memory",
            host::contains(payload, "text") ? nb::object(payload["text"]) : get("content")},
           {"metadata", host::contains(payload, "metadata") ? nb::object(payload["metadata"])
                                                            : get("metadata")},
           {"event", unknown_outcome_event()}});
      co_return self.attr("response_processor").attr("process_single_memory_response")(memory);
    }
    // The server was reached and does not hold what was sent, so the original error is raised as
    // an ordinary failure.
    if (!row_shows_update(row, payload)) throw *lost;
    logger.warning("[update] Update of memory %s confirmed by the server after its answer was lost",
                   id);
    answer = row;
  } else if (host::is_mapping(answer) && !host::contains(answer, "id") &&
             PyCallable_Check(nb::getattr(client, "get", nb::none()).ptr())) {
    // A server that answers an applied update with a message only: the memory is read back.
    nb::object row;
    try {
      row = co_await read_named_memory(client, memory_id);
    } catch (nb::python_error& e) {
      if (!host::isinstance(e.value(), nb::handle(PyExc_Exception))) throw;
      // Applied all the same: reported as it was sent, not as a failure.
      logger.warning("memory_update_read_back_failed memory_id=%s error_type=%s", id,
                     host::type_name(e.value()));
      nb::object get = target.attr("get");
      row = cs::make_dict(
          {{"id", memory_id},
           {"memory",
            host::contains(payload, "text") ? nb::object(payload["text"]) : get("content")},
           {"metadata", host::contains(payload, "metadata") ? nb::object(payload["metadata"])
                                                            : get("metadata")}});
    }
    // If the memory has vanished by now, the row is none and the answer stays without an id, which
    // the next test reports as unexpected.
    if (host::is_mapping(row)) answer = row;
  }
  if (!host::is_mapping(answer) || !host::contains(answer, "id")) {
    logger.warning("memory_update_response_unexpected result_type=%s", host::type_name(answer));
    co_return nb::none();
  }
  // Written into the answer itself before conversion, so the chunk is marked as an update whatever
  // event the server named.
  answer["event"] = enums("MemoryOperationType").attr("UPDATE").attr("value");
  nb::object chunk = self.attr("response_processor").attr("process_single_memory_response")(answer);
  // The identifier at info level; the memory text only at debug level.
  logger.info("[update] Successfully updated memory %s", id);
  logger.debug("[update] Updated memory %s: %s", id, chunk);
  self.attr("_log_method_success")("update");
  co_return chunk;
}

// ---- construction and logging ------------------------------------------------------------------

nb::object construct(host::Args& a) {
  nb::object self = a[0], instruction = a[1], timeout_sec = a[2];
  // The logger is named after the object's own type, so a subclass logs under its own name.
  host::Logger logger =
      host::get_logger(host::type_name(self));
  self.attr("_logger") =
      logger.handle().is_valid() ? nb::borrow(logger.handle()) : nb::object(nb::none());
  // Stays none until `_init_client` has run; `reads_named_memories` and `offers_delete_all` both
  // answer false for it.
  self.attr("client") = nb::none();
  self.attr("app_id") = nb::none();
  // Empty text or a value that is not text counts as not given: the default prompt is stored and
  // `_instruction_given` becomes false, which `add_prompt` consults before sending it.
  const bool has_instruction = nb::isinstance<nb::str>(instruction) && nb::len(instruction) > 0;
  self.attr("instruction") = has_instruction ? instruction
                                             : host::import_attr("vorn_memory.prompts.prompts",
                                                                 "default_instruction_prompt");
  self.attr("_instruction_given") = has_instruction;
  self.attr("timeout_sec") = timeout_sec;
  auto shaping = [](const char* module, const char* cls) {
    return host::import_attr((std::string(kShaping) + module).c_str(), cls)();
  };
  self.attr("response_processor") = shaping("mem0_response_processor", "Mem0ResponseProcessor");
  self.attr("message_mapper") = shaping("mem0_message_mapper", "Mem0MessageMapper");
  self.attr("filter_builder") = shaping("mem0_filter_builder", "Mem0FilterBuilder");
  self.attr("chunk_creator") = shaping("mem0_chunk_creator", "Mem0ChunkCreator");
  self.attr("important_policy") = shaping("mem0_add_important_policy", "Mem0AddImportantPolicy");
  self.attr("_initialized") = false;
  return nb::none();
}

nb::object log_method_start(host::Args& a) {
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  for (nb::handle item : a[2].attr("items")()) {
    nb::handle v = item[1];
    // None is carried as an absent value and not as the text "None", so the renderer can tell it
    // from a caller's text.
    fields.emplace_back(host::utf8(item[0]),
                        v.is_none() ? std::nullopt : std::optional<std::string>(host::str(v)));
  }
  std::string line = render_start_line(host::utf8(nb::str(a[1])), fields);
  cs::logger_of(a[0]).debug(line.c_str());
  return nb::none();
}

// Adds the client's `app_id` to the request's own parameters, so callers of `_build_filters` do
// not pass it. It is read at call time and may thus be set after construction.
nb::object build_filters(host::Args& a) {
  nb::object self = a[0], params = a[1];
  nb::dict kw = cs::make_dict({{"user_id", params.attr("user_id")},
                               {"agent_id", params.attr("agent_id")},
                               {"scopes", params.attr("scopes")},
                               {"metadata", params.attr("metadata")},
                               {"app_id", self.attr("app_id")},
                               {"keywords", params.attr("keywords")}});
  try {
    return call_kw(self.attr("filter_builder").attr("build_search_filters"), kw);
  } catch (nb::python_error& e) {
    // Only a `ValueError` becomes none, which callers check before sending a request with
    // conditions. Any other error goes on to the caller.
    if (!e.matches(PyExc_ValueError)) throw;
    // The builder's message quotes the caller's time texts; only the kind is logged.
    cs::logger_of(self).error("memory_filter_validation_failed context=%s error_type=%s",
                              params.attr("error_context"), host::type_name(e.value()));
    return nb::none();
  }
}

nb::object process_retrieved_items(host::Args& a) {
  nb::object self = a[0], items = a[1];
  if (items.is_none() || !host::truthy(items)) return nb::list();
  nb::list all;
  nb::object processor = self.attr("response_processor");
  for (nb::handle item : items) {
    try {
      // Collected for each item on its own first: if the conversion fails halfway, none of that
      // item's chunks reach the result.
      nb::list converted;
      for (nb::handle c : processor.attr("process_retrieve_response")(item)) converted.append(c);
      for (nb::handle c : converted) all.append(c);
    } catch (nb::python_error& e) {
      // One row that cannot be converted is skipped and the others are kept; errors outside the
      // handled kinds end the whole call.
      if (!cs::is_handled_failure(e.value())) throw;
    }
  }
  // Run once over the chunks of all items, so duplicates coming from different rows are caught as
  // well.
  return host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(all);
}

}  // namespace ops

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
