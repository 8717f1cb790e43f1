// The package's module tree: dotted submodules registered in sys.modules, eager or lazy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/common.hpp"

namespace host {

// Returns the module with this dotted name under `root`, creating each missing level as a package
// (with __path__ and __package__), setting it as an attribute of its parent and registering it in
// sys.modules.
nb::module_ submodule(nb::module_ root, const std::string& dotted);

// Makes `dotted` importable but builds it only when first imported, through a meta-path finder;
// until then it is absent from sys.modules and from its parent's attributes. Register a lazy
// package before its lazy children; levels above that are not lazy are made as plain packages.
// A lazy module that already exists, or that `submodule` later makes as the parent of an eager
// one, keeps its place but builds its body on the first missing attribute or dir() asked of it.
void register_lazy(nb::module_ root, const std::string& dotted,
                   std::function<void(nb::module_&)> build);

// Runs `then` on a lazily built module right after the build registered for `dotted`, for work
// that belongs to another file but needs the module to exist. Throws std::invalid_argument when
// no build is registered under that name.
void after_lazy_build(const std::string& dotted, std::function<void(nb::module_&)> then);

// Imports a module (cheap once loaded) and returns it, or one attribute of it.
nb::object import(const char* module);
nb::object import_attr(const char* module, const char* attr);

// Copies the named attributes of `from` into `to` (re-exports), and sets to.__all__ when asked.
void reexport(nb::module_ to, nb::handle from, const std::vector<std::string>& names,
              bool set_all = false);

}  // namespace host
