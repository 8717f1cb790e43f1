/*
 * Rebuilds a host function's signature with text annotations and stores it back on the function. A
 * wrapper is first opened to reach the function inside; its signature is then copied parameter by
 * parameter, the names are checked, and only after that are attributes written. The class variant
 * picks the entry from the class namespace and hands it to the same path.
 */
#include "host/annotations.hpp"

#include <algorithm>
#include <stdexcept>

#include "host/calls.hpp"
#include "host/module_tree.hpp"

namespace host {

namespace {

nb::object unwrap(nb::handle fn) {
  nb::object builtins = import("builtins");
  if (nb::isinstance(fn, builtins.attr("staticmethod")) ||
      nb::isinstance(fn, builtins.attr("classmethod")))
    return fn.attr("__func__");
  return nb::borrow(fn);
}

std::string describe(nb::handle fn) {
  if (nb::hasattr(fn, "__qualname__"))
    return nb::cast<std::string>(nb::str(fn.attr("__qualname__")));
  return nb::cast<std::string>(nb::repr(fn));
}

}  // namespace

void annotate(nb::handle fn, const std::vector<Annotation>& params, const std::string& returns) {
  nb::object target = unwrap(fn);
  nb::object sig = import_attr("inspect", "signature")(target);
  nb::object empty = import_attr("inspect", "Parameter").attr("empty");

  nb::list rebuilt;
  std::vector<std::string> names;
  for (nb::handle p : nb::iter(sig.attr("parameters").attr("values")())) {
    names.push_back(nb::cast<std::string>(p.attr("name")));
    nb::object param = nb::borrow(p);
    // When a name is listed twice the later entry wins: {x, "int"} then {x, "str"} leaves x as
    // "str".
    for (const Annotation& a : params) {
      if (a.param != names.back()) continue;
      nb::dict kw;
      kw["annotation"] = nb::str(a.text.c_str());
      param = param.attr("replace")(**kw);
    }
    rebuilt.append(param);
  }
  // Runs before the first write to the target, so an unknown name throws and leaves the function
  // as it was.
  for (const Annotation& a : params) {
    if (std::find(names.begin(), names.end(), a.param) == names.end())
      throw std::invalid_argument("annotate: " + describe(target) + " has no parameter '" +
                                  a.param + "'");
  }

  nb::dict kw;
  kw["parameters"] = rebuilt;
  if (!returns.empty()) kw["return_annotation"] = nb::str(returns.c_str());
  nb::object annotated = sig.attr("replace")(**kw);

  nb::dict annotations;
  for (nb::handle p : rebuilt) {
    if (!p.attr("annotation").is(empty)) annotations[p.attr("name")] = p.attr("annotation");
  }
  nb::object ret = annotated.attr("return_annotation");
  if (!ret.is(empty)) annotations["return"] = ret;
  target.attr("__signature__") = annotated;
  target.attr("__annotations__") = annotations;
}

void annotate_method(nb::handle cls, const char* name, const std::vector<Annotation>& params,
                     const std::string& returns) {
  // Attribute access on the class would also find inherited entries and would bind a classmethod;
  // the raw namespace does neither.
  nb::object ns = cls.attr("__dict__");
  if (!contains(ns, name))
    throw std::invalid_argument("annotate: " + describe(cls) + " defines no '" + name + "'");
  annotate(ns[name], params, returns);
}

}  // namespace host
