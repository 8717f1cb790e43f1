#include "vorn_memory/detail/inherited_connections.hpp"

#include "host/host.hpp"

namespace vorn_memory::detail {

namespace {

nb::object drop_function(const char* name, const char* doc,
                         std::function<nb::object(host::Args&)> impl) {
  return host::make_function(
      {.name = name, .module = "vorn_memory", .doc = doc, .params = {host::Param{"holder"}}},
      std::move(impl));
}

nb::object reopen_history(host::Args& a) {
  nb::handle database = a[0];
  nb::object path = nb::getattr(database, "db_path", nb::none());
  nb::object connection = nb::getattr(database, "connection", nb::none());
  if (path.is_none() || connection.is_none()) return nb::none();  // closed by its owner
  host::keep_inherited(connection);
  // As the engine opens it: shared by the threads that write history, behind its lock.
  database.attr("connection") =
      host::cached_attr("sqlite3", "connect")(path, nb::arg("check_same_thread") = false);
  database.attr("_lock") = host::cached_attr("threading", "Lock")();
  return nb::none();
}

// Every history database of the process (held weakly), and the locks taken for a fork. Never
// released: the fork hooks read them.
nb::handle history_databases() {
  static nb::handle databases = host::cached_attr("weakref", "WeakSet")().release();
  return databases;
}
nb::handle locks_held_for_fork() {
  static nb::handle held = nb::list().release();
  return held;
}

// Before a fork: no thread may be inside a history transaction. SQLite keeps one record of a
// file's locks per process, so a transaction under way at the fork would hold that record in the
// child for ever, and every connection the child opens on the file would find it locked. The
// wait is bounded: a fork made from inside a history write still goes ahead.
nb::object hold_history_locks(host::Args&) {
  nb::handle held = locks_held_for_fork();
  for (nb::handle database : host::list_copy(history_databases())) {
    nb::object lock = nb::getattr(database, "_lock", nb::none());
    if (lock.is_none() || !nb::hasattr(lock, "acquire")) continue;
    if (host::truthy(lock.attr("acquire")(nb::arg("timeout") = 5.0))) held.attr("append")(lock);
  }
  return nb::none();
}

nb::object release_history_locks(host::Args&) {
  nb::handle held = locks_held_for_fork();
  for (nb::handle lock : host::list_copy(held)) lock.attr("release")();
  held.attr("clear")();
  return nb::none();
}

// In the child each database gets a new lock (reopen_history); the parent's stay taken, unused.
nb::object forget_history_locks(host::Args&) {
  nb::handle held = locks_held_for_fork();
  host::keep_inherited(host::list_copy(held));
  held.attr("clear")();
  return nb::none();
}

void hold_history_across_forks() {
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  auto hook = [](const char* name, const char* doc, nb::object (*impl)(host::Args&)) {
    return host::make_function({.name = name, .module = "vorn_memory", .doc = doc}, impl);
  };
  nb::object os = host::import("os");
  if (!nb::hasattr(os, "register_at_fork")) return;
  os.attr("register_at_fork")(
      nb::arg("before") = hook("_hold_history_locks_for_fork",
                               "Before a fork: wait for the history transactions under way.",
                               hold_history_locks),
      nb::arg("after_in_parent") = hook("_release_history_locks_after_fork",
                                        "After a fork, in the parent: let history writes go on.",
                                        release_history_locks),
      nb::arg("after_in_child") = hook("_forget_history_locks_after_fork",
                                       "After a fork, in the child: forget the parent's locks.",
                                       forget_history_locks));
}

}  // namespace

void reopen_history_in_child(nb::handle database) {
  if (database.is_none()) return;
  static nb::object* drop = new nb::object(drop_function(
      "_reopen_history_in_child", "In a forked child: open the history database anew.",
      reopen_history));
  host::drop_in_child(database, *drop);
  hold_history_across_forks();
  history_databases().attr("add")(database);
}

void drop_graph_drivers_in_child(nb::handle store) {
  if (!nb::hasattr(store, "_drivers")) return;
  static nb::object* drop = new nb::object(drop_function(
      "_drop_graph_drivers_in_child", "In a forked child: let go of the parent's graph drivers.",
      [](host::Args& a) -> nb::object {
        host::forget_loop_clients(a[0], "_drivers");
        return nb::none();
      }));
  host::drop_in_child(store, *drop);
}

void drop_model_clients_in_child(nb::handle invoker) {
  nb::object http = nb::getattr(invoker, "_http", nb::none());
  if (http.is_none() || !nb::hasattr(http, "_clients")) return;
  static nb::object* drop = new nb::object(drop_function(
      "_drop_model_clients_in_child", "In a forked child: let go of the parent's model clients.",
      [](host::Args& a) -> nb::object {
        host::forget_loop_clients(a[0], "_clients");
        return nb::none();
      }));
  host::drop_in_child(http, *drop);
}

}  // namespace vorn_memory::detail
