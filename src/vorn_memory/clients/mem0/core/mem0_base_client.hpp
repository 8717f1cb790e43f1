// The engine base client: one implementation of add, search, list, update, delete and delete by
// query over a provider client that a subclass creates on first use; and the plain rules it
// follows (start lines, identifier placement per scope, the scope walk's stop rule).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "host/workers.hpp"
#include "vorn_memory/detail/request_checks.hpp"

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

// ---- host-side helpers that the engine's other clients share -----------------------------------

// The metadata without the library's reserved keys.
nb::object strip_reserved(nb::handle metadata);

// The checks every scoped operation makes where it enters (identifiers, metadata, scopes; see
// detail/request_checks): raises MemoryInputError, else gives the scopes as a set of MemoryScope
// members (or None). For clients that override an operation of the base.
nb::object check_scoped_request(const char* operation, nb::handle user_id, nb::handle agent_id,
                                nb::handle scopes, nb::handle metadata,
                                detail::MetadataUse use = detail::MetadataUse::Conditions);

// The workers an operation's blocking steps run on: a search's and a listing's apart from the
// writes'.
host::Lane operation_lane(std::string_view method);

// The scopes of one add in a fixed order: the user scope first.
std::vector<nb::object> ordered_scopes(nb::handle scopes);

// A ScopedOperationParams record for `_prepare_scoped_operation`.
nb::object scoped_params(const char* method, nb::handle user_id, nb::handle agent_id,
                         nb::handle scopes, nb::handle defaults, nb::handle log_kwargs);

// One page of records through the walk: kept into `records` when the outcome keeps them, and a
// walk ended by a repeated page or the cap is logged on `self`'s logger.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::list& records);
// The same, where the walk reads the whole page but only `kept_records` join the result.
PageOutcome accept_page(ScopeWalk& walk, nb::handle self, nb::handle page_records,
                        nb::handle kept_records, nb::list& records);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_base_client
