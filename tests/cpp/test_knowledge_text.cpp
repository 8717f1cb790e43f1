// Graph query texts, storage-identifier fragments and seed ranking, without a host.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorn_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"

namespace store = vorn_memory::knowledge::stores::graph_data_store_knowledge_client;
namespace seeds = vorn_memory::knowledge::extractors::text_to_graph_seed_resolver;

namespace {

TEST(KnowledgeQueries, EveryNodeIsFoundByItsLabelAndNoOldOwnerListIsNamed) {
  std::vector<std::string> texts;
  for (store::Query q : store::kAllQueries) texts.push_back(store::query_text(q));
  texts.push_back(store::traversal_query(2));
  for (const std::string& text : texts) {
    // A node matched by id without its label is found by reading every node.
    for (size_t at = text.find("{id:"); at != std::string::npos; at = text.find("{id:", at + 1)) {
      const size_t open = text.rfind('(', at);
      ASSERT_NE(open, std::string::npos) << text;
      const std::string pattern = text.substr(open + 1, at - open - 1);
      bool node_pattern = !pattern.empty() && pattern.back() == ' ';
      for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        const char c = pattern[i];
        node_pattern = node_pattern && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
                                        c == ':');
      }
      if (node_pattern) {
        EXPECT_NE(pattern.find(":GraphNode"), std::string::npos) << text;
      }
    }
    EXPECT_EQ(text.find("MATCH (s)"), std::string::npos) << text;
    // A store written by this library never holds these; a statement naming them makes the
    // driver warn on every call.
    for (const char* old : {".kg_owner_source_ids", ".kg_owner_identity_keys", ".kg_owner_app_keys",
                            ".kg_owner_properties"}) {
      EXPECT_EQ(text.find(old), std::string::npos) << old << " in " << text;
    }
  }
  EXPECT_NE(store::traversal_query(3).find("[*1..3]"), std::string::npos);
  EXPECT_EQ(store::traversal_query(0).find("OPTIONAL MATCH"), std::string::npos);
}

TEST(KnowledgeQueries, OwnerWritesLockTheRecordBeforeReadingItsOwners) {
  const std::string write = store::query_text(store::Query::WriteContribution);
  // The part of each statement that computes a record's owners, from where the record is found.
  std::vector<std::pair<std::string, const char*>> parts = {
      {write.substr(write.find("MERGE (n:GraphNode")), "n"},
      {write.substr(write.find("MERGE (a)-[r")), "r"},
      {store::query_text(store::Query::DetachNodeOwner), "n"},
      {store::query_text(store::Query::DetachRelationshipOwner), "r"}};
  for (const auto& [text, var] : parts) {
    size_t lock = text.find(std::string("SET ") + var + ".kg_owner_lock = true");
    ASSERT_NE(lock, std::string::npos) << text;
    // Every read of the stored owners, or of the primary owner, comes after the lock is taken.
    for (std::string field : {std::string(var) + ".kg_owners", "keys(" + std::string(var) + ")",
                              std::string(var) + ".kg_source_id"}) {
      size_t first_read = text.find(field);
      ASSERT_NE(first_read, std::string::npos) << text << field;
      EXPECT_GT(first_read, lock) << text << field;
    }
    EXPECT_NE(text.find(std::string("REMOVE ") + var + ".kg_owner_lock"), std::string::npos);
  }
}

TEST(KnowledgeStorageIds, UserFragmentsKeepExactIdsAndMarkLossyOnes) {
  EXPECT_TRUE(store::fragment_spells_exactly("user-42", "user-42"));
  EXPECT_FALSE(store::fragment_spells_exactly("user-42", "User-42"));
  EXPECT_FALSE(store::fragment_spells_exactly("a-b-x", "a.b@x"));
  EXPECT_FALSE(store::fragment_spells_exactly("", ""));
  // "_" never appears in a collapsed fragment, so no exact id can spell a marked fragment.
  const std::string marked = store::disambiguated_fragment("a-b-x", "0123456789ab");
  EXPECT_EQ(marked, "a-b-x_0123456789ab");
  EXPECT_NE(store::collapse_storage_fragment(marked), marked);
  // Nothing spellable: the hash alone would be the exact id of the user it spells.
  const std::string bare = store::disambiguated_fragment("", "0123456789ab");
  EXPECT_EQ(bare, "_0123456789ab");
  EXPECT_NE(store::collapse_storage_fragment(bare), bare);
}

TEST(KnowledgeStorageIds, EntityNamesWithNothingSpellableAreMarked) {
  // Folding stays: one entity written in another case or with other separators is one node.
  EXPECT_EQ(store::entity_name_fragment("alice-smith", ""), "alice-smith");
  // A name with nothing spellable ("北京") no longer takes the fragment of the name that spells
  // its hash ("0123456789ab").
  const std::string marked = store::entity_name_fragment("", "0123456789ab");
  EXPECT_EQ(marked, "_0123456789ab");
  EXPECT_NE(marked, store::entity_name_fragment("0123456789ab", "ffffffffffff"));
  EXPECT_NE(store::collapse_storage_fragment(marked), marked);
}

TEST(KnowledgeStorageIds, LegacyIdsDropTheMarkOfABareHash) {
  using Ids = std::vector<std::pair<std::string, bool>>;
  auto legacy = [](std::string_view id) {
    Ids out;
    for (const auto& l : store::legacy_storage_ids(id)) out.emplace_back(l.id, l.name_unmarked);
    return out;
  };
  const std::string h = "0123456789ab", g = "fedcba987654";
  EXPECT_EQ(legacy("memory:_" + h + ":person:alice"),
            (Ids{{"memory:" + h + ":person:alice", false}}));
  EXPECT_EQ(legacy("memory:u1:place:_" + g), (Ids{{"memory:u1:place:" + g, true}}));
  EXPECT_EQ(legacy("memory:_" + h + ":place:_" + g),
            (Ids{{"memory:_" + h + ":place:" + g, true},
                 {"memory:" + h + ":place:_" + g, false},
                 {"memory:" + h + ":place:" + g, true}}));
  // A type with nothing spellable: its mark dropped too, alone or with the others.
  auto typed = [](std::string_view id) {
    std::vector<std::tuple<std::string, bool, bool>> out;
    for (const auto& l : store::legacy_storage_ids(id))
      out.emplace_back(l.id, l.name_unmarked, l.type_unmarked);
    return out;
  };
  using Typed = std::vector<std::tuple<std::string, bool, bool>>;
  EXPECT_EQ(typed("memory:u1:_" + h + ":paris"), (Typed{{"memory:u1:" + h + ":paris", false, true}}));
  EXPECT_EQ(typed("memory:_" + h + ":_" + h + ":_" + g).size(), 7u);
  EXPECT_EQ(typed("memory:u1:_" + h + ":_" + g),
            (Typed{{"memory:u1:_" + h + ":" + g, true, false},
                   {"memory:u1:" + h + ":_" + g, false, true},
                   {"memory:u1:" + h + ":" + g, true, true}}));
  const std::vector<std::string> unmarked = {
      "memory:a-b-x_" + h + ":person:alice", "memory:u1:person:alice",
      "other:_" + h + ":person:alice",       "memory:u1:place:" + g,
      "memory:u1:place:_not-hex",            "memory:_" + h};
  for (const std::string& id : unmarked) {
    EXPECT_EQ(legacy(id), Ids{}) << id;
  }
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
