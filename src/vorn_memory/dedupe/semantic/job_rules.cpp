#include "vorn_memory/dedupe/semantic/job_rules.hpp"

namespace vorn_memory::dedupe::semantic::job {

BufferStep buffer_row(long long memory_count, bool over_limit, double max_target_memories) {
  BufferStep step{memory_count + 1, over_limit, false, false};
  if (max_target_memories > 0 && static_cast<double>(step.memory_count) > max_target_memories) {
    step.over_limit = true;
    step.drop_pending = true;
  } else {
    step.keep = !over_limit;
  }
  return step;
}

GroupPlan plan_group(const std::vector<GroupMember>& members, std::size_t canonical) {
  GroupPlan plan;
  const std::optional<std::string>& canonical_id = members[canonical].id;
  bool keep_uncovered = members[canonical].important;
  for (const GroupMember& m : members) {
    if (m.important) ++plan.important_count;
    if (!m.id) continue;
    plan.group_ids.push_back(*m.id);
    // Important rows are never deleted; with at most one of them, it is the canonical.
    if (m.id == canonical_id || m.important) continue;
    if (keep_uncovered && !m.covered) {
      plan.kept_ids.push_back(*m.id);
      continue;
    }
    plan.delete_ids.push_back(*m.id);
  }
  return plan;
}

std::vector<std::string> unconfirmed_deletes(const std::vector<std::string>& delete_ids,
                                             const std::vector<std::string>& deleted_ids) {
  std::set<std::string> confirmed(deleted_ids.begin(), deleted_ids.end());
  std::vector<std::string> out;
  for (const std::string& id : delete_ids) {
    if (!confirmed.count(id)) out.push_back(id);
  }
  return out;
}

DecisionTally tally_decision(std::string_view event, bool updated, std::size_t deleted_count) {
  DecisionTally t;
  // A merge that neither rewrote the canonical nor removed a member (an important canonical that
  // keeps every other member) changed nothing: it is not counted as merged.
  bool merged = event == EVENT_GROUP_MERGED && (updated || deleted_count > 0);
  bool partial = event == EVENT_GROUP_PARTIAL;
  if (merged || partial) {
    (merged ? t.merged_groups : t.partial_groups) = 1;
    t.updated_memories = updated ? 1 : 0;
    t.deleted_memories = static_cast<long long>(deleted_count);
    t.warn_partial = partial;
  } else if (event == EVENT_GROUP_SKIPPED_IMPORTANT) {
    t.skipped_important_groups = 1;
  } else {
    t.skipped_groups = 1;
  }
  return t;
}

}  // namespace vorn_memory::dedupe::semantic::job
