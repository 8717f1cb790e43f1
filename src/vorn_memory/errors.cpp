/*
 * Builds the host exception classes from the kErrors table. bind publishes RecoveryInfo first,
 * because make_error_class looks it up by name for each class that has a code. It then walks the
 * table in order, finds each parent on the module, or in the core library for the root, and stores
 * the new class there for later rows to derive from.
 */
#include "vorn_memory/errors.hpp"

#include <string>

#include "host/host.hpp"

namespace vorn_memory::errors {

namespace {

constexpr const char* kModule = "vorn_memory.errors";

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }
nb::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

// A fresh mapping per class: classes never share one recovery object.
nb::dict recovery_value(const Recovery& r) {
  nb::dict d;
  d["retryable"] = r.retryable;
  if (r.escalate_when) d["escalate_when"] = text(*r.escalate_when);
  return d;
}

// Makes the typed mapping that describes `recovery`. Only "retryable" is required; the NotRequired
// keys may be absent, which is what lets recovery_value leave out "escalate_when".
nb::object make_recovery_info() {
  nb::object typing = host::import("typing");
  nb::object not_required = typing.attr("NotRequired");
  nb::dict fields;
  fields["retryable"] = nb::handle(reinterpret_cast<PyObject*>(&PyBool_Type));
  fields["retry_after_seconds"] =
      not_required[nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type))];
  fields["escalate_when"] = not_required[str_type()];
  nb::object cls = typing.attr("TypedDict")("RecoveryInfo", fields);
  cls.attr("__module__") = kModule;
  cls.attr("__doc__") = "Recovery guidance attached to an error.";
  return cls;
}

}  // namespace

nb::object make_error_class(const ErrorDef& def, nb::handle parent, const char* module,
                            nb::dict extra_ns, nb::dict extra_annotations) {
  // The parent comes first, then the built-ins in table order: MemoryConfigurationError gets
  // (BaseMemoryError, ValueError, RuntimeError).
  nb::list bases;
  bases.append(parent);
  for (ExtraBase extra : def.extra_bases) {
    bases.append(nb::handle(extra == ExtraBase::Value ? PyExc_ValueError : PyExc_RuntimeError));
  }
  nb::dict ns;
  nb::dict annotations;
  ns["__doc__"] = text(def.doc);
  // An empty code marks a root: it gets no code, message or recovery value of its own.
  if (!def.code.empty()) {
    nb::object recovery_info = host::import_attr(kModule, "RecoveryInfo");
    annotations["code"] = str_type();
    annotations["default_message"] = str_type();
    annotations["recovery"] = recovery_info;
    ns["code"] = text(def.code);
    ns["default_message"] = text(def.default_message);
    ns["recovery"] = recovery_value(def.recovery);
  }
  // Extras are merged after the table's entries, so on an equal key the extra wins.
  for (auto [k, v] : extra_annotations) annotations[k] = v;
  for (auto [k, v] : extra_ns) ns[k] = v;
  ns["__annotations__"] = annotations;
  // The core library reads the flag from the class's own namespace, so roots are never built.
  if (def.abstract) ns["abstract"] = true;
  return host::make_class(std::string(def.name), nb::tuple(bases), ns, module);
}

void bind(nb::module_& m) {
  m.doc() = "Public error tree of the memory library, with error codes and recovery guidance.";
  m.attr("RecoveryInfo") = make_recovery_info();
  nb::object recovery_info = m.attr("RecoveryInfo");
  for (const ErrorDef& def : kErrors) {
    nb::object parent = def.parent.empty() ? host::import_attr("vorn_core.exceptions", "BaseError")
                                           : nb::object(m.attr(std::string(def.parent).c_str()));
    nb::dict extra_ns, extra_annotations;
    if (def.name == "BaseMemoryError") {
      extra_annotations["recovery"] = recovery_info;  // declared, valued by each concrete class
    } else if (def.name == "BaseMemoryProviderError") {
      extra_annotations["provider"] = str_type();
    } else if (def.name == "BaseMem0Error") {
      extra_annotations["provider"] = str_type();
      // Set once here and inherited by the classes derived from it.
      extra_ns["provider"] = "mem0";
    }
    m.attr(std::string(def.name).c_str()) =
        make_error_class(def, parent, kModule, extra_ns, extra_annotations);
  }
}

}  // namespace vorn_memory::errors
