// Plain rules of reading the store: the score scale of kNN hits, the refusal of answers with
// failed shards, the retention re-check before a delete, and the cursor of pages past the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"

namespace {

namespace es = vorn_memory::detail::elasticsearch;
namespace detail = vorn_memory::detail;
namespace ru = vorn_memory::memory_maintenance::retention_utils;

TEST(StoreReadRules, KnnScoreOfACosineIndexBecomesTheCosine) {
  struct Case {
    double knn, cosine;
  };
  // The node reports (1 + cos) / 2; a quantised index can pass the bounds by a hair.
  for (Case c : {Case{1.0, 1.0}, Case{0.75, 0.5}, Case{0.5, 0.0}, Case{0.25, -0.5},
                 Case{0.0, -1.0}, Case{1.0000001, 1.0}, Case{-0.0000001, -1.0}}) {
    EXPECT_DOUBLE_EQ(es::cosine_from_knn_score(c.knn), c.cosine) << c.knn;
  }
  EXPECT_TRUE(es::knn_score_is_halved_cosine("cosine"));
  EXPECT_TRUE(es::knn_score_is_halved_cosine("dot_product"));
  EXPECT_FALSE(es::knn_score_is_halved_cosine("l2_norm"));
  EXPECT_FALSE(es::knn_score_is_halved_cosine("max_inner_product"));
}

TEST(StoreReadRules, AnAnswerWithAFailedShardIsRefused) {
  EXPECT_EQ(detail::refusing_failed_count(0), std::nullopt);
  EXPECT_EQ(detail::refusing_failed_count(-1), std::nullopt);
  EXPECT_EQ(detail::refusing_failed_count(1), 1);
  EXPECT_EQ(detail::refusing_failed_count(4), 4);
  EXPECT_EQ(detail::partial_results_message("listing", 1, "3", "node_not_connected_exception"),
            "Elasticsearch listing returned partial results: 1 of 3 shards failed "
            "(node_not_connected_exception)");
  EXPECT_EQ(detail::partial_results_message("search", 2, "2", std::nullopt),
            "Elasticsearch search returned partial results: 2 of 2 shards failed");
}

TEST(StoreReadRules, TheRetentionRecheckKeepsARowUsedAfterTheCutoff) {
  const ru::UtcMicros cutoff = *ru::parse_utc_timestamp("2024-06-01T00:00:00Z");
  struct Case {
    const char* what;
    ru::TimestampFields fields;
    ru::Recheck verdict;
  };
  const std::string old = "2024-01-01T00:00:00Z", late = "2024-06-01T00:00:00.000001Z";
  const std::vector<Case> cases = {
      {"untouched since before the cutoff",
       {false, std::nullopt, old, std::nullopt},
       {true, false}},
      {"created at the cutoff itself",
       {false, std::nullopt, "2024-06-01T00:00:00Z", std::nullopt},
       {true, false}},
      {"retrieved after the cutoff", {true, late, old, std::nullopt}, {false, false}},
      {"updated after the cutoff", {false, std::nullopt, old, late}, {false, false}},
      {"retrieved before, created after", {true, old, late, std::nullopt}, {false, false}},
      {"retrieved long ago", {true, old, old, old}, {true, false}},
      {"a retrieval time that does not parse", {true, "yesterday", old, std::nullopt},
       {false, true}},
      {"a retrieval time that is not text", {true, std::nullopt, old, std::nullopt},
       {false, true}},
      {"no time at all", {false, std::nullopt, std::nullopt, std::nullopt}, {false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ru::recheck(ru::resolve(c.fields), cutoff), c.verdict) << c.what;
  }
}

// The requests a walk makes when each is answered in full, with the cursor of its last row.
struct Step {
  long long size;
  bool with_rows;
  std::optional<int> after;
  bool operator==(const Step&) const = default;
};

std::vector<Step> walk(long long offset, long long count, long long window,
                       long long rows_in_store, std::optional<int> start = std::nullopt) {
  es::DeepPageWalk<int> w(offset, count, window, start);
  std::vector<Step> steps;
  long long position = 0;
  while (auto request = w.next()) {
    steps.push_back({request->size, request->with_rows,
                     request->after ? std::optional<int>(*request->after) : std::nullopt});
    if (request->after == nullptr) {
      position = request->from;
    } else {
      position = *request->after + request->from;
    }
    const long long got = std::max(0LL, std::min(request->size, rows_in_store - position));
    position += got;
    // A row's cursor is its position in the order: the next request starts after it.
    w.answered(*request, got,
               got > 0 ? std::optional<int>(static_cast<int>(position)) : std::nullopt);
    if (steps.size() > 100) break;
  }
  return steps;
}

TEST(StoreReadRules, APagePastTheWindowGoesOnFromTheLastRowOfEachRequest) {
  // Page 51 of 500 (rows 25,000 to 25,499) of 30,000.
  EXPECT_EQ(walk(25'000, 500, 10'000, 30'000),
            (std::vector<Step>{{10'000, false, std::nullopt},
                               {10'000, false, 10'000},
                               {5'000, false, 20'000},
                               {500, true, 25'000}}));
  // A page straddling the window's edge, taken in two requests when larger than the window.
  EXPECT_EQ(walk(9'900, 10'200, 10'000, 30'000),
            (std::vector<Step>{{9'900, false, std::nullopt},
                               {10'000, true, 9'900},
                               {200, true, 19'900}}));
  // The store ends inside the page: the short answer ends the walk.
  EXPECT_EQ(walk(10'000, 1'000, 10'000, 10'050),
            (std::vector<Step>{{10'000, false, std::nullopt}, {1'000, true, 10'000}}));
  // The store ends before the page: nothing is taken.
  EXPECT_EQ(walk(10'000, 1'000, 10'000, 9'000),
            (std::vector<Step>{{10'000, false, std::nullopt}}));
}

TEST(StoreReadRules, APageInsideTheWindowIsOneRequestAndAKeptCursorIsGoneOnFrom) {
  // Rows before the page that fit in one request with it are passed over by the node.
  es::DeepPageWalk<int> inside(200, 100, 10'000);
  auto first = inside.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((Step{first->size, first->with_rows, std::nullopt}), (Step{100, true, std::nullopt}));
  EXPECT_EQ(first->from, 200);
  inside.answered(*first, 100, 300);
  EXPECT_FALSE(inside.next().has_value());
  EXPECT_TRUE(inside.page_full());
  ASSERT_NE(inside.last(), nullptr);
  EXPECT_EQ(*inside.last(), 300);
  // The next page goes on from that cursor, however deep it lies: nothing is passed over.
  EXPECT_EQ(walk(20'000, 100, 10'000, 30'000, 20'000), (std::vector<Step>{{100, true, 20'000}}));
  // A page answered short leaves nothing to go on from.
  es::DeepPageWalk<int> last_page(0, 100, 10'000);
  auto only = last_page.next();
  ASSERT_TRUE(only.has_value());
  last_page.answered(*only, 40, 40);
  EXPECT_FALSE(last_page.page_full());
}

TEST(StoreReadRules, RowsFoundGoneAreReplacedByTheRowsAfterThem) {
  // A page of 10 from a kept cursor whose 10 rows were all deleted since, then 3 of the next 10.
  es::DeepPageWalk<int> page(20, 10, 10'000, 20);
  auto first = page.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((Step{first->size, first->with_rows, std::nullopt}), (Step{10, true, std::nullopt}));
  page.answered(*first, 10, 30, 0);
  auto second = page.next();
  ASSERT_TRUE(second.has_value());
  // More rows after the last one read, never again from an offset.
  EXPECT_EQ(second->size, 10);
  ASSERT_NE(second->after, nullptr);
  EXPECT_EQ(*second->after, 30);
  EXPECT_EQ(second->from, 0);
  page.answered(*second, 10, 40, 7);
  auto third = page.next();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->size, 3);
  page.answered(*third, 3, 43, 3);
  EXPECT_FALSE(page.next().has_value());
  EXPECT_TRUE(page.page_full());
  EXPECT_EQ(*page.last(), 43);
  // The point in time ends while rows are missing: the page is short, with nothing after it.
  es::DeepPageWalk<int> short_page(0, 10, 10'000, 0);
  short_page.answered(*short_page.next(), 10, 10, 4);
  short_page.answered(*short_page.next(), 2, 12, 2);
  EXPECT_FALSE(short_page.next().has_value());
  EXPECT_FALSE(short_page.page_full());
}

}  // namespace
