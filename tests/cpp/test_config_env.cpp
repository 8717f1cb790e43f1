// Environment readers and the environment-built default sections, over a fake environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorn_memory/builder/default_resolver.hpp"

namespace dr = vorn_memory::builder::default_resolver;

namespace {

// A fake environment that also records which variables were read, in order.
struct FakeEnv {
  // Tests may change this map between calls, because the lookup reads it when it is called and
  // takes no snapshot.
  std::map<std::string, std::string> vars;
  // Names are added before the search, so variables that are not set are recorded too. The list
  // grows over the life of the object and is not cleared between readers.
  std::vector<std::string> reads;
  // The returned function holds a pointer to this object, so the object must outlive it. An unset
  // variable gives nullopt and an empty one gives "", which lets the readers decide how to treat
  // the two.
  dr::EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      reads.push_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Runs the call and hands back the caught error, so that a test can check its kind, name and
// message. Exceptions of another type pass through and fail the test.
template <typename F>
dr::EnvError expect_env_error(F&& f) {
  try {
    f();
  } catch (const dr::EnvError& e) {
    return e;
  }
  // Records the failure and carries on with a dummy error. FAIL() cannot be used here, because it
  // returns without a value and this function must return one.
  ADD_FAILURE() << "no EnvError";
  return dr::EnvError(dr::EnvError::Kind::Missing, "");
}

}  // namespace

// Surrounding whitespace, one sign, leading zeros and single underscores between digits are
// accepted. Leading zeros do not mean octal: "0009200" is 9200.
TEST(ConfigIntegerRule, AcceptsHostIntegerForms) {
  // The smallest value is taken from numeric_limits because C++ reads -9223372036854775808 as a
  // minus applied to a literal too large for long long.
  const std::vector<std::pair<std::string, long long>> ok = {
      {"9200", 9200},
      {" 9200 ", 9200},
      {"9_200", 9200},
      {"0009200", 9200},
      {"-1", -1},
      {"+42", 42},
      {"\t7\n", 7},
      {"0", 0},
      {"-0", 0},
      {"1_0_0", 100},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
  };
  for (const auto& [text, want] : ok) {
    std::optional<long long> got = dr::parse_int(text);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << "'" << text << "'";
    EXPECT_EQ(*got, want) << "'" << text << "'";
  }
}

TEST(ConfigIntegerRule, RefusesEverythingElse) {
  // An underscore must stand between two digits, a digit outside ASCII is refused, and the last
  // two texts lie one step beyond the 64-bit range and must fail instead of wrapping around.
  for (const char* text :
       {"", "  ", "9200.0", "0x10", "1e3", "abc", "9__200", "_9200", "9200_", "+", "-", "+-1",
        "1 2", "4.5", "٣", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(dr::parse_int(text).has_value()) << "'" << text << "'";
  }
}

TEST(ConfigEnvReaders, EmptyCountsAsUnsetAndValuesAreNotTrimmed) {
  FakeEnv env;
  // BAD holds blanks, not nothing: it counts as set, which the NotInteger check below depends on.
  env.vars = {{"EMPTY", ""}, {"BLANK", "  "}, {"PORT", " 9200 "}, {"BAD", "  "}};
  EXPECT_FALSE(dr::get_optional_env(env.lookup(), "UNSET").has_value());
  EXPECT_FALSE(dr::get_optional_env(env.lookup(), "EMPTY").has_value());
  EXPECT_EQ(dr::get_optional_env(env.lookup(), "BLANK"), "  ");
  // The reader passes on " 9200 " with its blanks, and the integer rule is what trims them.
  EXPECT_EQ(dr::get_required_int_env(env.lookup(), "PORT"), 9200);
  EXPECT_FALSE(dr::get_optional_int_env(env.lookup(), "EMPTY").has_value());

  // For a required variable, set but empty gives the same error as not set.
  dr::EnvError missing = expect_env_error([&] { dr::get_required_int_env(env.lookup(), "EMPTY"); });
  EXPECT_EQ(missing.kind, dr::EnvError::Kind::Missing);
  EXPECT_EQ(missing.message(), "Missing required environment variable: EMPTY");

  // Optional excuses absence but not bad content: the blanks reach the integer rule and fail
  // there.
  dr::EnvError bad = expect_env_error([&] { dr::get_optional_int_env(env.lookup(), "BAD"); });
  EXPECT_EQ(bad.kind, dr::EnvError::Kind::NotInteger);
  EXPECT_EQ(bad.message(), "Environment variable BAD must be an integer");
}

TEST(ConfigDefaultSections, ElasticsearchReadsInOrderAndStopsAtFirstFailure) {
  FakeEnv empty;
  dr::EnvError e = expect_env_error([&] { dr::read_elasticsearch_section(empty.lookup()); });
  EXPECT_EQ(e.name, "ELASTICSEARCH_HOST");
  // A single recorded read shows that the missing host ended the work before the port was looked
  // up.
  EXPECT_EQ(empty.reads, std::vector<std::string>{"ELASTICSEARCH_HOST"});

  FakeEnv env;
  // "9_200" shows that the port goes through the same integer rule, and the empty user must come
  // out as no user.
  env.vars = {{"ELASTICSEARCH_HOST", "http://es"},
              {"ELASTICSEARCH_PORT", "9_200"},
              {"ELASTICSEARCH_COLLECTION_NAME", "memories"},
              {"ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "1536"},
              {"ELASTICSEARCH_USER", ""},
              {"ELASTICSEARCH_PASSWORD", "secret"}};
  dr::ElasticsearchSection s = dr::read_elasticsearch_section(env.lookup());
  // The order decides which variable is named in the error when several are missing. The
  // comparison has to come before the later calls, which add to the same list.
  EXPECT_EQ(env.reads, (std::vector<std::string>{"ELASTICSEARCH_HOST", "ELASTICSEARCH_PORT",
                                                 "ELASTICSEARCH_COLLECTION_NAME",
                                                 "ELASTICSEARCH_EMBEDDING_MODEL_DIMS",
                                                 "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD"}));
  EXPECT_EQ(s.host, "http://es");
  EXPECT_EQ(s.port, 9200);
  EXPECT_EQ(s.embedding_model_dims, 1536);
  EXPECT_FALSE(s.user.has_value());
  EXPECT_EQ(s.password, "secret");
  // None of the six variables sets these flags, so the checks pin the section's built-in defaults.
  EXPECT_TRUE(s.auto_create_index);
  EXPECT_FALSE(s.use_ssl);
  // Credentials may travel in this section: a TLS peer must be verified.
  EXPECT_TRUE(s.verify_certs);

  // The changed map is seen by the next lookup, so the rest of the valid environment is reused and
  // the port alone causes the failure.
  env.vars["ELASTICSEARCH_PORT"] = "";
  EXPECT_EQ(expect_env_error([&] { dr::read_elasticsearch_section(env.lookup()); }).kind,
            dr::EnvError::Kind::Missing);
  env.vars["ELASTICSEARCH_PORT"] = "0x10";
  dr::EnvError not_int = expect_env_error([&] { dr::read_elasticsearch_section(env.lookup()); });
  EXPECT_EQ(not_int.message(), "Environment variable ELASTICSEARCH_PORT must be an integer");
}

TEST(ConfigDefaultSections, EmbeddingDimensionsAreOptional) {
  FakeEnv env;
  env.vars = {{"OPENAI_API_KEY", "k"}};
  dr::EmbeddingSection s = dr::read_embedding_section(env.lookup());
  EXPECT_EQ(s.model, "text-embedding-3-small");
  EXPECT_FALSE(s.dims.has_value());
  EXPECT_FALSE(s.base_url.has_value());

  env.vars["ELASTICSEARCH_EMBEDDING_MODEL_DIMS"] = "0";
  env.vars["OPENAI_BASE_URL"] = "";
  s = dr::read_embedding_section(env.lookup());
  EXPECT_EQ(s.dims, 0);
  EXPECT_FALSE(s.base_url.has_value());

  env.vars["ELASTICSEARCH_EMBEDDING_MODEL_DIMS"] = "abc";
  // An unreadable number is an error here as well, not a silent return to no dimensions.
  EXPECT_EQ(expect_env_error([&] { dr::read_embedding_section(env.lookup()); }).name,
            "ELASTICSEARCH_EMBEDDING_MODEL_DIMS");
}

// The model name is more lenient than the plain readers: blanks are a value for them, but here
// they lead to the fallback.
TEST(ConfigDefaultSections, LlmModelNameFallsBackWhenAbsentEmptyOrBlank) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "gpt-5-nano"},
      {"", "gpt-5-nano"},
      {" \t", "gpt-5-nano"},
      {"gpt-4o", "gpt-4o"}};
  for (const auto& [value, want] : cases) {
    FakeEnv env;
    env.vars = {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://llm"}};
    // The nullopt case leaves the variable out altogether, so unset and empty are tested
    // separately.
    if (value) env.vars["OPENAI_MODEL_NAME"] = *value;
    dr::LlmSection s = dr::read_llm_section(env.lookup());
    EXPECT_EQ(s.model, want);
    EXPECT_EQ(s.base_url, "http://llm");
    EXPECT_DOUBLE_EQ(s.temperature, 0.1);
  }
  FakeEnv no_key;
  EXPECT_EQ(expect_env_error([&] { dr::read_llm_section(no_key.lookup()); }).name,
            "OPENAI_API_KEY");
}
