// Engine filter trees as Elasticsearch queries, the default index bodies and the kNN counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/filters.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"

namespace {

using vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch::FilterError;
using vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch::FilterTranslator;
using vorn_memory::detail::elasticsearch::knn_counts;
using vorn_memory::detail::elasticsearch::primary_index_body;
using vorn_memory::detail::elasticsearch::Value;

// Input trees read like the engine's: texts are held host values ("'x'" stands for the caller's
// object), so the output shows which values went through unchanged.
struct In {
  Value v;
  In(const char* s) : v(Value::str(s)) { v.host = 0; }  // NOLINT: literal trees
  In(std::initializer_list<In> items) : v(Value::list()) {
    for (const In& i : items) v.items.push_back(i.v);
    v.host = 0;
  }
  static In map(std::initializer_list<std::pair<const char*, In>> entries) {
    In m{};
    m.v = Value::map();
    for (const auto& [k, val] : entries) m.v.set(k, val.v);
    m.v.host = 0;
    return m;
  }
  static In number(const char* printed) {
    In n{};
    n.v = Value{};
    n.v.kind = Value::Kind::Held;
    n.v.text = printed;
    n.v.host = 0;
    return n;
  }
};
In M(std::initializer_list<std::pair<const char*, In>> e) { return In::map(e); }
// A list tree (braces around a single tree would copy it instead).
In L(std::initializer_list<In> items) { return In(items); }

// Compact JSON-like rendering; held values print as the text they were read from.
std::string show(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.flag ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.number);
    case Value::Kind::Number:
      return v.text;
    case Value::Kind::Text:
      return "\"" + v.text + "\"";
    case Value::Kind::Held:
      return "#";
    case Value::Kind::List: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + show(v.items[i]);
      return s + "]";
    }
    case Value::Kind::Map: {
      std::string s = "{";
      for (size_t i = 0; i < v.keys.size(); ++i)
        s += (i ? "," : "") + v.keys[i] + ":" + show(v.items[i]);
      return s + "}";
    }
  }
  return "?";
}

std::string translate(const In& tree, std::vector<std::string>* warnings = nullptr) {
  FilterTranslator t([&](const std::string& op) {
    if (warnings) warnings->push_back(op);
  });
  auto out = t.build_es_filter(&tree.v);
  return out ? show(*out) : "none";
}

// Term pair and terms pair as the translation writes them (# = the caller's value).
std::string TP(const std::string& f) {
  return "{bool:{should:[{term:{" + f + ":#}},{term:{" + f +
         ".keyword:#}}],minimum_should_match:1}}";
}
std::string SP(const std::string& f) {
  return "{bool:{should:[{terms:{" + f + ":#}},{terms:{" + f +
         ".keyword:#}}],minimum_should_match:1}}";
}
std::string must(const std::string& inner) { return "{bool:{must:[" + inner + "]}}"; }

TEST(EsStoreFilters, TranslatesTheEngineTrees) {
  struct Case {
    const char* name;
    In tree;
    std::string want;
  };
  const std::string or_agent_run =
      "{bool:{should:[" + must(TP("metadata.agent_id")) + "," + must(TP("metadata.run_id")) +
      "],minimum_should_match:1}}";
  std::vector<Case> cases = {
      {"empty", M({}), "none"},
      {"plain", M({{"user_id", "U"}}), must(TP("metadata.user_id"))},
      {"single AND stays wrapped", M({{"AND", L({M({{"user_id", "U"}})})}}),
       must(must(TP("metadata.user_id")))},
      {"logical first, leaves last", M({{"user_id", "U"}, {"$or", {M({{"agent_id", "A"}}), M({{"run_id", "R"}})}}}),
       must(or_agent_run + "," + must(TP("metadata.user_id")))},
      {"nested metadata", M({{"metadata", M({{"source", "U"}, {"target", "A"}})}}),
       must(TP("metadata.source") + "," + TP("metadata.target"))},
      {"range", M({{"created_at", M({{"gte", "T1"}, {"lte", "T2"}})}}),
       must("{range:{metadata.created_at:{gte:#,lte:#}}}")},
      // "in"/"nin" ask the field and its ".keyword" sub-field, like "eq"/"ne".
      {"in", M({{"keywords", M({{"in", {"W1", "W2"}}})}}), must(SP("metadata.keywords"))},
      {"nin", M({{"x", M({{"nin", {"W1"}}})}}),
       must("{bool:{must_not:" + SP("metadata.x") + "}}")},
      {"in with a single value stays a terms query", M({{"x", M({{"in", "W"}})}}),
       must(SP("metadata.x"))},
      {"ne: single fragment", M({{"role", M({{"ne", "U"}})}}),
       must("{bool:{must_not:" + TP("metadata.role") + "}}")},
      {"eq list", M({{"x", M({{"eq", {"a", "b"}}})}}), must(SP("metadata.x"))},
      {"plain list", M({{"tags", {"W1", "W2"}}}), must(SP("metadata.tags"))},
      {"range gathered after terms", M({{"x", M({{"lte", "T2"}, {"eq", "W"}, {"gte", "T1"}})}}),
       must(TP("metadata.x") + ",{range:{metadata.x:{lte:#,gte:#}}}")},
      // The node keeps one bound per side of a range: lt 0 with lte 1 read as lte 1 alone.
      {"two upper bounds", M({{"x", M({{"lt", "0"}, {"lte", "1"}, {"gt", "-1"}})}}),
       must("{range:{metadata.x:{lt:#,gt:#}}},{range:{metadata.x:{lte:#}}}")},
      {"NOT", M({{"NOT", L({M({{"user_id", "U"}})})}}),
       "{bool:{must_not:[" + must(TP("metadata.user_id")) + "]}}"},
      {"lower-case and is a field", M({{"and", "U"}}), must(TP("metadata.and"))},
      {"$AND is a field", M({{"$AND", "U"}}), must(TP("metadata.$AND"))},
      {"metadata not a mapping", M({{"metadata", "U"}}), must(TP("metadata.metadata"))},
      // A date text goes to the field as the exact instant: the node reads "2024-05-01" as the
      // whole day. The ".keyword" sub-field of a text-mapped key and keyword keys keep the text.
      {"date text is its exact instant", M({{"when", "2024-05-01T02:00:00+02:00"}}),
       must("{bool:{should:[{term:{metadata.when:\"2024-05-01T00:00:00.000Z\"}},"
            "{term:{metadata.when.keyword:#}}],minimum_should_match:1}}")},
      {"date bound is its exact instant", M({{"when", M({{"gt", "2024-05-01"}})}}),
       must("{range:{metadata.when:{gt:\"2024-05-01T00:00:00.000Z\"}}}")},
      {"date list", M({{"when", M({{"in", {"2024-05-01", "tea"}}})}}),
       must("{bool:{should:[{terms:{metadata.when:[\"2024-05-01T00:00:00.000Z\",#]}},"
            "{terms:{metadata.when.keyword:#}}],minimum_should_match:1}}")},
      {"a keyword key keeps its date text", M({{"source", "2024-05-01"}}),
       must(TP("metadata.source"))},
      {"star is any value", M({{"x", "*"}}), must("{exists:{field:\"metadata.x\"}}")},
      {"star is literal beside an operator", M({{"x", M({{"eq", "*"}})}}),
       must(TP("metadata.x"))},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.tree), c.want) << c.name;
}

TEST(EsStoreFilters, RefusesEmptyPartsInsteadOfDroppingThem) {
  // Each was left out, and what remained read as fewer conditions, down to none: a delete by
  // {"NOT": []} or {"AND": [{}]} removed every memory of the scope.
  struct Case {
    const char* name;
    In tree;
  };
  std::vector<Case> cases = {
      {"empty AND", M({{"AND", In{}}, {"user_id", "U"}})},
      {"empty OR", M({{"user_id", "U"}, {"OR", In{}}})},
      {"empty NOT", M({{"NOT", In{}}, {"user_id", "U"}})},
      {"empty $not", M({{"$not", In{}}})},
      {"AND of an empty branch", M({{"AND", L({M({})})}})},
      {"NOT of an empty branch", M({{"NOT", L({M({})})}})},
      {"OR with one empty branch", M({{"OR", {M({}), M({{"user_id", "U"}})}}})},
      {"all-empty OR", M({{"$or", {M({}), M({})}}})},
      {"empty nested metadata", M({{"metadata", M({})}})},
      {"empty nested metadata in a branch", M({{"NOT", L({M({{"metadata", M({})}})})}})},
      {"empty operator mapping", M({{"x", M({})}})},
      {"contains of nothing", M({{"x", M({{"contains", In{}}})}})},
      {"deep", M({{"AND", L({M({{"OR", L({M({{"NOT", L({M({})})}})})}})})}})},
  };
  for (const Case& c : cases) {
    try {
      translate(c.tree);
      ADD_FAILURE() << c.name << ": translated";
    } catch (const FilterError& e) {
      EXPECT_EQ(e.kind, FilterError::Kind::Empty) << c.name;
    }
  }
  // Only the absent filter itself is no filter.
  EXPECT_EQ(translate(M({})), "none");
}

TEST(EsStoreFilters, SubstringFiltersMatchTheCallersTextLiterally) {
  const std::string ci = "{wildcard:{metadata.data:{value:\"*green TEA*\",case_insensitive:true}}}";
  const std::string ci_kw =
      "{wildcard:{metadata.data.keyword:{value:\"*green TEA*\",case_insensitive:true}}}";
  // Top level and nested metadata alike search the memory text; capitals stay, the flag ignores
  // case.
  const std::string want =
      must("{bool:{should:[" + ci + "," + ci_kw + "],minimum_should_match:1}}");
  EXPECT_EQ(translate(M({{"keywords", M({{"icontains", "green TEA"}})}})), want);
  EXPECT_EQ(translate(M({{"metadata", M({{"keywords", M({{"icontains", "green TEA"}})}})}})),
            want);

  // Wildcards and the escape character in the caller's text are escaped; one clause per item.
  EXPECT_EQ(translate(M({{"topic", M({{"contains", {"a*b", "c?\\"}}})}})),
            must("{bool:{should:[{wildcard:{metadata.topic:\"*a\\*b*\"}},{wildcard:{metadata."
                 "topic.keyword:\"*a\\*b*\"}}],minimum_should_match:1}},"
                 "{bool:{should:[{wildcard:{metadata.topic:\"*c\\?\\\\*\"}},{wildcard:{"
                 "metadata.topic.keyword:\"*c\\?\\\\*\"}}],minimum_should_match:1}}"));
  // A value that is not text is written as the host prints it.
  EXPECT_EQ(translate(M({{"n", M({{"contains", In::number("42")}})}})),
            must("{bool:{should:[{wildcard:{metadata.n:\"*42*\"}},{wildcard:{metadata.n.keyword:"
                 "\"*42*\"}}],minimum_should_match:1}}"));
  // Other operators on "keywords" address the metadata field of that name.
  EXPECT_EQ(translate(M({{"keywords", "S"}})), must(TP("metadata.keywords")));
}

TEST(EsStoreFilters, EscapeWildcard) {
  using vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch::escape_wildcard;
  EXPECT_EQ(escape_wildcard(""), "");
  EXPECT_EQ(escape_wildcard("plain text"), "plain text");
  EXPECT_EQ(escape_wildcard("*"), "\\*");
  EXPECT_EQ(escape_wildcard("a?b*c\\d"), "a\\?b\\*c\\\\d");
}

TEST(EsStoreFilters, RefusesWhatItCannotTranslate) {
  // An unknown operator would otherwise drop the condition and widen the query to every memory.
  std::vector<std::string> warned;
  EXPECT_THROW(translate(M({{"x", M({{"eq", "W"}, {"regex", "S"}})}}), &warned), FilterError);
  EXPECT_EQ(warned, std::vector<std::string>{"regex"});
  // Nested metadata one level further down reads as operators: "city" is unknown.
  warned.clear();
  try {
    translate(M({{"metadata", M({{"profile", M({{"city", "U"}})}})}}), &warned);
    FAIL() << "expected a refusal";
  } catch (const FilterError& e) {
    EXPECT_EQ(e.kind, FilterError::Kind::UnknownOperator);
    EXPECT_STREQ(e.what(), "Unknown Elasticsearch filter operator: city");
  }
  EXPECT_EQ(warned, std::vector<std::string>{"city"});
  EXPECT_THROW(translate(M({{"EQ", M({{"EQ", "x"}})}})), FilterError);

  // Shapes: a branch that is not a mapping, a logical value that is not a list.
  try {
    translate(M({{"AND", {"not-a-tree"}}}));
    FAIL();
  } catch (const FilterError& e) {
    EXPECT_EQ(e.kind, FilterError::Kind::Shape);
  }
  try {
    translate(M({{"OR", M({{"user_id", "U"}})}}));
    FAIL();
  } catch (const FilterError& e) {
    EXPECT_EQ(e.kind, FilterError::Kind::Shape);
  }

  // Deep nesting is refused instead of exhausting the stack.
  In deep = M({{"user_id", "U"}});
  for (int i = 0; i < FilterTranslator::kMaxDepth + 5; ++i) deep = M({{"AND", L({deep})}});
  try {
    translate(deep);
    FAIL();
  } catch (const FilterError& e) {
    EXPECT_EQ(e.kind, FilterError::Kind::TooDeep);
  }
  In fine = M({{"user_id", "U"}});
  for (int i = 0; i < 10; ++i) fine = M({{"AND", L({fine})}});
  EXPECT_NE(translate(fine), "none");
}

TEST(EsStoreFilters, PassesTheCallersValuesThrough) {
  FilterTranslator t;
  Value tree = Value::map();
  Value operand = Value::list({Value::str("a")});
  operand.host = 7;
  tree.set("x", Value::map("in", operand));
  tree.host = 1;
  auto out = t.build_es_filter(&tree);
  ASSERT_TRUE(out);
  // Both branches of the terms pair hold the caller's list itself.
  const Value& pair = out->find("bool")->find("must")->items[0];
  for (const Value& branch : pair.find("bool")->find("should")->items) {
    const Value& values = branch.find("terms")->items[0];
    EXPECT_EQ(values.kind, Value::Kind::Held);
    EXPECT_EQ(values.host, 7u);
  }
}

TEST(EsStoreBodies, PrimaryIndexBody) {
  Value body = primary_index_body(384);
  EXPECT_EQ(show(*body.find("settings")),
            "{index:{number_of_replicas:1,number_of_shards:5,refresh_interval:\"1s\"}}");
  const Value& props = *body.find("mappings")->find("properties");
  EXPECT_EQ(props.keys, (std::vector<std::string>{"text", "vector", "metadata"}));
  EXPECT_EQ(show(*props.find("vector")),
            "{type:\"dense_vector\",dims:384,index:true,similarity:\"cosine\"}");
  const Value& meta = *props.find("metadata")->find("properties");
  EXPECT_EQ(meta.keys, (std::vector<std::string>{"user_id", "agent_id", "run_id", "actor_id",
                                                 "role", "source", "target", "hash", "created_at",
                                                 "updated_at", "retrieved_at", "data"}));
  EXPECT_EQ(show(*meta.find("created_at")),
            "{type:\"date\",format:\"strict_date_optional_time||epoch_millis\"}");
  EXPECT_EQ(show(*meta.find("data")),
            "{type:\"text\",fields:{keyword:{type:\"keyword\",ignore_above:8191}}}");
  // Every call builds fresh values.
  EXPECT_EQ(primary_index_body(384), body);
}

TEST(EsStoreBodies, KnnCountsStayWithinWhatANodeAccepts) {
  struct Case {
    long long count, multiplier;
    bool rows;
    long long k, candidates;
  };
  for (const Case& c : std::vector<Case>{{5, 2, true, 5, 10},
                                         {7, 4, true, 7, 28},
                                         {0, 2, false, 0, 0},
                                         {-3, 2, false, 0, 0},
                                         {6000, 2, true, 6000, 10000},
                                         {20000, 2, true, 10000, 10000},
                                         {5, 0, true, 5, 5},
                                         {5, -1, true, 5, 5}}) {
    auto got = knn_counts(c.count, c.multiplier);
    ASSERT_EQ(got.has_value(), c.rows) << c.count;
    if (!got) continue;
    EXPECT_EQ(got->k, c.k) << c.count;
    EXPECT_EQ(got->num_candidates, c.candidates) << c.count << "x" << c.multiplier;
  }
}

}  // namespace
