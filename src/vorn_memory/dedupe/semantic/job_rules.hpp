// The plain rules of the deduplication pass: how a partition holds its rows, which candidates
// group together, what a merge deletes or keeps, and what each decision counts.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_memory::dedupe::semantic::job {

inline constexpr const char* EVENT_GROUP_MERGED = "dedupe_group_merged";
inline constexpr const char* EVENT_GROUP_PARTIAL = "dedupe_group_partial";
inline constexpr const char* EVENT_GROUP_SKIPPED = "dedupe_group_skipped";
inline constexpr const char* EVENT_GROUP_SKIPPED_IMPORTANT = "dedupe_group_skipped_important";

// One scanned row counted into a buffered partition.
struct BufferStep {
  long long memory_count = 0;
  bool over_limit = false;
  bool keep = false;           // append the row to the pending rows
  bool drop_pending = false;   // the limit was just passed: release what is held
};
// `max_target_memories` above 0 bounds the rows held; past it the partition holds none.
BufferStep buffer_row(long long memory_count, bool over_limit, double max_target_memories);

// One anchor's candidates split by compatibility; indices into the candidate list.
struct Grouping {
  std::vector<std::size_t> compatible, incompatible;
  std::set<std::string> incompatible_keys;
};
// Candidates without id, the anchor's own hit and rows already taken are passed over; a
// compatible candidate is taken at once, so it joins no later group of the partition.
template <typename IdOf, typename ConflictsOf, typename IsTaken, typename MarkTaken>
Grouping group_candidates(const std::string& anchor_id, std::size_t count, IdOf&& id_of,
                          ConflictsOf&& conflicts_of, IsTaken&& is_taken, MarkTaken&& mark_taken) {
  Grouping out;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> id = id_of(i);
    if (!id || *id == anchor_id || is_taken(*id)) continue;
    std::vector<std::string> conflicts = conflicts_of(i);
    if (!conflicts.empty()) {
      out.incompatible.push_back(i);
      out.incompatible_keys.insert(conflicts.begin(), conflicts.end());
    } else {
      out.compatible.push_back(i);
      mark_taken(*id);
    }
  }
  return out;
}

// A member of a compatible group: its id (nullopt for none or empty), its importance and
// whether the canonical's text already holds every part of its text.
struct GroupMember {
  std::optional<std::string> id;
  bool important = false;
  bool covered = true;
};
struct GroupPlan {
  std::vector<std::string> group_ids;   // every member with an id, in group order
  // Members with an id other than the canonical's that are not important. An important canonical
  // is never rewritten, so only members whose text it already holds may go.
  std::vector<std::string> delete_ids;
  // Members an important canonical keeps on purpose: they hold facts its text does not.
  std::vector<std::string> kept_ids;
  std::size_t important_count = 0;
};
GroupPlan plan_group(const std::vector<GroupMember>& members, std::size_t canonical);
// The delete ids, in order, that the delete did not confirm.
std::vector<std::string> unconfirmed_deletes(const std::vector<std::string>& delete_ids,
                                             const std::vector<std::string>& deleted_ids);

// What one decision adds to the run's counters besides processed_groups.
struct DecisionTally {
  long long merged_groups = 0, partial_groups = 0, skipped_groups = 0, skipped_important_groups = 0;
  long long updated_memories = 0, deleted_memories = 0;
  bool warn_partial = false;
};
DecisionTally tally_decision(std::string_view event, bool updated, std::size_t deleted_count);

}  // namespace vorn_memory::dedupe::semantic::job
