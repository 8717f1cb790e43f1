// Probe functions for the kernel's shared round trips.
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/round_trips.hpp"

namespace {

// send_many answers a list; NotImplemented in it sends that item alone.
// `patience_ms` below zero: no patience.
nb::object share(nb::object owner, std::string kind, nb::object item, nb::object send_one,
                 nb::object send_many, long patience_ms) {
  std::optional<std::chrono::milliseconds> patience;
  if (patience_ms >= 0) patience = std::chrono::milliseconds(patience_ms);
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
      },
      patience);
}

}  // namespace

void bind_round_trips_probe(nb::module_& m) { m.def("share_round_trip", &share, nb::arg("owner"), nb::arg("kind"), nb::arg("item"),
        nb::arg("send_one"), nb::arg("send_many"), nb::arg("patience_ms") = -1); }
