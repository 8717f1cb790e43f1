#include "host/fork.hpp"

#include <utility>

#include "host/function.hpp"
#include "host/module_tree.hpp"

namespace host {

nb::object after_fork_in_child(const char* module, const char* name, const char* doc,
                               std::function<void()> reset) {
  nb::object hook = make_function(FunctionSpec{.name = name, .module = module, .doc = doc},
                                  [reset = std::move(reset)](Args&) -> nb::object {
                                    reset();
                                    return nb::none();
                                  });
  nb::object os = import("os");
  if (nb::hasattr(os, "register_at_fork")) {
    os.attr("register_at_fork")(nb::arg("after_in_child") = hook);
  }
  return hook;
}

}  // namespace host
