// The host function type: a small C-API type with vectorcall, a __dict__, and the descriptor slot,
// so it behaves like a def-function wherever the host or a library inspects, wraps or binds one.
#include "host/function.hpp"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "host/errors.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace host {
namespace {

// What a call needs to bind and run. The entries of params, names and has_default run in parallel,
// and an index into Args means the same parameter as that index here. The two makers set either
// sync or async, never both, and fn_vectorcall chooses by testing async.
struct Core {
  std::vector<Param> params;
  std::vector<nb::object> names;  // interned, so keyword matching is mostly pointer equality
  std::vector<char> has_default;  // kept apart: tp_clear may drop the default objects themselves
  nb::object return_annotation;
  // The counts and slot numbers are derived in make_core. For f(a, /, b, *args, c) they are
  // posonly 1, argcount 2, varargs 2 and varkw -1.
  Py_ssize_t posonly = 0;              // positional-only parameters
  Py_ssize_t argcount = 0;             // all positional parameters (positional-only included)
  Py_ssize_t varargs = -1;             // slot of *args, if any
  Py_ssize_t varkw = -1;               // slot of **kwargs, if any
  bool positional_only_shape = false;  // no *args, **kwargs or keyword-only parameters
  std::function<nb::object(Args&)> sync;
  std::function<Coro(Args&)> async;
};

// Memory comes from tp_alloc, zero-filled and with no constructor run, which is why the members
// are raw pointers. Each object pointer holds its own reference, and core is owned and deleted in
// fn_dealloc.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weaklist;
  PyObject* name;
  PyObject* qualname;
  PyObject* signature;    // built on first request
  PyObject* annotations;  // built on first request
  Core* core;
};

// The type lives for the rest of the process: a raw pointer holding a reference that is never
// released, so nothing runs at interpreter teardown.
PyTypeObject* g_type = nullptr;

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// --- argument binding: the host's own rules and messages ----------------------------------------

std::string quoted(PyObject* name) { return "'" + std::string(PyUnicode_AsUTF8(name)) + "'"; }

// Joins the names the way the host does: 'a', then 'a' and 'b', then 'a', 'b', and 'c'. The list
// must not be empty, since the last branch reads the entry at n - 2; bind checks that before
// calling.
void raise_missing(FunctionObject* f, const char* kind, const std::vector<PyObject*>& missing) {
  std::string names;
  size_t n = missing.size();
  if (n == 1) {
    names = quoted(missing[0]);
  } else if (n == 2) {
    names = quoted(missing[0]) + " and " + quoted(missing[1]);
  } else {
    for (size_t i = 0; i + 2 < n; ++i) names += quoted(missing[i]) + ", ";
    names += quoted(missing[n - 2]) + ", and " + quoted(missing[n - 1]);
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname,
               static_cast<Py_ssize_t>(n), kind, n == 1 ? "" : "s", names.c_str());
}

// Needs the slots after keywords have been bound, because it counts the keyword-only arguments
// given. For f(a, b=1) called with three values it says "takes from 1 to 2 positional arguments
// but 3 were given".
void raise_too_many_positional(FunctionObject* f, Py_ssize_t given, const Args& slots) {
  const Core& c = *f->core;
  Py_ssize_t defcount = 0, kwonly_given = 0;
  // Defaults among positional parameters form an unbroken tail (make_core refuses anything else),
  // so argcount minus this count is the smallest number of positionals accepted.
  for (Py_ssize_t i = 0; i < c.argcount; ++i) defcount += c.has_default[i] ? 1 : 0;
  for (size_t i = 0; i < c.params.size(); ++i)
    if (c.params[i].kind == ParamKind::KeywordOnly && slots[i].is_valid()) ++kwonly_given;
  std::string sig;
  bool plural;
  if (defcount) {
    plural = true;
    sig = "from " + std::to_string(c.argcount - defcount) + " to " + std::to_string(c.argcount);
  } else {
    plural = c.argcount != 1;
    sig = std::to_string(c.argcount);
  }
  std::string kwonly;
  // With f(a, *, k) called as f(1, 2, k=3) the text becomes "takes 1 positional argument but 2
  // positional arguments (and 1 keyword-only argument) were given".
  if (kwonly_given) {
    kwonly = " positional argument" + std::string(given != 1 ? "s" : "") + " (and " +
             std::to_string(kwonly_given) + " keyword-only argument" +
             (kwonly_given != 1 ? "s" : "") + ")";
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given",
               f->qualname, sig.c_str(), plural ? "s" : "", given, kwonly.c_str(),
               given == 1 && !kwonly_given ? "was" : "were");
}

void raise_unexpected_keyword(FunctionObject* f, PyObject* keyword) {
  const Core& c = *f->core;
  // 3.13+ suggests a close parameter name; ask the host's own helper so the text matches.
  nb::object suggestion;
  nb::list candidates;
  for (size_t i = 0; i < c.params.size(); ++i) {
    // Only parameters that can be named by keyword are offered; suggesting a positional-only or
    // variadic name would lead the caller to another error.
    ParamKind k = c.params[i].kind;
    if (k == ParamKind::PositionalOrKeyword || k == ParamKind::KeywordOnly)
      candidates.append(c.names[i]);
  }
  if (nb::len(candidates) > 0) {
    PyObject* mod = PyImport_ImportModule("_suggestions");
    if (mod) {
      PyObject* s =
          PyObject_CallMethod(mod, "_generate_suggestions", "OO", candidates.ptr(), keyword);
      Py_DECREF(mod);
      if (s && PyUnicode_Check(s))
        suggestion = nb::steal(s);
      else
        Py_XDECREF(s);
    }
    // A failed import or a failing helper leaves its own error set. It is dropped so that the
    // TypeError below is the one the caller sees, just without a suggestion.
    PyErr_Clear();
  }
  if (suggestion.is_valid()) {
    PyErr_Format(PyExc_TypeError,
                 "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname,
                 keyword, suggestion.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                 keyword);
  }
}

// Index of the parameter a keyword names, or -1. Positional-only and variadic ones never match.
// Names are interned, so the pointer pass nearly always decides.
Py_ssize_t find_keyword(const Core& c, PyObject* keyword) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(c.params.size());
  auto named = [&](Py_ssize_t i) { return i != c.varargs && i != c.varkw; };
  for (Py_ssize_t i = c.posonly; i < n; ++i)
    if (c.names[i].ptr() == keyword && named(i)) return i;
  // An equal keyword may be a different string object, for example one built at run time, so a
  // miss by pointer proves nothing until the text has been compared.
  for (Py_ssize_t i = c.posonly; i < n; ++i)
    if (named(i) && PyUnicode_Compare(c.names[i].ptr(), keyword) == 0) return i;
  return -1;
}

// Fills slots, which must arrive empty, from a vectorcall argument array. On true every slot holds
// a valid object; on false a host error is set and slots may be partly filled, left for the
// caller's Args to release.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Args& slots) {
  const Core& c = *f->core;
  // The common call: positional arguments only, the rest defaulted. Anything else, including
  // every error, takes the general path below.
  if (!kwnames && c.positional_only_shape && nargs <= c.argcount) {
    Py_ssize_t i = 0;
    for (; i < nargs; ++i) slots[i] = nb::borrow(args[i]);
    // For f(a, b=1) called as f(5), the first loop stops at i = 1 and this one fills b, so i
    // reaches argcount 2. A required parameter or a default dropped by fn_clear stops it early.
    for (; i < c.argcount && c.has_default[i] && c.params[i].default_value.is_valid(); ++i)
      slots[i] = c.params[i].default_value;
    if (i == c.argcount) return true;
    // The general path takes a valid slot to mean the caller supplied that argument, so the values
    // and defaults placed here must go before it starts over.
    for (Py_ssize_t k = 0; k < c.argcount; ++k) slots[k].reset();
  }
  // Surplus positionals are not refused yet. Keywords are bound first, so a keyword error is
  // reported ahead of this one and the later message can count keyword-only arguments.
  Py_ssize_t n = nargs < c.argcount ? nargs : c.argcount;
  for (Py_ssize_t i = 0; i < n; ++i) slots[i] = nb::borrow(args[i]);
  if (c.varargs >= 0) {
    // The tuple is made even when nothing is left over, so impl finds a tuple in this slot. For
    // f(a, *rest) called with 1, 2, 3 it holds (2, 3).
    PyObject* extra = PyTuple_New(nargs > c.argcount ? nargs - c.argcount : 0);
    if (!extra) return false;
    for (Py_ssize_t i = c.argcount; i < nargs; ++i)
      PyTuple_SET_ITEM(extra, i - c.argcount, Py_NewRef(args[i]));
    slots[c.varargs] = nb::steal(extra);
  }
  // A borrowed view of the dictionary, whose reference belongs to its slot. It also tells the
  // keyword loop whether unmatched names can be collected or are errors.
  PyObject* kwdict = nullptr;
  if (c.varkw >= 0) {
    kwdict = PyDict_New();
    if (!kwdict) return false;
    slots[c.varkw] = nb::steal(kwdict);
  }

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
    // Keyword values follow the positional ones in the same array: in f(1, 2, k=3) nargs is 2 and
    // the value of k is args[2].
    PyObject* value = args[nargs + j];
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
      return false;
    }
    Py_ssize_t p = find_keyword(c, keyword);
    if (p < 0) {
      // This also takes in a name that matches a positional-only parameter: f(a, /, **kw) called
      // as f(1, a=2) binds a to 1 and kw to {'a': 2}, because find_keyword skips the first posonly
      // names.
      if (kwdict) {
        if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
        continue;
      }
      std::vector<PyObject*> posonly_hits;
      for (Py_ssize_t i = 0; i < c.posonly; ++i)
        if (PyUnicode_Compare(c.names[i].ptr(), keyword) == 0)
          posonly_hits.push_back(c.names[i].ptr());
      // The host lists every positional-only name given by keyword, not just the first one.
      if (!posonly_hits.empty()) {
        std::string joined;
        // Scans all the keywords again, so the names appear in the order the caller wrote them.
        // The type check is repeated because the outer loop has not reached the later ones yet.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
          PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
          for (Py_ssize_t i = 0; i < c.posonly; ++i) {
            if (PyUnicode_Check(kw) && PyUnicode_Compare(c.names[i].ptr(), kw) == 0) {
              if (!joined.empty()) joined += ", ";
              joined += PyUnicode_AsUTF8(kw);
            }
          }
        }
        PyErr_Format(PyExc_TypeError,
                     "%U() got some positional-only arguments passed as keyword arguments: '%s'",
                     f->qualname, joined.c_str());
        return false;
      }
      raise_unexpected_keyword(f, keyword);
      return false;
    }
    // Filled already, either by position, as in f(1, a=2), or by the same keyword earlier in
    // kwnames.
    if (slots[p].is_valid()) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                   keyword);
      return false;
    }
    slots[p] = nb::borrow(value);
  }

  if (nargs > c.argcount && c.varargs < 0) {
    raise_too_many_positional(f, nargs, slots);
    return false;
  }

  std::vector<PyObject*> missing;
  // Slots below nargs were filled by position, so the search can start there. Missing positionals
  // are reported before missing keyword-only parameters, and the two are never mixed in one
  // message.
  for (Py_ssize_t i = nargs; i < c.argcount; ++i)
    if (!slots[i].is_valid() && !c.has_default[i]) missing.push_back(c.names[i].ptr());
  if (!missing.empty()) {
    raise_missing(f, "positional", missing);
    return false;
  }
  for (size_t i = 0; i < c.params.size(); ++i)
    if (c.params[i].kind == ParamKind::KeywordOnly && !slots[i].is_valid() && !c.has_default[i])
      missing.push_back(c.names[i].ptr());
  if (!missing.empty()) {
    raise_missing(f, "keyword-only", missing);
    return false;
  }

  // Defaults go in last, since the checks above read an empty slot as "not given". The slot shares
  // the default object itself, so a mutable default is the same object in each call.
  for (size_t i = 0; i < c.params.size(); ++i) {
    if (!slots[i].is_valid() && c.has_default[i]) {
      const nb::object& d = c.params[i].default_value;
      // Once fn_clear has dropped the defaults, has_default still marks the parameter as optional.
      // None stands in, so impl is not handed a null object.
      slots[i] = d.is_valid() ? d : nb::none();
    }
  }
  return true;
}

// The entry point for calls, reached directly through the vectorcall pointer or by way of tp_call.
// It binds, runs the callable and turns C++ exceptions into host errors, since none but a forced
// unwind may cross into the interpreter's C code.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_fn(self);
  Core& c = *f->core;
  Args a(c.params.size());
  if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
  try {
    if (c.async) {
      // The callable runs now only to create the coroutine. References in `a` die when this
      // function returns, so a body that resumes later cannot use them.
      Coro co = c.async(a);
      return std::move(co).into_host(PyUnicode_AsUTF8(f->qualname)).release().ptr();
    }
    nb::object r = c.sync(a);
    // A null object with no exception thrown counts as None. Returning a null pointer without an
    // error set would break the C-API contract.
    if (!r.is_valid()) Py_RETURN_NONE;
    return r.release().ptr();
  } catch (abi::__forced_unwind&) {
    // A daemon thread that wakes while the interpreter exits is ended by unwinding its stack
    // without the GIL: let it pass, touching nothing of the host.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// --- the type ------------------------------------------------------------------------------------

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_fn(self);
  // Instances of a heap type own a reference to that type, so the collector has to be told about
  // it. What sync and async captured cannot be visited, because std::function does not reveal it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(f->annotations);
  // Null between tp_alloc and the assignment in new_function, when the object's fields are still
  // zero.
  if (f->core) {
    for (const Param& p : f->core->params) {
      Py_VISIT(p.default_value.ptr());
      Py_VISIT(p.annotation.ptr());
    }
    Py_VISIT(f->core->return_annotation.ptr());
  }
  return 0;
}

// Breaks reference cycles but leaves the object usable: core, the names and has_default stay, so a
// call made during collection still binds. It may run twice, first for the collector and again
// from fn_dealloc, and finds nulls the second time.
int fn_clear(PyObject* self) {
  FunctionObject* f = as_fn(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->annotations);
  if (f->core) {
    // Move out first: a destructor may run host code that looks at this object again.
    std::vector<nb::object> dropped;
    for (Param& p : f->core->params) {
      dropped.push_back(std::move(p.default_value));
      dropped.push_back(std::move(p.annotation));
    }
    dropped.push_back(std::move(f->core->return_annotation));
  }
  return 0;
}

void fn_dealloc(PyObject* self) {
  FunctionObject* f = as_fn(self);
  // Read before tp_free releases the memory it is stored in; the instance's reference to its heap
  // type is given up last.
  PyTypeObject* tp = Py_TYPE(self);
  // Must come before any member is released, or a collection started by a destructor could
  // traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  if (f->weaklist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  delete f->core;
  f->core = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// Read through a class, obj is null and the function itself comes back. Read through an instance,
// the result is a bound method that passes the instance as the first argument.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Deleting the attribute arrives as a null value and is refused like any non-string. So name and
// qualname are never null after construction, which the getters and the %U error formats rely on.
int set_str(PyObject** field, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // The new value is stored before the old one is released, so code run by that release already
  // sees the new one.
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
  return set_str(&as_fn(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_str(&as_fn(self)->qualname, v, "__qualname__");
}

nb::object build_signature(const Core& c) {
  nb::module_ inspect = nb::module_::import_("inspect");
  nb::object parameter = inspect.attr("Parameter");
  // Indexed by the numeric value of ParamKind, so the order here must follow the enum.
  const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                         "KEYWORD_ONLY", "VAR_KEYWORD"};
  nb::list params;
  for (size_t i = 0; i < c.params.size(); ++i) {
    const Param& p = c.params[i];
    nb::dict kw;
    // A default that fn_clear dropped is shown as None, the same value bind would pass for it.
    if (c.has_default[i]) kw["default"] = p.default_value.is_valid() ? p.default_value : nb::none();
    if (p.annotation.is_valid()) kw["annotation"] = p.annotation;
    params.append(parameter(c.names[i], parameter.attr(kinds[static_cast<int>(p.kind)]), **kw));
  }
  nb::dict kw;
  if (c.return_annotation.is_valid()) kw["return_annotation"] = c.return_annotation;
  return inspect.attr("Signature")(params, **kw);
}

PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_fn(self);
  // Built once and cached; the caller gets a new reference while the field keeps its own. A failed
  // build caches nothing, so the next read tries again.
  if (!f->signature) {
    try {
      f->signature = build_signature(*f->core).release().ptr();
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
  return Py_NewRef(f->signature);
}
int set_signature(PyObject* self, PyObject* v, void*) {
  // Deleting it brings back the one built from the parameter list.
  Py_XSETREF(as_fn(self)->signature, Py_XNewRef(v));
  return 0;
}

// Builds the dictionary on first read and keeps it, so changes a caller makes to it are seen
// later. Parameters without an annotation are left out: f(a: int, b) -> str gives {'a': int,
// 'return': str}.
PyObject* get_annotations(PyObject* self, void*) {
  FunctionObject* f = as_fn(self);
  if (!f->annotations) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    const Core& c = *f->core;
    for (size_t i = 0; i < c.params.size(); ++i) {
      if (c.params[i].annotation.is_valid() &&
          PyDict_SetItem(d, c.names[i].ptr(), c.params[i].annotation.ptr()) < 0) {
        Py_DECREF(d);
        return nullptr;
      }
    }
    if (c.return_annotation.is_valid() &&
        PyDict_SetItemString(d, "return", c.return_annotation.ptr()) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
    f->annotations = d;
  }
  return Py_NewRef(f->annotations);
}
// Deleting arrives as null and empties the cache, so the next read rebuilds from the parameter
// list. None is refused along with other non-dicts.
int set_annotations(PyObject* self, PyObject* v, void*) {
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(self)->annotations, Py_XNewRef(v));
  return 0;
}

// Pickled by reference, like a def-function: pickle looks __qualname__ up in __module__.
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these member names and sets the type's vectorcall, dict and weak
// reference offsets from them. Without them the interpreter would not find those fields.
PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weaklist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {Py_tp_methods, fn_methods},
    {Py_tp_doc, const_cast<char*>("A function implemented in C++.")},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) with obj as first argument and no
// bound method in between, which is right only while fn_descr_get binds in that plain way.
// Instantiation from host code is disallowed, so instances come from new_function and have a core.
PyType_Spec fn_spec = {
    "vorn_memory.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

PyTypeObject* ensure_type() {
  if (!g_type) {
    PyObject* t = PyType_FromSpec(&fn_spec);
    if (!t) throw nb::python_error();
    g_type = reinterpret_cast<PyTypeObject*>(t);
  }
  return g_type;
}

// --- construction --------------------------------------------------------------------------------

std::unique_ptr<Core> make_core(const FunctionSpec& spec) {
  // Checks the parameter list and derives the counts bind works with. It runs before any host
  // function exists, so a bad list throws with nothing to undo but the Core itself.
  auto core = std::make_unique<Core>();
  core->params = spec.params;
  core->return_annotation = spec.return_annotation;
  int last = -1;
  bool seen_default = false;
  std::unordered_set<std::string> seen;
  const std::string where = "function '" + spec.name + "': ";
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    int k = static_cast<int>(p.kind);
    // The enum's values follow the order a signature requires, so kinds may not decrease. A
    // keyword-only parameter (3) may follow *args (2), but not the reverse; equal kinds may repeat
    // except for the two variadic ones.
    if (k < last ||
        (k == last && (p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword)))
      throw std::invalid_argument(where + "parameter '" + p.name + "' is out of order");
    last = k;
    if (!seen.insert(p.name).second)
      throw std::invalid_argument(where + "duplicate parameter '" + p.name + "'");
    PyObject* name = PyUnicode_InternFromString(p.name.c_str());
    if (!name) throw nb::python_error();
    // The list takes the reference before the identifier check, so a throw there does not leak it.
    core->names.push_back(nb::steal(name));
    if (!PyUnicode_IsIdentifier(name))
      throw std::invalid_argument(where + "parameter name '" + p.name + "' is not an identifier");
    bool variadic = p.kind == ParamKind::VarPositional || p.kind == ParamKind::VarKeyword;
    if (variadic && p.default_value.is_valid())
      throw std::invalid_argument(where + "variadic parameter '" + p.name +
                                  "' cannot have a default");
    core->has_default.push_back(p.default_value.is_valid());
    switch (p.kind) {
      case ParamKind::PositionalOnly:
        ++core->posonly;
        [[fallthrough]];
      case ParamKind::PositionalOrKeyword:
        ++core->argcount;
        // Applies to positional parameters only; keyword-only ones may mix required and optional
        // in any order.
        if (p.default_value.is_valid())
          seen_default = true;
        else if (seen_default)
          throw std::invalid_argument(where + "required parameter '" + p.name +
                                      "' follows an optional one");
        break;
      case ParamKind::VarPositional:
        core->varargs = static_cast<Py_ssize_t>(i);
        break;
      case ParamKind::VarKeyword:
        core->varkw = static_cast<Py_ssize_t>(i);
        break;
      case ParamKind::KeywordOnly:
        break;
    }
  }
  // True when each parameter can be filled by position, including those that also accept a
  // keyword. This is what lets bind treat argcount as the full slot count on its short path.
  core->positional_only_shape = core->varargs < 0 && core->varkw < 0 &&
                                core->argcount == static_cast<Py_ssize_t>(spec.params.size());
  return core;
}

// The steps that can throw on building names and the dictionary come before tp_alloc, and what
// follows it only hands over pointers, so a failure never leaves a half-filled object. Signature
// and annotations stay null until first read.
nb::object new_function(const FunctionSpec& spec, std::unique_ptr<Core> core) {
  PyTypeObject* tp = ensure_type();
  const std::string& qual = spec.qualname.empty() ? spec.name : spec.qualname;
  nb::object name = nb::str(spec.name.c_str());
  nb::object qualname = nb::str(qual.c_str());
  nb::dict dict;
  // __module__ and __doc__ live in the instance dict: assignable, and shadowing the type's own.
  dict["__module__"] = spec.module.empty() ? nb::none() : nb::object(nb::str(spec.module.c_str()));
  dict["__doc__"] = spec.doc.empty() ? nb::none() : nb::object(nb::str(spec.doc.c_str()));

  PyObject* o = tp->tp_alloc(tp, 0);
  if (!o) throw nb::python_error();
  FunctionObject* f = as_fn(o);
  f->vectorcall = fn_vectorcall;
  f->core = core.release();
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->dict = dict.release().ptr();
  return nb::steal(o);
}

}  // namespace

nb::object make_function(FunctionSpec spec, std::function<nb::object(Args&)> impl) {
  auto core = make_core(spec);
  core->sync = std::move(impl);
  return new_function(spec, std::move(core));
}

nb::object make_async_function(FunctionSpec spec, std::function<Coro(Args&)> impl) {
  auto core = make_core(spec);
  core->async = std::move(impl);
  nb::object fn = new_function(spec, std::move(core));
  nb::module_ inspect = nb::module_::import_("inspect");
  // Either marker is stored as an attribute on the function, which works because instances have a
  // writable __dict__.
  if (nb::hasattr(inspect, "markcoroutinefunction")) {
    inspect.attr("markcoroutinefunction")(fn);
  } else {
    fn.attr("_is_coroutine") = nb::module_::import_("asyncio.coroutines").attr("_is_coroutine");
  }
  return fn;
}

// An exact type match suffices because the type does not allow subclasses. Before the type is
// first made the answer is false, and asking does not create it.
bool is_function(nb::handle o) { return g_type && Py_IS_TYPE(o.ptr(), g_type); }

nb::handle function_type() { return reinterpret_cast<PyObject*>(ensure_type()); }

void register_function_type(nb::module_& m) {
  (void)m;
  // A fresh type for each interpreter that loads the module; the old one, if any, stays alive.
  g_type = nullptr;
  ensure_type();
}

}  // namespace host
