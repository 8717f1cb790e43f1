/*
 * Carries the current lane in a context variable: LaneScope supplies "read", "write" or None for
 * it, and current_lane reads it back by identity, giving Lane::Host for anything else.
 */
#include "host/lane.hpp"

#include "host/calls.hpp"
#include "host/text.hpp"

namespace host {

namespace {

nb::handle lane_var() {
  // Released on purpose, so no host reference is dropped during static destruction.
  static nb::handle var = context_var("vorn_blocking_lane").release();
  return var;
}

nb::handle lane_value(Lane lane) {
  switch (lane) {
    case Lane::Read:
      return interned("read");
    case Lane::Write:
      return interned("write");
    case Lane::Host:
      break;
  }
  return Py_None;
}

}  // namespace

Lane current_lane() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(lane_var().ptr(), Py_None, &value) < 0) throw nb::python_error();
  nb::object lane = nb::steal(value);
  if (lane.is(interned("read"))) return Lane::Read;
  if (lane.is(interned("write"))) return Lane::Write;
  return Lane::Host;
}

LaneScope::LaneScope(Lane lane) : scope_(lane_var(), lane_value(lane)) {}

}  // namespace host
