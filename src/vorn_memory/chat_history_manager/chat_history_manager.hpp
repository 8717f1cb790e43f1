// The chat history component: stores user and assistant message pairs as a parent-linked tree,
// updates single messages, and reads back a conversation's active branch, optionally condensed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::chat_history_manager::chat_history_manager {

inline constexpr const char* kModule = "vorn_memory.chat_history_manager.chat_history_manager";
inline constexpr long long DEFAULT_PAIR_LIMIT = 5;
inline constexpr std::size_t MESSAGE_TUPLE_LENGTH = 2;

// ---- branch walk -------------------------------------------------------------------------------
// What the walk needs of one read row: its id and its parent's id (absent when not text).
struct RowLink {
  std::optional<std::string> id;
  std::optional<std::string> parent_id;
};

// Row positions of the branch that ends at `start_id`, newest first: at most 2 * `pair_limit`
// rows, following parent ids until one names no row. A parent chain that loops back stops at the
// first row already visited, so corrupted links cannot repeat messages.
std::vector<std::size_t> walk_branch(const std::vector<RowLink>& rows,
                                     const std::optional<std::string>& start_id,
                                     long long pair_limit);

// Where a walk starts when the first `tied` rows (newest first) share the newest ordering value:
// the first of them that no row names as its parent (the end of a branch), else the first row.
std::size_t newest_leaf(const std::vector<RowLink>& rows, std::size_t tied);

// ---- pairing -----------------------------------------------------------------------------------
enum class Role { User, Assistant, Other };

struct Pairing {
  bool too_few = false;       // fewer than MESSAGE_TUPLE_LENGTH messages: nothing paired
  bool skipped_last = false;  // odd count: the newest message is left out
  // One entry per window, in order: its first position and whether it is a user-assistant pair.
  struct Window {
    std::size_t first;
    bool paired;
  };
  std::vector<Window> windows;
};

// Windows stay at even positions: a misplaced message does not shift the windows after it.
Pairing group_pairs(const std::vector<Role>& roles);

void bind(nb::module_& m);

}  // namespace vorn_memory::chat_history_manager::chat_history_manager
