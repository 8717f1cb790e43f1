/*
 * Builds the abstract Python class that memory backends derive from and sets it on the module
 * passed to bind. The class namespace is filled first, with a docstring, one annotation and two
 * abstract methods, because make_abstract_class takes the finished dictionary. Both methods share
 * one body, which raises NotImplementedError.
 */
#include "vorn_memory/backends/base.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/specs.hpp"

namespace vorn_memory::backends::base {

namespace {

using detail::arg;

constexpr const char* kClass = "BaseMemoryBackendAdapter";

// Leaving out `default_value` passes a null object, which differs from a default of None: `config`
// below has no default at all, while `instruction` defaults to None and `timeout_sec` to 30.
host::Param kwonly(const char* name, nb::object default_value = nb::object()) {
  return host::Param{name, host::ParamKind::KeywordOnly, std::move(default_value)};
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "The contract of internal memory backend adapters.";
  nb::dict ns;
  ns["__doc__"] =
      "An internal memory backend: tells whether it can serve a configuration and builds the "
      "configured memory client for it.";
  nb::dict annotations;
  // An annotation without a value creates no class attribute, so a subclass has to set backend_key
  // itself.
  annotations["backend_key"] = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  ns["__annotations__"] = annotations;

  // Reached only through an explicit call from a subclass.
  auto not_implemented = [](host::Args&) -> nb::object {
    host::raise(nb::handle(PyExc_NotImplementedError)());
  };
  ns["can_handle_config"] = host::abstract_method(host::make_function(
      detail::spec(kModule, "can_handle_config",
                   "Return whether this backend can build a client for the configuration.",
                   {arg("self"), arg("config")}, std::string(kClass) + ".can_handle_config"),
      not_implemented));
  ns["build_configured_client"] = host::abstract_method(host::make_function(
      detail::spec(kModule, "build_configured_client",
                   "Build this backend's memory client for the configuration.",
                   {arg("self"), kwonly("config"), kwonly("instruction", nb::none()),
                    kwonly("timeout_sec", nb::int_(30))},
                   std::string(kClass) + ".build_configured_client"),
      not_implemented));
  m.attr(kClass) = host::make_abstract_class(kClass, nb::tuple(), ns, kModule);
}

}  // namespace vorn_memory::backends::base
