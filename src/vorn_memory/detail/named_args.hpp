// A binding's arguments read by parameter name, so a body never depends on where a parameter
// sits in a long signature:
//
//   const std::vector<host::Param> params = {arg("self"), arg("user_id"), opt("metadata")};
//   ... [](host::Args& a) { NamedArgs args(a, params); args["user_id"]; }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/function.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::detail {

// The parameter names of a signature, in order.
inline std::vector<std::string> param_names(const std::vector<host::Param>& params) {
  std::vector<std::string> names;
  names.reserve(params.size());
  for (const host::Param& p : params) names.push_back(p.name);
  return names;
}

class NamedArgs {
 public:
  // `names` are the signature's parameter names, in order (see param_names).
  NamedArgs(host::Args& args, const std::vector<std::string>& names)
      : args_(args), names_(names) {}

  // The argument of the named parameter; a name the signature lacks is a programming error and
  // raises KeyError.
  nb::object& operator[](std::string_view name) const {
    for (size_t i = 0; i < names_.size() && i < args_.size(); ++i)
      if (names_[i] == name) return args_[i];
    throw nb::key_error(std::string(name).c_str());
  }

  // The named arguments as keyword arguments, in the order given.
  nb::dict keywords(std::initializer_list<const char*> names) const {
    nb::dict out;
    for (const char* name : names) out[name] = (*this)[name];
    return out;
  }

 private:
  host::Args& args_;
  const std::vector<std::string>& names_;
};

// A method whose body reads its arguments by name: `params` start with "self", as in a def.
inline void named_method(ClassBuilder& c, const char* name, std::vector<host::Param> params,
                         std::function<nb::object(const NamedArgs&)> body, const char* doc = "") {
  auto names = std::make_shared<const std::vector<std::string>>(param_names(params));
  c.method(
      name, std::move(params),
      [names, body = std::move(body)](host::Args& a) { return body(NamedArgs(a, *names)); },
      doc);
}

}  // namespace vorn_memory::detail
