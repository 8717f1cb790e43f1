// Host mechanics shared by every module: calls with keywords, containment, mappings, cached
// lookups of stable host names.
#pragma once

#include <functional>
#include <string_view>

#include "host/common.hpp"

namespace host {

// callable(*args, **kwargs); every failure is the host's own exception.
nb::object call_kw(nb::handle callable, nb::handle args, nb::handle kwargs);
inline nb::object call_kw(nb::handle callable, nb::handle kwargs) {
  return call_kw(callable, nb::tuple(), kwargs);
}

// `key in container` for any host container (checked).
bool contains(nb::handle container, nb::handle key);
bool contains(nb::handle container, std::string_view key);

// dict[key] of an exact or derived dict read directly (no method call); an invalid object when
// the key is absent.
nb::object dict_item(nb::handle dict, const char* key);
// The same for a host key (an interned name, say); a key that fails to hash raises.
nb::object dict_item(nb::handle dict, nb::handle key);

// mapping.get(key, fallback); an exact dict is read directly (no method call).
nb::object mapping_get(nb::handle mapping, const char* key, nb::handle fallback = nb::none());

// isinstance(o, collections.abc.Mapping).
bool is_mapping(nb::handle o);
// The host's inspect.isawaitable(o).
bool is_awaitable(nb::handle o);

// module.attr, looked up once and kept until interpreter exit. Only for names nobody patches
// (standard-library classes and functions, the library's own classes); collaborators that tests
// replace by name are looked up at each use with import_attr instead.
nb::handle cached_attr(const char* module, const char* attr);

}  // namespace host
