// Records of semantic deduplication: the partition a run works in, the decision about one
// duplicate group, the run's counters, and the per-partition and per-anchor working state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/common.hpp"

namespace vorn_memory::dedupe::semantic::models {

inline constexpr const char* kScopeUnsupportedMessage =
    "scope must be one of the supported memory scopes";
inline constexpr const char* kFilterUnavailableMessage =
    "source and target must be available for dedupe filtering";

// (source, target) of a partition of this scope: the user speaks in USER, the agent in
// ASSISTANT. Nullopt for any other scope text.
std::optional<std::pair<std::string, std::string>> scope_source_target(
    std::string_view scope, const std::string& user_id, const std::string& agent_id);

// scope:user:agent:source:target, an absent part written "None"; equal keys, same partition.
std::string partition_key(std::string_view scope, std::string_view user_id,
                          std::string_view agent_id, const std::optional<std::string>& source,
                          const std::optional<std::string>& target);

// The partition target of a stored row, or None when its metadata names no partition.
nb::object build_target_from_chunk(nb::handle chunk);

// partition_key() of the target a row would get, read without building the target. `known` is
// false when a name that building consults has been replaced: the caller builds the target.
struct RowPartitionKey {
  bool known = false;
  const std::string* key = nullptr;  // null: the row names no partition; else valid until the next row
};
// Whether the target is an instance of the library's own target model (not a subclass).
bool is_own_target(nb::handle target);
// target.scopes() and target.metadata_filter(); the own methods of the own model run directly.
nb::object target_scopes(nb::handle target);
nb::object target_metadata_filter(nb::handle target);

// Partition keys of consecutive rows and of the current target. Rows of one partition carry the
// same stored values, so a row whose values are the previous row's gets the previous key, and
// a target whose fields are the objects they were gets its previous key.
class PartitionKeys {
 public:
  RowPartitionKey of_row(nb::handle chunk);
  // target.partition_key(), valid until the next call.
  const std::string& of_target(nb::handle target);

 private:
  nb::object row_values_[3];  // role, source, target as stored
  std::optional<std::string> row_key_;
  bool row_known_ = false;
  nb::object target_;
  nb::object target_fields_[5];
  std::string target_key_;
};

void bind(nb::module_& m);

}  // namespace vorn_memory::dedupe::semantic::models
