#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_component_runner.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner {

namespace {

[[noreturn]] void refuse(const char* message) {
  host::raise(nb::borrow<nb::object>(PyExc_ValueError)(message));
}

bool callable_member(nb::handle obj, const char* name) {
  nb::object member = nb::getattr(obj, name, nb::none());
  return !member.is_none() && PyCallable_Check(member.ptr());
}

// A class that may not be loadable (yet): a null object then.
nb::object optional_class(const char* module, const char* name) {
  try {
    return host::import_attr(module, name);
  } catch (const nb::python_error& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return nb::object();
    throw;
  }
}

}  // namespace

void validate_lm_component(nb::handle lm_component) {
  if (lm_component.is_none()) refuse("lm_component must be provided");
  if (!callable_member(lm_component, "run"))
    refuse("lm_component must expose a callable 'run' method");
  nb::object memory_base = optional_class("vorn_memory.llm", "BaseMemoryLMComponent");
  if (memory_base.is_valid() && host::isinstance(lm_component, memory_base)) return;
  nb::object lm_component_cls = optional_class("vorn_inference.component", "LMComponent");
  if (!lm_component_cls.is_valid()) return;  // without the type, a callable run is the contract
  if (host::isinstance(lm_component, lm_component_cls)) return;
  if (callable_member(lm_component, "get_main")) return;
  refuse("lm_component must be an LMComponent instance or expose a compatible component contract");
}

void bind(nb::module_& m) {
  m.attr("validate_lm_component") = host::make_function(
      {"validate_lm_component",
       "validate_lm_component",
       kModule,
       "Check that an object can serve as the memory engine's language-model component.",
       {host::Param{"lm_component", host::ParamKind::PositionalOrKeyword, nb::object()}}},
      [](host::Args& a) -> nb::object {
        validate_lm_component(a[0]);
        return nb::none();
      });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner
