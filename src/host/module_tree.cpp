#include "host/module_tree.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "host/held_lock.hpp"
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
// Hooks a deferred body removed from its module: the module held the only reference to the
// hook running at that moment, so they are kept (on the finder, for the interpreter's life).
constexpr const char* kRetiredHooks = "_vorn_retired_hooks";

// The finder installed by lazy_builders(), or a null handle before it.
nb::object find_finder() {
  nb::list meta_path = nb::module_::import_("sys").attr("meta_path");
  for (nb::handle finder : meta_path) {
    if (nb::hasattr(finder, kFinderMarker)) return nb::borrow(finder);
  }
  return nb::object();
}

// The finder is a plain namespace object whose methods are closures over the builder table; the
// table lives in a capsule on the finder, so it dies with the interpreter's meta path.
Builders& lazy_builders() {
  if (nb::object found = find_finder(); found.is_valid()) {
    nb::capsule cap = nb::borrow<nb::capsule>(found.attr(kFinderMarker));
    return *static_cast<Builders*>(cap.data());
  }
  nb::list meta_path = nb::module_::import_("sys").attr("meta_path");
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
  finder.attr(kRetiredHooks) = nb::list();
  // Every name registered here, for tools that import each module (the stub writer).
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
// asked of it. Once built, the hooks leave the module (a __getattr__ the body installed stays),
// so it is the same as an eagerly bound one; a failed build leaves them for the next try. A lock
// held across the build makes other threads wait for the body, as an import would; a name the
// body itself reads before setting it is missing, as on a partly initialized module.
void defer_body(nb::handle module, const std::string& name) {
  struct State {
    nb::object lock;
    bool building = false;
  };
  auto state = std::make_shared<State>();
  state->lock = nb::module_::import_("threading").attr("RLock")();
  // The hooks find the module through sys.modules: a closure over the module itself would make
  // a cycle through its own __dict__.
  auto build_once = [name, state]() {
    HeldLock held(state->lock);
    nb::object mod = sys_modules()[name.c_str()];
    nb::dict ns = nb::borrow<nb::dict>(PyModule_GetDict(mod.ptr()));
    if (state->building || !PyDict_GetItemString(ns.ptr(), kDeferredMarker)) return;
    nb::object hooks[] = {ns["__getattr__"], ns["__dir__"]};
    state->building = true;
    try {
      Builders& builders = lazy_builders();
      auto it = builders.find(name);
      if (it == builders.end()) throw std::runtime_error("no lazy builder for module " + name);
      nb::module_ m = nb::borrow<nb::module_>(mod);
      it->second(m);
    } catch (...) {
      state->building = false;
      throw;
    }
    state->building = false;
    // The running hook may hold its only reference through the module: keep both alive.
    nb::list retired = nb::borrow<nb::list>(find_finder().attr(kRetiredHooks));
    const char* names[] = {"__getattr__", "__dir__"};
    for (int i = 0; i < 2; ++i) {
      retired.append(hooks[i]);
      PyObject* now = PyDict_GetItemString(ns.ptr(), names[i]);
      if (now == hooks[i].ptr() && PyDict_DelItemString(ns.ptr(), names[i]) < 0)
        throw nb::python_error();
    }
    if (PyDict_DelItemString(ns.ptr(), kDeferredMarker) < 0) throw nb::python_error();
  };
  module.attr("__getattr__") = nb::cpp_function(
      [name, build_once](nb::str attr) -> nb::object {
        build_once();
        nb::object mod = sys_modules()[name.c_str()];
        nb::handle ns = PyModule_GetDict(mod.ptr());
        // Set by the body, or served by a __getattr__ it installed; else missing.
        if (PyDict_Contains(ns.ptr(), attr.ptr()) == 1) return nb::getattr(mod, attr);
        PyObject* hook = PyDict_GetItemString(ns.ptr(), "__getattr__");
        if (hook && !PyDict_GetItemString(ns.ptr(), kDeferredMarker))
          return nb::borrow(hook)(attr);
        throw nb::attribute_error(
            ("module '" + name + "' has no attribute '" + utf8(to_text(attr)) + "'").c_str());
      },
      nb::arg("name"));
  module.attr("__dir__") = nb::cpp_function([name, build_once]() -> nb::object {
    build_once();
    nb::handle ns = PyModule_GetDict(sys_modules()[name.c_str()].ptr());
    nb::list names = nb::steal<nb::list>(PyDict_Keys(ns.ptr()));
    if (!names.is_valid()) throw nb::python_error();
    names.sort();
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
