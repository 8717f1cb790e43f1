// The plain logic under the self-hosted client: memory paths, base addresses, and finding and
// placing the identifiers a request is scoped by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_memory/detail/value.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client {

inline constexpr const char* IDENTIFIER_KEYS[] = {"user_id", "uid", "agent_id", "run_id", "app_id"};

// One path segment: everything but unreserved characters is percent-encoded, and a segment made
// only of dots is encoded too, so an id can never climb out of or stay in the collection path.
std::string encode_path_segment(std::string_view segment);
// "memories/" followed by the encoded id.
std::string memory_path(std::string_view memory_id);

// The host without its trailing slashes, then the trimmed prefix with a leading slash.
std::string compose_base_url(std::string_view host, std::string_view api_prefix);

// Lower-case hexadecimal MD5 of the bytes.
std::string md5_hex(std::string_view data);

// A filter tree as the scan sees it: mappings (text keys, in order), lists, texts, and null for
// anything else (numbers, flags, none, tuples, sets), which the scan passes over.
using FilterNode = detail::Value;

// Identifiers found in a tree, in the order each key was first met; a later find replaces the
// value in place.
using FoundIdentifiers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive membership of the five identifier keys.
bool is_identifier_key_name(std::string_view key);
// Depth-first scan; the last qualifying occurrence of a key wins.
void scan_identifiers(const FilterNode& node, FoundIdentifiers& ids);
// Records one find: a key met again keeps its place and takes the new value.
void record_identifier(FoundIdentifiers& ids, const std::string& key, const std::string& value);

// Where each identifier placed into a request container comes from.
enum class PlacementSource { Keyword, Tree, Default };
struct Placement {
  std::string key;
  PlacementSource source;
};
// The entries placement adds, in order: keyword identifiers that are set, then tree identifiers,
// each only under a key the container lacks; then the default user id when none of the five
// keys (lower case, exactly) is present.
std::vector<Placement> plan_identifier_placement(const std::vector<std::string>& container_keys,
                                                 const std::vector<std::string>& set_keyword_keys,
                                                 const FoundIdentifiers& tree_ids,
                                                 bool has_default_user_id);
bool identifiers_present(const std::vector<std::string>& container_keys);

// True when a filter tree narrows nothing beyond identifiers: a mapping of identifier entries,
// or an "AND" of such clauses. A server that ignores filters then deletes exactly what was meant.
bool filter_tree_is_identifier_only(const FilterNode& node);

// The text that the tree's conjunctive part (the root and, recursively, the clauses of an "AND")
// requires of the metadata key by plain equality; none when no clause does.
std::optional<std::string> conjunctive_metadata_text(const FilterNode& node, std::string_view key);

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client
