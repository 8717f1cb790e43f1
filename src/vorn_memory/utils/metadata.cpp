/*
 * Keeps reserved keys out of memory metadata. One list, kReservedKeys, feeds both the C++ check
 * and the frozenset exposed to Python, so the two agree, and the strip function copies across just
 * the items that pass the check.
 */
#include "vorn_memory/utils/metadata.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::utils::metadata {

// The comparison is exact, so a key differing in case or surrounding spaces is not reserved.
bool is_reserved_key(std::string_view key) {
  for (std::string_view reserved : kReservedKeys) {
    if (key == reserved) return true;
  }
  return false;
}

namespace {

constexpr const char* kModule = "vorn_memory.utils.metadata";

bool is_reserved(nb::handle key) {
  // Only exact text keys can be reserved; a text enumeration member counts as its text.
  if (!PyUnicode_Check(key.ptr())) return false;
  return is_reserved_key(host::utf8(key));
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Reserved memory metadata keys.";
  m.attr("MEMORY_RETRIEVED_AT_METADATA_KEY") =
      host::text(MEMORY_RETRIEVED_AT_METADATA_KEY);
  nb::list reserved;
  for (std::string_view key : kReservedKeys) reserved.append(host::text(key));
  m.attr("_RESERVED_MEMORY_METADATA_KEYS") = nb::frozenset(reserved);

  m.attr("strip_reserved_memory_metadata") = host::make_function(
      detail::spec(
          kModule, "strip_reserved_memory_metadata",
          "Return a new mapping without the keys reserved for the library, or None for None.",
          {detail::arg("metadata")}),
      [](host::Args& a) -> nb::object {
        nb::handle metadata = a[0];
        if (metadata.is_none()) return nb::none();
        // Filling a new dict leaves the caller's mapping unmodified, though the values are shared
        // with it. An empty mapping gives an empty dict, not None.
        nb::dict out;
        for (nb::handle item : metadata.attr("items")()) {
          nb::object key = item[0], value = item[1];
          if (!is_reserved(key)) out[key] = value;
        }
        return out;
      });
}

}  // namespace vorn_memory::utils::metadata
