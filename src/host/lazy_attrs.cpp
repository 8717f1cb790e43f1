/*
 * Installs a module-level `__getattr__` that scans a short table for the missing name, imports the
 * matching attribute and stores it on the module, so Python's normal lookup finds it next time.
 */
#include "host/lazy_attrs.hpp"

#include <utility>

#include "host/calls.hpp"
#include "host/errors.hpp"
#include "host/function.hpp"
#include "host/module_tree.hpp"
#include "host/text.hpp"

namespace host {

void lazy_module_attrs(nb::module_& m, std::vector<LazyAttr> attrs) {
  // Read once, at installation: the hook later finds the module again by this name, so it must be
  // the importable one.
  std::string owner = utf8(m.attr("__name__"));
  FunctionSpec spec{"__getattr__", "__getattr__", owner,
                    "Load an optional attribute on first use.",
                    {Param{"name", ParamKind::PositionalOrKeyword, nb::object()}}};
  m.attr("__getattr__") = make_function(
      std::move(spec), [owner, attrs = std::move(attrs)](Args& a) -> nb::object {
        const nb::object& name = a[0];
        for (const LazyAttr& lazy : attrs) {
          if (!text_equals(name, lazy.name)) continue;
          // If this import raises, nothing has been stored yet, so the next read tries again.
          nb::object value = import_attr(lazy.module.c_str(), lazy.attr.c_str());
          // Kept on the module: later reads are plain attribute reads.
          nb::setattr(import(owner.c_str()), name, value);
          return value;
        }
        raise(nb::handle(PyExc_AttributeError)(
            nb::str("module {!r} has no attribute {!r}").format(text(owner), name)));
      });
}

}  // namespace host
