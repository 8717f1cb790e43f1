#include "host/module_tree.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "host/text.hpp"

namespace host {
namespace {

nb::object sys_modules() { return nb::module_::import_("sys").attr("modules"); }

// Gives a module created from C++ what the import system expects of a package it did not load:
// a spec (importlib.util.find_spec reads it), a package name and an empty search path.
void init_package_attrs(nb::handle module, const std::string& name, nb::handle loader) {
  nb::object machinery = nb::module_::import_("importlib.machinery");
  module.attr("__spec__") = machinery.attr("ModuleSpec")(name, loader, nb::arg("is_package") = true);
  module.attr("__package__") = name;
  module.attr("__path__") = nb::list();
  if (!loader.is_none()) module.attr("__loader__") = loader;
}

std::string module_name(nb::handle m) { return utf8(to_text(m.attr("__name__"))); }

using Builders = std::unordered_map<std::string, std::function<void(nb::module_&)>>;

constexpr const char* kFinderMarker = "_vorn_lazy_builders";

// The finder is a plain namespace object whose methods are closures over the builder table; the
// table lives in a capsule on the finder, so it dies with the interpreter's meta path.
Builders& lazy_builders() {
  nb::list meta_path = nb::module_::import_("sys").attr("meta_path");
  for (nb::handle finder : meta_path) {
    if (nb::hasattr(finder, kFinderMarker)) {
      nb::capsule cap = nb::borrow<nb::capsule>(finder.attr(kFinderMarker));
      return *static_cast<Builders*>(cap.data());
    }
  }
  auto* builders = new Builders();
  nb::capsule cap(builders, [](void* p) noexcept { delete static_cast<Builders*>(p); });
  nb::object finder = nb::module_::import_("types").attr("SimpleNamespace")();
  finder.attr(kFinderMarker) = cap;
  nb::handle finder_h = finder;

  finder.attr("find_spec") = nb::cpp_function(
      [builders, finder_h](nb::str fullname, nb::object, nb::object) -> nb::object {
        std::string name = utf8(to_text(fullname));
        if (!builders->count(name)) return nb::none();
        nb::object machinery = nb::module_::import_("importlib.machinery");
        return machinery.attr("ModuleSpec")(fullname, finder_h, nb::arg("is_package") = true);
      },
      nb::arg("fullname"), nb::arg("path") = nb::none(), nb::arg("target") = nb::none());
  finder.attr("create_module") = nb::cpp_function([](nb::object spec) -> nb::object {
    std::string name = utf8(to_text(spec.attr("name")));
    nb::object module = nb::steal(PyModule_New(name.c_str()));
    if (!module.is_valid()) throw nb::python_error();
    return module;
  });
  finder.attr("exec_module") = nb::cpp_function([builders](nb::object module) {
    std::string name = module_name(module);
    auto it = builders->find(name);
    if (it == builders->end()) throw std::runtime_error("no lazy builder for module " + name);
    nb::module_ m = nb::borrow<nb::module_>(module);
    it->second(m);
  });
  // What is still to be built, for tools that import every module (the stub writer).
  finder.attr("_vorn_lazy_names") = nb::cpp_function([builders]() {
    nb::list names;
    for (const auto& entry : *builders) names.append(nb::str(entry.first.c_str()));
    names.sort();
    return names;
  });
  // Ahead of the path finders: these names have no file for them to find.
  meta_path.insert(0, finder);
  return *builders;
}

constexpr const char* kDeferredMarker = "_vorn_deferred_body";

// A module registered as lazy that already exists (the parent of an eager submodule) cannot be
// served by the finder: its body is built instead the first time a missing name or dir() is
// asked of it. The hooks remove themselves before the build, so the built module is the same as
// an eagerly bound one (including a __getattr__ the body installs); a failed build puts them back.
void defer_body(nb::handle module, const std::string& name) {
  auto build = [name](nb::handle m) {
    nb::dict ns = nb::borrow<nb::dict>(nb::getattr(m, "__dict__"));
    nb::object saved_getattr = ns["__getattr__"];
    nb::object saved_dir = ns["__dir__"];
    PyDict_DelItemString(ns.ptr(), "__getattr__");
    PyDict_DelItemString(ns.ptr(), "__dir__");
    PyDict_DelItemString(ns.ptr(), kDeferredMarker);
    try {
      Builders& builders = lazy_builders();
      auto it = builders.find(name);
      if (it == builders.end()) throw std::runtime_error("no lazy builder for module " + name);
      nb::module_ mod = nb::borrow<nb::module_>(m);
      it->second(mod);
    } catch (...) {
      ns["__getattr__"] = saved_getattr;
      ns["__dir__"] = saved_dir;
      ns[kDeferredMarker] = true;
      throw;
    }
  };
  // The hooks find the module through sys.modules: a closure over the module itself would make
  // a cycle through its own __dict__.
  auto pending = [name]() -> nb::object {
    nb::object mod = sys_modules()[name.c_str()];
    nb::handle ns = PyModule_GetDict(mod.ptr());
    return PyDict_GetItemString(ns.ptr(), kDeferredMarker) ? mod : nb::object();
  };
  module.attr("__getattr__") = nb::cpp_function(
      [name, build, pending](nb::str attr) -> nb::object {
        nb::object mod = pending();
        if (!mod.is_valid())
          throw nb::attribute_error(
              ("module '" + name + "' has no attribute '" + utf8(to_text(attr)) + "'").c_str());
        build(mod);
        return nb::getattr(mod, attr);
      },
      nb::arg("name"));
  module.attr("__dir__") = nb::cpp_function([name, build, pending]() -> nb::object {
    nb::object mod = pending();
    if (!mod.is_valid()) return nb::list(nb::handle(PyModule_GetDict(sys_modules()[name.c_str()].ptr())));
    build(mod);
    nb::object names = nb::steal(PyObject_Dir(mod.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    return names;
  });
  module.attr(kDeferredMarker) = true;
}

}  // namespace

nb::module_ submodule(nb::module_ root, const std::string& dotted) {
  const std::string root_name = module_name(root);
  if (dotted == root_name) return root;
  if (dotted.rfind(root_name + ".", 0) != 0)
    throw std::invalid_argument("module " + dotted + " is not under " + root_name);

  nb::object modules = sys_modules();
  nb::object parent = root;
  std::string prefix = root_name;
  size_t pos = root_name.size() + 1;
  while (pos <= dotted.size()) {
    size_t end = dotted.find('.', pos);
    if (end == std::string::npos) end = dotted.size();
    const std::string part = dotted.substr(pos, end - pos);
    prefix += "." + part;
    nb::object child;
    if (PyDict_Check(modules.ptr()) && PyDict_GetItemString(modules.ptr(), prefix.c_str())) {
      child = modules[prefix.c_str()];
    } else {
      child = nb::steal(PyModule_New(prefix.c_str()));
      if (!child.is_valid()) throw nb::python_error();
      init_package_attrs(child, prefix, nb::none());
      modules[prefix.c_str()] = child;
      if (lazy_builders().count(prefix)) defer_body(child, prefix);
    }
    // Read from the dict: a missing name must not start a deferred body (see defer_body).
    if (!PyDict_GetItemString(PyModule_GetDict(parent.ptr()), part.c_str()))
      nb::setattr(parent, part.c_str(), child);
    parent = child;
    pos = end + 1;
  }
  return nb::borrow<nb::module_>(parent);
}

void register_lazy(nb::module_ root, const std::string& dotted,
                   std::function<void(nb::module_&)> build) {
  const std::string root_name = module_name(root);
  if (dotted.rfind(root_name + ".", 0) != 0)
    throw std::invalid_argument("module " + dotted + " is not under " + root_name);
  Builders& builders = lazy_builders();
  builders[dotted] = std::move(build);
  nb::object modules = sys_modules();
  // The import system needs every level above: levels with no build of their own (not lazy
  // themselves, so registered before their children) are made now as plain packages.
  const std::string parent = dotted.substr(0, dotted.rfind('.'));
  for (size_t pos = root_name.size() + 1; pos <= parent.size();) {
    size_t end = parent.find('.', pos);
    if (end == std::string::npos) end = parent.size();
    const std::string level = parent.substr(0, end);
    if (!builders.count(level) && !PyDict_GetItemString(modules.ptr(), level.c_str()))
      submodule(root, level);
    pos = end + 1;
  }
  if (PyDict_Check(modules.ptr()) && PyDict_GetItemString(modules.ptr(), dotted.c_str()))
    defer_body(modules[dotted.c_str()], dotted);
}

void after_lazy_build(const std::string& dotted, std::function<void(nb::module_&)> then) {
  Builders& builders = lazy_builders();
  auto it = builders.find(dotted);
  if (it == builders.end()) throw std::invalid_argument("no lazy module " + dotted);
  it->second = [first = std::move(it->second), then = std::move(then)](nb::module_& m) {
    first(m);
    then(m);
  };
}

nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object import_attr(const char* module, const char* attr) {
  return nb::module_::import_(module).attr(attr);
}

void reexport(nb::module_ to, nb::handle from, const std::vector<std::string>& names,
              bool set_all) {
  nb::list all;
  for (const auto& name : names) {
    nb::setattr(to, name.c_str(), from.attr(name.c_str()));
    all.append(nb::str(name.c_str()));
  }
  if (set_all) to.attr("__all__") = all;
}

}  // namespace host
