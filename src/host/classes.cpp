// Host classes are made by the host's own class machinery (types.new_class, enum, dataclasses,
// pydantic), so metaclass resolution, __prepare__, __init_subclass__ and __set_name__ all behave
// exactly as for a class statement.
#include "host/classes.hpp"

#include <cstring>

#include "host/function.hpp"

namespace host {
namespace {

nb::object import(const char* name) { return nb::module_::import_(name); }
// Built explicitly: this file must not depend on which TUs include nanobind's std::string caster.
nb::str text(const std::string& s) { return nb::str(s.data(), s.size()); }

// The host function a class-body entry stands for: itself, or the one inside classmethod,
// staticmethod or pydantic's validator proxy. A null handle for anything else.
nb::object host_function_in(nb::handle v) {
  nb::object cur = nb::borrow(v);
  for (int depth = 0; depth < 3; ++depth) {
    if (is_function(cur)) return cur;
    if (PyObject_TypeCheck(cur.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(cur.ptr(), &PyStaticMethod_Type)) {
      cur = cur.attr("__func__");
    } else if (std::strcmp(Py_TYPE(cur.ptr())->tp_name, "PydanticDescriptorProxy") == 0) {
      cur = cur.attr("wrapped");
    } else {
      break;
    }
  }
  return nb::object();
}

}  // namespace

nb::object make_class(const std::string& name, nb::tuple bases, nb::dict ns,
                      const std::string& module, nb::handle metaclass, nb::dict kwds) {
  nb::dict kw;
  for (auto [k, v] : kwds) kw[k] = v;
  if (metaclass.is_valid()) kw["metaclass"] = metaclass;
  nb::str qualname = ns.contains("__qualname__") ? nb::str(ns["__qualname__"]) : text(name);
  nb::object mod = module.empty() ? nb::object() : nb::object(text(module));

  // Fills whatever mapping the metaclass's __prepare__ returned.
  nb::object body = nb::cpp_function([ns, qualname, mod](nb::object target) {
    if (mod.is_valid()) target["__module__"] = mod;
    target["__qualname__"] = qualname;
    for (auto [k, v] : ns) {
      nb::object fn = host_function_in(v);
      if (fn.is_valid()) {
        nb::object fn_name = fn.attr("__name__");
        if (fn.attr("__qualname__").equal(fn_name))
          fn.attr("__qualname__") = nb::str("{}.{}").format(qualname, fn_name);
      }
      target[k] = v;
    }
  });
  return import("types").attr("new_class")(name.c_str(), bases, kw, body);
}

nb::object abstract_method(nb::object fn) {
  fn.attr("__isabstractmethod__") = true;
  return fn;
}

nb::object make_abstract_class(const std::string& name, nb::tuple bases, nb::dict ns,
                               const std::string& module) {
  return make_class(name, bases, ns, module, import("abc").attr("ABCMeta"));
}

nb::object make_str_enum(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         const std::string& module) {
  nb::list items;
  for (const auto& [member, value] : members)
    items.append(nb::make_tuple(text(member), text(value)));
  nb::object str_enum = import("enum").attr("StrEnum");
  if (module.empty()) return str_enum(name.c_str(), items, nb::arg("qualname") = name.c_str());
  return str_enum(name.c_str(), items, nb::arg("module") = module.c_str(),
                  nb::arg("qualname") = name.c_str());
}

nb::object make_record(const std::string& name, const std::vector<RecordField>& fields,
                       const std::string& module, bool frozen, bool slots, bool weakref) {
  nb::object dataclasses = import("dataclasses");
  nb::object any = import("typing").attr("Any");
  nb::list specs;
  for (const RecordField& f : fields) {
    nb::object type = f.type.is_valid() ? f.type : any;
    if (f.default_factory.is_valid()) {
      specs.append(nb::make_tuple(
          text(f.name), type,
          dataclasses.attr("field")(nb::arg("default_factory") = f.default_factory)));
    } else if (f.default_value.is_valid()) {
      specs.append(nb::make_tuple(text(f.name), type,
                                  dataclasses.attr("field")(nb::arg("default") = f.default_value)));
    } else {
      specs.append(nb::make_tuple(text(f.name), type));
    }
  }
  nb::dict kw;
  kw["frozen"] = frozen;
  kw["slots"] = slots;
  kw["weakref_slot"] = weakref;
#if PY_VERSION_HEX >= 0x030C0000
  // Without it 3.12+ guesses the module from the caller's frame, which is not ours.
  if (!module.empty()) kw["module"] = module.c_str();
#endif
  nb::object cls = dataclasses.attr("make_dataclass")(name.c_str(), specs, **kw);
  if (!module.empty()) cls.attr("__module__") = module.c_str();
  return cls;
}

nb::object make_model(const std::string& name, nb::tuple bases, nb::dict annotations, nb::dict ns,
                      const std::string& module) {
  nb::dict full;
  for (auto [k, v] : ns) full[k] = v;
  nb::dict ann;
  for (auto [k, v] : annotations) ann[k] = v;
  full["__annotations__"] = ann;

  bool has_methods = false;
  for (auto [k, v] : ns) has_methods = has_methods || is_function(v);
  if (has_methods) {
    // pydantic rejects un-annotated attributes it does not know as methods; say that ours are.
    // A namespace model_config replaces the inherited key, so carry the bases' entries along.
    nb::list ignored;
    auto add = [&](nb::handle t) {
      if (PySequence_Contains(ignored.ptr(), t.ptr()) == 0) ignored.append(t);
    };
    auto add_from = [&](nb::handle config) {
      if (!config.is_valid() || config.is_none()) return;
      for (nb::handle t : config.attr("get")("ignored_types", nb::tuple())) add(t);
    };
    for (nb::handle base : bases) add_from(nb::getattr(base, "model_config", nb::none()));
    nb::dict config;
    if (full.contains("model_config")) {
      nb::object own = full["model_config"];
      add_from(own);
      config.update(own);
    }
    add(function_type());
    config["ignored_types"] = nb::tuple(ignored);
    full["model_config"] = config;
  }
  return make_class(name, bases, full, module);
}

nb::object field_validator(nb::object fn, const std::vector<std::string>& fields,
                           const char* mode) {
  nb::list names;
  for (const std::string& f : fields) names.append(text(f));
  nb::object decorator =
      import("pydantic").attr("field_validator")(*nb::tuple(names), nb::arg("mode") = mode);
  return decorator(fn);
}

nb::object model_validator(nb::object fn, const char* mode) {
  return import("pydantic").attr("model_validator")(nb::arg("mode") = mode)(fn);
}

}  // namespace host
