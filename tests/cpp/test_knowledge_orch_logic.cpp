// Plain logic of hybrid retrieval and knowledge orchestration.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "vorn_memory/knowledge/orchestration/orchestrator.hpp"
#include "vorn_memory/knowledge/retrieval/hybrid_retrieval.hpp"

namespace hr = vorn_memory::knowledge::retrieval::hybrid_retrieval;
namespace orch = vorn_memory::knowledge::orchestration::orchestrator;

TEST(HybridRetrieval, RelationalQueriesAreSubstringMatchesOfLowerCasedText) {
  struct Case {
    const char* query;
    bool relational;
  } cases[] = {
      {"How is the budget related to the project?", true},
      {"show me my notes", true},         // "show" holds "how"
      {"the PARAGRAPH about tea", true},  // "paragraph" holds "graph"
      {"WHY", true},
      {"budget for the project", false},
      {"", false},
      {"H\xC3\xB6w", false},  // a non-ASCII letter is not an ASCII one
  };
  for (const Case& c : cases) EXPECT_EQ(hr::is_relational_query(c.query), c.relational) << c.query;
}

TEST(HybridRetrieval, OnlyTheWordTrueMarksImportance) {
  EXPECT_TRUE(hr::is_importance_text_true("true"));
  EXPECT_TRUE(hr::is_importance_text_true(" TRUE \n"));
  EXPECT_TRUE(hr::is_importance_text_true("\xC2\xA0True"));  // no-break space is white space
  for (const char* no : {"yes", "1", "on", "", "  ", "truey", "t rue"}) {
    EXPECT_FALSE(hr::is_importance_text_true(no)) << no;
  }
}

TEST(Orchestration, MaintenanceRowsGoInConsecutiveGroups) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(orch::batch_ranges(9, 4), (Ranges{{0, 4}, {4, 8}, {8, 9}}));
  EXPECT_EQ(orch::batch_ranges(8, 4), (Ranges{{0, 4}, {4, 8}}));
  EXPECT_EQ(orch::batch_ranges(0, 4), Ranges{});
  EXPECT_EQ(orch::batch_ranges(3, 0), Ranges{});
}
