// The host coroutine type: a raw C-API type (GC slots, am_send) that drives a C++20 frame.
//
// Each send/throw resumes the frame until it suspends on a host awaitable; the awaitable's
// `__await__` iterator (the delegate) is then driven with PyIter_Send, and whatever it yields
// goes up to the event loop unchanged. When the delegate finishes, its result (or exception) is
// put in the frame's slot and the frame is resumed. The frame is destroyed, under the GIL, as
// soon as it finishes, is closed, or its host object is finalized.
#include "host/coro.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "host/errors.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace host {

void Coro::promise_type::unhandled_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter exits under this daemon thread: touch nothing of the host
  } catch (...) {
    error = std::current_exception();
  }
}


namespace {

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
  PyObject_HEAD
  Coro::Handle frame;      // null once finished or closed
  const char* function;    // C++ name of the coroutine function (static storage)
  PyObject* qualname;      // explicit, or computed from `function` on first use
  PyObject* weakreflist;
  State state;
};

// One type per extension binary and interpreter; our reference keeps it alive until the
// interpreter finalizes.
PyTypeObject* coro_type = nullptr;

inline CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }
inline bool is_coro(PyObject* o) { return Py_TYPE(o) == coro_type; }

// The exception in the error indicator as a normalized instance (new reference), clearing it.
PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Sets `exc` (an instance) as the current error, stealing the reference, without chaining.
void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// StopIteration(value) built explicitly: PyErr_SetObject would unpack a tuple value.
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (exc) {
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
}

// getattr(o, name, None) without raising AttributeError: 1 found, 0 missing, -1 error.
int optional_attr(PyObject* o, const char* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttrString(o, name, out);
#else
  *out = PyObject_GetAttrString(o, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// A delegate's `throw`/`close` may end it with StopIteration: that is its return value.
PySendResult result_from_call(PyObject* out, PyObject** result) {
  if (out) {
    *result = out;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* exc = fetch_exception();
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!value) return PYGEN_ERROR;
    *result = value;
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

// Calls delegate.close() if it has one; false with the error set if that raised.
bool close_delegate(PyObject* delegate) {
  PyObject* close = nullptr;
  if (optional_attr(delegate, "close", &close) < 0) return false;
  if (!close) return true;
  PyObject* r = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

PySendResult drive(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** result);

// Forwards an exception to the delegate the way a generator's throw() does: GeneratorExit closes
// it; anything else goes to its throw(); a delegate without throw() gets nothing and the
// exception goes straight to our frame (PYGEN_ERROR with the exception set).
PySendResult throw_into_delegate(PyObject* delegate, PyObject* exc, PyObject** result) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    if (close_delegate(delegate)) restore_exception(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  if (is_coro(delegate)) return drive(as_coro(delegate), Py_None, exc, result);
  PyObject* method = nullptr;
  if (optional_attr(delegate, "throw", &method) < 0) return PYGEN_ERROR;
  if (!method) {
    restore_exception(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  PyObject* out = PyObject_CallOneArg(method, exc);
  Py_DECREF(method);
  return result_from_call(out, result);
}

void destroy_frame(CoroObject* self) noexcept {
  if (Coro::Handle h = std::exchange(self->frame, {})) h.destroy();
}

// The frame finished: hand over its value or its exception, then destroy it.
PySendResult finish(CoroObject* self, PyObject** result) {
  Coro::promise_type& p = self->frame.promise();
  std::exception_ptr error = std::exchange(p.error, {});
  nb::object value = std::move(p.value);
  destroy_frame(self);
  self->state = State::Done;
  if (!error) {
    *result = value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  try {
    std::rethrow_exception(error);
  } catch (...) {
    set_error_from_current_exception();
  }
  // As for native coroutines: a StopIteration leaving the frame would read as a return.
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* cause = fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* exc = fetch_exception();
    PyException_SetCause(exc, cause);
    PyException_SetContext(exc, Py_NewRef(cause));
    restore_exception(exc);
  }
  return PYGEN_ERROR;
}

// Resumes the frame and drives delegates until something is yielded or the frame finishes.
// `exc`, when given, is thrown in (into the delegate first, if there is one).
PySendResult drive(CoroObject* self, PyObject* arg, PyObject* exc, PyObject** result) {
  *result = nullptr;
  if (self->state == State::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (!self->frame) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  Coro::promise_type& p = self->frame.promise();
  bool resume_now = false;
  if (self->state == State::Created) {
    if (exc) {  // thrown in before the first line: the body never runs
      destroy_frame(self);
      self->state = State::Done;
      restore_exception(Py_NewRef(exc));
      return PYGEN_ERROR;
    }
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    resume_now = true;
  }
  self->state = State::Running;
  Py_INCREF(self);  // whatever the delegate does, the frame outlives this call
  PySendResult r = PYGEN_ERROR;
  for (;;) {
    if (!resume_now) {
      PyObject* out = nullptr;
      PyObject* delegate = p.slot.delegate.ptr();
      PySendResult d;
      if (exc) {
        d = throw_into_delegate(delegate, exc, &out);
        exc = nullptr;
      } else if (is_coro(delegate)) {
        d = drive(as_coro(delegate), arg, nullptr, &out);
      } else {
        d = PyIter_Send(delegate, arg, &out);
      }
      if (d == PYGEN_NEXT) {
        self->state = State::Suspended;
        *result = out;
        r = PYGEN_NEXT;
        break;
      }
      nb::object done = std::move(p.slot.delegate);
      if (d == PYGEN_RETURN) {
        p.slot.result = nb::steal(out);
      } else {
        p.slot.error = nb::steal(fetch_exception());
      }
      done.reset();
    }
    resume_now = false;
    self->frame.resume();
    if (self->frame.done()) {
      r = finish(self, result);
      break;
    }
    arg = Py_None;  // a new delegate starts with send(None)
  }
  Py_DECREF(self);
  return r;
}

// --- slots and methods ---------------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return drive(as_coro(self), arg, nullptr, result);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* result;
  PySendResult r = drive(as_coro(self), arg, nullptr, &result);
  if (r == PYGEN_RETURN) {
    set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
  }
  return r == PYGEN_NEXT ? result : nullptr;
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* result;
  PySendResult r = drive(as_coro(self), Py_None, nullptr, &result);
  if (r == PYGEN_RETURN) {
    if (result != Py_None) set_stop_iteration(result);  // NULL without error: returned None
    Py_DECREF(result);
    return nullptr;
  }
  return r == PYGEN_NEXT ? result : nullptr;
}

// throw(exc) or the deprecated throw(type[, value[, traceback]]).
PyObject* make_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
#if PY_VERSION_HEX >= 0x030C0000
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0) {
    return nullptr;
  }
#endif
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    if (PyObject_TypeCheck(val, (PyTypeObject*)typ)) {
      exc = Py_NewRef(val);
    } else if (val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of "
                   "BaseException, not %s", typ, Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  return exc;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* exc = make_thrown(args, nargs);
  if (!exc) return nullptr;
  PyObject* result;
  PySendResult r = drive(as_coro(self), Py_None, exc, &result);
  Py_DECREF(exc);
  if (r == PYGEN_RETURN) {
    set_stop_iteration(result);
    Py_DECREF(result);
    return nullptr;
  }
  return r == PYGEN_NEXT ? result : nullptr;
}

// Closes the delegate (it may have clean-up of its own), then destroys the frame: the frame's
// destructors are its clean-up. An error from the delegate's close() is raised after that.
bool close_coro(CoroObject* self) {
  if (self->state == State::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  if (!self->frame) return true;
  self->state = State::Running;
  bool ok = true;
  if (nb::object delegate = std::move(self->frame.promise().slot.delegate)) {
    ok = close_delegate(delegate.ptr());
  }
  if (ok) {
    destroy_frame(self);
  } else {
    PyObject* err = fetch_exception();  // destructors may run host code: keep the error aside
    destroy_frame(self);
    restore_exception(err);
  }
  self->state = State::Done;
  return ok;
}

PyObject* coro_close(PyObject* self, PyObject*) {
  if (!close_coro(as_coro(self))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// "Type ns::Cls::method(args)" -> "Cls.method": namespaces (lower case by convention) dropped.
std::string qualname_from_function(const char* function) {
  std::string s = function ? function : "";
  s.resize(std::min(s.find('('), s.size()));
  size_t space = s.rfind(' ');
  if (space != std::string::npos) s.erase(0, space + 1);
  std::string out;
  for (size_t pos = 0; pos <= s.size();) {
    size_t end = std::min(s.find("::", pos), s.size());
    std::string part = s.substr(pos, end - pos);
    bool last = end == s.size();
    if (last || (!part.empty() && part[0] >= 'A' && part[0] <= 'Z')) {
      if (!out.empty()) out += '.';
      out += part;
    }
    pos = end + 2;
  }
  return out.empty() ? std::string("coroutine") : out;
}

PyObject* get_qualname(CoroObject* self) {
  if (!self->qualname) {
    std::string q = qualname_from_function(self->function);
    self->qualname = PyUnicode_FromStringAndSize(q.data(), (Py_ssize_t)q.size());
  }
  return self->qualname;
}

PyObject* coro_get_qualname(PyObject* self, void*) {
  return Py_XNewRef(get_qualname(as_coro(self)));
}

PyObject* coro_get_name(PyObject* self, void*) {
  PyObject* q = get_qualname(as_coro(self));
  if (!q) return nullptr;
  Py_ssize_t n = PyUnicode_GetLength(q);
  Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
  if (dot < 0) return Py_NewRef(q);
  return PyUnicode_Substring(q, dot + 1, n);
}

PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::Running);
}

PyObject* coro_get_await(PyObject* self, void*) {
  CoroObject* c = as_coro(self);
  if (c->frame && c->frame.promise().slot.delegate.is_valid()) {
    return Py_NewRef(c->frame.promise().slot.delegate.ptr());
  }
  Py_RETURN_NONE;
}

PyObject* coro_repr(PyObject* self) {
  PyObject* q = get_qualname(as_coro(self));
  if (!q) return nullptr;
  return PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->qualname);
  if (c->frame) {
    // References the frame's own locals hold are invisible here; these are the ones the
    // kernel holds for it (see AwaitSlot).
    Coro::promise_type& p = c->frame.promise();
    Py_VISIT(p.slot.delegate.ptr());
    Py_VISIT(p.slot.result.ptr());
    Py_VISIT(p.slot.error.ptr());
    Py_VISIT(p.value.ptr());
  }
  return 0;
}

int coro_clear(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (c->state != State::Running) {
    destroy_frame(c);
    c->state = State::Done;
  }
  Py_CLEAR(c->qualname);
  return 0;
}

// Runs once before deallocation (also for objects in reference cycles).
void coro_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (!c->frame) return;
  PyObject* saved = fetch_exception();
  if (c->state == State::Created) {
    PyObject* q = get_qualname(c);
    if (!q || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", q) <
                  0) {
      PyErr_WriteUnraisable(self);
    }
  }
  if (!close_coro(c)) PyErr_WriteUnraisable(self);
  if (saved) restore_exception(saved);
}

void coro_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyObject_GC_UnTrack(self);
  if (c->weakreflist) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  destroy_frame(c);
  Py_CLEAR(c->qualname);
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise "
               "StopIteration.")},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, "
               "return next iterated value or raise StopIteration.")},
    {"close", (PyCFunction)coro_close, METH_NOARGS,
     PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

namespace detail {

bool HostAwaiter::begin() noexcept {
  PyObject* aw = awaitable.ptr();
  PyObject* it = nullptr;
  // Native coroutines and ours are driven directly, as the interpreter's own `await` does.
  if (is_coro(aw) || PyCoro_CheckExact(aw)) {
    it = Py_NewRef(aw);
  } else {
    PyTypeObject* tp = Py_TYPE(aw);
    unaryfunc am_await = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (am_await) {
      it = am_await(aw);
      if (it && (!PyIter_Check(it) || PyCoro_CheckExact(it))) {
        PyErr_Format(PyExc_TypeError,
                     PyCoro_CheckExact(it) ? "__await__() returned a coroutine"
                                           : "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_CLEAR(it);
      }
    } else if (PyGen_Check(aw)) {  // a generator marked with @types.coroutine
      PyObject* code = PyObject_GetAttrString(aw, "gi_code");
      PyObject* flags = code ? PyObject_GetAttrString(code, "co_flags") : nullptr;
      long f = flags ? PyLong_AsLong(flags) : 0;
      Py_XDECREF(code);
      Py_XDECREF(flags);
      if (f & 0x100 /* CO_ITERABLE_COROUTINE */) it = Py_NewRef(aw);
      PyErr_Clear();
    }
    if (!it && !PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", tp->tp_name);
    }
  }
  awaitable.reset();
  if (!it) {
    slot->error = nb::steal(fetch_exception());
    return false;
  }
  slot->delegate = nb::steal(it);
  return true;
}

nb::object HostAwaiter::await_resume() {
  if (slot->error.is_valid()) {
    restore_exception(slot->error.release().ptr());
    throw nb::python_error();
  }
  return std::move(slot->result);
}

}  // namespace detail

detail::HostAwaiter Coro::promise_type::await_transform(Coro&& other) {
  return detail::HostAwaiter{std::move(other).into_host()};
}

void Coro::reset() noexcept {
  if (h_) std::exchange(h_, {}).destroy();
}

nb::object Coro::into_host(const char* qualname) && {
  if (!coro_type) throw std::logic_error("host::register_coroutine_type() was not called");
  if (!h_) throw std::logic_error("Coro::into_host() on an empty coroutine");
  PyObject* q = nullptr;
  if (qualname) {
    q = PyUnicode_FromString(qualname);
    if (!q) throw nb::python_error();
  }
  CoroObject* self = PyObject_GC_New(CoroObject, coro_type);
  if (!self) {
    Py_XDECREF(q);
    throw nb::python_error();
  }
  self->frame = std::exchange(h_, {});
  self->function = self->frame.promise().function;
  self->qualname = q;
  self->weakreflist = nullptr;
  self->state = State::Created;
  PyObject_GC_Track((PyObject*)self);
  return nb::steal((PyObject*)self);
}

void register_coroutine_type(nb::module_& m) {
  if (coro_type) return;
  // The spec's name must outlive the type; the type lives as long as the process.
  std::string* name =
      new std::string(std::string(nb::str(m.attr("__name__")).c_str()) + ".coroutine");
  PyType_Slot slots[] = {
      {Py_am_await, (void*)coro_await},
      {Py_am_send, (void*)coro_am_send},
      {Py_tp_iternext, (void*)coro_iternext},
      {Py_tp_methods, coro_methods},
      {Py_tp_getset, coro_getset},
      {Py_tp_members, coro_members},
      {Py_tp_repr, (void*)coro_repr},
      {Py_tp_traverse, (void*)coro_traverse},
      {Py_tp_clear, (void*)coro_clear},
      {Py_tp_finalize, (void*)coro_finalize},
      {Py_tp_dealloc, (void*)coro_dealloc},
      {Py_tp_doc, (void*)"A coroutine implemented in C++."},
      {0, nullptr},
  };
  PyType_Spec spec = {name->c_str(), sizeof(CoroObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                          Py_TPFLAGS_IMMUTABLETYPE,
                      slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw nb::python_error();
  // asyncio recognises coroutines through this ABC (asyncio.iscoroutine, create_task).
  nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle(type));
  coro_type = (PyTypeObject*)type;
  // The type belongs to this interpreter; an embedder that starts another one registers anew.
  Py_AtExit([] { coro_type = nullptr; });
}

std::string coroutine_module_name() {
  std::string name(coro_type ? coro_type->tp_name : "host.coroutine");
  return name.substr(0, name.rfind('.'));
}

}  // namespace host

namespace nanobind::detail {
handle type_caster<host::Coro>::from_cpp(host::Coro&& c, rv_policy, cleanup_list*) noexcept {
  try {
    return std::move(c).into_host().release();
  } catch (...) {
    host::set_error_from_current_exception();
    return handle();
  }
}
}  // namespace nanobind::detail
