// Small host helpers shared by the engine's adapters.
#pragma once

#include <cstdint>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::support {

// getattr(obj, name, None) where only a missing attribute counts as None; any other failure of
// the lookup propagates.
inline nb::object attr_or_none(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

// Same, but an ordinary error of the lookup (not only a missing attribute) counts as None.
inline nb::object attr_or_none_lenient(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

inline bool is_callable(nb::handle o) { return !o.is_none() && PyCallable_Check(o.ptr()) == 1; }

// This process's value kept on `owner` as (fork generation, value), or None: a forked child
// inherits its parent's calls in flight and work queued on threads the child does not have.
inline nb::object process_value(nb::handle owner, const char* attr) {
  nb::object kept = attr_or_none(owner, attr);
  if (!PyTuple_Check(kept.ptr()) || nb::len(kept) != 2) return nb::none();
  if (nb::cast<std::uint64_t>(kept[0]) != host::fork_generation()) return nb::none();
  return kept[1];
}

inline void keep_process_value(nb::handle owner, const char* attr, nb::handle value) {
  nb::setattr(owner, attr, nb::make_tuple(host::fork_generation(), value));
}

// How many of this process's calls are counted on `owner` under `attr` now.
inline long calls_counted(nb::handle owner, const char* attr) {
  nb::object count = process_value(owner, attr);
  return count.is_none() ? 0 : nb::cast<long>(count);
}

// Counts one call on `owner` under `attr` while it lives (GIL held on both ends); `others()` is
// how many were counted when it began.
class CountedCall {
 public:
  CountedCall(nb::handle owner, const char* attr)
      : owner_(nb::borrow(owner)), attr_(attr), others_(calls_counted(owner, attr)) {
    keep_process_value(owner_, attr_, nb::int_(others_ + 1));
  }
  ~CountedCall() {
    // In a forked child the count is the child's own: its parent's calls are not counted there.
    try {
      const long count = calls_counted(owner_, attr_);
      if (count > 0) keep_process_value(owner_, attr_, nb::int_(count - 1));
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(owner_);
    }
  }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;
  long others() const { return others_; }

 private:
  nb::object owner_;
  const char* attr_;
  long others_;
};

}  // namespace vorn_memory::clients::mem0::sdk::support
