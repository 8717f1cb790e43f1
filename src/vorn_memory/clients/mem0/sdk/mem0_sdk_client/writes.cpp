// Update and delete of memories the caller names, each inside the operation's containment.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace bd = mem0_sdk_bulk_delete;
namespace support = sdk::support;
using namespace nb::literals;

nb::object flatten_mem0_metadata(nb::handle metadata) {
  if (!host::is_mapping(metadata)) return nb::dict();
  nb::dict out = copy_dict(metadata);
  nb::object nested = out.attr("get")("metadata");
  if (host::is_mapping(nested)) {
    out.attr("pop")("metadata");
    for (nb::handle item : nested.attr("items")()) out[item[0]] = item[1];
  } else if (nested.is_none() && host::contains(out, "metadata")) {
    out.attr("pop")("metadata");
  }
  return out;
}

nb::object merge_update_metadata(nb::handle self, nb::handle existing, nb::handle metadata,
                                  nb::handle is_important) {
  nb::object stored = existing.attr("get")("metadata");
  nb::object merged = flatten_mem0_metadata(host::truthy(stored) ? stored : nb::object(nb::dict()));
  if (host::truthy(metadata)) {
    for (nb::handle item : metadata.attr("items")()) merged[item[0]] = item[1];
  }
  if (!is_important.is_none()) {
    merged = self.attr("important_policy").attr("update_important_metadata")(merged, is_important);
  }
  return merged;
}

host::Coro resolve_update_data(nb::object self, nb::object memory_id, nb::object new_content) {
  if (!new_content.is_none() && !host::text_equals(new_content, "")) {
    co_return nb::make_tuple(new_content, true);
  }
  nb::object current;
  bool failed = false;
  try {
    current = co_await self.attr("client").attr("get")(memory_id);
  } catch (...) {
    nb::object error = cs::current_exception_object();
    if (!is_ordinary_error(error)) throw;
    failed = true;
  }
  if (failed) {
    std::string line = "[update] Could not fetch current content for memory " + host::str(memory_id);
    cs::logger_of(self).warning("%s", line);
    co_return nb::make_tuple(nb::none(), false);
  }
  nb::object get = current.attr("get");
  for (const char* key : {"memory", "content", "text"}) {
    nb::object v = get(key);
    if (host::truthy(v)) co_return nb::make_tuple(v, true);
  }
  co_return nb::make_tuple(get("data"), true);
}

host::Coro resolve_full_memory(nb::object self, nb::object memory_id, nb::object raw) {
  if (host::contains(raw, "id")) co_return raw;
  nb::object reloaded = co_await self.attr("client").attr("get")(memory_id);
  if (PyDict_Check(reloaded.ptr()) || host::is_mapping(reloaded)) co_return reloaded;
  cs::logger_of(self).warning("[update] SDK update returned no id and get(%s) did not return a dict",
                              memory_id);
  co_return nb::none();
}

host::Coro chunk_from_update(nb::object self, nb::object memory_id, nb::object result) {
  if (!host::is_mapping(result)) {
    cs::logger_of(self).warning("memory_update_response_unexpected result_type=%s",
                                host::type_name(result));
    co_return nb::none();
  }
  nb::object memory = co_await self.attr("_resolve_full_memory_after_sdk_update")(memory_id, result);
  if (memory.is_none()) co_return nb::none();
  memory["event"] = host::import_attr("vorn_memory.enums", "MemoryOperationType").attr("UPDATE");
  nb::object chunk = self.attr("response_processor").attr("process_single_memory_response")(memory);
  std::string line =
      "[update] Successfully updated memory " + host::str(memory_id) + ": " + host::str(chunk);
  cs::logger_of(self).debug("%s", line);
  self.attr("_log_method_success")("update");
  co_return chunk;
}

nb::object unknown_outcome_event() {
  return host::import_attr("vorn_memory.enums", "MemoryOperationType").attr("UNKNOWN");
}

// ---- targets named by id ---------------------------------------------------------------------

nb::object base_client_class() {
  return host::import_attr("vorn_memory.clients.mem0.core.mem0_base_client", "Mem0BaseClient");
}

nb::object both_scopes() { return scope_set({"USER", "ASSISTANT"}); }

bool blank_id(nb::handle v) { return !host::truthy(v) || (host::is_text(v) && host::is_blank(v)); }

// The store's own rows for the named memories of the scope: one ids query held to the scope, or
// the walk of the scope where the store cannot be queried directly.
host::Coro records_of_ids(nb::object self, nb::object ids, nb::object user_id, nb::object agent_id,
                          nb::object scopes, nb::object metadata) {
  check_metadata_identifiers(metadata, user_id, agent_id);
  nb::object store = self.attr("client").attr("vector_store");
  if (!store_reads_directly(store)) {
    nb::object walked =
        co_await self.attr("_get_all_memories_in_scope")(user_id, agent_id, scopes, metadata);
    co_return walked;
  }
  nb::object tree = self.attr("_to_sdk_filters")(
      listing_filters(self, user_id, agent_id, scopes, metadata, nb::none(), false));
  if (tree.is_none()) co_return nb::list();
  nb::object rows = co_await to_thread(ids_reader(), nb::make_tuple(store, tree, ids));
  co_return records_from_results(rows);
}

// The records in the order the caller named them, each once.
nb::list in_named_order(nb::handle records, nb::handle ids) {
  nb::dict by_id;
  for (nb::handle r : records) by_id[nb::object(r["memory_id"])] = r;
  nb::list out;
  for (nb::handle id : ids) {
    if (!host::contains(by_id, id)) continue;
    out.append(by_id[id]);
    if (PyObject_DelItem(by_id.ptr(), id.ptr()) < 0) throw nb::python_error();
  }
  return out;
}

host::Coro resolve_update_target(nb::object self, nb::object memory_id, nb::object user_id,
                                 nb::object agent_id, nb::object scopes) {
  if (blank_id(memory_id)) co_return nb::none();
  nb::object log_kwargs = cs::make_dict({{"memory_id", memory_id}});
  nb::object operation = core::mem0_base_client::scoped_params(
      "update", user_id, agent_id, scopes, both_scopes(), log_kwargs);
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(operation);
  if (resolved.is_none()) co_return nb::none();
  nb::list wanted;
  if (host::is_text(memory_id)) wanted.append(memory_id);
  nb::object records =
      co_await records_of_ids(self, wanted, user_id, agent_id, resolved, nb::none());
  for (nb::handle r : records) {
    if (nb::object(r.attr("get")("memory_id")).equal(memory_id)) co_return nb::borrow(r);
  }
  // A memory outside the caller's scope answers None, as documented: not a fault.
  cs::logger_of(self).info("[update] Memory %s not found in scope %s (user_id=%s, agent_id=%s)",
                           memory_id, resolved, user_id, agent_id);
  co_return nb::none();
}

host::Coro resolve_delete_targets(nb::object self, nb::object memory_ids, nb::object user_id,
                                  nb::object agent_id, nb::object scopes, nb::object metadata) {
  if (memory_ids.is_none()) {
    // No ids: the whole scope is the target, walked by the base client's resolution.
    nb::dict kwargs = cs::make_dict({{"memory_ids", memory_ids},
                                     {"user_id", user_id},
                                     {"agent_id", agent_id},
                                     {"scopes", scopes},
                                     {"metadata", metadata}});
    nb::object walk = host::call_kw(base_client_class().attr("_resolve_delete_targets"),
                                    nb::make_tuple(self), kwargs);
    nb::object walked = co_await walk;
    co_return walked;
  }
  nb::object log_kwargs = cs::make_dict({{"memory_ids", memory_ids}});
  nb::object operation = core::mem0_base_client::scoped_params(
      "delete", user_id, agent_id, scopes, both_scopes(), log_kwargs);
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(operation);
  if (resolved.is_none()) co_return nb::list();
  // Only text can name a stored memory.
  nb::list wanted;
  for (nb::handle id : memory_ids) {
    if (host::is_text(id)) wanted.append(id);
  }
  if (nb::len(wanted) == 0) co_return nb::list();
  nb::object records = co_await records_of_ids(self, wanted, user_id, agent_id, resolved, metadata);
  co_return in_named_order(records, wanted);
}

// Whether the memory's last history row already records this update: the engine writes it right
// after the store write, so a failure past that point has left it in place.
bool update_recorded(nb::handle engine, nb::handle memory_id, nb::handle text) {
  nb::object database = support::attr_or_none(engine, "db");
  nb::object read = database.is_none() ? nb::none() : support::attr_or_none(database, "get_history");
  if (!support::is_callable(read)) return false;
  nb::object rows = read(memory_id);
  if (nb::len(rows) == 0) return false;
  nb::object last = rows[nb::len(rows) - 1];
  if (!host::is_mapping(last)) return false;
  nb::object get = last.attr("get");
  return host::text_equals(get("event"), "UPDATE") && get("new_memory").equal(text);
}

// The steps the engine takes after its store write (the UPDATE history row, the entity links of
// the new text), for a write that landed while the engine gave up on it. Each is best effort.
host::Coro complete_landed_update(nb::object self, nb::object target, nb::object memory_id,
                                  nb::object text, nb::object payload) {
  nb::object engine = self.attr("client");
  nb::object get = payload.attr("get");
  nb::object failure;
  try {
    if (!update_recorded(engine, memory_id, text)) {
      nb::dict kw = cs::make_dict({{"created_at", get("created_at")},
                                   {"updated_at", get("updated_at")},
                                   {"actor_id", get("actor_id")},
                                   {"role", get("role")}});
      nb::tuple args = nb::make_tuple(memory_id, target.attr("get")("content"), text, "UPDATE");
      co_await host::shielded_own_task(
          to_thread(engine.attr("db").attr("add_history"), args, kw));
    }
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    cs::logger_of(self).warning("[update] Failed to write UPDATE history for memory %s: %s",
                                memory_id, host::type_name(failure));
    failure = nb::object();
  }
  try {
    nb::dict session;
    for (const char* key : {"user_id", "agent_id", "run_id"}) {
      nb::object value = get(key);
      if (host::truthy(value)) session[key] = value;
    }
    nb::object unlink = support::attr_or_none(engine, "_remove_memory_from_entity_store");
    nb::object link = support::attr_or_none(engine, "_link_entities_for_memory");
    if (support::is_callable(unlink) && support::is_callable(link)) {
      nb::object removed = unlink(memory_id, session);
      if (host::is_awaitable(removed)) co_await host::shielded_own_task(removed);
      nb::object linked = link(memory_id, text, session);
      if (host::is_awaitable(linked)) co_await host::shielded_own_task(linked);
    }
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    cs::logger_of(self).warning("[update] Failed to refresh entity links for memory %s: %s",
                                memory_id, host::type_name(failure));
  }
  co_return nb::none();
}

// Whether the stored payload holds what the caller sent: the text and each value the caller set
// (its metadata, the importance flag's keys). Values the store derives from the text (its
// lemmatized form, say) are the old text's in what was sent and the new one's in the store, so
// they are never compared. The text alone cannot tell a flag-only update that landed from one
// whose write never went out.
bool holds_written(nb::handle payload, nb::handle text, nb::handle chosen) {
  nb::object get = payload.attr("get");
  if (!nb::object(get("data")).equal(text)) return false;
  for (nb::handle item : chosen.attr("items")()) {
    if (!nb::object(get(item[0])).equal(item[1])) return false;
  }
  return true;
}

// The values of the sent metadata the caller chose: the keys of its own metadata and those the
// importance flag sets, as they were sent.
nb::dict caller_values(nb::handle self, nb::handle sent, nb::handle metadata,
                       nb::handle is_important) {
  nb::dict chosen;
  if (!host::is_mapping(sent)) return chosen;
  nb::list keys;
  if (host::is_mapping(metadata)) {
    for (nb::handle key : metadata.attr("keys")()) keys.append(key);
  }
  if (!is_important.is_none()) {
    nb::object flagged =
        self.attr("important_policy").attr("update_important_metadata")(nb::dict(), is_important);
    if (host::is_mapping(flagged)) {
      for (nb::handle key : flagged.attr("keys")()) keys.append(key);
    }
  }
  for (nb::handle key : keys) {
    if (host::contains(sent, key)) chosen[key] = sent[key];
  }
  return chosen;
}

// (the stored memory as the engine would have answered it, when it holds what the write sent, else
// None; whether the store could not be read). A landed write gets the history row and entity
// links the engine skipped when it gave up.
host::Coro landed_update(nb::object self, nb::object target, nb::object memory_id,
                         nb::object text, nb::object checked) {
  nb::object store = self.attr("client").attr("vector_store");
  nb::object stored;
  try {
    nb::object read = host::call_kw(asyncio("to_thread"), nb::make_tuple(store.attr("get")),
                                    cs::make_dict({{"vector_id", memory_id}}));
    stored = co_await read;
  } catch (...) {
    nb::object error = cs::current_exception_object();
    if (!is_ordinary_error(error)) throw;
    // The next maintenance run mends the history from what the store then holds.
    cs::logger_of(self).warning("memory_write_outcome_unknown operation=update memory_id=%s",
                                memory_id);
    co_return nb::make_tuple(nb::none(), true);
  }
  if (stored.is_none()) co_return nb::make_tuple(nb::none(), false);
  nb::object payload = stored.attr("payload");
  if (!host::is_mapping(payload) || !holds_written(payload, text, checked)) {
    co_return nb::make_tuple(nb::none(), false);
  }
  nb::list rows;
  rows.append(stored);
  nb::object memory = format_list_results(rows)[0];
  cs::logger_of(self).warning("[update] Update of memory %s confirmed by the store after its "
                              "answer was lost", memory_id);
  co_await complete_landed_update(self, target, memory_id, text, payload);
  co_return nb::make_tuple(memory, false);
}

// What an acknowledged write left in the store, for when it cannot be read back: the target as
// it was, with the text and metadata just written.
nb::object written_memory(nb::handle target, nb::handle memory_id, nb::handle text,
                          nb::handle metadata) {
  nb::dict memory;
  for (const char* key : kSnapshotKeys) {
    if (host::contains(target, key)) memory[key] = target[key];
  }
  memory["id"] = memory_id;
  memory["memory"] = text;
  memory["metadata"] = host::is_mapping(metadata) ? nb::object(copy_dict(metadata)) : nb::dict();
  return memory;
}

// The engine acknowledged the write without the memory in its answer: read it back, and when the
// read itself fails report what was written rather than nothing. None when the store answers that
// the memory is not there.
host::Coro read_back_update(nb::object self, nb::object target, nb::object memory_id,
                            nb::object text, nb::object metadata, nb::object answer) {
  nb::object failure;
  nb::object memory;
  try {
    memory = co_await self.attr("_resolve_full_memory_after_sdk_update")(memory_id, answer);
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (!failure.is_valid()) co_return memory;
  cs::logger_of(self).warning(
      "[update] Memory %s updated but could not be read back (%s); reporting the written record",
      memory_id, host::type_name(failure));
  co_return written_memory(target, memory_id, text, metadata);
}

// ---- writes made visible -----------------------------------------------------------------------

// A refresh begun early, then one of what was written after it began.
host::Coro refresh_after(nb::object task, nb::list stores) {
  co_await task;
  co_await detail::elasticsearch::make_writes_visible(stores);
  co_return nb::none();
}

// The refresh that shows a call's memory writes, begun as soon as they are written so it runs
// while the steps that follow them (the entity links) do; the call still returns once it is done.
// Shared with the starter a call hands its steps, which may outlive the call: after the call ends
// it does nothing.
struct EarlyRefresh {
  std::optional<detail::elasticsearch::RefreshDeferral> deferral;
  nb::object written = nb::none();
  nb::object task;

  // Closes the deferral and starts its refresh; false (nothing done) when the deferral is not
  // open here: none, or opened in another context than the caller's.
  bool start() {
    if (!deferral) return false;
    nb::list stores;
    try {
      stores = detail::elasticsearch::close_refresh_deferral(*deferral);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return false;
    }
    deferral.reset();
    if (!written.is_none()) written.attr("extend")(stores);
    if (task.is_valid()) {
      // Begun early: what was written since is shown after it.
      if (nb::len(stores) > 0) {
        task = asyncio("ensure_future")(refresh_after(task, stores).into_host());
      }
      return true;
    }
    task = asyncio("ensure_future")(detail::elasticsearch::make_writes_visible(stores).into_host());
    return true;
  }

  // Starts the refresh of what the call has written so far, from any context of the call (an
  // engine's own task, a worker's thread, by the loop): the deferral stays open, so a write after
  // this one is still shown before the call returns, by a refresh of its own at the end.
  void start_written() {
    if (!deferral || task.is_valid()) return;
    nb::list stores = host::list_copy(deferral->stores.attr("values")());
    if (nb::len(stores) == 0) return;
    deferral->stores.attr("clear")();
    if (!written.is_none()) written.attr("extend")(stores);
    task = asyncio("ensure_future")(detail::elasticsearch::make_writes_visible(stores).into_host());
  }
};


// Awaits `awaitable` as `visible_writes` does (see there, `written` included), with the refresh
// begun early when `refresh` is started meanwhile.
host::Coro visibly(nb::object awaitable, std::shared_ptr<EarlyRefresh> refresh,
                   nb::object written = nb::none()) {
  namespace es = detail::elasticsearch;
  if (es::refresh_deferral_open()) co_return co_await es::visible_writes(awaitable, written);
  refresh->deferral = es::open_refresh_deferral();
  refresh->written = written;
  nb::object result;
  std::exception_ptr failure;
  bool ordinary = true;
  try {
    result = co_await std::move(awaitable);
  } catch (nb::python_error& e) {
    failure = std::current_exception();
    ordinary = e.matches(PyExc_Exception);
  } catch (...) {
    failure = std::current_exception();
    ordinary = false;
  }
  if (refresh->deferral) {
    nb::list stores = es::close_refresh_deferral(*refresh->deferral);
    refresh->deferral.reset();
    if (!written.is_none()) written.attr("extend")(stores);
    // A failed call may still have written: what it wrote is shown too.
    if (ordinary && refresh->task.is_valid()) co_await refresh->task;
    if (ordinary) co_await es::make_writes_visible(stores);
  } else if (ordinary) {
    co_await refresh->task;
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// A delete's store writes start the refresh that shows them through this starter, set for the
// call's context: the store calls it from its worker once a delete (one memory's, or a bulk
// delete) is acknowledged, and the last of the call's `count` starts the refresh on the call's
// loop, so it runs while the engine writes its history rows and the entity links are removed.
nb::object deletes_written_starter(const std::shared_ptr<EarlyRefresh>& refresh,
                                   std::size_t count) {
  std::weak_ptr<EarlyRefresh> weak = refresh;
  nb::object loop = asyncio("get_running_loop")();
  auto left = std::make_shared<std::size_t>(count);
  nb::object begin = nb::cpp_function([weak]() {
    if (auto held = weak.lock()) held->start_written();
  });
  return nb::cpp_function([left, loop, begin]() {
    if (*left == 0 || --*left > 0) return;
    try {
      loop.attr("call_soon_threadsafe")(begin);
    } catch (nb::python_error& e) {
      // The call's loop is closed: the call is over, and with it what the refresh was for.
      if (!e.matches(PyExc_RuntimeError)) throw;
    }
  });
}

// An update's steps after its store write start the refresh that shows it through this starter,
// set for the call's context (the engine's entity clean-up calls it first).
nb::object early_refresh_starter(const std::shared_ptr<EarlyRefresh>& refresh) {
  std::weak_ptr<EarlyRefresh> weak = refresh;
  return nb::cpp_function([weak]() {
    if (auto held = weak.lock()) held->start();
  });
}

host::Coro update_body(nb::object self, nb::object memory_id, nb::object new_content,
                       nb::object metadata, nb::object user_id, nb::object agent_id,
                       nb::object scopes, nb::object is_important) {
  detail::check_identifier(memory_id, "memory_id", "memory.update");
  detail::check_flag(is_important, "is_important", "memory.update");
  scopes = core::mem0_base_client::check_scoped_request("memory.update", user_id, agent_id, scopes,
                                                        metadata, detail::MetadataUse::Update);
  metadata = core::mem0_base_client::strip_reserved(metadata);
  nb::dict target_kw = cs::make_dict(
      {{"memory_id", memory_id}, {"user_id", user_id}, {"agent_id", agent_id}, {"scopes", scopes}});
  nb::object target = co_await host::call_kw(self.attr("_resolve_update_target"), target_kw);
  if (!host::truthy(target)) co_return nb::none();
  check_update_keeps_scope(target, metadata);
  nb::object resolved = co_await self.attr("_resolve_update_data_for_sdk")(memory_id, new_content);
  if (!host::truthy(resolved[1])) co_return nb::none();
  nb::object text = cs::engine_text(resolved[0]);
  nb::object merged = self.attr("_merge_metadata_for_sdk_update")(target, metadata, is_important);
  // Built outside the await: GCC destroys a conditional's temporaries twice inside co_await.
  nb::object sent = host::truthy(merged) ? merged : nb::object(nb::none());
  // The node's answer to the write carries the memory as written: it answers the read-back below
  // instead of another request. Opened after the scope check, so only that answer is kept.
  mem0_sdk_elasticsearch::ReadAhead read_ahead;
  mem0_sdk_elasticsearch::EntityLookups lookups;
  nb::object write = self.attr("client").attr("update")(memory_id, text, "metadata"_a = sent);
  // The write waits for no refresh in the loop's worker; the call returns once it is visible.
  nb::list written;
  auto refresh = std::make_shared<EarlyRefresh>();
  host::ContextVarScope show_now(host::cached_attr(bd::kModule, "_SHOW_WRITES_NOW"),
                                 early_refresh_starter(refresh));
  nb::object visible = visibly(write, refresh, written).into_host();
  nb::object answer;
  nb::object failure;
  try {
    answer = co_await host::shielded_own_task(visible);
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    // A refusal by the node is final. Any other failure may have lost the answer of a write that
    // landed: the store says what happened. (Text alone cannot tell a refused write that kept the
    // text from one that landed.)
    if (refused_by_store(failure)) host::raise(failure);
    // Failed before its write was sent (the engine's read of the memory, its embedding): the
    // store is as it was, and the call fails as the store did.
    if (nb::len(written) == 0) {
      raise_if_store_outage(self, store_failure_behind(failure), "memory.update");
      host::raise(failure);
    }
    nb::object checked = caller_values(self, sent, metadata, is_important);
    nb::object landed = co_await landed_update(self, target, memory_id, text, checked);
    answer = landed[0];
    // The store cannot say yet (its read failed), or the node may still apply the write after the
    // read showed the memory as it was.
    if (answer.is_none() &&
        (host::truthy(landed[1]) || may_apply_later(failure))) {
      // Written or not, the store cannot say yet: reported as such, never as nothing.
      nb::object memory = written_memory(target, memory_id, text, sent);
      memory["event"] = unknown_outcome_event();
      co_return self.attr("response_processor").attr("process_single_memory_response")(memory);
    }
    if (answer.is_none()) host::raise(failure);
  } else if (host::is_mapping(answer) && !host::contains(answer, "id")) {
    mem0_sdk_elasticsearch::ServedReadAhead serving;
    answer = co_await read_back_update(self, target, memory_id, text, sent, answer);
    if (answer.is_none()) co_return nb::none();
  }
  co_return co_await self.attr("_chunk_from_sdk_update_result")(memory_id, answer);
}

// ---- delete ------------------------------------------------------------------------------------

bool caller_is_cancelling() {
  nb::object task = asyncio("current_task")();
  if (task.is_none()) return false;
  return host::truthy(task.attr("cancelling")());
}

host::Coro delete_ids_in_batches(nb::object client, nb::object memory_ids, nb::object later) {
  nb::set completed;
  std::vector<nb::object> ids;
  for (nb::handle id : memory_ids) ids.push_back(nb::borrow(id));
  nb::object cancelled = asyncio("CancelledError");
  for (const auto& [begin, end] : batch_ranges(ids.size(), SDK_PER_ID_DELETE_BATCH_SIZE)) {
    nb::list pending;
    {
      // The engine's deletes, and only they, read their targets from the rows the call read.
      mem0_sdk_elasticsearch::ServedReadAhead serving;
      for (std::size_t i = begin; i < end; ++i) {
        pending.append(host::shielded_own_task(client.attr("delete")(ids[i])));
      }
    }
    nb::dict gather_kw;
    gather_kw["return_exceptions"] = true;
    nb::object outcomes = co_await host::call_kw(asyncio("gather"), nb::tuple(pending), gather_kw);
    // Only the caller's own cancellation ends the run; one engine delete cancelled on its own
    // is a delete that did not complete.
    if (caller_is_cancelling()) {
      for (nb::handle outcome : outcomes) {
        if (host::isinstance(outcome, cancelled)) host::raise(nb::borrow(outcome));
      }
    }
    std::size_t i = begin;
    for (nb::handle outcome : outcomes) {
      if (!host::isinstance(outcome, PyExc_BaseException)) {
        completed.add(ids[i]);
      } else if (!later.is_none() && may_apply_later(outcome)) {
        later.attr("add")(ids[i]);
      }
      ++i;
    }
  }
  co_return completed;
}

host::Coro delete_targets(nb::object self, nb::object targets,
                          std::shared_ptr<EarlyRefresh> refresh) {
  nb::object bulk = host::import(bd::kModule);
  nb::object completed = nb::none();
  // Targets whose delete failed in a way the node may still apply.
  nb::set later;
  if (nb::len(targets) >= MIN_SDK_BULK_DELETE_TARGETS) {
    // The store's one bulk delete starts the refresh, beside the history rows and the clean-up.
    host::ContextVarScope deletes_written(host::cached_attr(bd::kModule, "_DELETES_WRITTEN"),
                                          deletes_written_starter(refresh, 1));
    nb::object run = bulk.attr("try_bulk_delete_sdk_targets")(self.attr("client"), targets,
                                                              "later"_a = later);
    completed = co_await host::shielded_own_task(run);
  }
  if (completed.is_none()) {
    nb::list ids;
    for (nb::handle t : targets) ids.append(t.attr("memory_id"));
    {
      // The engine's deletes leave their entity clean-up to this call: it runs below, beside
      // the refresh that shows the deletes.
      host::ContextVarScope unlink_later(host::cached_attr(bd::kModule, "_UNLINK_LATER"),
                                         nb::bool_(true));
      host::ContextVarScope deletes_written(host::cached_attr(bd::kModule, "_DELETES_WRITTEN"),
                                            deletes_written_starter(refresh, nb::len(ids)));
      completed = co_await this_module().attr("_delete_sdk_memory_ids_in_bounded_batches")(
          self.attr("client"), ids, later);
    }
    refresh->start();
    // Removed together, then read back: what a failing store left is redone or reported.
    nb::list deleted;
    for (nb::handle t : targets) {
      if (host::contains(completed, t.attr("memory_id"))) deleted.append(t);
    }
    if (nb::len(deleted) > 0) {
      co_await host::shielded_own_task(
          bulk.attr("_clean_entity_links_each")(self.attr("client"), deleted));
    }
  }
  nb::list deleted, unknown;
  nb::object settle = bulk.attr("_settle_unconfirmed_delete_target");
  for (nb::handle t : targets) {
    bool done = host::contains(completed, t.attr("memory_id"));
    if (!done) {
      nb::object settled = co_await host::shielded_own_task(settle(self.attr("client"), t));
      // Still stored when read, yet the node may still apply the delete: not "not deleted".
      if (settled.ptr() == Py_False ||
          (settled.is_none() && host::contains(later, t.attr("memory_id")))) {
        unknown.append(t.attr("to_deleted_memory_record")());
        continue;
      }
      done = !settled.is_none();
    }
    if (done) deleted.append(t.attr("to_deleted_memory_record")());
  }
  const std::size_t target_count = nb::len(targets), done = nb::len(deleted);
  if (done < target_count) {
    cs::logger_of(self).warning(
        "[delete] SDK delete did not complete all targets: completed_count=%s target_count=%s "
        "incomplete_count=%s",
        done, target_count, target_count - done);
  }
  nb::object chunks = self.attr("chunk_creator").attr("create_deleted_chunks")(deleted);
  if (nb::len(unknown) > 0) {
    // Deleted or not, the store cannot say yet: reported as such, never left out as not deleted.
    nb::object reported = builtin("list")(chunks);
    for (nb::handle chunk : self.attr("chunk_creator").attr("create_deleted_chunks")(unknown)) {
      chunk.attr("metadata")["event"] = unknown_outcome_event();
      reported.attr("append")(chunk);
    }
    chunks = reported;
  }
  if (done > 0) self.attr("_log_method_success")("delete");
  co_return chunks;
}

host::Coro delete_visibly(nb::object self, nb::object targets) {
  auto refresh = std::make_shared<EarlyRefresh>();
  co_return co_await visibly(delete_targets(self, targets, refresh).into_host(), refresh);
}

host::Coro delete_body(nb::object self, nb::object memory_ids, nb::object user_id,
                       nb::object agent_id, nb::object scopes, nb::object metadata) {
  detail::check_identifier_list(memory_ids, "memory_ids", "memory.delete");
  scopes = core::mem0_base_client::check_scoped_request("memory.delete", user_id, agent_id,
                                                        scopes, metadata);
  // The rows the scope check reads answer the engine's own read of each target in this call: one
  // request to the node per target fewer. A row gone meanwhile fails the engine's delete at the
  // node instead of at its read, and is settled by the store (read anew) as before.
  mem0_sdk_elasticsearch::ReadAhead read_ahead;
  nb::dict resolve_kw = cs::make_dict({{"memory_ids", memory_ids},
                                       {"user_id", user_id},
                                       {"agent_id", agent_id},
                                       {"scopes", scopes},
                                       {"metadata", metadata}});
  nb::object records = co_await host::call_kw(self.attr("_resolve_delete_targets"), resolve_kw);
  if (!host::truthy(records)) co_return nb::list();
  nb::object targets = host::import(bd::kModule).attr("build_unique_sdk_delete_targets")(records);
  if (nb::len(targets) == 0) co_return nb::list();
  // The targets are deleted in batches: once the first is sent, the delete runs to its end even
  // if the caller gives up, so a call cut short deletes every target or none. The deletes wait for
  // no refresh in the loop's workers; the call returns once they are visible.
  co_return co_await host::await_own_task(delete_visibly(self, targets).into_host());
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
