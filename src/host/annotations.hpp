// Type annotations for host functions, attached as text after the function is made ("str | None",
// "list[vorn_core.Chunk]"): what editors, type checkers and the stub writer read from
// __signature__ and __annotations__. Text, not objects, so a binding never imports a module just
// to name one of its types.
#pragma once

#include <string>
#include <vector>

#include "host/common.hpp"

namespace host {

struct Annotation {
  std::string param;
  std::string text;
};

// Sets the annotation of each named parameter of `fn` and, when `returns` is not empty, its return
// annotation; other parameters keep theirs. `fn` may be a staticmethod or classmethod wrapper.
// A name that is not a parameter of `fn` throws std::invalid_argument, so a renamed parameter
// cannot quietly lose its type.
void annotate(nb::handle fn, const std::vector<Annotation>& params,
              const std::string& returns = {});

// The same for the function stored under `name` in a class's own namespace.
void annotate_method(nb::handle cls, const char* name, const std::vector<Annotation>& params,
                     const std::string& returns = {});

}  // namespace host
