// Which user-agent partition a stored memory belongs to, and whether it is marked important.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::utils::memory_partition {

inline constexpr std::string_view USER_ROLE = "user";
inline constexpr std::string_view ASSISTANT_ROLE = "assistant";

// Stored values after normalisation: stripped, non-empty text, or nullopt.
struct StoredOwnership {
  std::optional<std::string> role, source, target;
};

struct Partition {
  std::string role;
  std::string_view scope;  // a MemoryScope value
  std::string user_id, agent_id, source, target;
};

std::optional<Partition> resolve(const StoredOwnership& stored);

// `text` is the stored "is_important" text, already stripped.
bool importance_text_is_true(std::string_view text);

void bind(nb::module_& m);

}  // namespace vorn_memory::utils::memory_partition
