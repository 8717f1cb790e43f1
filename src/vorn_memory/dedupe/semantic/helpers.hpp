// Semantic deduplication's vocabulary and pure rules: settings defaults and environment parsing,
// reason codes, which metadata is the caller's own, the canonical choice of a duplicate group and
// the text a merge writes. The maintenance settings read their dedupe values from here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::dedupe::semantic::helpers {

inline constexpr const char* MEMORY_DEDUP_ENABLED_ENV = "MEMORY_DEDUP_ENABLED";
inline constexpr const char* MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV =
    "MEMORY_DEDUP_SIMILARITY_THRESHOLD";
inline constexpr const char* MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV =
    "MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR";
inline constexpr const char* MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV =
    "MEMORY_DEDUP_MAX_TARGET_MEMORIES";
inline constexpr const char* MEMORY_DEDUP_LOOKBACK_DAYS_ENV = "MEMORY_DEDUP_LOOKBACK_DAYS";
inline constexpr bool DEFAULT_MEMORY_DEDUP_ENABLED = false;
inline constexpr double DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD = 0.65;
inline constexpr long long DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR = 100;
inline constexpr long long DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES = 5000;
inline constexpr long long DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS = 7;
inline constexpr double MIN_THRESHOLD = 0.0;
inline constexpr double MAX_THRESHOLD = 1.0;

inline constexpr long long SCAN_PAGE_SIZE = 100;
inline constexpr long long MIN_DUPLICATE_GROUP_SIZE = 2;

inline constexpr const char* SKIP_REASON_INCOMPATIBLE_METADATA = "incompatible_custom_metadata";
inline constexpr const char* SKIP_REASON_MULTIPLE_IMPORTANT = "multiple_important_memories";
inline constexpr const char* SKIP_REASON_CANONICAL_UPDATE_FAILED = "canonical_update_failed";
inline constexpr const char* SKIP_REASON_TARGET_TOO_LARGE = "target_too_large";
inline constexpr const char* PARTIAL_REASON_DELETE_INCOMPLETE = "delete_incomplete";
// A member kept beside an important canonical (never rewritten) whose text lacks its facts.
inline constexpr const char* KEEP_REASON_UNCOVERED_FACTS = "facts_missing_from_important_canonical";

inline constexpr const char* ROLE_USER = "user";
inline constexpr const char* ROLE_ASSISTANT = "assistant";

inline constexpr std::array<std::string_view, 3> kTimestampMetadataKeys = {
    "created_at", "updated_at", "retrieved_at"};
inline constexpr std::array<std::string_view, 15> kSystemMetadataKeys = {
    "data",       "event",        "role",          "hash",       "user_id",
    "agent_id",   "run_id",       "actor_id",      "source",     "target",
    "is_important", "mark_important_at", "created_at", "updated_at", "retrieved_at"};
inline constexpr std::array<std::string_view, 1> kSystemMetadataPrefixes = {"kg_"};
// Payload keys newer engines store with every memory (keyword-search text, fact attribution) and
// leave out of their own read results; a scanned row carries them, a searched row does not.
inline constexpr std::array<std::string_view, 2> kEnginePayloadMetadataKeys = {
    "text_lemmatized", "attributed_to"};

inline constexpr const char* kWeekdayAliasMessage =
    "cron_day must be a valid weekday alias such as 'sat' or 'saturday'";
// Every accepted weekday form (lower case) and its short alias.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kWeekdayAliases = {{
    {"mon", "mon"},       {"monday", "mon"},   {"tue", "tue"},  {"tues", "tue"},
    {"tuesday", "tue"},   {"wed", "wed"},      {"weds", "wed"}, {"wednesday", "wed"},
    {"thu", "thu"},       {"thur", "thu"},     {"thurs", "thu"}, {"thursday", "thu"},
    {"fri", "fri"},       {"friday", "fri"},   {"sat", "sat"},  {"saturday", "sat"},
    {"sun", "sun"},       {"sunday", "sun"},
}};
// Monday 0 to Sunday 6.
inline constexpr const char* WEEKDAY_INDEX_TO_ALIAS[7] = {"mon", "tue", "wed", "thu",
                                                          "fri", "sat", "sun"};

// Text to number as the environment parser reads it; nullopt when it does not convert.
std::optional<double> try_parse_float(std::string_view text);

// Environment text parsers: an absent value (nullopt) gives the fallback; unreadable text gives
// the fallback for numbers and false for booleans.
bool parse_bool_env(const std::optional<std::string>& value, bool fallback);
double parse_float_env(const std::optional<std::string>& value, double fallback);
long long parse_int_env(const std::optional<std::string>& value, long long fallback);
// Trimmed, lower-cased and looked up; nullopt for a form outside the table.
std::optional<std::string> normalize_weekday_alias(std::string_view value);

// Keys written by the engine, the result shaping and the library's own bookkeeping.
bool is_system_metadata_key(std::string_view key);

// The custom keys (either row's) whose values differ, sorted by code point. `left` and `right`
// are the custom keys of both rows; `values_equal(key)` compares the two values, a missing one
// reading as none.
template <typename ValuesEqual>
std::vector<std::string> conflicting_keys(const std::vector<std::string>& left,
                                          const std::vector<std::string>& right,
                                          ValuesEqual&& values_equal) {
  std::set<std::string> keys(left.begin(), left.end());
  keys.insert(right.begin(), right.end());
  std::vector<std::string> out;
  // std::set orders UTF-8 bytes, which is code point order.
  for (const std::string& key : keys) {
    if (!values_equal(key)) out.push_back(key);
  }
  return out;
}

// Unicode code points of UTF-8 text.
std::size_t code_point_length(std::string_view utf8);

// Seconds since the epoch of "updated_at", else of "created_at", else minus infinity.
double recency_seconds(const std::optional<std::string>& updated_at,
                       const std::optional<std::string>& created_at);

// What decides which member of a duplicate group is kept.
struct CanonicalRank {
  bool important = false;
  double recency = 0;
  std::size_t length = 0;
  std::string id;  // empty for a member without id
};
// Importance, then recency, then length, then id; a tie keeps the earlier member.
// Throws std::invalid_argument for an empty group.
std::size_t select_canonical(const std::vector<CanonicalRank>& ranks);

// One member's id (nullopt for none) and its content as text.
struct MergeMember {
  std::optional<std::string> id;
  std::string content;
};

inline constexpr std::string_view kMergeSeparator = "; ";

// The parts a merge wrote into a text: its pieces between "; ", trimmed, blanks left out. A text
// that was never merged is one part.
template <typename Strip>
std::vector<std::string> content_parts(std::string_view content, Strip&& strip) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = content.find(kMergeSeparator, start);
    std::string part = strip(std::string(content.substr(start, end - start)));
    if (!part.empty()) out.push_back(std::move(part));
    if (end == std::string_view::npos) break;
    start = end + kMergeSeparator.size();
  }
  return out;
}

// Parts folded to what makes two of them the same part.
template <typename Strip, typename Fold>
std::vector<std::string> folded_parts(std::string_view content, Strip&& strip, Fold&& fold) {
  std::vector<std::string> out;
  for (const std::string& part : content_parts(content, strip)) out.push_back(fold(part));
  return out;
}

// Whether every part of `content` is already a part of the canonical's text, so deleting it loses
// nothing. A blank text has nothing to lose.
template <typename Strip, typename Fold>
bool parts_covered(std::string_view canonical, std::string_view content, Strip&& strip,
                   Fold&& fold) {
  std::vector<std::string> have = folded_parts(canonical, strip, fold);
  for (const std::string& key : folded_parts(content, strip, fold)) {
    if (std::find(have.begin(), have.end(), key) == have.end()) return false;
  }
  return true;
}

// The parts of a merge joined by "; ": the canonical's parts first, then each other member's
// parts unless they fold to a part already taken. Splitting earlier merges into their parts keeps
// the merge idempotent: running it again on its own output adds nothing. Nullopt when every text
// is blank (the caller keeps the canonical's content as stored). `strip` and `fold` are the host's
// str.strip and str.casefold.
template <typename Strip, typename Fold>
std::optional<std::string> merged_content(const std::vector<MergeMember>& members,
                                          std::size_t canonical, Strip&& strip, Fold&& fold) {
  std::vector<const MergeMember*> order{&members[canonical]};
  for (const MergeMember& m : members) {
    if (m.id != members[canonical].id) order.push_back(&m);
  }
  std::vector<std::string> parts, folded;
  for (const MergeMember* m : order) {
    for (std::string& text : content_parts(m->content, strip)) {
      std::string key = fold(text);
      if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
      folded.push_back(std::move(key));
      parts.push_back(std::move(text));
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out.append(kMergeSeparator);
    out += parts[i];
  }
  return out;
}

// ---- host boundary ---------------------------------------------------------------------------
// Operations on memory rows (`Chunk`-like: id, content, metadata, score), shared with the job.
nb::list conflicting_custom_metadata_keys(nb::handle left, nb::handle right);
// The same over the rows' custom metadata (custom_metadata_of), so one row's is read once.
nb::dict custom_metadata_of(nb::handle chunk);
nb::list conflicting_custom_keys(const nb::dict& left, const nb::dict& right);
// Whether custom_metadata_of(chunk) would hold any key, without building it for a plain dict.
bool has_custom_metadata(nb::handle chunk);
// Index of the canonical member of a non-empty group (ValueError for an empty one).
std::size_t canonical_index(const nb::list& members);

// What choosing the canonical and merging read of one group member, read once.
struct MemberFacts {
  std::optional<std::string> id;  // chunk_id
  std::string content;            // the content as text, empty for none
  bool important = false;
  double recency = 0;
};
std::vector<MemberFacts> member_facts(const nb::list& group);
// canonical_index over read facts.
std::size_t canonical_of(const std::vector<MemberFacts>& facts);
// The merge of build_merged_content; nullopt when the canonical's content stays as stored.
std::optional<std::string> merged_text(const std::vector<MemberFacts>& facts,
                                       std::size_t canonical);
// content_covered over read facts.
bool covered(const MemberFacts& canonical, const MemberFacts& member);
// Whether chunk_is_important still applies the library's own rule, so asking it again about the
// same row gives the same answer.
bool importance_rule_is_own();
nb::object select_canonical_memory(nb::handle group);
nb::object build_merged_content(nb::handle canonical, nb::handle group);
// Whether every part of the member's text is already in the canonical's text.
bool content_covered(nb::handle canonical, nb::handle member);
bool chunk_is_important(nb::handle chunk);
nb::object max_score(nb::handle values);
// A row's id as text; nullopt for none (and for a value that is not text).
std::optional<std::string> chunk_id(nb::handle chunk);

void bind(nb::module_& m);

}  // namespace vorn_memory::dedupe::semantic::helpers
