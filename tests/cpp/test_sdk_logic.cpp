// Plain rules of the in-process engine client and its bulk delete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/mem0_sdk_client.hpp"

namespace sdk = vorn_memory::clients::mem0::sdk::mem0_sdk_client;
namespace bulk = vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete;

namespace {

// Flattens the key list in the order it was returned, so the comparisons below pin the order as
// well as the mapping. A "user_id" fed from the user identifier becomes "user_id=U;"; a source
// other than User prints as A. An empty list gives an empty string.
std::string render(const std::vector<std::pair<const char*, sdk::IdSource>>& keys) {
  std::string out;
  for (const auto& [key, source] : keys) {
    out += std::string(key) + "=" + (source == sdk::IdSource::User ? "U" : "A") + ";";
  }
  return out;
}

// The scope decides which identifier fills which key. In the User scope each identifier keeps its
// own key; in the Assistant scope they cross over, so a lone user identifier is sent as agent_id.
// An absent identifier drops its key entirely instead of leaving an empty one.
TEST(SdkScopeIdentifiers, AssistantSwapsAndAbsentIdentifiersAreLeftOut) {
  using sdk::ScopeKind;
  struct Case {
    ScopeKind scope;
    bool user, agent;
    const char* expected;
  } cases[] = {
      {ScopeKind::User, true, true, "user_id=U;agent_id=A;"},
      {ScopeKind::User, true, false, "user_id=U;"},
      {ScopeKind::User, false, true, "agent_id=A;"},
      {ScopeKind::Assistant, true, true, "user_id=A;agent_id=U;"},
      {ScopeKind::Assistant, true, false, "agent_id=U;"},
      {ScopeKind::Assistant, false, true, "user_id=A;"},
      {ScopeKind::Assistant, false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(sdk::scope_identifier_keys(c.scope, c.user, c.agent)), c.expected);
  }
}

TEST(SdkReadContract, FiltersOnlyNeedsFiltersAndNoIdentifierParameter) {
  using Names = std::vector<std::string>;
  // Two conditions must hold together: "filters" is among the names, and no identifier such as
  // user_id or run_id is. The fourth case fails on both counts.
  EXPECT_TRUE(sdk::read_contract_uses_filters_only(Names{"query", "filters", "top_k"}));
  EXPECT_FALSE(sdk::read_contract_uses_filters_only(Names{"query", "filters", "user_id"}));
  EXPECT_FALSE(sdk::read_contract_uses_filters_only(Names{"filters", "run_id"}));
  EXPECT_FALSE(sdk::read_contract_uses_filters_only(Names{"query", "user_id"}));
  EXPECT_FALSE(sdk::read_contract_uses_filters_only(std::nullopt));  // unreadable signature
  EXPECT_STREQ(sdk::result_count_param_name(Names{"filters", "top_k"}), "top_k");
  EXPECT_STREQ(sdk::result_count_param_name(Names{"filters", "limit"}), "limit");
  // Without a readable signature the answer falls back to "limit", the same name a signature
  // declaring "limit" gets.
  EXPECT_STREQ(sdk::result_count_param_name(std::nullopt), "limit");
}

TEST(SdkBulkProbe, SignatureTestMatchesNamesByKind) {
  using K = bulk::ParamKind;
  const std::vector<std::string> history_pos = {"memory_id", "old_memory", "new_memory", "event"};
  const std::vector<std::string> history_kw = {"created_at", "updated_at", "actor_id", "role",
                                               "is_deleted"};
  std::vector<bulk::DeclaredParam> history = {
      {"memory_id", K::PositionalOrKeyword}, {"old_memory", K::PositionalOrKeyword},
      {"new_memory", K::PositionalOrKeyword}, {"event", K::PositionalOrKeyword},
      {"created_at", K::KeywordOnly},         {"updated_at", K::KeywordOnly},
      {"actor_id", K::KeywordOnly},           {"role", K::KeywordOnly},
      {"is_deleted", K::KeywordOnly}};
  // The first list holds names passed by position, the second names passed by keyword, and a
  // parameter must accept the way it is used. The nine declared here cover both lists exactly.
  EXPECT_TRUE(bulk::supports_parameters(history, history_pos, history_kw));
  history[4].kind = K::PositionalOnly;  // created_at can no longer be passed by name
  EXPECT_FALSE(bulk::supports_parameters(history, history_pos, history_kw));

  EXPECT_TRUE(bulk::supports_parameters({{"vector_ids", K::PositionalOrKeyword}}, {"vector_ids"}, {}));
  // A variadic positional parameter takes the argument whatever its name is, while the variadic
  // keyword one in the next check cannot receive a positional argument.
  EXPECT_TRUE(bulk::supports_parameters({{"ids", K::VarPositional}}, {"vector_ids"}, {}));
  EXPECT_FALSE(bulk::supports_parameters({{"kw", K::VarKeyword}}, {"vector_ids"}, {}));
  // The entity clean-up passes `filters` by position.
  EXPECT_FALSE(bulk::supports_parameters(
      {{"memory_id", K::PositionalOrKeyword}, {"filters", K::KeywordOnly}},
      {"memory_id", "filters"}, {}));
  // Nothing required of a readable signature: supported; extra required parameters not checked.
  EXPECT_TRUE(bulk::supports_parameters({{"x", K::PositionalOrKeyword}}, {}, {}));
}

TEST(SdkPaging, OffsetsAndBatches) {
  // Pages count from 1, so the offset is (page - 1) * size: page 3 of 10 starts at row 20. Pages
  // below 1 are treated as the first page and never give a negative offset.
  EXPECT_EQ(sdk::page_offset(1, 100), 0);
  EXPECT_EQ(sdk::page_offset(0, 100), 0);
  EXPECT_EQ(sdk::page_offset(-3, 10), 0);
  EXPECT_EQ(sdk::page_offset(3, 10), 20);

  // Ranges are half-open pairs of begin and end. 25 ids give 0-10, 10-20 and a short 20-25, so the
  // last end is the total and not a full batch.
  auto batches = sdk::batch_ranges(25, sdk::SDK_PER_ID_DELETE_BATCH_SIZE);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::make_pair(std::size_t{0}, std::size_t{10}));
  EXPECT_EQ(batches[2], std::make_pair(std::size_t{20}, std::size_t{25}));
  EXPECT_TRUE(sdk::batch_ranges(0, 10).empty());
  // An exact multiple must not leave an empty trailing batch, while one id more opens a second
  // batch holding just that id.
  EXPECT_EQ(sdk::batch_ranges(10, 10).size(), 1u);
  EXPECT_EQ(sdk::batch_ranges(11, 10).size(), 2u);
}

TEST(SdkFilters, DepthErrorNamesTheLimit) {
  EXPECT_EQ(sdk::depth_error_message(),
            "Filter tree exceeds maximum nesting depth (64); reduce nested AND, OR, NOT, or "
            "metadata levels.");
}

}  // namespace
