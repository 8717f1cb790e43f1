// Graph query texts, storage-identifier fragments and seed ranking, without a host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace store = vorn_memory::knowledge::stores::graph_data_store_knowledge_client;
namespace seeds = vorn_memory::knowledge::extractors::text_to_graph_seed_resolver;

namespace {

TEST(KnowledgeQueries, PlainVariantKeepsAnEmptyFilterLine) {
  EXPECT_EQ(store::query_text(store::Query::FetchExistingNodes, false),
            "\nUNWIND $node_ids AS node_id\nMATCH (n {id: node_id})\n"
            "WHERE n.graph_namespace = $graph_namespace\n\n"
            "RETURN DISTINCT n.id AS id, properties(n) AS properties\n");
  EXPECT_EQ(store::query_text(store::Query::DeleteOrphanNodeById, false),
            "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n\n"
            "  AND NOT (n)--()\nDELETE n\nRETURN count(n) AS deleted\n");
}

TEST(KnowledgeQueries, AppVariantUsesTheClauseOfTheMatchedRecord) {
  const std::vector<store::Query> all = {
      store::Query::FetchExistingNodes,       store::Query::FetchExistingRelationships,
      store::Query::FetchContributionNodes,   store::Query::FetchContributionRelationships,
      store::Query::UpdateNodeOwners,         store::Query::UpdateRelationshipOwners,
      store::Query::DeleteRelationshipByKey,  store::Query::DeleteOrphanNodeById};
  for (store::Query q : all) {
    std::string tmpl = store::query_template(q);
    ASSERT_NE(tmpl.find("\n__APP_ID_FILTER_CLAUSE__\n"), std::string::npos);
    std::string clause = store::query_matches_relationship(q) ? "  AND r.app_id = $app_id"
                                                               : "  AND n.app_id = $app_id";
    std::string expected = tmpl;
    expected.replace(expected.find(store::kAppIdFilterPlaceholder), 24, clause);
    EXPECT_EQ(store::query_text(q, true), expected);
    EXPECT_EQ(store::query_text(q, false).find("$app_id"), std::string::npos);
    // Values only ever travel as parameters: no text of the query comes from data.
    EXPECT_EQ(tmpl.front(), '\n');
    EXPECT_EQ(tmpl.back(), '\n');
  }
  EXPECT_TRUE(store::query_matches_relationship(store::Query::DeleteRelationshipByKey));
  EXPECT_FALSE(store::query_matches_relationship(store::Query::UpdateNodeOwners));
}

TEST(KnowledgeStorageIds, FragmentsCollapseRunsAndDropEndSeparators) {
  struct Case {
    const char* folded;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"alice smith", "alice-smith"},
                                         {"node_1", "node-1"},
                                         {"r&d", "r-d"},
                                         {"a  b", "a-b"},
                                         {"--x--y--", "x-y"},
                                         {"i\xcc\x87stanbul", "i-stanbul"},
                                         {"\xe5\x8c\x97\xe4\xba\xac", ""},
                                         {"--", ""},
                                         {"", ""}}) {
    EXPECT_EQ(store::collapse_storage_fragment(c.folded), c.expected) << c.folded;
  }
  EXPECT_EQ(store::storage_id_scope_prefix("user-42", "person"), "memory:user-42:person:");
}

TEST(KnowledgeSeeds, NormalisationTrimsWhitespaceThenPunctuationOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"foo. !", "foo."},
                                         {"  ( Alice   Smith ) ", "Alice Smith"},
                                         {"\"word\"", "word"},
                                         {"!!!", ""},
                                         {"\xe3\x80\x80New\xc2\xa0York\t", "New York"},
                                         {"C++ (lang)", "C++ (lang"},
                                         {"Stra\xc3\x9f" "e", "Stra\xc3\x9f" "e"}}) {
    EXPECT_EQ(seeds::normalize_seed_text(c.in), c.out) << c.in;
  }
}

TEST(KnowledgeSeeds, ScoreAddsLengthMatchWordsAndTypeBonuses) {
  // The worked example: a query naming both entities.
  std::string query = "how is alice smith related to acme corp?";
  EXPECT_DOUBLE_EQ(seeds::seed_score({"Alice Smith", "alice smith", query, "person"}), 25.0);
  EXPECT_DOUBLE_EQ(seeds::seed_score({"Acme Corp", "acme corp", query, "organization"}), 23.0);
  EXPECT_DOUBLE_EQ(seeds::seed_score({"Bob", "bob", query, std::nullopt}), 3.0);
  // Code points, not bytes; containment is not bounded by words.
  EXPECT_DOUBLE_EQ(seeds::seed_score({"Stra\xc3\x9f" "e", "strasse", "x", std::nullopt}), 6.0);
  EXPECT_DOUBLE_EQ(seeds::seed_score({"art", "art", "a party", std::nullopt}), 13.0);
  // Two spaces in the query do not contain the one-space seed.
  EXPECT_DOUBLE_EQ(seeds::seed_score({"New York", "new york", "new  york", std::nullopt}), 11.0);
}

}  // namespace
