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

}  // namespace

void reopen_history_in_child(nb::handle database) {
  if (database.is_none()) return;
  static nb::object* drop = new nb::object(drop_function(
      "_reopen_history_in_child", "In a forked child: open the history database anew.",
      reopen_history));
  host::drop_in_child(database, *drop);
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
