// Pure rules of semantic deduplication: environment parsing, system metadata, conflicting keys,
// canonical choice, merged text, candidate grouping, group plans, counters and partition keys.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "vorn_memory/dedupe/semantic/helpers.hpp"
#include "vorn_memory/dedupe/semantic/job.hpp"
#include "vorn_memory/dedupe/semantic/models.hpp"
#include "vorn_memory/memory_maintenance/settings.hpp"

namespace h = vorn_memory::dedupe::semantic::helpers;
namespace j = vorn_memory::dedupe::semantic::job;
namespace md = vorn_memory::dedupe::semantic::models;

namespace {

// Trims only spaces, tabs and newlines, so a carriage return stays. The early return matters
// because a blank text has no first kept position. The end index is inclusive, hence the + 1: " ab
// " gives b = 1, e = 2 and a length of 2.
std::string ascii_strip(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}
// The cast to unsigned char comes first because std::tolower is undefined for negative values,
// which bytes above 0x7F become where char is signed.
std::string ascii_fold(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs the merge with these two helpers as its strip and fold callbacks. The canonical is passed
// as an index into members, not as an id, and an empty optional means there was no text to merge.
std::optional<std::string> merge(const std::vector<h::MergeMember>& members,
                                 std::size_t canonical = 0) {
  return h::merged_content(members, canonical, ascii_strip, ascii_fold);
}

}  // namespace

TEST(DedupeEnv, ParsersFollowTheDocumentedForms) {
  using Opt = std::optional<std::string>;
  // An unset variable takes the default, but one set to an empty text reads as false even when the
  // default is true.
  EXPECT_TRUE(h::parse_bool_env(std::nullopt, true));
  EXPECT_FALSE(h::parse_bool_env(Opt(""), true));
  for (const char* yes : {" YES ", "On", "1", "y", "true"}) {
    EXPECT_TRUE(h::parse_bool_env(Opt(yes), false)) << yes;
  }
  // The default here is true, so these results show that unrecognised words such as "2" and
  // "enabled" mean false and do not fall back to the default.
  for (const char* no : {"false", "no", "0", "2", "enabled"}) {
    EXPECT_FALSE(h::parse_bool_env(Opt(no), true)) << no;
  }

  EXPECT_EQ(h::parse_int_env(std::nullopt, 7), 7);
  EXPECT_EQ(h::parse_int_env(Opt(" 12 "), 7), 12);
  EXPECT_EQ(h::parse_int_env(Opt("+5"), 7), 5);
  EXPECT_EQ(h::parse_int_env(Opt("-3"), 7), -3);
  // The whole text has to be one decimal integer with at most one sign. Anything else gives the
  // default, and so does an empty text, unlike the boolean parser.
  for (const char* bad : {"", "  ", "1.5", "ten", "0x10", "--1"}) {
    EXPECT_EQ(h::parse_int_env(Opt(bad), 7), 7) << bad;
  }

  EXPECT_DOUBLE_EQ(h::parse_float_env(Opt("0.8"), 0.65), 0.8);
  EXPECT_DOUBLE_EQ(h::parse_float_env(Opt("1e-1"), 0.65), 0.1);
  EXPECT_DOUBLE_EQ(h::parse_float_env(Opt(""), 0.65), 0.65);
  EXPECT_DOUBLE_EQ(h::parse_float_env(Opt("high"), 0.65), 0.65);
  // NaN is passed through instead of being replaced by the default. It needs std::isnan because
  // NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(h::parse_float_env(Opt("nan"), 0.65)));
  EXPECT_EQ(h::parse_float_env(Opt("-Infinity"), 0.65), -std::numeric_limits<double>::infinity());
}

TEST(DedupeEnv, WeekdayAliasesAndTheSettingsShareOneTable) {
  EXPECT_EQ(h::normalize_weekday_alias(" Saturday "), "sat");
  EXPECT_EQ(h::normalize_weekday_alias("THURS"), "thu");
  EXPECT_EQ(h::normalize_weekday_alias("weds"), "wed");
  // Only listed aliases match, not arbitrary prefixes or day numbers. The result is then an empty
  // optional, so the caller has to choose its own fallback day.
  for (const char* bad : {"sa", "thursd", "", "6"}) {
    EXPECT_FALSE(h::normalize_weekday_alias(bad)) << bad;
  }
  // The maintenance settings read the very same parser and defaults.
  EXPECT_EQ(&vorn_memory::memory_maintenance::settings::normalize_weekday_alias,
            &h::normalize_weekday_alias);
  EXPECT_EQ(vorn_memory::memory_maintenance::settings::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES,
            5000);
}

TEST(DedupeMetadata, SystemKeysAreExactAndCaseSensitive) {
  // The last entry, "kg_", shows that the bare prefix is enough to make a key a system key.
  for (const char* key : {"data", "event", "role", "hash", "user_id", "agent_id", "run_id",
                          "actor_id", "source", "target", "is_important", "mark_important_at",
                          "created_at", "updated_at", "retrieved_at", "kg_source_id", "kg_"}) {
    EXPECT_TRUE(h::is_system_metadata_key(key)) << key;
  }
  // Case counts both for whole names ("Role") and for the prefix ("KG_source"). "user_preferences"
  // shows that sharing a beginning with "user_id" is not enough.
  for (const char* key :
       {"graph_namespace", "user_preferences", "Role", "KG_source", "topic", "k"}) {
    EXPECT_FALSE(h::is_system_metadata_key(key)) << key;
  }
}

TEST(DedupeMetadata, ConflictingKeysAreTheDifferingUnionSortedByCodePoint) {
  // The table answers whether both sides hold equal values for a key. Its at() throws for a key
  // not listed, so the lookup also proves that only keys from the two lists are asked about.
  std::map<std::string, bool> equal = {{"b", false}, {"a", false}, {"Topic", false},
                                       {"topic", false}, {"same", true}, {"\xc3\xa9", false}};
  // "same" is on both sides with equal values and drops out. The rest sort by code point: "Topic"
  // (T is 0x54) comes before "a" (0x61), and U+00E9 comes last. "Topic" and "topic" stay two
  // separate keys.
  auto keys = h::conflicting_keys({"b", "same", "Topic", "\xc3\xa9"}, {"a", "topic", "same"},
                                  [&](const std::string& k) { return equal.at(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"Topic", "a", "b", "topic", "\xc3\xa9"}));
  // With no keys on either side the result is empty, even though this callback would call any key
  // different.
  EXPECT_TRUE(h::conflicting_keys({}, {}, [](const std::string&) { return false; }).empty());
}

TEST(DedupeCanonical, RankOrdersImportanceRecencyLengthThenId) {
  const double inf = std::numeric_limits<double>::infinity();
  // The ranks are written as importance, recency in seconds, length and id, which is also the
  // order in which they are compared.
  struct Case {
    const char* name;
    std::vector<h::CanonicalRank> ranks;
    std::size_t expected;
  };
  // In the first four cases the loser is ahead in a later field, so a swapped comparison order
  // would show. Ids compare as text: "a10" loses to "a9" because '1' sorts before '9' at the
  // second character.
  const std::vector<Case> cases = {
      {"important beats newer", {{false, 200, 5, "a"}, {true, 100, 1, "b"}}, 1},
      {"newer wins", {{false, 100, 50, "z"}, {false, 200, 1, "a"}}, 1},
      {"no time ranks last", {{false, -inf, 99, "z"}, {false, 1, 1, "a"}}, 1},
      {"longer wins", {{false, 5, 3, "z"}, {false, 5, 4, "a"}}, 1},
      {"greater id wins", {{false, 5, 3, "a"}, {false, 5, 3, "b"}}, 1},
      {"character order, not numeric", {{false, 5, 3, "a10"}, {false, 5, 3, "a9"}}, 1},
      {"empty id loses", {{false, 5, 3, "x"}, {false, 5, 3, ""}}, 0},
      {"tie keeps the first", {{false, 5, 3, "x"}, {false, 5, 3, "x"}}, 0},
  };
  // The result is an index into ranks. A later row has to be strictly better to replace an earlier
  // one, so two equal rows give 0.
  for (const Case& c : cases) EXPECT_EQ(h::select_canonical(c.ranks), c.expected) << c.name;
  // An empty group has no valid index to return, so it throws; callers need at least one rank.
  EXPECT_THROW(h::select_canonical({}), std::invalid_argument);
}

TEST(DedupeCanonical, RecencyAndLength) {
  // 10:00 at +02:00 is 08:00 UTC. The next two lines reach the same second with Z and with no
  // offset at all, so a time without an offset is read as UTC.
  double a = h::recency_seconds(std::string("2025-01-01T10:00:00+02:00"), std::nullopt);
  EXPECT_EQ(a, h::recency_seconds(std::string("2025-01-01T08:00:00Z"), std::nullopt));
  EXPECT_EQ(a, h::recency_seconds(std::string("2025-01-01T08:00:00"), std::nullopt));
  // A date alone means midnight UTC: 1735689600 is 2025-01-01T00:00:00Z.
  EXPECT_EQ(h::recency_seconds(std::string("2025-01-01"), std::nullopt), 1735689600.0);
  // An unreadable updated_at lets created_at decide; a readable one decides alone.
  EXPECT_EQ(h::recency_seconds(std::string("yesterday"), std::string("2025-01-01")), 1735689600.0);
  // created_at is a year later here and still ignored, so the two times are not combined by taking
  // the later one.
  EXPECT_EQ(h::recency_seconds(std::string("2025-01-01"), std::string("2026-01-01")), 1735689600.0);
  // With no readable time the result is minus infinity, which ranks the row below any row with a
  // finite time.
  EXPECT_EQ(h::recency_seconds(std::string(""), std::nullopt),
            -std::numeric_limits<double>::infinity());
  // The trailing space counts: the length is taken from the text as stored, not from its trimmed
  // form.
  EXPECT_EQ(h::code_point_length("ab "), 3u);
  EXPECT_EQ(h::code_point_length("\xe6\x97\xa5\xe6\x9c\xac"), 2u);  // two CJK characters
}

TEST(DedupeMerge, CanonicalFirstThenDistinctTrimmedTexts) {
  // Texts are compared trimmed and folded but written in the form seen first, so "likes green tea
  // " adds nothing and the capital L survives.
  EXPECT_EQ(merge({{"c", "Likes green tea"}, {"c", "Likes green tea"}, {"d", "likes green tea "},
                   {"e", "Likes jasmine tea"}}),
            "Likes green tea; Likes jasmine tea");
  // Containment does not fold texts together.
  EXPECT_EQ(merge({{"1", "Likes tea"}, {"2", "Likes tea with milk"}}),
            "Likes tea; Likes tea with milk");
  // A member carrying the canonical's id adds nothing.
  EXPECT_EQ(merge({{"1", "Likes tea"}, {"1", "Something else"}}), "Likes tea");
  // A blank canonical gives way to the others; all-blank gives no merge at all.
  EXPECT_EQ(merge({{"1", "  "}, {"2", "Likes tea"}}), "Likes tea");
  EXPECT_EQ(merge({{"1", "  "}, {"2", ""}}), std::nullopt);
  // The canonical is placed first even when it is not first in the group.
  EXPECT_EQ(merge({{"1", "B"}, {"2", "A"}}, 1), "A; B");
}

TEST(DedupeMerge, EarlierMergesSplitIntoPartsSoMergingAgainAddsNothing) {
  const std::string merged = "Likes tea; Likes coffee";
  struct Case {
    std::vector<h::MergeMember> members;
    std::optional<std::string> expected;
  };
  // In the third case the member splits into "Likes water" and "Likes tea". The second is already
  // present, so only the first is appended after the canonical's own parts.
  const Case cases[] = {
      {{{"1", merged}, {"2", "likes tea "}}, merged},
      {{{"1", merged}, {"2", "Likes coffee; LIKES TEA"}}, merged},
      {{{"1", merged}, {"2", "Likes water; Likes tea"}}, merged + "; Likes water"},
      // Duplicate parts left by older runs collapse; blank pieces go.
      {{{"1", "Likes tea; likes tea;  ; Likes coffee"}}, merged},
      // Only "; " separates parts: a bare semicolon is part of the fact.
      {{{"1", "Ratio 3;4"}, {"2", "Ratio 3;4"}}, "Ratio 3;4"},
      {{{"1", " ; "}, {"2", ""}}, std::nullopt},
  };
  // The failure label reads members[0], so a case added here needs at least one member.
  for (const Case& c : cases) EXPECT_EQ(merge(c.members), c.expected) << c.members[0].content;
  // Running the merge over its own output is a fixed point.
  std::optional<std::string> once = merge({{"1", "A; b"}, {"2", "B; c"}, {"3", "a"}});
  EXPECT_EQ(merge({{"1", *once}, {"2", "B; c"}, {"3", "a"}}), once);

  // Coverage asks whether the canonical already holds the member's parts, which tells if a member
  // can go without the canonical being rewritten.
  auto covered = [](std::string_view canonical, std::string_view member) {
    return h::parts_covered(canonical, member, ascii_strip, ascii_fold);
  };
  EXPECT_TRUE(covered(merged, " LIKES COFFEE"));
  EXPECT_TRUE(covered(merged, "Likes coffee; likes tea"));
  // A blank member has no parts, so there is nothing to lose and it counts as covered.
  EXPECT_TRUE(covered(merged, "  "));
  // One part that the canonical lacks is enough to make the whole member uncovered.
  EXPECT_FALSE(covered(merged, "Likes tea; allergic to peanuts"));
  // Parts are compared whole, so a shorter fact contained in a longer one is not covered.
  EXPECT_FALSE(covered("Likes tea with milk", "Likes tea"));
}

TEST(DedupeGrouping, PassesOverTakenRowsAndTakesOnlyCompatibleOnes) {
  struct Cand {
    std::optional<std::string> id;
    std::vector<std::string> conflicts;
  };
  // Index 0 is the anchor itself, index 1 has no id and index 2 was taken before; these three are
  // passed over and land in neither list.
  std::vector<Cand> cands = {{"anchor", {}},       {std::nullopt, {}}, {"seen", {}},
                             {"A", {}},            {"B", {"topic"}},  {"C", {}},
                             {"D", {"lang", "a"}}, {"A", {}}};
  std::set<std::string> taken = {"anchor", "seen"};
  // The last callback has to update the same set that the third one reads. That is how taking "A"
  // at index 3 makes the grouping pass over the second "A" at index 7.
  j::Grouping g = j::group_candidates(
      "anchor", cands.size(), [&](std::size_t i) { return cands[i].id; },
      [&](std::size_t i) { return cands[i].conflicts; },
      [&](const std::string& id) { return taken.count(id) > 0; },
      [&](const std::string& id) { taken.insert(id); });
  EXPECT_EQ(g.compatible, (std::vector<std::size_t>{3, 5}));  // the second "A" is already taken
  // "B" and "D" are reported here but not marked as taken, so a later anchor can still group them.
  EXPECT_EQ(g.incompatible, (std::vector<std::size_t>{4, 6}));
  // The conflicts of both refused rows are joined into one set, which is why "a" and "lang" from
  // "D" stand beside "topic" from "B".
  EXPECT_EQ(g.incompatible_keys, (std::set<std::string>{"a", "lang", "topic"}));
  EXPECT_EQ(taken, (std::set<std::string>{"anchor", "seen", "A", "C"}));
}

TEST(DedupeGroupPlan, ImportantRowsAndRowsWithoutIdAreNeverDeleted) {
  std::vector<j::GroupMember> members = {
      {"a", false}, {std::nullopt, false}, {"c", true}, {"d", false}, {"c", false}};
  // The canonical is index 2, the important "c". The row without an id is left out of the group
  // ids, while the repeated "c" is listed twice.
  j::GroupPlan plan = j::plan_group(members, 2);
  EXPECT_EQ(plan.group_ids, (std::vector<std::string>{"a", "c", "d", "c"}));
  // The second "c" shares the canonical's id and stays.
  EXPECT_EQ(plan.delete_ids, (std::vector<std::string>{"a", "d"}));
  // The important canonical is included in this count.
  EXPECT_EQ(plan.important_count, 1u);

  // An important canonical is never rewritten: members holding facts of their own stay.
  j::GroupPlan kept = j::plan_group(
      {{"a", false, true}, {"b", true, true}, {"c", false, false}, {"d", false, true}}, 1);
  EXPECT_EQ(kept.delete_ids, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(kept.kept_ids, (std::vector<std::string>{"c"}));
  // A canonical that is merged into loses nothing, whatever the members hold.
  j::GroupPlan merged = j::plan_group({{"a", false, true}, {"c", false, false}}, 0);
  EXPECT_EQ(merged.delete_ids, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(merged.kept_ids.empty());

  // Both the canonical and the other important member count, giving 2.
  EXPECT_EQ(j::plan_group({{"x", true}, {"y", true}}, 0).important_count, 2u);
  EXPECT_TRUE(j::plan_group({{"x", false}, {std::nullopt, false}}, 0).delete_ids.empty());

  // Returns the requested ids that are missing from the confirmed ones, in request order. The
  // order of the confirmations does not matter.
  EXPECT_EQ(j::unconfirmed_deletes({"a", "b", "c"}, {"c", "a"}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(j::unconfirmed_deletes({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
}

TEST(DedupeCounters, EachEventFeedsItsOwnCounters) {
  // The arguments are the event name, whether the canonical was rewritten and how many rows were
  // deleted.
  j::DecisionTally merged = j::tally_decision("dedupe_group_merged", true, 3);
  EXPECT_EQ(merged.merged_groups, 1);
  EXPECT_EQ(merged.updated_memories, 1);
  EXPECT_EQ(merged.deleted_memories, 3);
  EXPECT_FALSE(merged.warn_partial);
  j::DecisionTally partial = j::tally_decision("dedupe_group_partial", false, 1);
  EXPECT_EQ(partial.partial_groups, 1);
  EXPECT_EQ(partial.updated_memories, 0);
  EXPECT_EQ(partial.deleted_memories, 1);
  EXPECT_TRUE(partial.warn_partial);
  EXPECT_EQ(j::tally_decision("dedupe_group_skipped_important", true, 9).skipped_important_groups,
            1);
  // An important canonical that kept every other member rewrote and removed nothing.
  j::DecisionTally kept = j::tally_decision("dedupe_group_merged", false, 0);
  EXPECT_EQ(kept.merged_groups, 0);
  EXPECT_EQ(kept.skipped_groups, 1);
  // Deletions alone are enough to count a group as merged, even without a rewrite.
  EXPECT_EQ(j::tally_decision("dedupe_group_merged", false, 2).merged_groups, 1);
  // An unknown or empty event name counts as a skipped group, and the rewrite flag and the 4
  // deletions passed with it are ignored.
  for (const char* other : {"dedupe_group_skipped", "something_else", ""}) {
    j::DecisionTally t = j::tally_decision(other, true, 4);
    EXPECT_EQ(t.skipped_groups, 1) << other;
    EXPECT_EQ(t.deleted_memories + t.updated_memories, 0) << other;
  }
}

TEST(DedupeBuffering, HoldsAtMostTheLimitAndNothingOncePassed) {
  long long count = 0;
  bool over = false;
  int held = 0;
  for (int row = 0; row < 5; ++row) {
    // With a limit of 3, rows one to three are held. The fourth passes the limit and empties the
    // buffer, and the fifth is counted but not held. Count and flag have to be carried from one
    // call to the next.
    j::BufferStep s = j::buffer_row(count, over, 3);
    count = s.memory_count;
    over = s.over_limit;
    if (s.drop_pending) held = 0;
    if (s.keep) ++held;
    // Checked after each row because the final held value of 0 would not reveal an earlier peak
    // above the limit.
    EXPECT_LE(held, 3);
  }
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(over);
  EXPECT_EQ(held, 0);
  // Exactly at the limit everything is kept.
  j::BufferStep at = j::buffer_row(2, false, 3);
  EXPECT_TRUE(at.keep);
  EXPECT_FALSE(at.over_limit);
}

TEST(DedupePartition, KeysAndScopeResolution) {
  // An assistant memory has the agent as source and the user as target, so the last two parts
  // mirror the two before them.
  EXPECT_EQ(md::partition_key("ASSISTANT", "u", "a", std::string("a"), std::string("u")),
            "ASSISTANT:u:a:a:u");
  // Parts are joined as given: spaces are not trimmed, a colon inside an id is not escaped, and a
  // missing source or target is written as None.
  EXPECT_EQ(md::partition_key("USER", " u ", "a:b", std::nullopt, std::nullopt),
            "USER: u :a:b:None:None");
  EXPECT_EQ(md::scope_source_target("USER", "u", "a"),
            std::make_pair(std::string("u"), std::string("a")));
  EXPECT_EQ(md::scope_source_target("ASSISTANT", "u", "a"),
            std::make_pair(std::string("a"), std::string("u")));
  // The role has to match exactly in upper case; any other spelling tested here gives no pair
  // instead of a guess.
  EXPECT_FALSE(md::scope_source_target("user", "u", "a"));
}
