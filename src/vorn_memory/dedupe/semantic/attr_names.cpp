#include "vorn_memory/dedupe/semantic/attr_names.hpp"

#include <iterator>
#include <stdexcept>

namespace vorn_memory::dedupe::semantic::attr_names {

namespace {

nb::handle intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  return s;  // held for the process
}

}  // namespace

const Names& names() {
  static const Names n{intern("metadata"),
                       intern("id"),
                       intern("content"),
                       intern("score"),
                       intern("scope"),
                       intern("user_id"),
                       intern("agent_id"),
                       intern("source"),
                       intern("target"),
                       intern("value"),
                       intern("memory_count"),
                       intern("over_limit"),
                       intern("pending_memories"),
                       intern("processed_memory_ids"),
                       intern("_strategy"),
                       intern("_client"),
                       intern("_retain_decisions"),
                       intern("_mutation_coordinator"),
                       intern("_lookback_since"),
                       intern("get"),
                       intern("scopes"),
                       intern("metadata_filter"),
                       intern("search"),
                       intern("update"),
                       intern("delete"),
                       intern("role"),
                       intern("updated_at"),
                       intern("created_at"),
                       intern("is_important")};
  return n;
}

nb::object call_method(nb::handle obj, nb::handle name) {
  PyObject* args[] = {obj.ptr()};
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
    PyTuple_SET_ITEM(tuple.ptr(), i++, nb::borrow(intern(name)).release().ptr());
  }
  names_ = tuple.release().ptr();
  count_ = names.size();
}

nb::object Keywords::call_method(nb::handle obj, nb::handle method,
                                 std::initializer_list<nb::handle> values) const {
  if (values.size() != count_) throw std::logic_error("keyword values do not match their names");
  // The callable's slot first, then the keyword values.
  PyObject* args[16];
  if (count_ + 1 > std::size(args)) throw std::logic_error("too many keywords");
  args[0] = obj.ptr();
  std::size_t i = 1;
  for (nb::handle v : values) args[i++] = v.ptr();
  PyObject* out = PyObject_VectorcallMethod(method.ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names_);
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

nb::object get(nb::handle mapping, nb::handle key) {
  if (!PyDict_CheckExact(mapping.ptr())) return mapping.attr(names().get)(key);
  PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return found ? nb::borrow(found) : nb::none();
}

void append(nb::handle list, nb::handle item) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
    return;
  }
  list.attr("append")(item);
}

void add(nb::handle set, nb::handle item) {
  if (PySet_CheckExact(set.ptr())) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw nb::python_error();
    return;
  }
  set.attr("add")(item);
}

}  // namespace vorn_memory::dedupe::semantic::attr_names
