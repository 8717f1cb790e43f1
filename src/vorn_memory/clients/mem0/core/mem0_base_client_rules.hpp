// The plain rules the engine base client follows: its start lines, where each scope's identifiers
// go on an add, and when the scope walk stops.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_memory::clients::mem0::core::mem0_base_client {

// "[method] Starting with: k=v, ..." with the none-valued pairs (nullopt) left out.
std::string render_start_line(
    std::string_view method,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);

// The two scopes a memory belongs to. Scopes are converted to the enum where they enter, so no
// third kind exists past that point.
enum class ScopeKind { User, Assistant };

// Which identifier goes under which engine key for one scope write.
enum class IdentifierSource { User, Agent };
struct IdentifierEntry {
  const char* key;  // "user_id" or "agent_id"
  IdentifierSource source;
};
std::vector<IdentifierEntry> add_identifier_placement(ScopeKind scope, bool has_multiple_scopes);

// The scope walk: pages are read one after the other until one ends it. A provider that ignores
// the page number would hand back the same rows for ever, so a page that brings no identifier
// not seen before ends the walk, and so does the page cap.
enum class PageOutcome {
  Continue,     // records kept, read the next page
  EndEmpty,     // no rows
  EndShort,     // records kept, fewer rows than the page size
  EndRepeated,  // nothing new: records dropped
  EndCap,       // records kept, the cap is reached
};
class ScopeWalk {
 public:
  ScopeWalk(std::size_t page_size, int max_pages) : page_size_(page_size), max_pages_(max_pages) {}
  int page() const { return page_; }
  bool seen(const std::string& id) const { return seen_.count(id) > 0; }
  // `ids`: the text form of each row's identifier, nullopt for a row without one.
  PageOutcome accept(const std::vector<std::optional<std::string>>& ids);
  static bool keeps_records(PageOutcome o) {
    return o == PageOutcome::Continue || o == PageOutcome::EndShort || o == PageOutcome::EndCap;
  }

 private:
  std::size_t page_size_;
  int max_pages_;
  int page_ = 1;
  std::set<std::string> seen_;
};

inline constexpr int MAX_SCOPE_PAGES = 1000;

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
