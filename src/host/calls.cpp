/*
 * Wraps C API calls so that their error returns become nb::python_error and their results owned
 * objects, and keeps a process-wide cache of looked-up attributes. The cache is filled on a miss
 * by cached_attr, read by the type tests at the end, and emptied through an atexit hook registered
 * on first use. Handles taken from it are borrowed, so they must not be used once that hook has
 * run.
 */
#include "host/calls.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/module_tree.hpp"
#include "host/text.hpp"

namespace host {
namespace {

// Text keys found by a string_view: a lookup builds no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Strong references by module and name, dropped by an atexit hook so none outlives the
// interpreter.
struct Cache {
  TextMap<TextMap<PyObject*>> entries;
  bool hooked = false;
};
Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: used until exit
  return *c;
}

void clear_cache() {
  Cache& c = cache();
  // Dropping a reference can run host code that calls cached_attr again; moving the table out
  // first keeps such a call from changing the map being walked.
  auto entries = std::move(c.entries);
  c.entries.clear();
  for (auto& [module, names] : entries) {
    for (auto& [name, value] : names) Py_XDECREF(value);
  }
}

void hook_cache_clear() {
  Cache& c = cache();
  if (c.hooked) return;
  // Static because the function object keeps a pointer to this definition, not a copy.
  static PyMethodDef def = {
      "_vorn_clear_cached_attrs",
      [](PyObject*, PyObject*) -> PyObject* {
        clear_cache();
        Py_RETURN_NONE;
      },
      METH_NOARGS, nullptr};
  nb::object fn = nb::steal(PyCFunction_New(&def, nullptr));
  if (!fn.is_valid()) throw nb::python_error();
  import_attr("atexit", "register")(fn);
  // Set only once registration has succeeded, so after a throw above the next miss tries again.
  c.hooked = true;
}

}  // namespace

nb::object call_kw(nb::handle callable, nb::handle args, nb::handle kwargs) {
  PyObject* kw = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
  if (kw && !PyDict_Check(kw)) {
    // A non-dict mapping of keywords, as f(**mapping) takes it.
    nb::dict copy;
    if (PyDict_Update(copy.ptr(), kw) < 0) throw nb::python_error();
    // Recurses once at most, since the copy passes the dict check.
    return call_kw(callable, args, copy);
  }
  nb::object positional = PyTuple_Check(args.ptr()) ? nb::borrow(args)
                                                      : nb::steal(PySequence_Tuple(args.ptr()));
  if (!positional.is_valid()) throw nb::python_error();
  nb::object out = nb::steal(PyObject_Call(callable.ptr(), positional.ptr(), kw));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

bool contains(nb::handle container, nb::handle key) {
  const int found = PySequence_Contains(container.ptr(), key.ptr());
  // -1 means the test itself raised, which must not read as "absent".
  if (found < 0) throw nb::python_error();
  return found == 1;
}

bool contains(nb::handle container, std::string_view key) {
  return contains(container, text(key));
}

nb::handle cached_attr(const char* module, const char* attr) {
  Cache& c = cache();
  auto names = c.entries.find(std::string_view(module));
  if (names != c.entries.end()) {
    auto it = names->second.find(std::string_view(attr));
    if (it != names->second.end()) return it->second;
  }
  nb::object value = import_attr(module, attr);
  // Done while `value` still owns its reference, so a failed registration releases it.
  hook_cache_clear();
  PyObject* held = value.release().ptr();
  c.entries[module].emplace(attr, held);
  return held;
}

nb::object dict_item(nb::handle dict, const char* key) {
  // Text keys cannot fail to hash, so a miss is the only way to get nothing back.
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);
  return value ? nb::borrow(value) : nb::object();
}

nb::object dict_item(nb::handle dict, nb::handle key) {
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
  if (!value && PyErr_Occurred()) throw nb::python_error();
  return value ? nb::borrow(value) : nb::object();
}

nb::object mapping_get(nb::handle mapping, const char* key, nb::handle fallback) {
  // A dict subclass may override get, so it takes the method path below. On either path a key
  // stored with None gives None, not the fallback.
  if (PyDict_CheckExact(mapping.ptr())) {
    nb::object value = dict_item(mapping, key);
    return value.is_valid() ? value : nb::borrow(fallback);
  }
  return mapping.attr("get")(key, fallback);
}

bool is_mapping(nb::handle o) {
  PyObject* p = o.ptr();
  if (PyDict_Check(p)) return true;
  // The plain values that fill metadata are never mappings; the ABC check costs a call.
  if (p == Py_None || PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyBool_Check(p) ||
      PyFloat_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p) ||
      PyBytes_CheckExact(p)) {
    return false;
  }
  // Subclasses of str, list and the like still reach this test, because the checks above match
  // exact types.
  const int r = PyObject_IsInstance(p, cached_attr("collections.abc", "Mapping").ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool is_awaitable(nb::handle o) {
  nb::object r = nb::steal(
      PyObject_CallOneArg(cached_attr("inspect", "isawaitable").ptr(), o.ptr()));
  if (!r.is_valid()) throw nb::python_error();
  return r.ptr() == Py_True;
}

}  // namespace host
