// Plain rules of the engine clients: memory paths, base addresses, identifier placement, the
// scope walk's stop rule and start lines.
#include <gtest/gtest.h>

#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

namespace sh = vorn_memory::clients::mem0::http::mem0_self_hosted_client;
namespace base = vorn_memory::clients::mem0::core::mem0_base_client;

namespace {

// Wraps a C string as a text node so that the filter trees in the tests can be written inline.
sh::FilterNode text(const char* t) { return sh::FilterNode::str(t); }
// The entries travel as a vector of pairs, not as a map, so the keys reach the node in written
// order. The scan test below checks positions and depends on that.
sh::FilterNode mapping(std::vector<std::pair<std::string, sh::FilterNode>> entries) {
  return sh::FilterNode::map(std::move(entries));
}
sh::FilterNode list(std::vector<sh::FilterNode> items) {
  return sh::FilterNode::list(std::move(items));
}
// A default-constructed node plays the value that is neither text, mapping nor list, for which a
// scan must find nothing.
sh::FilterNode other() { return sh::FilterNode{}; }

}  // namespace

// The id is encoded byte by byte, so the two UTF-8 bytes of "\xc3\xa9" become "%C3%A9", and the
// slash in "a/b" becomes "%2F" instead of opening a second segment. Dots normally stay as they
// are, but "." and ".." as whole ids would be resolved as relative segments, so their dots are
// encoded; "..a" has no such meaning and is left alone.
TEST(MemoryPath, IdIsOneEscapedSegment) {
  struct Case {
    const char* id;
    const char* path;
  } cases[] = {
      {"m1", "memories/m1"},
      {"a-b_c.d~e", "memories/a-b_c.d~e"},
      {"a/b", "memories/a%2Fb"},
      {"with space", "memories/with%20space"},
      {"q?x#y%z", "memories/q%3Fx%23y%25z"},
      {"..", "memories/%2E%2E"},
      {".", "memories/%2E"},
      {"..a", "memories/..a"},
      {"\xc3\xa9", "memories/%C3%A9"},
      {"", "memories/"},
  };
  for (const Case& c : cases) EXPECT_EQ(sh::memory_path(c.id), c.path) << c.id;
}

// The host loses its trailing slashes, the prefix loses its surrounding blanks, and the two are
// joined by a single slash.
TEST(BaseUrl, TrailingSlashesAndPrefix) {
  EXPECT_EQ(sh::compose_base_url("http://h///", ""), "http://h");
  EXPECT_EQ(sh::compose_base_url("http://h/", "api"), "http://h/api");
  // Trimming gives "/api/"; its leading slash is not doubled and its own trailing slash stays.
  EXPECT_EQ(sh::compose_base_url("http://h", "  /api/ "), "http://h/api/");
  EXPECT_EQ(sh::compose_base_url("http://h", "   "), "http://h");
  // A lone slash is not blank, so unlike the line above it counts as a prefix and leaves a
  // trailing slash.
  EXPECT_EQ(sh::compose_base_url("http://h", "/"), "http://h/");
  EXPECT_EQ(sh::compose_base_url(" http://h", ""), " http://h");  // the host is not altered
}

// Both are widely published MD5 values, so the check does not depend on the code under test. The
// result must be lower-case hex.
TEST(Md5, KnownDigests) {
  EXPECT_EQ(sh::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sh::md5_hex("password"), "5f933566e6a228758725650790720349");
}

// The scan goes through the tree in written order. It records user_id=u1 in slot 0 and agent_id=a1
// in slot 1, then meets user_id=u2 inside "metadata" and overwrites slot 0 instead of appending a
// third entry.
TEST(IdentifierScan, LastOccurrenceWinsAndKeepsFirstPosition) {
  // {"AND": [{"user_id": "u1"}, {"agent_id": "a1"}, {"metadata": {"user_id": "u2"}}]}
  sh::FilterNode tree = mapping(
      {{"AND", list({mapping({{"user_id", text("u1")}}), mapping({{"agent_id", text("a1")}}),
                     mapping({{"metadata", mapping({{"user_id", text("u2")}})}})})}});
  sh::FoundIdentifiers ids;
  sh::scan_identifiers(tree, ids);
  // A fatal check, because the next lines index the vector and would read past its end if it were
  // shorter.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], (std::pair<std::string, std::string>{"user_id", "u2"}));
  EXPECT_EQ(ids[1], (std::pair<std::string, std::string>{"agent_id", "a1"}));
}

// Key names are matched without regard to case but recorded as written. An empty text and a
// non-text value are passed over, while a mapping under an identifier key is still searched.
TEST(IdentifierScan, OnlyNonEmptyTextQualifies) {
  sh::FilterNode tree = mapping({{"user_id", text("")},
                                 {"agent_id", other()},
                                 {"RUN_ID", text(" ")},
                                 {"app_id", mapping({{"uid", text("inner")}})}});
  sh::FoundIdentifiers ids;
  sh::scan_identifiers(tree, ids);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].first, "RUN_ID");  // as written, blanks are a value
  EXPECT_EQ(ids[1].first, "uid");     // found below a key whose own value is no identifier
}

TEST(IdentifierPlacement, PriorityContainerKeywordTreeDefault) {
  using S = sh::PlacementSource;
  // The arguments are the keys already in the container, the keys given as keywords, the
  // identifiers found in the tree, and whether a default may be added. The container holds
  // agent_id, so neither the keyword nor the tree places it again; user_id comes from the keywords
  // and run_id from the tree. With user_id present, no default is added.
  auto plan = sh::plan_identifier_placement({"query", "agent_id"}, {"user_id", "agent_id"},
                                            {{"agent_id", "t"}, {"run_id", "r"}}, true);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].key, "user_id");
  EXPECT_EQ(plan[0].source, S::Keyword);
  EXPECT_EQ(plan[1].key, "run_id");
  EXPECT_EQ(plan[1].source, S::Tree);

  // The tree's "User_Id" takes the first place, but it does not count as a present identifier
  // because of its capitals, so the default user_id still follows as the second entry.
  auto only_default = sh::plan_identifier_placement({"query"}, {}, {{"User_Id", "x"}}, true);
  ASSERT_EQ(only_default.size(), 2u);
  EXPECT_EQ(only_default[1].key, "user_id");
  EXPECT_EQ(only_default[1].source, S::Default);

  // A "uid" in the container is enough to hold back the default.
  EXPECT_TRUE(sh::plan_identifier_placement({"uid"}, {}, {}, true).empty());
  // With the flag off, nothing is added even though no identifier exists.
  EXPECT_TRUE(sh::plan_identifier_placement({}, {}, {}, false).empty());
}

// This test for presence is stricter than the scan, which accepts "RUN_ID": here case and
// underscore must match exactly.
TEST(IdentifierPlacement, PresenceIsExactLowerCaseKeys) {
  EXPECT_TRUE(sh::identifiers_present({"q", "app_id"}));
  EXPECT_FALSE(sh::identifiers_present({"q", "User_Id", "userid"}));
}

// The answer is true when the tree says no more than identifiers joined by "AND". Anything else
// would change its meaning if the tree were reduced to a flat list of identifiers.
TEST(FilteredDelete, OnlyIdentifierTreesAreSafe) {
  auto id = [](const char* k, const char* v) { return mapping({{k, text(v)}}); };
  EXPECT_TRUE(sh::filter_tree_is_identifier_only(mapping({{"user_id", text("u")}})));
  EXPECT_TRUE(sh::filter_tree_is_identifier_only(
      mapping({{"AND", list({id("user_id", "u"), id("agent_id", "a")})}})));
  // An "OR" with one branch means the same as that branch. With two branches, as in the next
  // check, it is a real alternative and is refused.
  EXPECT_TRUE(sh::filter_tree_is_identifier_only(mapping({{"OR", list({id("user_id", "u")})}})));
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(
      mapping({{"OR", list({id("user_id", "u"), id("agent_id", "a")})}})));
  // Even an empty metadata mapping disqualifies the tree, although the user_id beside it would
  // pass alone.
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(
      mapping({{"AND", list({id("user_id", "u"), mapping({{"metadata", mapping({})}})})}})));
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(mapping({{"User_Id", text("u")}})));
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(mapping({{"user_id", text("")}})));
  // A tree without conditions names no identifier, so it must not pass as one that limits the
  // delete.
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(mapping({})));
  EXPECT_FALSE(sh::filter_tree_is_identifier_only(mapping({{"AND", list({})}})));
}

TEST(ScopeAgent, OnlyAConditionEveryRowMustMeetNamesIt) {
  // Builds a node with one condition under "metadata", the place where the lookup searches for its
  // key.
  auto meta = [](const char* k, sh::FilterNode v) {
    return mapping({{"metadata", mapping({{k, std::move(v)}})}});
  };
  auto user = mapping({{"user_id", text("u")}});
  // The user scope's tree of one user and one agent.
  EXPECT_EQ(
      sh::conjunctive_metadata_text(
          mapping({{"AND", list({user, meta("source", text("u")), meta("target", text("a"))})}}),
          "target"),
      "a");
  // Nested "AND"s are conjunctive too; a root metadata mapping as well.
  EXPECT_EQ(sh::conjunctive_metadata_text(
                mapping({{"AND", list({mapping({{"AND", list({meta("target", text("a"))})}})})}}),
                "target"),
            "a");
  EXPECT_EQ(sh::conjunctive_metadata_text(meta("target", text("a")), "target"), "a");
  // A branch of an "OR", an operator, an empty text or another key names nothing.
  EXPECT_FALSE(sh::conjunctive_metadata_text(
      mapping({{"OR", list({meta("target", text("a")), meta("target", text("b"))})}}), "target"));
  EXPECT_FALSE(
      sh::conjunctive_metadata_text(meta("target", mapping({{"eq", text("a")}})), "target"));
  EXPECT_FALSE(sh::conjunctive_metadata_text(meta("target", text("")), "target"));
  EXPECT_FALSE(sh::conjunctive_metadata_text(meta("source", text("a")), "target"));
  // A root that is not a mapping gives no value instead of an error.
  EXPECT_FALSE(sh::conjunctive_metadata_text(other(), "target"));
}

TEST(ScopeWalk, EndsOnShortEmptyRepeatedOrCappedPages) {
  using O = base::PageOutcome;
  using Ids = std::vector<std::optional<std::string>>;
  {
    // The arguments are the page size and the highest number of pages. The walk starts on page 1,
    // so one full page moves it to 2.
    base::ScopeWalk walk(2, 100);
    EXPECT_EQ(walk.accept({"a", "b"}), O::Continue);
    EXPECT_EQ(walk.page(), 2);
    // One row where two fit shows that the data has run out, so no further request is needed.
    EXPECT_EQ(walk.accept({"c"}), O::EndShort);
  }
  {
    base::ScopeWalk walk(2, 100);
    EXPECT_EQ(walk.accept({"a", "b"}), O::Continue);
    // A last page that happens to be full looks like a middle one, so the walk goes on and ends on
    // the empty page after it.
    EXPECT_EQ(walk.accept(Ids{}), O::EndEmpty);
  }
  {
    // A provider ignoring the page number answers page 2 with page 1's rows.
    base::ScopeWalk walk(2, 100);
    EXPECT_EQ(walk.accept({"a", "b"}), O::Continue);
    // The rows are compared by id and not by order, so the swapped page still brings nothing new.
    EXPECT_EQ(walk.accept({"b", "a"}), O::EndRepeated);
    // The rows of a repeated page are already held, and keeping them would duplicate them.
    EXPECT_FALSE(base::ScopeWalk::keeps_records(O::EndRepeated));
  }
  {
    // One new row is progress; rows without an id cannot be judged and count as new.
    base::ScopeWalk walk(2, 100);
    EXPECT_EQ(walk.accept({"a", "b"}), O::Continue);
    EXPECT_EQ(walk.accept({"b", "c"}), O::Continue);
    EXPECT_EQ(walk.accept({"c", std::nullopt}), O::Continue);
  }
  {
    base::ScopeWalk walk(1, 3);
    EXPECT_EQ(walk.accept({"a"}), O::Continue);
    EXPECT_EQ(walk.accept({"b"}), O::Continue);
    // The third page is full and new, but the cap of 3 is reached. Its rows are still kept, as the
    // next check shows.
    EXPECT_EQ(walk.accept({"c"}), O::EndCap);
    EXPECT_TRUE(base::ScopeWalk::keeps_records(O::EndCap));
  }
}

TEST(AddPlacement, PerScopeWhateverTheScopeCount) {
  using Src = base::IdentifierSource;
  using base::ScopeKind;
  // A failed size check leaves only this lambda, so the remaining scope combinations are still
  // tried.
  auto check = [](ScopeKind scope, bool multiple, std::vector<std::pair<std::string, Src>> want) {
    auto got = base::add_identifier_placement(scope, multiple);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].first);
      EXPECT_EQ(got[i].source, want[i].second);
    }
  };
  // One scope or two, a scope's write carries the identifiers its reads filter on.
  for (bool multiple : {false, true}) {
    check(ScopeKind::User, multiple, {{"user_id", Src::User}, {"agent_id", Src::Agent}});
    // For the assistant scope the two parties change places: user_id is filled from the agent and
    // agent_id from the user.
    check(ScopeKind::Assistant, multiple, {{"user_id", Src::Agent}, {"agent_id", Src::User}});
  }
}

// An absent value drops its whole "key=value" part together with the separator, so no gap is left
// between query and agent_id.
TEST(StartLine, LeavesOutNoneAndKeepsOrder) {
  EXPECT_EQ(base::render_start_line(
                "search",
                {{"query", "hi"}, {"user_id", std::nullopt}, {"agent_id", "a1"}, {"top_k", "10"}}),
            "[search] Starting with: query=hi, agent_id=a1, top_k=10");
  // With everything left out, the heading stays and keeps its trailing blank.
  EXPECT_EQ(base::render_start_line("add", {{"x", std::nullopt}}), "[add] Starting with: ");
  // The values arrive as finished text, so "False", "0" and the empty text are printed; absence
  // alone hides an entry.
  EXPECT_EQ(base::render_start_line("add", {{"flag", "False"}, {"n", "0"}, {"s", ""}}),
            "[add] Starting with: flag=False, n=0, s=");
}
