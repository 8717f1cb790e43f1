/*
 * Small helpers over the host's objects that the other pieces of the patch module call. Reads and
 * conversions pass values between host objects and C++ names. `set_on_both` builds on `roll_back`,
 * which install code elsewhere also uses to undo a layer that failed part-way.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

#include <algorithm>

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

nb::object this_module() { return host::import(kModule); }

nb::handle builtin(const char* name) { return host::cached_attr("builtins", name); }

void raise_runtime_error(const std::string& message) {
  host::raise(nb::handle(PyExc_RuntimeError)(host::text(message)));
}

// A key stored with None gives a valid None object, so callers can tell it from a missing key,
// which `lookup_or_none` cannot.
nb::object lookup(nb::handle mapping, const char* key) {
  nb::str k(key);
  if (!host::contains(mapping, k)) return nb::object();
  return mapping[k];
}

nb::object lookup_or_none(nb::handle mapping, const char* key) {
  nb::object v = lookup(mapping, key);
  return v.is_valid() ? v : nb::none();
}

nb::tuple names_tuple(const Names& names) {
  nb::list out;
  for (const std::string& n : names) out.append(host::text(n));
  return nb::tuple(out);
}

Names names_of(nb::handle sequence) {
  Names out;
  for (nb::handle n : sequence) out.push_back(host::utf8(n));
  return out;
}

Names parameter_names(nb::handle callable) {
  nb::object sig = host::cached_attr("inspect", "signature")(callable);
  // Iterating the parameters mapping yields its keys, so the names come out in declaration order.
  return names_of(sig.attr("parameters"));
}

bool contains_name(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Callers run this inside a catch block before `throw;`, so nothing may escape: steps A, B, C are
// undone as C, B, A even if B fails.
void roll_back(const std::vector<std::function<void()>>& undo) noexcept {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    try {
      (*it)();
    } catch (nb::python_error& e) {
      host::get_logger(kModule).warning("Mem0 SDK patch rollback step failed: %s",
                                        host::type_name(e.value()));
    } catch (...) {
      host::get_logger(kModule).warning("Mem0 SDK patch rollback step failed");
    }
  }
}

void set_on_both(const char* attr, nb::handle first, nb::handle first_value, nb::handle second,
                 nb::handle second_value) {
  // Read before any write: a missing attribute throws here with both objects untouched.
  nb::object previous = nb::getattr(first, attr);
  nb::setattr(first, attr, first_value);
  try {
    nb::setattr(second, attr, second_value);
  } catch (...) {
    roll_back({[&] { nb::setattr(first, attr, previous); }});
    throw;
  }
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
