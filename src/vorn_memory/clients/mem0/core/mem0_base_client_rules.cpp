#include "vorn_memory/clients/mem0/core/mem0_base_client_rules.hpp"

#include <algorithm>

namespace vorn_memory::clients::mem0::core::mem0_base_client {

std::string render_start_line(
    std::string_view method,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
  std::string line = "[" + std::string(method) + "] Starting with: ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!value) continue;
    if (!first) line += ", ";
    first = false;
    line += key + "=" + *value;
  }
  return line;
}

std::vector<IdentifierEntry> add_identifier_placement(ScopeKind scope,
                                                      bool /*has_multiple_scopes*/) {
  // A scope is written where its reads look, however many scopes one add writes: the user's
  // memories under the user with the agent beside it, the agent's own under the agent as its user
  // with the user beside it.
  if (scope == ScopeKind::User)
    return {{"user_id", IdentifierSource::User}, {"agent_id", IdentifierSource::Agent}};
  return {{"user_id", IdentifierSource::Agent}, {"agent_id", IdentifierSource::User}};
}

PageOutcome ScopeWalk::accept(const std::vector<std::optional<std::string>>& ids) {
  if (ids.empty()) return PageOutcome::EndEmpty;
  if (page_ > 1) {
    const bool nothing_new = std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
      return id.has_value() && seen_.count(*id) > 0;
    });
    if (nothing_new) return PageOutcome::EndRepeated;
  }
  for (const auto& id : ids) {
    if (id) seen_.insert(*id);
  }
  if (ids.size() < page_size_) return PageOutcome::EndShort;
  if (page_ >= max_pages_) return PageOutcome::EndCap;
  ++page_;
  return PageOutcome::Continue;
}

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
