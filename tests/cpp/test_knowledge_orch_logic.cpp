// Plain logic of hybrid retrieval and knowledge orchestration.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "vorn_memory/knowledge/orchestration/orchestrator/orchestrator.hpp"
#include "vorn_memory/knowledge/retrieval/hybrid_retrieval.hpp"

namespace hr = vorn_memory::knowledge::retrieval::hybrid_retrieval;
namespace orch = vorn_memory::knowledge::orchestration::orchestrator;

// Checks two pure functions: one decides whether a query asks about relations, the other cuts a
// row count into batches. Queries are matched by whole word, where an underscore or a non-ASCII
// letter continues a word but a hyphen or bracket ends it, so "path-finding" matches and "how_to"
// does not.
TEST(HybridRetrieval, RelationalTermsAndTheirPluralsMatchWholeWordsOnly) {
  struct Case {
    const char* lowered;
    bool relational;
  } cases[] = {
      {"how is the budget related to the project?", true},
      {"why", true},
      {"(graph)", true},
      {"path-finding", true},
      {"what relationships does alice have?", true},
      {"any connections to acme", true},
      {"all paths from bob", true},
      {"their relations", true},
      {"a relation?", true},
      {"show me my notes", false},
      {"the paragraph about tea", false},
      {"a pathway home", false},
      {"somehow", false},
      {"how_to", false},
      {"\xC3\xA9how", false},  // a non-ASCII letter continues the word
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hr::is_relational_query(c.lowered), c.relational) << c.lowered;
  }
}

TEST(Orchestration, MaintenanceRowsGoInConsecutiveGroups) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  // Ranges are half-open: nine rows in fours end with the short batch {8, 9}.
  EXPECT_EQ(orch::batch_ranges(9, 4), (Ranges{{0, 4}, {4, 8}, {8, 9}}));
  EXPECT_EQ(orch::batch_ranges(8, 4), (Ranges{{0, 4}, {4, 8}}));
  EXPECT_EQ(orch::batch_ranges(0, 4), Ranges{});
  // A batch size of zero gives no ranges, not an endless loop.
  EXPECT_EQ(orch::batch_ranges(3, 0), Ranges{});
}
