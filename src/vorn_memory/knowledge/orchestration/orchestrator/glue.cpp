// Small host helpers every part of the orchestrator uses.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

// Module-level names are looked up at call time, like any module global.
nb::object mod(const char* name) { return host::import_attr(kModule, name); }

bool is_chunk(nb::handle value) { return host::isinstance(value, mod("Chunk")); }

nb::object id_of(nb::handle chunk) { return nb::getattr(chunk, "id", nb::none()); }

// A new dict holding a mapping's entries; none or an empty mapping gives an empty dict.
nb::dict copy_of(nb::handle mapping) {
  if (mapping.is_none() || !host::truthy(mapping)) return nb::dict();
  return nb::borrow<nb::dict>(host::import_attr("builtins", "dict")(mapping));
}

// The host exception of the failure in flight when it is an ordinary error; anything else
// (cancellation, exit) is rethrown. Call inside a catch block.
nb::object ordinary_error_or_rethrow() {
  nb::object error = cs::current_exception_object();
  if (!PyObject_IsInstance(error.ptr(), PyExc_Exception)) throw;
  return error;
}

nb::object gather(const nb::list& awaitables) {
  nb::object fn = host::import_attr("asyncio", "gather");
  nb::object out = nb::steal(PyObject_CallObject(fn.ptr(), nb::tuple(awaitables).ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// A new list of the items. `nb::list copy(a_list)` would be a second reference to the same list,
// which changes under a walk whenever its owner changes it.
nb::object new_set() {
  nb::object out = nb::steal(PySet_New(nullptr));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Adds `item` to `seen`; false when it was there already.
bool add_first(nb::handle seen, nb::handle item) {
  int found = PySet_Contains(seen.ptr(), item.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return false;
  if (PySet_Add(seen.ptr(), item.ptr()) < 0) throw nb::python_error();
  return true;
}

host::Logger logger(nb::handle self) { return cs::logger_of(self); }

constexpr const char* kReadMemoriesById = "read_memories_by_id_sync";

nb::object memory_read_by_id(nb::handle self) {
  nb::object store = self.attr("_graph_retry_store");
  return store.is_none() ? nb::none() : nb::getattr(store, kReadMemoriesById, nb::none());
}

// A deleted memory as its retry keeps it: the id and the stored metadata, never its text.
nb::object removal_row(nb::handle memory_id, nb::handle metadata) {
  return mod("Chunk")("id"_a = memory_id, "content"_a = "", "metadata"_a = copy_of(metadata));
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
