// Filter trees: the nine base trees, the enhancer's clauses and the time range.
#include <gtest/gtest.h>

#include "vorn_memory/clients/mem0/core/mem0_filter_enhancer.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"

namespace {

using namespace vorn_memory::clients::mem0::core;
using mem0_filter_enhancer::KeywordEntry;
using mem0_filter_enhancer::Keywords;
using mem0_filter_enhancer::Mem0FilterEnhancer;
using mem0_filter_enhancer::MetadataEntry;
using mem0_filter_enhancer::RawBound;
using mem0_filter_enhancer::TimeRangeError;
using mem0_filter_strategy::Mem0FilterStrategy;
using mem0_filter_strategy::Node;
using Scopes = std::optional<std::vector<std::string>>;

// Compact rendering of a tree, so expected shapes read like the engine's JSON.
std::string show(const Node& n) {
  // Each kind reads only the fields that belong to it: flag, number, text, host, or the items and
  // keys. Lists and maps recurse, so a whole tree becomes one line that can be compared as a
  // string.
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.flag ? "True" : "False";
    case Node::Kind::Int:
      return std::to_string(n.number);
    // The number is printed from its stored text, with no conversion that could change its digits.
    case Node::Kind::Number:
      return n.text;
    case Node::Kind::Text:
      return "'" + n.text + "'";
    // A held node carries only a number referring to a value kept elsewhere, so "#0" shows which
    // value was placed without showing its content.
    case Node::Kind::Held:
      return "#" + std::to_string(n.host);
    case Node::Kind::List: {
      std::string s = "[";
      for (std::size_t i = 0; i < n.items.size(); ++i) s += (i ? ", " : "") + show(n.items[i]);
      return s + "]";
    }
    case Node::Kind::Map: {
      std::string s = "{";
      // Keys and items are parallel vectors: the key at i belongs to the item at i. Insertion
      // order is kept, so expected strings depend on it.
      for (std::size_t i = 0; i < n.keys.size(); ++i)
        s += (i ? ", " : "") + n.keys[i] + ": " + show(n.items[i]);
      return s + "}";
    }
  }
  return "?";
}
// An absent tree prints as none without quotes, which keeps it apart from a null node ("null") and
// from a text node ("'none'").
std::string show(const std::optional<Node>& n) { return n ? show(*n) : "none"; }

const Scopes USER = std::vector<std::string>{"USER"};
const Scopes ASSISTANT = std::vector<std::string>{"ASSISTANT"};
// ASSISTANT comes first here, yet the expected tree for two identifiers and both scopes starts
// with the user branch, so branch order there does not follow this list.
const Scopes BOTH = std::vector<std::string>{"ASSISTANT", "USER"};

// Three identifier combinations (user only, agent only, both) times three scope choices give the
// nine trees. One identifier needs one condition per scope; two identifiers also add source and
// target metadata, which swap together with the ids in the assistant scope.
TEST(FilterStrategy, NineBaseTrees) {
  Mem0FilterStrategy s;
  struct Case {
    std::optional<std::string> u, a;
    Scopes scopes;
    const char* tree;
  } cases[] = {
      {"u1", std::nullopt, USER, "{AND: [{user_id: 'u1'}]}"},
      {"u1", std::nullopt, ASSISTANT, "{AND: [{agent_id: 'u1'}]}"},
      {"u1", std::nullopt, BOTH, "{OR: [{agent_id: 'u1'}, {user_id: 'u1'}]}"},
      // USER memories carry the agent under "agent_id".
      {std::nullopt, "a1", USER, "{AND: [{agent_id: 'a1'}]}"},
      {std::nullopt, "a1", ASSISTANT, "{AND: [{user_id: 'a1'}]}"},
      {std::nullopt, "a1", BOTH, "{OR: [{agent_id: 'a1'}, {user_id: 'a1'}]}"},
      {"u1", "a1", USER,
       "{AND: [{user_id: 'u1'}, {metadata: {source: 'u1'}}, {metadata: {target: 'a1'}}]}"},
      {"u1", "a1", ASSISTANT,
       "{AND: [{user_id: 'a1'}, {agent_id: 'u1'}, {metadata: {source: 'a1'}}, {metadata: {target: "
       "'u1'}}]}"},
      {"u1", "a1", BOTH,
       "{OR: [{AND: [{user_id: 'u1'}, {metadata: {source: 'u1'}}, {metadata: {target: 'a1'}}]}, "
       "{AND: [{user_id: 'a1'}, {agent_id: 'u1'}, {metadata: {source: 'a1'}}, {metadata: {target: "
       "'u1'}}]}]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(s.get_base_filters(c.u, c.a, c.scopes)), c.tree)
        << c.u.value_or("-") << "/" << c.a.value_or("-");
}

TEST(FilterStrategy, UnmappableInputsGiveNone) {
  Mem0FilterStrategy s;
  // Blank identifiers, Unicode blanks included (U+3000, U+00A0), whatever the scopes.
  EXPECT_FALSE(s.get_base_filters(" \t", "\xe3\x80\x80\xc2\xa0", USER));
  // Having no usable identifier already yields no tree, so the unknown scope names make no
  // difference.
  EXPECT_FALSE(s.get_base_filters(std::nullopt, "", std::vector<std::string>{"bogus", "x", "y"}));
  EXPECT_FALSE(s.get_base_filters("u1", "a1", std::nullopt));
  EXPECT_FALSE(s.get_base_filters("u1", "a1", std::vector<std::string>{}));
  // One unknown scope spoils the whole list: the valid USER beside it does not produce a user
  // tree.
  EXPECT_FALSE(s.get_base_filters("u1", "a1", std::vector<std::string>{"USER", "OTHER"}));
  EXPECT_FALSE(s.get_base_filters("u1", "a1", std::vector<std::string>{"OTHER"}));
  // Builders called directly without what they need.
  EXPECT_FALSE(Mem0FilterStrategy::build_user_only_user_scope("", "a1"));
  // A builder checks the identifier it needs by itself, so a missing agent gives no tree even
  // though a user id was passed.
  EXPECT_FALSE(Mem0FilterStrategy::build_agent_only_user_scope("u1", std::nullopt));
  EXPECT_FALSE(Mem0FilterStrategy::build_both_ids_both_scopes("u1", ""));
}

TEST(FilterStrategy, TrimsIdentifiersAndFoldsRepeatedScopes) {
  Mem0FilterStrategy s;
  // The user id is trimmed before it enters the tree, the blank agent id counts as absent, and the
  // repeated USER folds into one scope. The result is therefore the plain user-only tree.
  EXPECT_EQ(show(s.get_base_filters("\xe2\x80\x83 u1 \n", "   ",
                                    std::vector<std::string>{"USER", "USER"})),
            "{AND: [{user_id: 'u1'}]}");
  // Blanks are recognised as whole UTF-8 characters, here U+0085 in front and U+2028 behind, while
  // the space between x and y stays.
  EXPECT_EQ(mem0_filter_strategy::strip_whitespace("\xc2\x85x y\xe2\x80\xa8"), "x y");
  // Accented letters also start and end with bytes above 0x7F. They must survive whole, since
  // cutting a single byte would leave invalid UTF-8.
  EXPECT_EQ(mem0_filter_strategy::strip_whitespace("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

// The kind must be set along with the entries, because it tells the enhancer which field to read:
// entries for a sequence, text for a single string.
Keywords keyword_list(std::vector<KeywordEntry> entries) {
  Keywords k;
  k.kind = Keywords::Kind::Sequence;
  k.entries = std::move(entries);
  return k;
}
KeywordEntry text_entry(std::string t) { return {KeywordEntry::Kind::Text, std::move(t)}; }

TEST(FilterEnhancer, WorkedExampleAndRoot) {
  // The time keys in the metadata must not become metadata clauses, since the range arrives
  // through the separate bounds "S" and "E". Only k1 and k2 appear in the result, each in its own
  // clause.
  std::vector<MetadataEntry> md = {{"k1", Node::str("v1")},
                                   {"start_time", Node::str("raw")},
                                   {"end_time", Node::str("raw")},
                                   {"k2", Node::held(0)}};
  // New clauses are appended to the existing AND list in a fixed order: metadata, app id,
  // keywords, time. The blank and None keywords are dropped, leaving w1 and w2. With both bounds,
  // each time field gets its own AND pair and the two pairs are joined by OR, so one field must
  // satisfy both bounds.
  auto out = Mem0FilterEnhancer::enhance_filters(
      Node::map("AND", Node::list({Node::map("user_id", Node::str("u"))})), md, Node::str("p"),
      keyword_list({text_entry("w1"),
                    text_entry("  "),
                    {KeywordEntry::Kind::None, "None"},
                    text_entry("w2")}),
      "S", "E");
  EXPECT_EQ(show(out),
            "{AND: [{user_id: 'u'}, {metadata: {k1: 'v1'}}, {metadata: {k2: #0}}, {app_id: 'p'}, "
            "{keywords: {in: ['w1', 'w2']}}, {OR: [{AND: [{created_at: {gte: 'S'}}, {created_at: "
            "{lte: 'E'}}]}, {AND: [{updated_at: {gte: 'S'}}, {updated_at: {lte: 'E'}}]}]}]}");
}

// Appending a clause to an OR list would widen the match instead of narrowing it, so the OR tree
// becomes the first item of a new AND. All later clauses join that same AND. With only one bound,
// the time clause needs no inner AND.
TEST(FilterEnhancer, OrRootIsWrappedOnceAndKeywordTextKeepsBlanks) {
  Keywords k;
  k.kind = Keywords::Kind::Text;
  // The surrounding blanks must reach the icontains clause untouched; blankness only decides
  // whether a keyword text is used at all.
  k.text = " t ";
  auto out = Mem0FilterEnhancer::enhance_filters(
      Node::map("OR", Node::list({Node::map("agent_id", Node::str("a")),
                                  Node::map("user_id", Node::str("a"))})),
      std::vector<MetadataEntry>{{"k1", Node::str("v1")}}, Node::null(), k, "S", std::nullopt);
  EXPECT_EQ(show(out),
            "{AND: [{OR: [{agent_id: 'a'}, {user_id: 'a'}]}, {metadata: {k1: 'v1'}}, {keywords: "
            "{icontains: ' t '}}, {OR: [{created_at: {gte: 'S'}}, {updated_at: {gte: 'S'}}]}]}");
}

TEST(FilterEnhancer, NothingToAddAndNothingUsable) {
  // An OR root makes needless wrapping visible: if the enhancer wrapped it without having a clause
  // to add, the rendering would differ from the base.
  Node base = Node::map("OR", Node::list({Node::map("user_id", Node::str("u"))}));
  Keywords blank;
  blank.kind = Keywords::Kind::Text;
  blank.text = "\t ";
  // Only time keys in the metadata, an empty app id, blank keywords, empty bounds: unchanged.
  auto out = Mem0FilterEnhancer::enhance_filters(
      base, std::vector<MetadataEntry>{{"start_time", Node::null()}}, Node::str(""), blank, "", "");
  EXPECT_EQ(show(out), show(base));
  // Without a base tree there is nothing to narrow, so no tree is returned even though an app id
  // and both bounds were supplied. An empty map, tested next, counts the same.
  EXPECT_FALSE(Mem0FilterEnhancer::enhance_filters(std::nullopt, std::nullopt, Node::str("p"), {},
                                                   "S", "E"));
  EXPECT_FALSE(
      Mem0FilterEnhancer::enhance_filters(Node::map(), std::nullopt, Node::str("p"), {}, "S", "E"));
  // Blank app ids are placed unchanged; keyword sets (neither text nor sequence) add nothing.
  Keywords other;
  other.kind = Keywords::Kind::Other;
  EXPECT_EQ(
      show(Mem0FilterEnhancer::enhance_filters(Node::map("AND", Node::list()), std::nullopt,
                                               Node::str("  "), other, std::nullopt, std::nullopt)),
      "{AND: [{app_id: '  '}]}");
  // An entry that is not text still takes part through its string form, so "0" is kept. An end
  // bound alone gives only lte conditions.
  EXPECT_EQ(show(Mem0FilterEnhancer::enhance_filters(
                Node::map("AND", Node::list()), std::nullopt, Node::null(),
                keyword_list({{KeywordEntry::Kind::Other, "0"}}), std::nullopt, "E")),
            "{AND: [{keywords: {in: ['0']}}, {OR: [{created_at: {lte: 'E'}}, {updated_at: {lte: "
            "'E'}}]}]}");
}

TEST(FilterEnhancer, RootWithoutAndOrOrIsAKeyError) {
  // The clause can only be placed under an AND or OR root. Any other root is refused with an
  // exception and not silently wrapped.
  EXPECT_THROW(
      Mem0FilterEnhancer::add_app_id_filter(Node::map("NOT", Node::list()), Node::str("p")),
      mem0_filter_enhancer::MissingRootError);
}

// Stands in for the time converter: it returns a preset result and counts its calls, so tests can
// tell which bounds were converted. An empty result means the bound could not be read. The
// returned function captures this, so the Converter must outlive it.
struct Converter {
  std::optional<std::string> out;
  int calls = 0;
  std::function<std::optional<std::string>()> fn() {
    return [this] {
      ++calls;
      return out;
    };
  }
};

TEST(FilterEnhancer, TimeRange) {
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& m) { warnings.push_back(m); };
  // The bounds share one date, but the converters return the first and last second of a day seven
  // hours ahead of UTC. The result must carry these converted values, not the raw text.
  Converter s{"2024-12-31T17:00:00Z"}, e{"2025-01-01T16:59:59Z"};
  auto r = Mem0FilterEnhancer::extract_time_range(RawBound{"2025-01-01"}, RawBound{"2025-01-01"},
                                                  s.fn(), e.fn(), warn);
  EXPECT_EQ(r.start, "2024-12-31T17:00:00Z");
  EXPECT_EQ(r.end, "2025-01-01T16:59:59Z");
  EXPECT_TRUE(warnings.empty());

  // Absent bounds convert nothing.
  Converter none;
  auto empty = Mem0FilterEnhancer::extract_time_range(std::nullopt, std::nullopt, none.fn(),
                                                      none.fn(), warn);
  EXPECT_FALSE(empty.start || empty.end);
  EXPECT_EQ(none.calls, 0);

  // A bad start is reported before the end is looked at; the warning is the error's text.
  Converter bad{std::nullopt}, never{"x"};
  try {
    // The percent signs in the raw bound must appear literally in the message, so the text cannot
    // be used as a format string.
    Mem0FilterEnhancer::extract_time_range(RawBound{"50%s %d"}, RawBound{"junk"}, bad.fn(),
                                           never.fn(), warn);
    FAIL() << "no error";
  } catch (const TimeRangeError& err) {
    EXPECT_STREQ(err.what(),
                 "Invalid start_time format: '50%s %d'. Expected formats: YYYY-MM-DD HH:mm:ss, "
                 "YYYY-MM-DD HH:mm, YYYY-MM-DD");
    // Exactly one warning is expected; the earlier calls shared this vector and must have added
    // nothing.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], err.what());
  }
  EXPECT_EQ(never.calls, 0);

  // The converted start is one second after the converted end, the smallest step at this
  // precision. The message quotes each raw bound with its converted value in parentheses.
  Converter late{"2025-01-01T17:00:00Z"}, early{"2025-01-01T16:59:59Z"};
  try {
    Mem0FilterEnhancer::extract_time_range(RawBound{"2025-01-02"}, RawBound{"2025-01-01"},
                                           late.fn(), early.fn(), warn);
    FAIL() << "no error";
  } catch (const TimeRangeError& err) {
    EXPECT_STREQ(err.what(),
                 "start_time '2025-01-02' (2025-01-01T17:00:00Z) cannot be greater than end_time "
                 "'2025-01-01' (2025-01-01T16:59:59Z). Time range would be invalid.");
  }
  // Equal bounds pass.
  Converter same{"2025-01-01T00:00:00Z"};
  // The raw texts differ but both convert to the same instant, so only a start strictly greater
  // than the end is an error.
  EXPECT_NO_THROW(Mem0FilterEnhancer::extract_time_range(RawBound{"a"}, RawBound{"b"}, same.fn(),
                                                         same.fn(), warn));
}

}  // namespace
