// Insert accounting, installed with the Elasticsearch override: the engine's batched add logs a
// failed store insert and still reports the memory and writes its ADD history. Around each add,
// the memories whose last insert failed are collected (in a context variable, which the engine's
// worker threads share), their ADD history rows are not written and they are not reported. When
// nothing of an add was stored, the insert failure itself is raised, for the client's containment.
//
// A failed insert may have landed (its answer lost: a time-out, a dropped connection, a gateway's
// 5xx). The engine chose the ids, so the store is asked: documents it holds are stored, and the
// insert counts as done. When the store cannot say (its read fails, or the node may still apply
// the insert: a document not found after a time-out may yet come), the memory's outcome is
// unknown: it gets no ADD row (maintenance mends the history from the store later) and the add
// reports it with the event UNKNOWN rather than leaving it out.
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "host/round_trips.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

namespace {

namespace bd = vorn_memory::detail;

constexpr const char* kStoreModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

// The failures of the add running in this context: memory id -> the error of its last insert;
// None outside an add.
nb::object current_failures() {
  return this_module().attr("_ADD_INSERT_FAILURES").attr("get")();
}

// The memories the add running in this context sent to the store, in order: memory id -> the row
// the add reports for it, with the event ADD once stored and UNKNOWN while the store cannot say
// (a memory confirmed not stored has none); None outside an add.
nb::object current_outcomes() {
  return this_module().attr("_ADD_INSERT_OUTCOMES").attr("get")();
}

nb::object store_class() { return host::import_attr(kStoreModule, "ElasticsearchDB"); }
nb::object history_class() { return host::import_attr("mem0.memory.storage", "SQLiteManager"); }

bool is_failed_add(nb::handle failures, nb::handle memory_id, nb::handle event) {
  return !failures.is_none() && host::text_equals(event, "ADD") &&
         host::contains(failures, memory_id);
}

nb::object unknown_event() {
  return host::import_attr("vorn_memory.enums", "MemoryOperationType").attr("UNKNOWN");
}
nb::object added_event() { return nb::str("ADD"); }

bool is_unknown(nb::handle outcomes, nb::handle id) {
  if (!host::contains(outcomes, id)) return false;
  return nb::object(outcomes[id]["event"]).is(unknown_event());
}

// Logs the memories of the add whose outcome is unknown; false when there are none.
bool log_unknown(nb::handle outcomes) {
  nb::list ids;
  for (nb::handle id : outcomes) {
    if (is_unknown(outcomes, id)) ids.append(id);
  }
  if (nb::len(ids) == 0) return false;
  host::get_logger(kModule).warning("memory_write_outcome_unknown operation=add memory_ids=%s",
                                    ids);
  return true;
}

// The engine's rows without the memories that were never stored, and with the event UNKNOWN on
// those whose insert outcome is unknown; raises the insert failure when that leaves nothing of
// what the add reported.
nb::object without_failed(nb::handle rows, nb::handle failures, nb::handle outcomes) {
  if (!host::truthy(failures) || !PyList_Check(rows.ptr())) return nb::borrow(rows);
  nb::list kept;
  nb::object first_failure;
  std::size_t dropped = 0;
  for (nb::handle row : rows) {
    if (host::is_mapping(row)) {
      nb::object get = row.attr("get");
      nb::object id = get("id");
      if (!id.is_none() && is_failed_add(failures, id, get("event"))) {
        if (!first_failure.is_valid()) first_failure = failures[id];
        if (is_unknown(outcomes, id)) {
          nb::dict reported = nb::borrow<nb::dict>(builtin("dict")(row));
          reported["event"] = unknown_event();
          kept.append(reported);
        } else {
          ++dropped;
        }
        continue;
      }
    }
    kept.append(row);
  }
  if (!first_failure.is_valid()) return nb::borrow(rows);
  log_unknown(outcomes);
  if (dropped > 0) {
    host::get_logger(kModule).warning("memory_insert_failed failed_count=%s error_type=%s",
                                      dropped, host::type_name(first_failure));
  }
  if (nb::len(kept) == 0) host::raise(first_failure);
  return kept;
}

// Runs the engine's add pipeline with a fresh failure record in the current context.
class FailureScope {
 public:
  FailureScope() : failures_(nb::dict()), outcomes_(nb::dict()) {
    token_ = this_module().attr("_ADD_INSERT_FAILURES").attr("set")(failures_);
    outcomes_token_ = this_module().attr("_ADD_INSERT_OUTCOMES").attr("set")(outcomes_);
  }
  ~FailureScope() {
    try {
      this_module().attr("_ADD_INSERT_OUTCOMES").attr("reset")(outcomes_token_);
      this_module().attr("_ADD_INSERT_FAILURES").attr("reset")(token_);
    } catch (...) {
      // Reset fails only when the context changed underneath; the variable then dies with it.
    }
  }
  const nb::dict& failures() const { return failures_; }
  const nb::dict& outcomes() const { return outcomes_; }

 private:
  nb::dict failures_;
  nb::dict outcomes_;
  nb::object token_;
  nb::object outcomes_token_;
};

constexpr size_t kSelf = 0, kArgs = 1, kKwargs = 2;

nb::object forward(nb::handle original, const host::Args& a) {
  nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
  nb::list positional;
  positional.append(a[kSelf]);
  for (nb::handle arg : args) positional.append(arg);
  return host::call_kw(original, nb::tuple(positional), a[kKwargs]);
}

// An add that raised once a memory's insert outcome was unknown (the engine stores messages one
// at a time without extraction, and a failed insert ends the add): the add reports those memories
// as unknown rather than nothing, beside those it stored before.
nb::object unknown_rows_or_raise(nb::handle outcomes, nb::handle failure) {
  if (!host::isinstance(failure, PyExc_Exception) || !log_unknown(outcomes)) {
    host::raise(nb::borrow(failure));
  }
  return host::import_attr("builtins", "list")(outcomes.attr("values")());
}

host::Coro async_add_to_store(nb::object original, host::Args a) {
  nb::object rows;
  nb::dict failures, outcomes;
  nb::object failure;
  {
    FailureScope scope;
    failures = scope.failures();
    outcomes = scope.outcomes();
    try {
      nb::object pipeline = forward(original, a);
      rows = co_await std::move(pipeline);
    } catch (...) {
      failure = mem0_sdk_client::glue::cs::current_exception_object();
    }
  }
  if (failure.is_valid()) co_return unknown_rows_or_raise(outcomes, failure);
  co_return without_failed(rows, failures, outcomes);
}

std::vector<host::Param> forwarding_params() {
  return {bd::arg("self"), bd::varargs("args"), bd::varkw("kwargs")};
}

void take_identity(nb::handle wrapper, nb::handle original) {
  host::cached_attr("functools", "update_wrapper")(wrapper, original);
}

// A method that stands in for `original` under its own name and identity.
nb::object stand_in(const char* name, nb::handle original,
                    std::function<nb::object(host::Args&)> impl) {
  nb::object wrapper =
      host::make_function(bd::spec(kModule, name, "", forwarding_params()), std::move(impl));
  take_identity(wrapper, original);
  return wrapper;
}

nb::object wrap_sync_add_to_store(nb::object original) {
  return stand_in("_add_to_vector_store", original, [original](host::Args& a) -> nb::object {
    nb::object rows;
    nb::dict failures, outcomes;
    nb::object failure;
    {
      FailureScope scope;
      failures = scope.failures();
      outcomes = scope.outcomes();
      try {
        rows = forward(original, a);
      } catch (...) {
        failure = mem0_sdk_client::glue::cs::current_exception_object();
      }
    }
    if (failure.is_valid()) return unknown_rows_or_raise(outcomes, failure);
    return without_failed(rows, failures, outcomes);
  });
}

nb::object wrap_async_add_to_store(nb::object original) {
  nb::object wrapper = host::make_async_function(
      bd::spec(kModule, "_add_to_vector_store", "", forwarding_params()),
      [original](host::Args& a) { return async_add_to_store(original, a); });
  take_identity(wrapper, original);
  return wrapper;
}

// The argument of the insert call named `name`, passed by keyword or at `position`; None when
// absent.
nb::object insert_argument(const host::Args& a, const char* name, std::size_t position) {
  nb::object value = nb::getattr(a[kKwargs], "get")(name);
  if (value.is_none() && nb::len(a[kArgs]) > position) value = a[kArgs][position];
  return value;
}

// What the store holds of one document the failed insert sent.
enum class Landed { Stored, Absent, Unknown };

// Reads back the documents of a failed insert, in order. The ids are the engine's fresh ones, so
// a document under one of them with the text sent is this insert's. After the first read that
// fails the store cannot say: the rest are unknown without more requests to a store that fails.
// When the node may still apply the insert (`later`), a document not found yet is unknown: the
// read may come before the write, or from a copy its primary has not reached.
std::vector<Landed> read_back(nb::handle store, nb::handle ids, nb::handle payloads, bool later,
                              nb::list& stored_rows) {
  std::vector<Landed> out;
  bool reachable = true;
  std::size_t i = 0;
  for (nb::handle id : ids) {
    nb::handle payload = payloads.is_none() || i >= nb::len(payloads) ? nb::handle(Py_None)
                                                                       : payloads[i];
    ++i;
    if (!reachable) {
      out.push_back(Landed::Unknown);
      continue;
    }
    nb::object row;
    try {
      row = host::call_kw(store.attr("get"), nb::tuple(),
                          mem0_sdk_client::glue::cs::make_dict({{"vector_id", id}}));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      reachable = false;
      out.push_back(Landed::Unknown);
      continue;
    }
    nb::object held = row.is_none() ? nb::none() : nb::getattr(row, "payload", nb::none());
    bool same = host::is_mapping(held) &&
                (!host::is_mapping(payload) ||
                 nb::object(held.attr("get")("data")).equal(payload.attr("get")("data")));
    if (!row.is_none() && same) stored_rows.append(row);
    if (!row.is_none() && same) {
      out.push_back(Landed::Stored);
    } else {
      out.push_back(row.is_none() && later ? Landed::Unknown : Landed::Absent);
    }
  }
  return out;
}

// The row an add reports for a memory it sent, from what was sent.
nb::dict outcome_row(nb::handle id, nb::handle payload, nb::handle event) {
  nb::dict row;
  nb::object get = host::is_mapping(payload) ? nb::object(payload.attr("get")) : nb::object();
  row["id"] = id;
  row["memory"] = get.is_valid() ? get("data") : nb::none();
  row["event"] = event;
  row["actor_id"] = get.is_valid() ? get("actor_id") : nb::none();
  row["role"] = get.is_valid() ? get("role") : nb::none();
  return row;
}

// The store's insert records, per memory id, whether its last attempt failed: the engine retries
// a failed batch one memory at a time, so only the final attempt counts. A failed insert that may
// have landed is read back first: when every document is stored, the insert is done.
nb::object wrap_insert(nb::object original) {
  return stand_in("insert", original, [original](host::Args& a) -> nb::object {
    nb::object failures = current_failures();
    nb::object ids = insert_argument(a, "ids", 2);
    nb::handle store = a[kSelf];
    // The entity index's documents are the engine's own best-effort links, not memories.
    bool entity_index = host::truthy(nb::getattr(store, "_vorn_entity_index", nb::none()));
    nb::object outcomes = entity_index ? nb::object(nb::none()) : current_outcomes();
    nb::object payloads = insert_argument(a, "payloads", 1);
    auto payload_at = [&](std::size_t i) -> nb::handle {
      return payloads.is_none() || i >= nb::len(payloads) ? nb::handle(Py_None) : payloads[i];
    };
    nb::object result;
    nb::object failure;
    try {
      result = forward(original, a);
    } catch (nb::python_error& e) {
      if (failures.is_none() || ids.is_none() || !e.matches(PyExc_Exception)) throw;
      failure = nb::borrow(e.value());
    }
    if (!failure.is_valid()) {
      if (!failures.is_none() && !ids.is_none()) {
        std::size_t i = 0;
        for (nb::handle id : ids) {
          failures.attr("pop")(id, nb::none());
          if (!outcomes.is_none()) outcomes[id] = outcome_row(id, payload_at(i), added_event());
          ++i;
        }
      }
      return result;
    }
    // A refusal by the node is final, and so is a configuration the store refused before sending
    // anything (vectors of another size) or an index gone or not the library's (the write asked
    // for its alias): nothing can have landed, and entity links are not read back.
    const bool not_sent =
        host::isinstance(failure,
                         host::import_attr("vorn_memory.errors", "MemoryConfigurationError")) ||
        mem0_sdk_elasticsearch::is_index_state_error(failure);
    if (entity_index || not_sent || mem0_sdk_client::glue::refused_by_store(failure)) {
      for (nb::handle id : ids) {
        failures[id] = failure;
        if (!outcomes.is_none()) outcomes.attr("pop")(id, nb::none());
      }
      host::raise(failure);
    }
    nb::list stored_rows;
    std::vector<Landed> landed = read_back(
        store, ids, payloads, mem0_sdk_client::glue::may_apply_later(failure), stored_rows);
    bool all_stored = true;
    std::size_t i = 0;
    for (nb::handle id : ids) {
      Landed state = landed[i];
      nb::handle payload = payload_at(i);
      ++i;
      if (state == Landed::Stored) {
        failures.attr("pop")(id, nb::none());
        if (!outcomes.is_none()) outcomes[id] = outcome_row(id, payload, added_event());
        continue;
      }
      all_stored = false;
      failures[id] = failure;
      if (outcomes.is_none()) continue;
      if (state == Landed::Unknown) {
        outcomes[id] = outcome_row(id, payload, unknown_event());
      } else {
        outcomes.attr("pop")(id, nb::none());
      }
    }
    if (!all_stored) host::raise(failure);
    host::get_logger(kModule).warning(
        "memory_insert_confirmed_by_store document_count=%s error_type=%s", nb::len(ids),
        host::type_name(failure));
    return nb::object(stored_rows);
  });
}

constexpr const char* kHistoryRowFields[] = {"memory_id", "old_memory", "new_memory", "event"};
constexpr const char* kHistoryRowOptions[] = {"created_at", "updated_at", "is_deleted", "actor_id",
                                              "role"};

// The row an add_history call writes, as the engine's batch_add_history takes it; an invalid
// object for a call of another shape.
nb::object history_row(host::Args& a) {
  nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
  if (nb::len(args) != std::size(kHistoryRowFields)) return nb::object();
  nb::dict row;
  for (std::size_t i = 0; i < std::size(kHistoryRowFields); ++i) {
    row[kHistoryRowFields[i]] = args[i];
  }
  nb::object kwargs = a[kKwargs];
  if (kwargs.is_none()) return row;
  for (auto [key, value] : nb::borrow<nb::dict>(kwargs)) {
    bool known = false;
    for (const char* option : kHistoryRowOptions) known = known || host::text_equals(key, option);
    if (!known) return nb::object();
    row[key] = value;
  }
  return row;
}

// History of memories that were never stored is not written. Rows written at the same time (a
// burst of writes) share one transaction of the engine's batch insert; a batch that fails is
// rolled back whole, and each of its rows is then written alone, as the engine would.
nb::object wrap_add_history(nb::object original, nb::object original_batch) {
  return stand_in("add_history", original, [original,
                                            original_batch](host::Args& a) -> nb::object {
    nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
    if (nb::len(args) >= 4 && is_failed_add(current_failures(), args[0], args[3]))
      return nb::none();
    nb::object self = a[kSelf];
    nb::object row = history_row(a);
    // Rows kept while the file was locked are written first, in their order.
    mem0_sdk_client::glue::write_queued_history_rows(self, [&](nb::list rows) {
      if (!original_batch.is_none()) {
        original_batch(self, rows);
        return;
      }
      for (nb::handle one : rows) {
        nb::dict kw = nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(one));
        nb::list positional;
        positional.append(self);
        for (const char* field : kHistoryRowFields) positional.append(kw.attr("pop")(field));
        host::call_kw(original, nb::tuple(positional), kw);
      }
    });
    try {
      if (original_batch.is_none() || !row.is_valid()) return forward(original, a);
      return host::share_round_trip(
          self, "_vorn_shared_history_rows", row, [&](nb::handle) { return forward(original, a); },
          [&](const std::vector<nb::object>& rows) {
            nb::list batch;
            for (const auto& one : rows) batch.append(one);
            original_batch(self, batch);
            return std::vector<nb::object>(rows.size(), nb::none());
          });
    } catch (nb::python_error& e) {
      // A DELETE row the file is too busy to take waits beside it for the next write.
      if (row.is_valid() && mem0_sdk_client::glue::queue_history_row(self, row, e.value())) {
        return nb::none();
      }
      throw;
    }
  });
}

nb::object wrap_batch_add_history(nb::object original) {
  return stand_in("batch_add_history", original, [original](host::Args& a) -> nb::object {
    nb::object failures = current_failures();
    nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
    if (!host::truthy(failures) || nb::len(args) < 1) return forward(original, a);
    nb::list kept;
    for (nb::handle record : args[0]) {
      nb::object get = record.attr("get");
      if (!is_failed_add(failures, get("memory_id"), get("event"))) kept.append(record);
    }
    if (nb::len(kept) == 0) return nb::none();
    return host::call_kw(original, nb::make_tuple(a[kSelf], kept), a[kKwargs]);
  });
}

// What the accounting replaced, in install order: (owner, attribute, original).
nb::list replaced_list() { return nb::borrow<nb::list>(this_module().attr("_insert_accounting")); }

}  // namespace

void install_insert_accounting() {
  nb::list replaced;
  auto replace = [&](nb::handle owner, const char* attr,
                     const std::function<nb::object(nb::object)>& wrap) {
    nb::object original = nb::getattr(owner, attr, nb::none());
    if (original.is_none()) return;  // an engine without it has nothing to account for
    nb::setattr(owner, attr, wrap(original));
    replaced.append(nb::make_tuple(owner, attr, original));
  };
  try {
    replace(host::import_attr("mem0.memory.main", "AsyncMemory"), "_add_to_vector_store",
            wrap_async_add_to_store);
    replace(host::import_attr("mem0.memory.main", "Memory"), "_add_to_vector_store",
            wrap_sync_add_to_store);
    replace(store_class(), "insert", wrap_insert);
    // The engine's own batch insert, not the accounting's: each row was checked by its caller.
    nb::object original_batch = nb::getattr(history_class(), "batch_add_history", nb::none());
    replace(history_class(), "add_history",
            [&original_batch](nb::object original) {
              return wrap_add_history(std::move(original), original_batch);
            });
    replace(history_class(), "batch_add_history", wrap_batch_add_history);
  } catch (...) {
    std::vector<std::function<void()>> undo;
    for (nb::handle entry : replaced)
      undo.push_back([entry = nb::borrow(entry)] { nb::setattr(entry[0], entry[1], entry[2]); });
    roll_back(undo);
    throw;
  }
  this_module().attr("_insert_accounting") = replaced;
}

void restore_insert_accounting() {
  nb::object recorded = this_module().attr("_insert_accounting");
  if (recorded.is_none()) return;
  StepRunner steps;
  for (nb::handle entry : replaced_list())
    steps.run([&] { nb::setattr(entry[0], entry[1], entry[2]); });
  steps.rethrow_first();
  this_module().attr("_insert_accounting") = nb::none();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
