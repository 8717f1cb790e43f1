/*
 * Clamps on overflow instead of raising: 2**70 comes back as the largest long long, -2**70 as the
 * smallest.
 */
#include "host/saturating_index.hpp"

#include <limits>

namespace host {

long long saturating_index(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 may be a real value; overflow also gives -1, but sets no error.
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow > 0) return std::numeric_limits<long long>::max();
  if (overflow < 0) return std::numeric_limits<long long>::min();
  return n;
}

}  // namespace host
