/*
 * Turns the kEnums table into host text enumerations and publishes each class on the module, so an
 * enumeration is added or changed in the table and not in this loop.
 */
#include "vorn_memory/enums.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"

namespace vorn_memory::enums {

void bind(nb::module_& m) {
  const std::string module = "vorn_memory.enums";
  for (const EnumDef& def : kEnums) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const Member& member : def.members) {
      members.emplace_back(std::string(member.name), std::string(member.value));
    }
    nb::object cls = host::make_str_enum(std::string(def.name), members, module);
    // Passed with its length, because a string_view need not end in a null character.
    cls.attr("__doc__") = nb::str(def.doc.data(), def.doc.size());
    m.attr(std::string(def.name).c_str()) = cls;
  }
}

}  // namespace vorn_memory::enums
