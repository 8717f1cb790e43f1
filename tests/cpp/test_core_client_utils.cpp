// Chunk keys and ordering, digests, time-filter conversion and text hashing, without a host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/clients/utils.hpp"

namespace u = vorn_memory::clients::utils;

namespace {

// ---- chunk ordering ------------------------------------------------------------------------

struct Entry {
  // A label for the expected order alone; the code under test does not see it.
  std::string name;
  // Entries with the same key count as duplicates of one another.
  std::string key;
  // Empty means unscored, which the replacement rules treat differently from a score of 0.
  std::optional<double> score;
};

// Passes the entries as parallel arrays and turns the returned indices back into names. With a
// counter given, it also counts how often the score callback runs.
std::vector<std::string> dedupe_names(const std::vector<Entry>& entries,
                                      int* score_reads = nullptr) {
  std::vector<std::string> keys;
  std::vector<double> sort_scores;
  for (const auto& e : entries) {
    keys.push_back(e.key);
    // For sorting, an unscored entry counts as 0.0, while the callback still reports it as having
    // no score.
    sort_scores.push_back(e.score.value_or(0.0));
  }
  auto order = u::dedupe_order(
      keys,
      [&](std::size_t i) {
        if (score_reads) ++*score_reads;
        return entries[i].score;
      },
      sort_scores);
  std::vector<std::string> names;
  for (auto i : order) names.push_back(entries[i].name);
  return names;
}

using Names = std::vector<std::string>;

// After the replacement the slots hold C .2, A2 .9, D .9. Sorting by falling score keeps ties in
// slot order, giving A2, D, C; had A2 been appended at the end, D would come first.
TEST(ChunkDedupe, LaterDuplicateReplacesInPlaceOfFirst) {
  // C(c, .2), A(a, .5), A2(a, .9), D(d, .9): A2 takes A's place, which lies before D.
  EXPECT_EQ(dedupe_names(
                {{"C", "id:c", 0.2}, {"A", "id:a", 0.5}, {"A2", "id:a", 0.9}, {"D", "id:d", 0.9}}),
            (Names{"A2", "D", "C"}));
}

// A later duplicate replaces the held entry only if both have a score and its own is strictly
// higher.
TEST(ChunkDedupe, ReplacementRules) {
  struct Case {
    const char* what;
    std::vector<Entry> in;
    Names out;
  };
  // In the case with a negative score, the unscored entry sorts as 0.0 and so lands between 0.1
  // and -0.1. In the case of equal scores, x2 takes the first slot, while y and z stay in their
  // order of appearance.
  const std::vector<Case> cases = {
      {"higher later score wins", {{"a1", "id:a", 0.5}, {"a2", "id:a", 0.9}}, {"a2"}},
      {"equal scores keep the first", {{"a1", "id:a", 0.5}, {"a2", "id:a", 0.5}}, {"a1"}},
      {"lower later score loses", {{"a1", "id:a", 0.9}, {"a2", "id:a", 0.5}}, {"a1"}},
      {"unscored first stays", {{"a1", "id:a", std::nullopt}, {"a2", "id:a", 0.9}}, {"a1"}},
      {"unscored later never replaces",
       {{"a1", "id:a", 0.5}, {"a2", "id:a", std::nullopt}},
       {"a1"}},
      {"negative after unscored after positive",
       {{"neg", "id:n", -0.1}, {"none", "id:z", std::nullopt}, {"pos", "id:p", 0.1}},
       {"pos", "none", "neg"}},
      {"equal sort scores keep first appearance",
       {{"x", "id:x", 0.3}, {"y", "id:y", 0.3}, {"x2", "id:x", 0.4}, {"z", "id:z", 0.3}},
       {"x2", "y", "z"}},
      {"empty input", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_names(c.in), c.out) << c.what;
}

TEST(ChunkDedupe, ScoresReadOnlyOnComparisonsAndAnewEachTime) {
  int reads = 0;
  dedupe_names({{"a", "id:a", 0.1}, {"b", "id:b", 0.2}}, &reads);
  // Without a shared key there is nothing to compare, and the sort uses the separate sort scores,
  // not the callback.
  EXPECT_EQ(reads, 0);
  dedupe_names({{"a", "id:a", 0.1}, {"a2", "id:a", 0.2}, {"a3", "id:a", 0.3}}, &reads);
  // The counter was still 0. First a meets a2, then the winner a2 meets a3, at two reads a time.
  EXPECT_EQ(reads, 4);  // two comparisons, both scores read each time
}

// The prefixes keep the three kinds of key apart, so an id cannot collide with a content hash of
// the same text.
TEST(ChunkKeys, Forms) {
  EXPECT_EQ(u::id_chunk_key("c1"), "id:c1");
  EXPECT_EQ(u::identity_chunk_key(140234), "tmp:140234");
  // SHA-1 of "" and of "hello world".
  EXPECT_EQ(u::content_chunk_key(""), "h:da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(u::content_chunk_key("hello world"), "h:2aae6c35c94fcfb415dbe95f408b9ce91ee846ed");
  // The text is hashed as it stands: one extra blank makes a different key.
  EXPECT_NE(u::content_chunk_key("hello world"), u::content_chunk_key("hello  world"));
}

// The HMAC function takes the key first and the message second; swapped arguments would give
// another digest.
TEST(Digests, KnownVectors) {
  EXPECT_EQ(u::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(u::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashText, ReferenceDigests) {
  // Reference values from an independent HMAC-SHA256 computation of the documented scheme.
  EXPECT_EQ(u::hash_text("hello"),
            "777cded1f0c1b60bc6754753166dcd2903f01c820f5dde5b1d2410312e159bd8");
  // Empty text is hashed like other text and does not give an empty result.
  EXPECT_EQ(u::hash_text(""), "98cb5a43a50ff3241bd41f57e99231f3023dc98af84a3a59320736ebe4443815");
  // The literal is split after \x9f because the following "e" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(u::hash_text("Gr\xc3\xbc\xc3\x9f"
                         "e, \xe4\xb8\x96\xe7\x95\x8c"),
            "bc878155f17832a4f5ba8fd42aafc7e270a8673d5c66a808f7c9fc5b33ef7fd7");
}

// ---- time-filter conversion ------------------------------------------------------------------

class ZoneGuard {
 public:
  // Saves the old zone as a copy before overwriting it. TZ belongs to the whole process, so the
  // guard affects each local-time conversion until it is destroyed.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable.
    tzset();
  }
  // As a destructor it also runs when a fatal check leaves the test early, so the zone does not
  // leak into the next test.
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // Removing the variable is not the same as setting it to "", which would select UTC instead
      // of the system's zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Takes ordinary calendar numbers and shifts them to the tm convention: 2025, 6 becomes 125, 5.
// timegm reads the fields as UTC, so the result does not depend on an active ZoneGuard.
std::time_t at_utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// The fixed default for now keeps the results independent of the day the tests run. The failure
// text is dropped here; tests that need it call the converter directly.
std::optional<std::string> conv(const char* text, bool end = false,
                                std::time_t now = at_utc(2025, 6, 15, 12)) {
  return u::convert_to_utc_iso(text, end, now).value;
}

TEST(TimeConversion, TableAtFixedOffset) {
  // POSIX zone strings count westward, so the -7 after the name means seven hours ahead of UTC.
  ZoneGuard zone("<+07>-7");  // a zone without daylight saving, seven hours east of UTC
  struct Case {
    const char* in;
    bool end;
    const char* out;
  };
  // The end flag matters for a bare date alone: local 00:00:00 becomes 17:00 UTC on the day
  // before, local 23:59:59 becomes 16:59:59 UTC. An offset in the text overrides the zone, so
  // 12:30:45-05:00 is 17:30:45 UTC. Fractions are cut off, not rounded: 45.987 stays 45.
  const Case cases[] = {
      {"2025-01-01 12:30:45", false, "2025-01-01T05:30:45Z"},
      {"2025-01-01 12:30", false, "2025-01-01T05:30:00Z"},
      {"2025-01-01", false, "2024-12-31T17:00:00Z"},
      {"2025-01-01", true, "2025-01-01T16:59:59Z"},
      {"2025-01-01 12:30", true, "2025-01-01T05:30:00Z"},
      {"2025-01-01T12:30:45", false, "2025-01-01T05:30:45Z"},
      {"2025-01-01T12:30:45", true, "2025-01-01T05:30:45Z"},
      {"2025-01-01T12:30:45+07:00", false, "2025-01-01T05:30:45Z"},
      {"2025-01-01T12:30:45-05:00", true, "2025-01-01T17:30:45Z"},
      {"2025-01-01T12:30:45Z", false, "2025-01-01T12:30:45Z"},
      {"2025-01-01T12:30:45.987Z", false, "2025-01-01T12:30:45Z"},
      {"2025-01-01T00:00", false, "2024-12-31T17:00:00Z"},  // 16 long, but T at 10: ISO form
      {"2025-01-01 12:30:45.5+0100", false, "2025-01-01T11:30:45Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conv(c.in, c.end), std::optional<std::string>(c.out)) << c.in;
}

TEST(TimeConversion, TimeOfDayJoinsTodaysLocalDate) {
  ZoneGuard zone("<+09>-9");
  // 2025-06-15 20:00 UTC is 2025-06-16 05:00 local: today is the 16th locally.
  const std::time_t now = at_utc(2025, 6, 15, 20);
  // 08:00 on the local 16th, less nine hours, is 23:00 UTC on the 15th. Taking today's date from
  // UTC would give a result one day too early.
  EXPECT_EQ(conv("08:00:00", false, now), std::optional<std::string>("2025-06-15T23:00:00Z"));
  EXPECT_EQ(conv("23:30:00", true, now), std::optional<std::string>("2025-06-16T14:30:00Z"));
}

TEST(TimeConversion, FailuresAndDeclines) {
  ZoneGuard zone("UTC0");
  struct Case {
    const char* in;
    std::optional<std::string> failure;  // none: declined without a log
  };
  // Text of no known shape is declined without a failure, and so is a failed ISO reading. Text in
  // one of the fixed shapes but with impossible or unreadable numbers reports "ValueError"; hour
  // 24 is among these.
  const Case cases[] = {
      {"", std::nullopt},
      {"2025/01/01", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-01-01T25:00:00", std::nullopt},  // ISO reading fails quietly
      {"2025-13-01", "ValueError"},
      {"2025-02-30", "ValueError"},
      {"2025-01-01 24:00", "ValueError"},
      {"24:00:00", "ValueError"},
      {"2025-01-0x 12:00:00", "ValueError"},
      {"2025-01-01T12:30:45+24:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = u::convert_to_utc_iso(c.in, false, at_utc(2025, 6, 15));
    EXPECT_FALSE(r.value) << c.in;
    EXPECT_EQ(r.failure, c.failure) << c.in;
  }
  // The counterpart to the refused 30 February: a real leap day is accepted.
  EXPECT_EQ(conv("2024-02-29"), std::optional<std::string>("2024-02-29T00:00:00Z"));
}

TEST(TimeConversion, UsesTheZoneRuleOfTheInputsOwnDate) {
  ZoneGuard zone("America/New_York");
  const std::time_t winter = at_utc(2025, 1, 15, 12);
  const std::time_t summer = at_utc(2025, 7, 15, 12);
  // Both dates of the call must give the same results, so an offset taken from now instead of from
  // the input would fail in one of the two rounds.
  for (std::time_t now : {winter, summer}) {
    // EST (-05:00) in January, EDT (-04:00) in July, whatever the date of the call.
    EXPECT_EQ(conv("2025-01-10 12:00:00", false, now),
              std::optional<std::string>("2025-01-10T17:00:00Z"));
    EXPECT_EQ(conv("2025-07-10 12:00:00", false, now),
              std::optional<std::string>("2025-07-10T16:00:00Z"));
    // The day ends at 23:59:59 with an offset of -04:00, which is already the 11th in UTC.
    EXPECT_EQ(conv("2025-07-10", true, now), std::optional<std::string>("2025-07-11T03:59:59Z"));
  }
  // The day of the spring change: before and after 02:00 local.
  EXPECT_EQ(conv("2025-03-09 01:59:59"), std::optional<std::string>("2025-03-09T06:59:59Z"));
  // One second after the line above in UTC as well, although the wall clock jumped from 01:59:59
  // to 03:00:00.
  EXPECT_EQ(conv("2025-03-09 03:00:00"), std::optional<std::string>("2025-03-09T07:00:00Z"));
  // A skipped wall time reads with the offset before the change.
  EXPECT_EQ(conv("2025-03-09 02:30:00"), std::optional<std::string>("2025-03-09T07:30:00Z"));
  // A repeated wall time reads as its first occurrence (still daylight time).
  EXPECT_EQ(conv("2025-11-02 01:30:00"), std::optional<std::string>("2025-11-02T05:30:00Z"));
  // Past the repeated hour standard time holds, so the offset is five hours again.
  EXPECT_EQ(conv("2025-11-02 02:30:00"), std::optional<std::string>("2025-11-02T07:30:00Z"));
}

// The offset is eleven hours in January and ten in July, which catches code that expects daylight
// time in the middle of the year.
TEST(TimeConversion, SouthernHemisphereZone) {
  ZoneGuard zone("Australia/Sydney");  // daylight time in January, standard time in July
  EXPECT_EQ(conv("2025-01-10 12:00:00"), std::optional<std::string>("2025-01-10T01:00:00Z"));
  EXPECT_EQ(conv("2025-07-10 12:00:00"), std::optional<std::string>("2025-07-10T02:00:00Z"));
}

TEST(TimeConversion, ResultsOutsideFourDigitYearsFail) {
  ZoneGuard zone("<+07>-7");
  // Midnight at the start of year 1, moved back seven hours, falls before year 1 and cannot be
  // written as a valid date.
  auto r = u::convert_to_utc_iso("0001-01-01 00:00:00", false, at_utc(2025, 1, 1));
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(r.failure);
  // At the upper end the same shift leads back into the range, so the last local second of 9999
  // still converts.
  EXPECT_EQ(conv("9999-12-31 23:59:59"), std::optional<std::string>("9999-12-31T16:59:59Z"));
}

}  // namespace
