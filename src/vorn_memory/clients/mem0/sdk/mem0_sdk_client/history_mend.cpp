// The engine's history mended from the store. A write whose outcome stayed unknown (its answer
// lost and the store unreadable until the call ended) leaves the history behind the store: a
// memory stored without its ADD row, changed without its UPDATE row, deleted without its DELETE
// row. Maintenance hands recent rows of the store here and the history gets the rows it lacks;
// rows newer than `settled_before` are left to the writes still finishing them.
#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace support = sdk::support;
using namespace nb::literals;

namespace {

// An aware UTC datetime of a stored time text; None when it cannot be read.
nb::object utc_time(nb::handle value) {
  if (!host::is_text(value)) return nb::none();
  nb::object datetime = host::import_attr("datetime", "datetime");
  nb::object parsed;
  try {
    parsed = datetime.attr("fromisoformat")(value);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return nb::none();
  }
  nb::object utc = host::import_attr("datetime", "timezone").attr("utc");
  if (parsed.attr("tzinfo").is_none()) return parsed.attr("replace")("tzinfo"_a = utc);
  return parsed.attr("astimezone")(utc);
}

// Whether a write at `when` has had time to finish its history row.
bool settled(nb::handle when, nb::handle settled_before) {
  nb::object at = utc_time(when);
  return !at.is_none() && at < nb::borrow(settled_before);
}

nb::object metadata_get(nb::handle memory, const char* key) {
  nb::object metadata = nb::getattr(memory, "metadata", nb::none());
  return host::is_mapping(metadata) ? nb::object(metadata.attr("get")(key)) : nb::none();
}

// Whether the history records the memory's deletion (in any place: rows are ordered by the
// memory's creation time, which a deletion row may carry from the store).
bool records_deletion(nb::handle rows) {
  for (nb::handle row : rows) {
    if (host::is_mapping(row) && host::text_equals(row.attr("get")("event"), "DELETE")) return true;
  }
  return false;
}

// The row written last: the latest of its change time (its creation time when it has none). The
// history orders rows by the memory's creation time first, which an update row copies from the
// store, so the list's order alone can put an older row last.
nb::object latest_row(nb::handle rows) {
  nb::object latest, latest_at;
  for (nb::handle row : rows) {
    if (!host::is_mapping(row)) continue;
    nb::object get = row.attr("get");
    nb::object when = get("updated_at");
    if (!host::truthy(when)) when = get("created_at");
    nb::object at = utc_time(when);
    if (!latest.is_valid() || (!at.is_none() && (latest_at.is_none() || !(at < latest_at)))) {
      latest = nb::borrow(row);
      latest_at = at;
    }
  }
  return latest.is_valid() ? latest : nb::none();
}

void add_history(nb::handle database, nb::handle memory_id, nb::handle old_text,
                 nb::handle new_text, const char* event, nb::handle created_at,
                 nb::handle updated_at, nb::handle actor_id, nb::handle role, bool deleted) {
  nb::dict kw;
  kw["created_at"] = created_at;
  kw["updated_at"] = updated_at;
  kw["actor_id"] = actor_id;
  kw["role"] = role;
  if (deleted) kw["is_deleted"] = 1;
  host::call_kw(database.attr("add_history"), nb::make_tuple(memory_id, old_text, new_text, event),
                kw);
}

std::string utc_now_iso() {
  nb::object utc = host::import_attr("datetime", "timezone").attr("utc");
  return host::str(host::import_attr("datetime", "datetime").attr("now")(utc).attr("isoformat")());
}

}  // namespace

// Blocking. Stored memories (maintenance scan rows) whose history lacks them get an ADD row, and
// those whose text differs from the history's last one an UPDATE row. The number of rows written.
nb::object mend_history_rows_sync(nb::handle engine, nb::handle memories,
                                  nb::handle settled_before) {
  nb::object database = support::attr_or_none(engine, "db");
  if (database.is_none()) return nb::int_(0);
  long long written = 0;
  for (nb::handle memory : memories) {
    nb::object id = nb::getattr(memory, "id", nb::none());
    nb::object text = nb::getattr(memory, "content", nb::none());
    nb::object created = metadata_get(memory, "created_at");
    nb::object updated = metadata_get(memory, "updated_at");
    if (!host::is_text(id) || !host::is_text(text)) continue;
    if (!settled(host::truthy(updated) ? updated : created, settled_before)) continue;
    nb::object rows = database.attr("get_history")(id);
    nb::object actor = metadata_get(memory, "actor_id"), role = metadata_get(memory, "role");
    if (nb::len(rows) == 0) {
      add_history(database, id, nb::none(), text, "ADD", created, updated, actor, role, false);
      host::get_logger(kModule).warning("memory_history_mended memory_id=%s event=ADD", id);
      ++written;
      continue;
    }
    nb::object last = latest_row(rows);
    if (last.is_none()) continue;
    nb::object get = last.attr("get");
    // A stored memory whose history says deleted was written again under its id: left alone.
    if (records_deletion(rows) || nb::object(get("new_memory")).equal(text)) continue;
    add_history(database, id, get("new_memory"), text, "UPDATE", created, updated, actor, role,
                false);
    host::get_logger(kModule).warning("memory_history_mended memory_id=%s event=UPDATE", id);
    ++written;
  }
  return nb::int_(written);
}

// Blocking. Memories whose history changed since `since` and does not end in a DELETE row, but
// that the store no longer holds, get their DELETE row. A memory the store cannot be asked about
// is left for the next run. The number of rows written.
nb::object mend_history_deletions_sync(nb::handle engine, nb::handle since,
                                       nb::handle settled_before) {
  nb::object database = support::attr_or_none(engine, "db");
  nb::object store = support::attr_or_none(engine, "vector_store");
  nb::object connection =
      database.is_none() ? nb::none() : support::attr_or_none(database, "connection");
  nb::object lock = database.is_none() ? nb::none() : support::attr_or_none(database, "_lock");
  if (connection.is_none() || lock.is_none() || store.is_none()) return nb::int_(0);
  nb::object since_text = since.attr("isoformat")();
  nb::object ids;
  {
    lock.attr("acquire")();
    try {
      ids = connection
                .attr("execute")("SELECT DISTINCT memory_id FROM history WHERE created_at >= ? OR "
                                 "updated_at >= ?",
                                 nb::make_tuple(since_text, since_text))
                .attr("fetchall")();
    } catch (...) {
      lock.attr("release")();
      throw;
    }
    lock.attr("release")();
  }
  long long written = 0;
  for (nb::handle found : ids) {
    nb::object id = found[0];
    if (!host::is_text(id)) continue;
    nb::object rows = database.attr("get_history")(id);
    if (nb::len(rows) == 0) continue;
    nb::object last = latest_row(rows);
    if (last.is_none()) continue;
    nb::object get = last.attr("get");
    if (records_deletion(rows)) continue;
    nb::object when = get("updated_at");
    if (!host::truthy(when)) when = get("created_at");
    if (!settled(when, settled_before)) continue;
    nb::object stored;
    try {
      stored = host::call_kw(store.attr("get"), nb::tuple(), cs::make_dict({{"vector_id", id}}));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      host::get_logger(kModule).warning(
          "memory_history_mend_skipped memory_id=%s reason=store_unreadable error_type=%s", id,
          host::type_name(e.value()));
      break;  // the store fails: the rest waits for the next run too
    }
    if (!stored.is_none()) continue;
    add_history(database, id, get("new_memory"), nb::none(), "DELETE", get("created_at"),
                host::text(utc_now_iso()), get("actor_id"), get("role"), true);
    host::get_logger(kModule).warning("memory_history_mended memory_id=%s event=DELETE", id);
    ++written;
  }
  return nb::int_(written);
}

host::Coro mend_history_from_store(nb::object self, nb::object memories,
                                   nb::object settled_before) {
  co_await ensure_engine(self);
  nb::object mended = co_await to_thread(this_module().attr("_mend_history_rows_sync"),
                                         nb::make_tuple(self.attr("client"), memories,
                                                        settled_before));
  co_return mended;
}

host::Coro mend_history_deletions(nb::object self, nb::object since, nb::object settled_before) {
  co_await ensure_engine(self);
  nb::object mended = co_await to_thread(this_module().attr("_mend_history_deletions_sync"),
                                         nb::make_tuple(self.attr("client"), since,
                                                        settled_before));
  co_return mended;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
