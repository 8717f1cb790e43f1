// The engine's history mended from the store. A write whose outcome stayed unknown (its answer
// lost and the store unreadable until the call ended) leaves the history behind the store: a
// memory stored without its ADD row, changed without its UPDATE row, deleted without its DELETE
// row. Maintenance hands recent rows of the store here and the history gets the rows it lacks;
// rows newer than `settled_before` are left to the writes still finishing them.
//
// One history file may serve several collections. Every row an engine writes is stamped with its
// collection in a side table (a column would not survive: the engine rebuilds its history table
// whenever the columns differ from its own), and a pass writes a DELETE row only for a memory its
// own collection wrote or holds. A row of no known collection (written before the stamps) is
// left alone until its collection's pass sees the memory stored.
#include <functional>
#include <string>
#include <utility>

#include "host/held_lock.hpp"
#include "host/host.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/memory_maintenance/sqlite_history.hpp"
#include "vorn_memory/memory_maintenance/runtime/runtime.hpp"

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

std::string utc_now_iso() {
  nb::object utc = host::import_attr("datetime", "timezone").attr("utc");
  return host::str(host::import_attr("datetime", "datetime").attr("now")(utc).attr("isoformat")());
}

constexpr const char* kWritersTable = "vorn_memory_history_writers";

// The collection whose rows this engine writes; None for a store without one.
nb::object writer_collection(nb::handle engine) {
  nb::object store = support::attr_or_none(engine, "vector_store");
  nb::object name = store.is_none() ? nb::none() : support::attr_or_none(store, "collection_name");
  return host::is_text(name) && host::truthy(name) ? name : nb::none();
}

// (connection, lock) of the engine's history database, or invalid objects when it has none.
std::pair<nb::object, nb::object> history_connection(nb::handle engine) {
  nb::object database = support::attr_or_none(engine, "db");
  if (database.is_none()) return {};
  nb::object connection = support::attr_or_none(database, "connection");
  nb::object lock = support::attr_or_none(database, "_lock");
  if (connection.is_none() || lock.is_none()) return {};
  return {connection, lock};
}

// The engine's connection stamps each history row it inserts with its collection: a trigger of
// the connection's own (temporary) schema, so every writer stamps its own rows, in the row's own
// transaction. Idempotent. The caller holds the engine's lock.
void install_writer_stamp(nb::handle connection, nb::handle collection) {
  nb::object execute = connection.attr("execute");
  try {
  execute(std::string("CREATE TABLE IF NOT EXISTS ") + kWritersTable +
          " (memory_id TEXT NOT NULL, collection TEXT NOT NULL, PRIMARY KEY (memory_id, "
          "collection)) WITHOUT ROWID");
  execute("CREATE TEMP TABLE IF NOT EXISTS vorn_memory_history_writer (collection TEXT NOT NULL)");
  execute("DELETE FROM temp.vorn_memory_history_writer");
  execute("INSERT INTO temp.vorn_memory_history_writer (collection) VALUES (?)",
          nb::make_tuple(collection));
  execute(std::string("CREATE TEMP TRIGGER IF NOT EXISTS vorn_memory_history_writer_stamp AFTER "
                      "INSERT ON main.history BEGIN INSERT OR IGNORE INTO ") +
          kWritersTable +
          " (memory_id, collection) SELECT NEW.memory_id, collection FROM "
          "vorn_memory_history_writer WHERE NEW.memory_id IS NOT NULL; END");
    connection.attr("commit")();
  } catch (...) {
    // The engine begins its own transactions: none may be left open here.
    try {
      connection.attr("rollback")();
    } catch (...) {
    }
    throw;
  }
}

// Memories the collection holds are its own, whoever wrote their rows before the stamps.
void claim_memories(nb::handle connection, nb::handle collection, const nb::list& ids) {
  if (nb::len(ids) == 0) return;
  nb::list pairs;
  for (nb::handle id : ids) pairs.append(nb::make_tuple(id, collection));
  connection.attr("executemany")(std::string("INSERT OR IGNORE INTO ") + kWritersTable +
                                     " (memory_id, collection) VALUES (?, ?)",
                                 pairs);
  connection.attr("commit")();
}


constexpr const char* kHistoryColumns =
    "id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, "
    "actor_id, role";

// One memory's history rows, as the engine's own reader gives them, on the caller's transaction.
nb::list history_rows(nb::handle connection, nb::handle memory_id) {
  nb::object found = connection.attr("execute")(std::string("SELECT ") + kHistoryColumns +
                                                    " FROM history WHERE memory_id = ? ORDER BY "
                                                    "created_at ASC, DATETIME(updated_at) ASC",
                                                nb::make_tuple(memory_id))
                         .attr("fetchall")();
  static constexpr const char* kKeys[] = {"id",         "memory_id",  "old_memory", "new_memory",
                                          "event",      "created_at", "updated_at", "is_deleted",
                                          "actor_id",   "role"};
  nb::list rows;
  for (nb::handle found_row : found) {
    nb::dict row;
    for (size_t i = 0; i < std::size(kKeys); ++i) row[kKeys[i]] = found_row[i];
    rows.append(row);
  }
  return rows;
}

void insert_history_row(nb::handle connection, nb::handle memory_id, nb::handle old_text,
                        nb::handle new_text, const char* event, nb::handle created_at,
                        nb::handle updated_at, nb::handle actor_id, nb::handle role,
                        bool deleted) {
  nb::object id = nb::str(host::import_attr("uuid", "uuid4")());
  connection.attr("execute")(
      std::string("INSERT INTO history (") + kHistoryColumns +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      nb::make_tuple(id, memory_id, old_text, new_text, nb::str(event), created_at, updated_at,
                     nb::int_(deleted ? 1 : 0), actor_id, role));
}

// `decide` reads one memory's rows and writes the row they lack in one write transaction of the
// history file: passes mending at once (threads, processes) take turns, and the second finds the
// first's row, so each row is written once. Answers what `decide` answers.
template <class Decide>
bool in_write_transaction(nb::handle connection, nb::handle lock, Decide&& decide) {
  host::HeldLock held(nb::borrow(lock));
  nb::object execute = connection.attr("execute");
  execute("BEGIN IMMEDIATE");
  bool wrote = false;
  try {
    wrote = decide();
    execute("COMMIT");
  } catch (...) {
    try {
      if (host::truthy(connection.attr("in_transaction"))) execute("ROLLBACK");
    } catch (nb::python_error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  return wrote;
}

}  // namespace

// ---- DELETE rows kept while the history file is locked ------------------------------------------

namespace {

constexpr const char* kQueueSuffix = "-queued-rows";
constexpr const char* kQueueTable = "vorn_memory_queued_history_rows";
constexpr double kQueueBusySeconds = 5.0;
// Tries at a queue file a writer removed between our open and our write.
constexpr int kQueueOpenTries = 5;

// The queue's file beside a history file; None for a history that is no file.
nb::object queue_path(nb::handle database) {
  nb::object path = support::attr_or_none(database, "db_path");
  if (!host::is_text(path) ||
      !memory_maintenance::sqlite_history::is_persistent_path(host::utf8(path))) {
    return nb::none();
  }
  return nb::str(path) + nb::str(kQueueSuffix);
}

// The queue holds deleted memories' text: it is never more readable than the history beside it
// (owner-only when that cannot be read).
long queue_mode(nb::handle database) {
  nb::object os = host::import("os");
  try {
    nb::object mode = os.attr("stat")(support::attr_or_none(database, "db_path")).attr("st_mode");
    return nb::cast<long>(mode) & 0666L;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return 0600L;
}

// Whether `path` itself (never a link there) still names the file `fd` has open (a writer removes
// the queue once it is empty; what reaches the removed file is lost).
bool same_file(nb::handle os, nb::handle path, nb::handle fd) {
  nb::object named;
  try {
    named = os.attr("lstat")(path);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return false;
  }
  nb::object opened = os.attr("fstat")(fd);
  return named.attr("st_ino").equal(opened.attr("st_ino")) &&
         named.attr("st_dev").equal(opened.attr("st_dev"));
}

bool is_link(nb::handle path) {
  return host::truthy(host::import_attr("os.path", "islink")(path));
}

[[noreturn]] void refuse_link(nb::handle path) {
  nb::object error = nb::handle(PyExc_OSError)(
      nb::int_(nb::cast<long>(host::import_attr("errno", "ELOOP"))),
      "the queued-rows file is a link, not followed", path);
  host::raise(error);
}

// The queue, opened: a descriptor that holds its file (created with the history's mode, so
// neither it nor its journal is more readable) and a connection of its own to it: its lock is not
// the history file's, and each use is one short transaction. The caller closes both.
struct Queue {
  nb::object os;
  nb::object fd;
  nb::object connection;

  Queue(nb::handle database, nb::handle path) : os(host::import("os")) {
    long mode = queue_mode(database);
    // The queue holds deleted memories' text: a link planted at its path is never followed into
    // a file elsewhere, neither by this open nor by the connection's.
    const long flags = nb::cast<long>(os.attr("O_RDWR")) | nb::cast<long>(os.attr("O_CREAT")) |
                       nb::cast<long>(os.attr("O_NOFOLLOW"));
    // The connection opens the file this open made or found, never creates one.
    nb::object uri = nb::str("file:") +
                     host::import_attr("urllib.parse", "quote")(path) + nb::str("?mode=rw");
    for (int attempt = 1;; ++attempt) {
      try {
        fd = os.attr("open")(path, nb::int_(flags), nb::int_(mode));
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) || !is_link(path)) throw;
        refuse_link(path);
      }
      try {
        // A file left by an earlier release may be more readable than the history.
        long held = nb::cast<long>(os.attr("fstat")(fd).attr("st_mode")) & 0777L;
        if ((held & ~mode) != 0) os.attr("fchmod")(fd, nb::int_(held & mode));
        connection = host::import_attr("sqlite3", "connect")(
            uri, "timeout"_a = kQueueBusySeconds, "isolation_level"_a = nb::none(),
            "uri"_a = true);
        // A link put in the file's place between the two opens: nothing is written through it.
        if (is_link(path)) refuse_link(path);
        if (same_file(os, path, fd) || attempt == kQueueOpenTries) break;
        close();
      } catch (...) {
        close();
        throw;
      }
    }
    try {
      connection.attr("execute")(std::string("CREATE TABLE IF NOT EXISTS ") + kQueueTable +
                                 " (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT "
                                 "NULL, row TEXT NOT NULL)");
    } catch (...) {
      close();
      throw;
    }
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    try {
      close();
    } catch (nb::python_error&) {
      // Closing a file already read and written: nothing is lost.
    }
  }

  bool still_named(nb::handle path) { return same_file(os, path, fd); }

  void close() {
    if (connection.is_valid()) {
      nb::object held = std::move(connection);
      held.attr("close")();
    }
    if (fd.is_valid()) {
      nb::object held = std::move(fd);
      os.attr("close")(held);
    }
  }
};

// Whether rows may wait: the queue is removed once written, so its file says so (in this process
// or another one, however long ago the history was first written).
bool rows_may_wait(nb::handle path) {
  return host::truthy(host::import_attr("os.path", "exists")(path));
}

}  // namespace

bool queue_history_row(nb::handle database, nb::handle row, nb::handle failure) {
  if (!host::is_mapping(row) || !host::text_equals(row.attr("get")("event"), "DELETE") ||
      !memory_maintenance::runtime::is_sqlite_busy_or_locked(failure)) {
    return false;
  }
  nb::object path = queue_path(database);
  if (path.is_none()) return false;
  nb::object text =
      host::cached_attr("json", "dumps")(row, "default"_a = host::cached_attr("builtins", "str"));
  try {
    // A writer that emptied the queue may have removed its file under our insert: the row goes
    // into the file that is there now.
    for (int attempt = 1;; ++attempt) {
      Queue queue(database, path);
      queue.connection.attr("execute")(
          std::string("INSERT INTO ") + kQueueTable + " (memory_id, row) VALUES (?, ?)",
          nb::make_tuple(row.attr("get")("memory_id"), text));
      if (queue.still_named(path)) break;
      if (attempt == kQueueOpenTries) {
        host::raise(nb::handle(PyExc_OSError)("the queue file was removed while written"));
      }
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    host::get_logger(kModule).error(
        "memory_history_row_not_queued memory_id=%s event=DELETE path=%s error_type=%s",
        row.attr("get")("memory_id"), path, host::type_name(e.value()));
    return false;
  }
  host::get_logger(kModule).warning(
      "memory_history_row_queued memory_id=%s event=DELETE error_type=%s",
      row.attr("get")("memory_id"), host::type_name(failure));
  return true;
}

nb::list write_queued_history_rows(nb::handle database,
                                   const std::function<void(nb::list)>& write) {
  nb::list written;
  nb::object path = queue_path(database);
  if (path.is_none() || !rows_may_wait(path)) return written;
  try {
    Queue queue(database, path);
    nb::object execute = queue.connection.attr("execute");
    // One writer at a time takes the queue, so no row is written twice.
    execute("BEGIN IMMEDIATE");
    try {
      nb::object queued =
          execute(std::string("SELECT id, memory_id, row FROM ") + kQueueTable + " ORDER BY id")
              .attr("fetchall")();
      nb::list due;
      nb::set taken;
      nb::object loads = host::import_attr("json", "loads");
      for (nb::handle entry : queued) {
        // A deletion the history records meanwhile (a maintenance pass) keeps its row, and a
        // row queued twice is written once.
        if (taken.contains(entry[1])) continue;
        taken.add(entry[1]);
        if (records_deletion(database.attr("get_history")(entry[1]))) continue;
        due.append(loads(entry[2]));
      }
      if (nb::len(due) > 0) write(due);
      // Every row is read and written under the queue's lock: the file goes, and a row queued
      // into it meanwhile is queued again by its writer.
      execute(std::string("DELETE FROM ") + kQueueTable);
      if (queue.still_named(path)) queue.os.attr("unlink")(path);
      execute("COMMIT");
      for (nb::handle row : due) {
        nb::object id = row.attr("get")("memory_id");
        written.append(id);
        host::get_logger(kModule).warning(
            "memory_history_queued_row_written memory_id=%s event=DELETE", id);
      }
    } catch (...) {
      execute("ROLLBACK");
      throw;
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Still locked: the rows wait for the next write. A link in the queue's place is no
    // contention: it stays until someone removes it, so it is said louder.
    if (is_link(path)) {
      host::get_logger(kModule).error(
          "memory_history_queue_not_written path=%s error_type=%s: a link at the queued-rows "
          "file's path is not followed",
          path, host::type_name(e.value()));
    } else {
      host::get_logger(kModule).debug("memory_history_queue_not_written path=%s error_type=%s",
                                      path, host::type_name(e.value()));
    }
    return nb::list();
  }
  return written;
}

// Blocking, at the engine's build. A history file that cannot take the stamps now (locked) gets
// them at the next maintenance pass; rows written meanwhile have no collection.
void stamp_history_writes(nb::handle engine) {
  auto [connection, lock] = history_connection(engine);
  nb::object collection = writer_collection(engine);
  if (!connection.is_valid() || collection.is_none()) return;
  try {
    host::HeldLock held(lock);
    install_writer_stamp(connection, collection);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    host::get_logger(kModule).warning("memory_history_writer_stamp_failed error_type=%s",
                                      host::type_name(e.value()));
  }
}

namespace {

// The row a stored memory's history lacks, given its rows: "ADD", "UPDATE" or none.
const char* missing_row(nb::handle rows, nb::handle text) {
  if (nb::len(rows) == 0) return "ADD";
  nb::object last = latest_row(rows);
  if (last.is_none()) return nullptr;
  // A stored memory whose history says deleted was written again under its id: left alone.
  if (records_deletion(rows) || nb::object(last.attr("get")("new_memory")).equal(text)) {
    return nullptr;
  }
  return "UPDATE";
}

}  // namespace

// Blocking. Stored memories (maintenance scan rows) whose history lacks them get an ADD row, and
// those whose text differs from the history's last one an UPDATE row; each is claimed for the
// collection. Those written after `settled_before` whose history lacks a row are left to their
// writes and named. The ids, as {"ADD": [...], "UPDATE": [...], "UNSETTLED": [...]}.
nb::object mend_history_rows_sync(nb::handle engine, nb::handle memories,
                                  nb::handle settled_before) {
  nb::list added, updated, unsettled;
  nb::dict mended;
  mended["ADD"] = added;
  mended["UPDATE"] = updated;
  mended["UNSETTLED"] = unsettled;
  nb::object database = support::attr_or_none(engine, "db");
  if (database.is_none()) return mended;
  auto [connection, lock] = history_connection(engine);
  nb::object collection = writer_collection(engine);
  nb::list held_ids;
  for (nb::handle memory : memories) {
    nb::object id = nb::getattr(memory, "id", nb::none());
    if (host::is_text(id)) held_ids.append(id);
  }
  if (connection.is_valid() && !collection.is_none()) {
    host::HeldLock held(lock);
    install_writer_stamp(connection, collection);
    claim_memories(connection, collection, held_ids);
  }
  if (!connection.is_valid()) return mended;
  for (nb::handle memory : memories) {
    nb::object id = nb::getattr(memory, "id", nb::none());
    nb::object text = nb::getattr(memory, "content", nb::none());
    nb::object created = metadata_get(memory, "created_at");
    nb::object updated_at = metadata_get(memory, "updated_at");
    if (!host::is_text(id) || !host::is_text(text)) continue;
    if (!settled(host::truthy(updated_at) ? updated_at : created, settled_before)) {
      // Its write may still be finishing its row: only named, for a later pass.
      host::HeldLock held(lock);
      if (missing_row(history_rows(connection, id), text) != nullptr) unsettled.append(id);
      continue;
    }
    nb::object actor = metadata_get(memory, "actor_id"), role = metadata_get(memory, "role");
    const char* event = nullptr;
    in_write_transaction(connection, lock, [&] {
      // Decided on the rows read inside the write transaction: a pass running at once may have
      // written the row since this one scanned.
      nb::list rows = history_rows(connection, id);
      event = missing_row(rows, text);
      if (event == nullptr) return false;
      nb::object old_text = nb::len(rows) == 0
                                ? nb::object(nb::none())
                                : nb::object(latest_row(rows).attr("get")("new_memory"));
      insert_history_row(connection, id, old_text, text, event, created, updated_at, actor, role,
                         false);
      return true;
    });
    if (event == nullptr) continue;
    host::get_logger(kModule).warning("memory_history_mended memory_id=%s event=%s", id, event);
    (std::string(event) == "ADD" ? added : updated).append(id);
  }
  return mended;
}

// Blocking. Memories of this collection whose history changed since `since` and does not end in
// a DELETE row, but that the store no longer holds, get their DELETE row; memories of another
// collection, or of none known, are left alone. A memory the store cannot be asked about is left
// for the next run; one whose last row is newer than `settled_before` is left to its write and
// named. The ids, as {"DELETE": [...], "UNSETTLED": [...]}.
nb::object mend_history_deletions_sync(nb::handle engine, nb::handle since,
                                       nb::handle settled_before) {
  nb::list mended, unsettled;
  nb::dict outcome;
  outcome["DELETE"] = mended;
  outcome["UNSETTLED"] = unsettled;
  nb::object database = support::attr_or_none(engine, "db");
  nb::object store = support::attr_or_none(engine, "vector_store");
  auto [connection, lock] = history_connection(engine);
  nb::object collection = writer_collection(engine);
  if (!connection.is_valid() || store.is_none() || collection.is_none()) return outcome;
  // Rows another process queued and left (it may have died since) are written by the pass too;
  // the engine's batch insert takes them, not the history write that would look for them again.
  nb::object batch = support::attr_or_none(database, "batch_add_history");
  if (!batch.is_none()) {
    mended.attr("extend")(
        write_queued_history_rows(database, [&](nb::list rows) { batch(rows); }));
  }
  nb::object since_text = since.attr("isoformat")();
  nb::object ids;
  {
    host::HeldLock held(lock);
    install_writer_stamp(connection, collection);
    ids = connection
              .attr("execute")(
                  std::string("SELECT DISTINCT history.memory_id FROM history WHERE "
                              "(history.created_at >= ? OR history.updated_at >= ?) AND EXISTS "
                              "(SELECT 1 FROM ") +
                      kWritersTable + " writer WHERE writer.memory_id = history.memory_id AND "
                                      "writer.collection = ?)",
                  nb::make_tuple(since_text, since_text, collection))
              .attr("fetchall")();
  }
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
    const bool due = settled(when, settled_before);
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
    if (!due) {
      unsettled.append(id);
      continue;
    }
    // Written only while the history still lacks it: another pass may have written it since.
    bool wrote = in_write_transaction(connection, lock, [&] {
      nb::list now = history_rows(connection, id);
      if (nb::len(now) == 0 || records_deletion(now)) return false;
      nb::object latest = latest_row(now);
      if (latest.is_none()) return false;
      nb::object at = latest.attr("get");
      insert_history_row(connection, id, at("new_memory"), nb::none(), "DELETE",
                         at("created_at"), host::text(utc_now_iso()), at("actor_id"), at("role"),
                         true);
      return true;
    });
    if (!wrote) continue;
    host::get_logger(kModule).warning("memory_history_mended memory_id=%s event=DELETE", id);
    mended.append(id);
  }
  return outcome;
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
