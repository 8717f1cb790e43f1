/*
 * Supplies interned attribute names and short call helpers over the CPython C API. Method calls go
 * through vectorcall, which needs no argument tuple or dict, and the container helpers take a
 * direct path for exact built-in types and an ordinary method call otherwise. A failed C call
 * becomes nb::python_error.
 */
#include "vorn_memory/dedupe/semantic/attr_names.hpp"

#include <iterator>
#include <stdexcept>

#include "host/calls.hpp"
#include "host/text.hpp"

namespace vorn_memory::dedupe::semantic::attr_names {

const Names& names() {
  // Built on the first call and kept. The braces fill the fields by position, so the order here
  // must follow the declaration of Names.
  static const Names n{host::interned("metadata"),
                       host::interned("id"),
                       host::interned("content"),
                       host::interned("score"),
                       host::interned("scope"),
                       host::interned("user_id"),
                       host::interned("agent_id"),
                       host::interned("source"),
                       host::interned("target"),
                       host::interned("value"),
                       host::interned("memory_count"),
                       host::interned("over_limit"),
                       host::interned("pending_memories"),
                       host::interned("processed_memory_ids"),
                       host::interned("_strategy"),
                       host::interned("_client"),
                       host::interned("_retain_decisions"),
                       host::interned("_mutation_coordinator"),
                       host::interned("_lookback_since"),
                       host::interned("get"),
                       host::interned("scopes"),
                       host::interned("metadata_filter"),
                       host::interned("search"),
                       host::interned("update"),
                       host::interned("delete"),
                       host::interned("role"),
                       host::interned("updated_at"),
                       host::interned("created_at"),
                       host::interned("is_important")};
  return n;
}

nb::object call_method(nb::handle obj, nb::handle name) {
  PyObject* args[] = {obj.ptr()};
  // The 1 counts the receiver itself. The flag lets the callee overwrite args[0] for a moment,
  // which a local array allows.
  PyObject* out = PyObject_VectorcallMethod(name.ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

Keywords::Keywords(std::initializer_list<const char*> names) {
  nb::object tuple = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple.is_valid()) throw nb::python_error();
  Py_ssize_t i = 0;
  for (const char* name : names) {
    // SET_ITEM steals a reference, so the borrowed name is first given one of its own.
    PyTuple_SET_ITEM(tuple.ptr(), i++, nb::borrow(host::interned(name)).release().ptr());
  }
  names_ = tuple.release().ptr();
  count_ = names.size();
}

nb::object Keywords::call_method(nb::handle obj, nb::handle method,
                                 std::initializer_list<nb::handle> values) const {
  // The callee expects one value per name, so a shorter list would make it read past the values
  // given.
  if (values.size() != count_) throw std::logic_error("keyword values do not match their names");
  // The callable's slot first, then the keyword values.
  PyObject* args[16];
  // One slot is the receiver's, which leaves room for 15 keywords.
  if (count_ + 1 > std::size(args)) throw std::logic_error("too many keywords");
  args[0] = obj.ptr();
  std::size_t i = 1;
  for (nb::handle v : values) args[i++] = v.ptr();
  // Only the receiver counts as positional; for two names the array is {obj, v0, v1} and the count
  // stays 1.
  PyObject* out = PyObject_VectorcallMethod(method.ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_);
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

nb::object get(nb::handle mapping, nb::handle key) {
  // Exact dicts only, because a subclass may define its own `get`. A missing key gives None on the
  // direct path.
  if (!PyDict_CheckExact(mapping.ptr())) return mapping.attr(names().get)(key);
  nb::object found = host::dict_item(mapping, key);
  return found.is_valid() ? found : nb::none();
}

void append(nb::handle list, nb::handle item) {
  // A list subclass goes through its own `append`, which the C call would bypass.
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
    return;
  }
  list.attr("append")(item);
}

void add(nb::handle set, nb::handle item) {
  // As in `append`, a set subclass keeps its own `add`.
  if (PySet_CheckExact(set.ptr())) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
    return;
  }
  set.attr("add")(item);
}

}  // namespace vorn_memory::dedupe::semantic::attr_names
