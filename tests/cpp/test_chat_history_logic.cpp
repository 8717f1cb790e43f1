// Chat history logic over plain values: the branch walk, pairing, batching and selection.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_memory/chat_history_manager/chat_history_manager.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"

namespace chm = vorn_memory::chat_history_manager::chat_history_manager;
namespace lm = vorn_memory::chat_history_manager::chat_history_processor::lm_based_chat_history_processor;
namespace sim =
    vorn_memory::chat_history_manager::chat_history_processor::similarity_based_chat_history_processor;
namespace contract = vorn_memory::chat_history_manager::chat_history_processor::chat_history_processor;

namespace {

using Ids = std::vector<std::size_t>;
using Opt = std::optional<std::string>;

// Newest first, as the store reads them: u1 <- a1 <- u2 <- a2 <- u3 <- a3, rooted at "c".
std::vector<chm::RowLink> linear() {
  return {{"a3", "u3"}, {"u3", "a2"}, {"a2", "u2"}, {"u2", "a1"}, {"a1", "u1"}, {"u1", "c"}};
}

TEST(ChatHistoryWalk, FollowsParentsWithinTheLimit) {
  struct Case {
    Opt start;
    long long pair_limit;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"a3", 2, {0, 1, 2, 3}},           // two pairs
      {"a3", 5, {0, 1, 2, 3, 4, 5}},     // stops at the conversation id
      {"u2", 5, {3, 4, 5}},              // an explicit start
      {"missing", 5, {}},                // an unknown start is not replaced by the newest row
      {std::nullopt, 5, {}},             // no start at all
      {"a3", 0, {}},                     // nothing asked
      {"a3", -3, {}},                    // nor here
      {"a3", 1LL << 62, {0, 1, 2, 3, 4, 5}},  // huge limits do not overflow
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chm::walk_branch(linear(), c.start, c.pair_limit), c.expected)
        << c.start.value_or("<none>") << " " << c.pair_limit;
  }
}

TEST(ChatHistoryWalk, StopsAtMissingParentsAndLoops) {
  // The parent a1 is not among the rows read (inactive): the walk ends there.
  std::vector<chm::RowLink> gap = {{"a2", "u2"}, {"u2", "a1"}, {"u1", "c"}};
  EXPECT_EQ(chm::walk_branch(gap, Opt("a2"), 5), (Ids{0, 1}));
  // A parent that is not text ends the walk as well.
  std::vector<chm::RowLink> no_parent = {{"a1", std::nullopt}, {"x", "a1"}};
  EXPECT_EQ(chm::walk_branch(no_parent, Opt("x"), 5), (Ids{1, 0}));
  // Links that loop visit each row once.
  std::vector<chm::RowLink> loop = {{"B", "A"}, {"A", "B"}};
  EXPECT_EQ(chm::walk_branch(loop, Opt("B"), 2), (Ids{0, 1}));
  std::vector<chm::RowLink> self_loop = {{"A", "A"}};
  EXPECT_EQ(chm::walk_branch(self_loop, Opt("A"), 5), (Ids{0}));
}

TEST(ChatHistoryWalk, StartsAtTheBranchEndAmongRowsTiedAsNewest) {
  // Newest first, a1 and a2 tied: a1 is the parent of u2, so the walk starts at a2.
  std::vector<chm::RowLink> tied = {{Opt("a1"), Opt("u1")},
                                    {Opt("a2"), Opt("u2")},
                                    {Opt("u1"), Opt("c")},
                                    {Opt("u2"), Opt("a1")}};
  EXPECT_EQ(chm::newest_leaf(tied, 2), 1u);
  EXPECT_EQ(chm::newest_leaf(tied, 1), 0u);  // no tie: the newest row
  // Two branch ends tied (an edit beside the original): the first, as the store ordered them.
  std::vector<chm::RowLink> branches = {{Opt("b1"), Opt("u")}, {Opt("b2"), Opt("u")}};
  EXPECT_EQ(chm::newest_leaf(branches, 2), 0u);
  EXPECT_EQ(chm::newest_leaf({}, 3), 0u);
}

TEST(ChatHistoryPairing, WindowsStayAtEvenPositions) {
  using R = chm::Role;
  auto windows = [](const chm::Pairing& p) {
    std::vector<std::pair<std::size_t, bool>> out;
    for (const auto& w : p.windows) out.emplace_back(w.first, w.paired);
    return out;
  };
  chm::Pairing empty = chm::group_pairs({});
  EXPECT_TRUE(empty.too_few);
  EXPECT_TRUE(chm::group_pairs({R::User}).too_few);

  chm::Pairing even = chm::group_pairs({R::User, R::Assistant, R::User, R::Assistant});
  EXPECT_FALSE(even.too_few || even.skipped_last);
  EXPECT_EQ(windows(even), (std::vector<std::pair<std::size_t, bool>>{{0, true}, {2, true}}));

  chm::Pairing odd = chm::group_pairs({R::User, R::Assistant, R::User});
  EXPECT_TRUE(odd.skipped_last);
  EXPECT_EQ(windows(odd), (std::vector<std::pair<std::size_t, bool>>{{0, true}}));

  // A misplaced message spoils its own window only.
  chm::Pairing shifted =
      chm::group_pairs({R::Assistant, R::User, R::User, R::Assistant, R::Other, R::Assistant});
  EXPECT_EQ(windows(shifted),
            (std::vector<std::pair<std::size_t, bool>>{{0, false}, {2, true}, {4, false}}));
}

TEST(ChatHistoryLMProcessor, BatchesAndSelection) {
  auto bounds = [](std::size_t n, long long size) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& b : lm::batches(n, size)) out.emplace_back(b.begin, b.end);
    return out;
  };
  EXPECT_EQ(bounds(12, 5),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {5, 10}, {10, 12}}));
  EXPECT_TRUE(bounds(0, 5).empty());
  EXPECT_TRUE(bounds(4, -1).empty());
  EXPECT_THROW(lm::batches(0, 0), std::invalid_argument);

  const std::vector<std::string> ids = {"a", "b", "c"};
  EXPECT_EQ(lm::selected_positions(ids, {Opt("c"), Opt("zz"), std::nullopt, Opt("a"), Opt("c"),
                                         Opt("A"), Opt(" b")}),
            (Ids{2, 0}));
  EXPECT_TRUE(lm::selected_positions(ids, {}).empty());
}

TEST(ChatHistoryRendering, PairTexts) {
  EXPECT_EQ(contract::join_text_parts({}), "");
  EXPECT_EQ(contract::join_text_parts({"one", "two"}), "one\ntwo");
  EXPECT_EQ(lm::render_pair("id-1", "hi\nthere", ""),
            "<Pair>\nid: id-1\nuser: hi\nthere\nassistant: \n</Pair>");
  EXPECT_EQ(sim::render_pair("q", "a"), "user: q\nassistant: a");
}

TEST(ChatHistorySimilarity, ThresholdIsInclusiveAndCountsMustMatch) {
  EXPECT_EQ(sim::retained_positions({0.8, 0.79999, 1.0, 0.0}, 4, 0.8), (Ids{0, 2}));
  EXPECT_EQ(sim::retained_positions({0.0, 0.0}, 2, 0.0), (Ids{0, 1}));
  EXPECT_TRUE(sim::retained_positions({}, 0, 0.5).empty());
  EXPECT_THROW(sim::retained_positions({0.9}, 2, 0.5), std::length_error);
  EXPECT_THROW(sim::retained_positions({0.9, 0.9}, 1, 0.5), std::length_error);
}

}  // namespace
