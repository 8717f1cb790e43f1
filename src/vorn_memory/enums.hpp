// The text enumerations: each member is its value text (StrEnum), so members and plain texts are
// interchangeable as mapping keys and in comparisons.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "host/common.hpp"

namespace vorn_memory::enums {

// One enumeration member: `name` is the attribute on the host class and `value` the text it
// equals. Both are views, so the text must outlive them; the literals below do.
struct Member {
  std::string_view name;
  std::string_view value;
};

// One row of the table that bind() walks. `name` becomes both the class name and the module
// attribute.
struct EnumDef {
  std::string_view name;
  std::string_view doc;
  // Refers to one of the arrays below without copying it, so that array needs static storage.
  std::span<const Member> members;
};

inline constexpr Member kMemoryProviderType[] = {{"MEM0", "mem0"}};
inline constexpr Member kApiVersion[] = {{"V2", "v2"}};
// The name has an underscore where the value has a dot, since a dot cannot stand inside a host
// attribute name.
inline constexpr Member kOutputFormat[] = {{"V1_1", "v1.1"}};
inline constexpr Member kMemoryOperationType[] = {{"ADD", "ADD"},
                                                  {"DELETE", "DELETE"},
                                                  {"UPDATE", "UPDATE"},
                                                  {"RETRIEVE", "RETRIEVE"},
                                                  {"UNKNOWN", "UNKNOWN"}};
inline constexpr Member kMemoryScope[] = {{"USER", "USER"}, {"ASSISTANT", "ASSISTANT"}};
// Here name and value differ in case: code writes USER_PREFERENCES, while comparisons and mapping
// lookups use "user_preferences". Changing a value changes the key.
inline constexpr Member kMemoryMetadataCategory[] = {{"USER_PREFERENCES", "user_preferences"},
                                                     {"SOURCE", "source"},
                                                     {"TARGET", "target"},
                                                     {"IS_IMPORTANT", "is_important"},
                                                     {"MARK_IMPORTANT_AT", "mark_important_at"}};
inline constexpr Member kMemoryParameter[] = {{"APP_ID", "app_id"},
                                              {"USER_ID", "user_id"},
                                              {"AGENT_ID", "agent_id"},
                                              {"METADATA", "metadata"}};

// In definition order.
inline constexpr EnumDef kEnums[] = {
    {"MemoryProviderType", "Supported memory providers.", kMemoryProviderType},
    {"ApiVersion", "Memory engine API versions.", kApiVersion},
    {"OutputFormat", "Memory engine output formats.", kOutputFormat},
    {"MemoryOperationType", "Kinds of operation a result chunk reports.", kMemoryOperationType},
    {"MemoryScope", "Scopes of a memory operation.", kMemoryScope},
    {"MemoryMetadataCategory", "Keys of the stored memory metadata the library manages.",
     kMemoryMetadataCategory},
    {"MemoryParameter", "Parameter names of a memory engine add call.", kMemoryParameter},
};

// Creates the classes on `m`, one for each kEnums row.
void bind(nb::module_& m);

}  // namespace vorn_memory::enums
