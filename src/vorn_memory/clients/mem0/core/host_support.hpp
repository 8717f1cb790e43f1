// Small conveniences for the host classes of the engine request and result shaping modules:
// a class namespace filled with host functions, and parameter shorthands.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::core::support {

inline host::Param req(const char* name) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, {}};
}
inline host::Param opt(const char* name, nb::object default_value = nb::none()) {
  return host::Param{name, host::ParamKind::PositionalOrKeyword, std::move(default_value)};
}

class ClassSpec {
 public:
  ClassSpec(std::string name, std::string module)
      : name_(std::move(name)), module_(std::move(module)) {}

  // An instance method; `params` start with "self".
  void method(const char* name, std::vector<host::Param> params,
              std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = make(name, std::move(params), std::move(impl), doc);
  }
  // A class-level operation, callable on the class and on instances (no "self").
  void static_method(const char* name, std::vector<host::Param> params,
                     std::function<nb::object(host::Args&)> impl, const char* doc = "") {
    ns_[name] = nb::module_::import_("builtins")
                    .attr("staticmethod")(make(name, std::move(params), std::move(impl), doc));
  }
  void attr(const char* name, nb::handle value) { ns_[name] = value; }

  nb::object build(const char* doc = "", nb::tuple bases = nb::tuple()) {
    if (*doc) ns_["__doc__"] = doc;
    return host::make_class(name_, std::move(bases), ns_, module_);
  }

 private:
  nb::object make(const char* name, std::vector<host::Param> params,
                  std::function<nb::object(host::Args&)> impl, const char* doc) {
    host::FunctionSpec spec{name, name_ + "." + name, module_, doc, std::move(params)};
    return host::make_function(std::move(spec), std::move(impl));
  }

  std::string name_;
  std::string module_;
  nb::dict ns_;
};

// The instance's `_logger` attribute as a kernel logger (a missing one logs nothing).
inline host::Logger instance_logger(nb::handle self) {
  if (!nb::hasattr(self, "_logger")) return host::Logger();
  return host::Logger(self.attr("_logger"));
}

// The logger named after the instance's own class (subclasses get their own name).
inline nb::object class_named_logger(nb::handle self) {
  host::Logger logger =
      host::get_logger(nb::cast<std::string>(nb::getattr(self.type(), "__name__")));
  return logger.handle().is_valid() ? nb::borrow(logger.handle()) : nb::object(nb::none());
}

}  // namespace vorn_memory::clients::mem0::core::support
