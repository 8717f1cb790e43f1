// Probe functions for the kernel's shared round trips.
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/round_trips.hpp"

namespace {

// send_many answers a list; NotImplemented in it sends that item alone.
nb::object share(nb::object owner, std::string kind, nb::object item, nb::object send_one,
                 nb::object send_many) {
  return host::share_round_trip(
      owner, kind.c_str(), item, [&](nb::handle one) { return send_one(one); },
      [&](const std::vector<nb::object>& items) {
        nb::list batch;
        for (const auto& one : items) batch.append(one);
        nb::object answers = send_many(batch);
        std::vector<nb::object> out;
        for (nb::handle answer : answers) {
          out.push_back(answer.is(Py_NotImplemented) ? nb::object() : nb::borrow(answer));
        }
        return out;
      });
}

}  // namespace

void bind_round_trips_probe(nb::module_& m) { m.def("share_round_trip", &share); }
