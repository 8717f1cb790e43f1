// Base filter trees of engine searches and listings: the identity part, from the user and agent
// identifiers and the scopes asked for. The trees are plain data; values the caller supplied stay
// host objects and are carried by index (see Node::host).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/detail/value.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_strategy {

// One value of a filter tree (maps keep insertion order).
using Node = detail::Value;

// Python's str.strip() on UTF-8 text: every Unicode white-space code point, not only ASCII.
std::string strip_whitespace(std::string_view text);

enum class Mode { UserOnly, AgentOnly, Both };
enum class ScopeKey { User, Assistant, Both };

inline constexpr std::size_t BOTH_SCOPES_LENGTH = 2;
inline constexpr std::string_view SCOPE_USER = "USER";
inline constexpr std::string_view SCOPE_ASSISTANT = "ASSISTANT";

using Ident = std::optional<std::string>;
using FilterBuilder = std::optional<Node> (*)(const Ident& user_id, const Ident& agent_id);

class Mem0FilterStrategy {
 public:
  Mem0FilterStrategy();

  // `scopes`: the text values of the scopes asked for (duplicates allowed; nullopt is "none").
  std::optional<Node> get_base_filters(const Ident& user_id, const Ident& agent_id,
                                       const std::optional<std::vector<std::string>>& scopes) const;

  static Ident normalize_identifier(const Ident& id);

  static std::optional<Node> build_user_only_user_scope(const Ident& user_id,
                                                        const Ident& agent_id);
  static std::optional<Node> build_user_only_assistant_scope(const Ident& user_id,
                                                             const Ident& agent_id);
  static std::optional<Node> build_user_only_both_scopes(const Ident& user_id,
                                                         const Ident& agent_id);
  static std::optional<Node> build_agent_only_user_scope(const Ident& user_id,
                                                         const Ident& agent_id);
  static std::optional<Node> build_agent_only_assistant_scope(const Ident& user_id,
                                                              const Ident& agent_id);
  static std::optional<Node> build_agent_only_both_scopes(const Ident& user_id,
                                                          const Ident& agent_id);
  static std::optional<Node> build_both_ids_user_scope(const Ident& user_id, const Ident& agent_id);
  static std::optional<Node> build_both_ids_assistant_scope(const Ident& user_id,
                                                            const Ident& agent_id);
  static std::optional<Node> build_both_ids_both_scopes(const Ident& user_id,
                                                        const Ident& agent_id);

  // The builder names as the host sees them, with their functions, in table order.
  static const std::vector<std::pair<const char*, FilterBuilder>>& named_builders();

 private:
  std::map<std::pair<Mode, ScopeKey>, FilterBuilder> builders_;
};

// ---- host boundary ------------------------------------------------------------------------------

// Host values a tree refers to by index; converting back returns those very objects.
using HeldValues = detail::HostTable;
using detail::to_host;

// None -> nullopt; text -> itself; anything else is a TypeError naming `what`.
Ident ident_from_host(nb::handle value, const char* what);
// The distinct scope values of a host collection (none -> nullopt); non-text members stay distinct.
std::optional<std::vector<std::string>> scopes_from_host(nb::handle scopes);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_strategy
