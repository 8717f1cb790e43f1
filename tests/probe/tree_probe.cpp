// Module tree, host semantics and logging, exposed for the kernel's tests.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "host/host.hpp"

// Sets up a small module tree with an eager leaf and a lazy module, then exposes host helpers for
// truth, JSON, text, parsing, logging and warnings. The lazy builder and lazy_builds share one
// counter, so a caller can tell how often the builder has run.
void bind_tree_probe(nb::module_& m) {
  // Python treats a module as a package only if it has __path__, which importing dotted names
  // below it needs.
  m.attr("__path__") = nb::list();
  nb::module_ leaf = host::submodule(m, "_vorn_kernel_probe.tree.leaf");
  leaf.attr("Name") = nb::str("leaf-value");

  // Both lambdas copy the pointer, so they see the same int.
  auto builds = std::make_shared<int>(0);
  nb::handle root = m;  // lives in sys.modules as long as the interpreter
  host::register_lazy(m, "_vorn_kernel_probe.lazy", [builds, root](nb::module_& lazy) {
    ++*builds;
    lazy.attr("value") = *builds;
    host::submodule(nb::borrow<nb::module_>(root), "_vorn_kernel_probe.lazy.inner")
        .attr("Inner") = nb::str("inner-value");
  });
  m.def("lazy_builds", [builds] { return *builds; });

  m.def("truthy", &host::truthy);
  m.def("json_dumps", [](nb::handle o, nb::kwargs kw) {
    nb::dict options;
    for (auto [k, v] : kw) options[k] = v;
    return host::json_dumps(o, options);
  });
  m.def("json_loads", [](std::string s) { return host::json_loads(s); });
  m.def("strip", [](std::string s) { return host::strip(s); });
  m.def("casefold", [](std::string s) { return host::casefold(s); });
  m.def("text_equals", [](nb::handle o, nb::bytes literal) {
    // Passing the size keeps bytes after an embedded zero in the comparison.
    return host::text_equals(o, std::string_view(literal.c_str(), literal.size()));
  });
  m.def("interned", [](std::string s) { return nb::borrow(host::interned(s.c_str())); });
  m.def("parse_int", [](std::string s) { return host::parse_int(s); });
  m.def("parse_float", [](std::string s) { return host::parse_float(s); });
  m.def("parse_datetime", [](std::string s) -> nb::object {
    nb::object v = host::parse_datetime(s);
    // A null result reaches Python as None.
    return v.is_valid() ? v : nb::none();
  });
  m.def("log", [](std::string name, std::string level, std::string fmt, nb::object arg) {
    host::Logger logger = host::get_logger(name);
    // Any level other than "warning" is logged as an error.
    if (level == "warning") logger.warning(fmt.c_str(), arg);
    else logger.error(fmt.c_str(), arg);
    return true;
  });
  m.def("warn", [](nb::handle category, std::string msg, int stacklevel) {
    host::warn(category, msg, stacklevel);
  });
}
