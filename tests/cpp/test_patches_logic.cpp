// Engine patches: version keys, the supported range, parameter-list checks and the manifest texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"

namespace {

using namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches;

// Runs of digits are collected wherever they stand, and letters merely separate them: "2.0b3"
// gives 2, 0, 3. Runs after the third are ignored, missing ones are 0, and leading zeros are
// dropped, so "007.08.000" gives 7, 8, 0.
TEST(PatchVersionKey, ReadsTheFirstThreeDigitRuns) {
  struct Case {
    const char* text;
    VersionKey key;
  };
  const Case cases[] = {
      {"2.0.1", {"2", "0", "1"}},       {"0.1.117", {"0", "1", "117"}},
      {"1.0.0rc2", {"1", "0", "0"}},    {"2.0b3", {"2", "0", "3"}},
      {"2.0.1+local.7", {"2", "0", "1"}}, {"10.2", {"10", "2", "0"}},
      {"", {"0", "0", "0"}},            {"dev", {"0", "0", "0"}},
      {"007.08.000", {"7", "8", "0"}},  {"3.0.0.dev4", {"3", "0", "0"}},
  };
  for (const Case& c : cases) {
    VersionKey got = VersionKey::parse(c.text);
    EXPECT_EQ(got.parts(), c.key.parts()) << c.text;
  }
}

// The parts are kept as text but compared by value. Plain text order would put "1000" before "117"
// and turn the first check around.
TEST(PatchVersionKey, ComparesNumericallyPartByPart) {
  EXPECT_TRUE(VersionKey::parse("0.1.117") < VersionKey::parse("0.1.1000"));
  EXPECT_TRUE(VersionKey::parse("0.9.999") < VersionKey::parse("1.0"));
  // The 1 of "rc1" is a fourth digit run and is dropped, so a release candidate equals its final
  // release.
  EXPECT_TRUE(VersionKey::parse("2.0.0rc1") == VersionKey::parse("2"));
  // Runs longer than any machine integer still compare as numbers.
  EXPECT_TRUE(VersionKey::parse("99999999999999999999999") >= VersionKey::parse("3"));
  EXPECT_TRUE(VersionKey::parse("2.99999999999999999999999") < VersionKey::parse("3"));
}

// The first part alone decides the generation, so 1.99.0 is still the old one, and a 2.0.0 release
// candidate already belongs to the new one.
TEST(PatchVersionKey, TellsEngineGenerations) {
  EXPECT_TRUE(is_v2_or_newer("2"));
  EXPECT_TRUE(is_v2_or_newer("2.0.0rc1"));
  EXPECT_FALSE(is_v2_or_newer("1.99.0"));
  EXPECT_FALSE(is_v2_or_newer("1.9.99"));
}

TEST(PatchSupportedRange, AcceptsFromMinimumUpToVersionThree) {
  for (const char* ok : {"0.1.117", "0.1.117rc1", "1.0.0", "2.0.1", "2.0.5", "2.99.99"})
    EXPECT_FALSE(unsupported_version_message(ok).has_value()) << ok;
  for (const char* refused : {"0.1.116", "3.0.0", "3.0", "3.0.0rc1", "no digits", ""})
    EXPECT_TRUE(unsupported_version_message(refused).has_value()) << refused;
  // The message quotes the version as it was given, suffix included, not the three parts used for
  // the comparison.
  EXPECT_EQ(unsupported_version_message("3.0.0.dev4").value(),
            "Unsupported mem0ai version for vorn-memory SDK patches: 3.0.0.dev4. Expected "
            ">=0.1.117,<3.0.0; validated with 2.0.1.");
}

TEST(PatchSignatureCheck, AcceptsExactListOrListWithoutAnOptionalName) {
  const Names& full = expected_async_memory_add_params();
  EXPECT_FALSE(signature_mismatch_message("AsyncMemory.add", full, full,
                                          optional_async_memory_add_params()));
  // The synchronous list lacks "llm", which the optional names cover, so the shorter list passes
  // against the full one.
  EXPECT_FALSE(signature_mismatch_message("AsyncMemory.add", expected_memory_add_params(), full,
                                          optional_async_memory_add_params()));
  // An optional name that is not expected adds no variant.
  EXPECT_TRUE(signature_mismatch_message("f", {"a"}, {"a", "b"}, {"c"}));

  Names moved = expected_memory_add_params();
  // "llm" lands third, after "self" and "messages". The names are now the same as in the full list
  // but in another order, which has to be refused because positional arguments would reach the
  // wrong parameters.
  moved.insert(moved.begin() + 2, "llm");
  auto message = signature_mismatch_message("AsyncMemory.add", moved, full,
                                            optional_async_memory_add_params());
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "Incompatible Mem0 SDK: AsyncMemory.add signature changed. Expected parameters "
            "('self', 'messages', 'user_id', 'agent_id', 'run_id', 'metadata', 'infer', "
            "'memory_type', 'prompt', 'llm'), got ('self', 'messages', 'llm', 'user_id', "
            "'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt').");
}

TEST(PatchSignatureCheck, RefusesAddedRenamedOrReorderedParameters) {
  const Names& expected = expected_process_metadata_filters_params();
  // No optional names are passed here, so only the exact list can match. Even an empty list is a
  // mismatch and not a skipped check.
  for (const Names& actual : {Names{"self", "metadata_filters", "extra"}, Names{"self", "filters"},
                              Names{"metadata_filters", "self"}, Names{"self"}, Names{}})
    EXPECT_TRUE(signature_mismatch_message("Memory._process_metadata_filters", actual, expected));
}

// A single name keeps its trailing comma, as Python writes a one-element tuple.
TEST(PatchSignatureCheck, RendersListsInTupleForm) {
  EXPECT_EQ(render_name_tuple({}), "()");
  EXPECT_EQ(render_name_tuple({"llm"}), "('llm',)");
  EXPECT_EQ(render_name_tuple({"self", "metadata_filters"}), "('self', 'metadata_filters')");
}

TEST(PatchManifest, SixRowsInOrderWithOneCompatibilityNote) {
  const auto& rows = patch_rows();
  const char* ids[] = {"elasticsearch-vector-factory",  "vorn-inference-factories",
                       "vorn-inference-memory-config",  "vorn-inference-embedder-create",
                       "custom-fact-extraction-prompt", "nested-metadata-filters"};
  std::set<std::string> distinct;
  // The loop runs over the rows and indexes ids with the same number, so a new patch row needs its
  // id added above, at the same position.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_STREQ(rows[i].patch_id, ids[i]);
    distinct.insert(rows[i].patch_id);
  }
  EXPECT_EQ(distinct.size(), 6u);
  // Both rows belong to one feature switch, so they have to state the same condition.
  EXPECT_STREQ(rows[1].install_condition, rows[2].install_condition);
  EXPECT_EQ(compatibility_note(rows[3].requirement),
            "Supported for mem0ai >=0.1.117,<3.0.0; validated with 2.0.1. Requires "
            "EmbedderFactory.create(provider_name, config, vector_config).");
}

}  // namespace
