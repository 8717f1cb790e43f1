// Host functions and host classes made from C++, for the kernel's pytest suite.
#include <stdexcept>
#include <string>

#include "host/host.hpp"

namespace {

// Builds functions, classes, models, an enum and a record through the host layer and hands them to
// Python. Parameter tuples coming from Python pass through kind_of and spec_of into a
// FunctionSpec, and the echo bodies return their argument slots so that a caller can see how a
// call was bound. Class helpers fill a namespace dict first and then give it to the host class
// builder. bind_class_probe creates the fixed classes while the module loads and registers
// factories that build others on demand.
const char* const kModule = "_vorn_kernel_probe";

// The handle must already be a str: borrow takes a reference without checking or converting. The
// returned std::string owns its copy of the characters.
std::string text(nb::handle s) { return nb::borrow<nb::str>(s).c_str(); }

// Codes match exactly; anything else throws invalid_argument, which nanobind turns into a
// ValueError.
host::ParamKind kind_of(const std::string& k) {
  if (k == "po") return host::ParamKind::PositionalOnly;
  if (k == "pk") return host::ParamKind::PositionalOrKeyword;
  if (k == "var") return host::ParamKind::VarPositional;
  if (k == "kw") return host::ParamKind::KeywordOnly;
  if (k == "varkw") return host::ParamKind::VarKeyword;
  throw std::invalid_argument("unknown parameter kind " + k);
}

// params: a list of (name, kind) or (name, kind, default) tuples.
host::FunctionSpec spec_of(const std::string& name, nb::list params, const std::string& qualname) {
  host::FunctionSpec spec{
      .name = name, .qualname = qualname, .module = kModule, .doc = "Echoes its arguments."};
  for (nb::handle p : params) {
    nb::tuple t = nb::borrow<nb::tuple>(p);
    host::Param param{text(t[0]), kind_of(text(t[1]))};
    // The tuple's length decides whether there is a default, so ("x", "pk", None) defaults to None
    // while ("x", "pk") sets no default.
    if (t.size() > 2) param.default_value = nb::borrow(t[2]);
    spec.params.push_back(std::move(param));
  }
  return spec;
}

nb::tuple slots_of(host::Args& a) {
  nb::list out;
  for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
  return nb::tuple(out);
}

// Takes the arguments by value so that the coroutine frame owns them across the suspension.
// sleep(0) yields to the event loop once before the slots are returned.
host::Coro echo_later(host::Args a) {
  co_await nb::module_::import_("asyncio").attr("sleep")(0);
  co_return slots_of(a);
}

host::Param self_param() { return {"self"}; }

nb::object make_counter_class() {
  nb::dict ns;
  ns["__init__"] = host::make_function(
      {.name = "__init__",
       .module = kModule,
       .params = {self_param(), {"start", host::ParamKind::PositionalOrKeyword, nb::int_(0)}}},
      [](host::Args& a) -> nb::object {
        // Slots follow the order of .params: a[0] is self and a[1] is start, which is 0 when
        // omitted. __init__ has to return None or Python raises a TypeError.
        a[0].attr("value") = a[1];
        return nb::none();
      });
  ns["add"] = host::make_function(
      {.name = "add",
       .module = kModule,
       .doc = "Adds n and returns the new value.",
       .params = {self_param(), {"n", host::ParamKind::PositionalOrKeyword, nb::int_(1)}}},
      [](host::Args& a) -> nb::object {
        // Goes through Python attributes and addition. After Counter(5), add() stores and returns
        // 6, and add(3) then gives 9.
        a[0].attr("value") = a[0].attr("value") + a[1];
        return a[0].attr("value");
      });
  // The lambda is itself a coroutine, hence Args by value. It reads value after the suspension, so
  // an add() that runs in between is counted in the result.
  ns["total"] = host::make_async_function(
      {.name = "total", .module = kModule, .params = {self_param(), {"extra"}}},
      [](host::Args a) -> host::Coro {
        co_await nb::module_::import_("asyncio").attr("sleep")(0);
        co_return a[0].attr("value") + a[1];
      });
  return host::make_class("Counter", nb::make_tuple(), ns, kModule);
}

nb::object make_store_class() {
  nb::dict ns;
  // With no co_await or co_return this lambda is a plain function, so the TypeError is thrown when
  // it is called, not when a coroutine is awaited.
  ns["fetch"] = host::abstract_method(host::make_async_function(
      {.name = "fetch", .module = kModule, .params = {self_param(), {"key"}}},
      [](host::Args) -> host::Coro { throw nb::type_error("abstract"); }));
  ns["name"] = host::abstract_method(
      host::make_function({.name = "name", .module = kModule, .params = {self_param()}},
                          [](host::Args&) -> nb::object { throw nb::type_error("abstract"); }));
  // Looks name up on self, so a subclass's override is used: if it returns "disk", the result is
  // "store disk".
  ns["describe"] = host::make_function(
      {.name = "describe", .module = kModule, .params = {self_param()}},
      [](host::Args& a) -> nb::object { return nb::str("store {}").format(a[0].attr("name")()); });
  return host::make_abstract_class("Store", nb::make_tuple(), ns, kModule);
}

// Validators run in stages. For size="many", _parse_size first yields 1000, which is a good int,
// and _check_limit then rejects it for being over 100.
nb::object make_settings_model() {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::dict ann;
  ann["name"] = builtins.attr("str");
  ann["size"] = builtins.attr("int");

  nb::dict ns;
  // A namespace value next to an annotation is the field's default; name has none and is therefore
  // required.
  ns["size"] = nb::int_(1);
  // (cls, value): a classmethod validator without the info argument.
  ns["_strip_name"] = host::field_validator(
      host::make_function(
          {.name = "_strip_name", .module = kModule, .params = {{"cls"}, {"value"}}},
          [](host::Args& a) -> nb::object {
            // The returned value replaces the input, so " a " is stored as "a". Blank input strips
            // to length 0 and is refused.
            nb::object stripped = a[1].attr("strip")();
            if (nb::len(stripped) == 0) throw nb::value_error("name must not be blank");
            return stripped;
          }),
      {"name"});
  // (cls, value, info) in "before" mode: sees the raw input and the field name.
  ns["_parse_size"] = host::field_validator(
      host::make_function(
          {.name = "_parse_size", .module = kModule, .params = {{"cls"}, {"value"}, {"info"}}},
          [](host::Args& a) -> nb::object {
            // The raw input may be of any type, so the str check must come before text(). Other
            // values pass on unchanged to the normal int validation.
            if (nb::isinstance<nb::str>(a[1]) && text(a[1]) == "many") return nb::int_(1000);
            return a[1];
          }),
      {"size"}, "before");
  ns["_check_limit"] = host::model_validator(
      host::make_function({.name = "_check_limit", .module = kModule, .params = {self_param()}},
                          [](host::Args& a) -> nb::object {
                            // The limit is inclusive: 100 passes and 101 fails.
                            if (nb::cast<long long>(a[0].attr("size")) > 100)
                              throw nb::value_error("size exceeds the limit of 100");
                            // Pydantic uses what the validator returns as the model, so self has
                            // to be handed back.
                            return a[0];
                          }));
  ns["label"] =
      host::make_function({.name = "label", .module = kModule, .params = {self_param()}},
                          [](host::Args& a) -> nb::object {
                            return nb::str("{}:{}").format(a[0].attr("name"), a[0].attr("size"));
                          });
  return host::make_model("Settings",
                          nb::make_tuple(nb::module_::import_("pydantic").attr("BaseModel")), ann,
                          ns, kModule);
}

}  // namespace

void bind_class_probe(nb::module_& m) {
  m.def(
      "make_echo",
      [](nb::str name, nb::list params, nb::str qualname) {
        return host::make_function(spec_of(name.c_str(), params, qualname.c_str()),
                                   [](host::Args& a) -> nb::object { return slots_of(a); });
      },
      nb::arg("name"), nb::arg("params"), nb::arg("qualname") = nb::str(""));
  m.def("make_async_echo", [](nb::str name, nb::list params) {
    // The lambda only borrows the arguments; calling echo_later copies them into its frame before
    // anything can suspend.
    return host::make_async_function(spec_of(name.c_str(), params, ""),
                                     [](host::Args& a) { return echo_later(a); });
  });
  m.def("make_failing", [](nb::str kind_name) {
    std::string kind = kind_name.c_str();
    return host::make_function({.name = "failing", .module = kModule},
                               [kind](host::Args&) -> nb::object {
                                 if (kind == "value") throw nb::value_error("bad value");
                                 if (kind == "runtime") throw std::runtime_error("engine broke");
                                 // The Python error must be set first, since python_error picks up
                                 // the pending error when constructed.
                                 PyErr_SetString(PyExc_LookupError, "host error");
                                 throw nb::python_error();
                               });
  });
  m.attr("function_type") = host::function_type();

  m.def(
      "make_class",
      [](nb::str name, nb::tuple bases, nb::dict ns, nb::object metaclass, nb::dict kwds) {
        // None from Python becomes a null handle here, so the host sees no metaclass object.
        return host::make_class(name.c_str(), bases, ns, kModule,
                                metaclass.is_none() ? nb::handle() : metaclass, kwds);
      },
      nb::arg("name"), nb::arg("bases"), nb::arg("ns"), nb::arg("metaclass") = nb::none(),
      nb::arg("kwds") = nb::dict());
  m.def("make_model", [](nb::str name, nb::tuple bases, nb::dict annotations, nb::dict ns) {
    return host::make_model(name.c_str(), bases, annotations, ns, kModule);
  });

  m.attr("Counter") = make_counter_class();
  m.attr("Store") = make_store_class();

  nb::object base_error = host::make_class(
      "LibraryError", nb::make_tuple(nb::handle(PyExc_Exception)), nb::dict(), kModule);
  // Deriving from both bases lets except LibraryError and except KeyError each catch it, and
  // base_error must exist first.
  nb::object missing = host::make_class(
      "MissingError", nb::make_tuple(base_error, nb::handle(PyExc_KeyError)), nb::dict(), kModule);
  m.attr("LibraryError") = base_error;
  m.attr("MissingError") = missing;
  // The capture keeps its own reference to the class, so raising still works if the module
  // attribute is replaced.
  m.def("raise_missing", [missing](nb::str key) {
    PyErr_SetObject(missing.ptr(), key.ptr());
    throw nb::python_error();
  });

  m.attr("Color") =
      host::make_str_enum("Color", {{"RED", "red"}, {"DARK_BLUE", "dark-blue"}}, kModule);
  // x has no default. tags gets the list type as a factory instead of one list object that records
  // would share.
  m.attr("Point") = host::make_record(
      "Point",
      {{"x"},
       {"y", nb::int_(0)},
       {.name = "tags", .default_factory = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type))}},
      kModule, true, true, true);
  m.attr("Settings") = make_settings_model();
}
