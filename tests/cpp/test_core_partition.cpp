// Partition, importance and reserved-key rules over plain stored values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorn_memory/utils/memory_partition.hpp"
#include "vorn_memory/utils/metadata.hpp"

namespace mp = vorn_memory::utils::memory_partition;
namespace md = vorn_memory::utils::metadata;

namespace {

using Opt = std::optional<std::string>;

// The stored values are role, source and target. Source and target come back as stored, whereas
// user_id and agent_id follow the role: for "assistant", the source A is the agent and the target
// U is the user.
TEST(MemoryPartition, RoleDecidesWhichPartyIsTheUser) {
  auto user = mp::resolve({"user", "U", "A"});
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, "user");
  EXPECT_EQ(user->scope, "USER");
  EXPECT_EQ(std::make_pair(user->user_id, user->agent_id),
            std::make_pair(std::string("U"), std::string("A")));
  EXPECT_EQ(std::make_pair(user->source, user->target),
            std::make_pair(std::string("U"), std::string("A")));

  auto assistant = mp::resolve({"assistant", "A", "U"});
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->scope, "ASSISTANT");
  EXPECT_EQ(std::make_pair(assistant->user_id, assistant->agent_id),
            std::make_pair(std::string("U"), std::string("A")));
  EXPECT_EQ(std::make_pair(assistant->source, assistant->target),
            std::make_pair(std::string("A"), std::string("U")));
}

// The role must match exactly, so "User" and "ASSISTANT" give nothing, just like an unknown or
// absent role. One missing party is enough to have no partition.
TEST(MemoryPartition, NoPartitionWithoutAKnownRoleAndBothParties) {
  const mp::StoredOwnership cases[] = {
      {"User", "U", "A"},
      {"system", "U", "A"},
      {std::nullopt, "U", "A"},
      {"user", std::nullopt, "A"},
      {"assistant", "A", std::nullopt},
      {"ASSISTANT", "A", "U"},
  };
  for (const auto& c : cases) EXPECT_FALSE(mp::resolve(c)) << c.role.value_or("<none>");
}

// Case does not matter, but the whole text must match: "yes please" is false, and so is "t",
// although "y" is true.
TEST(Importance, TextForms) {
  for (const char* yes : {"1", "true", "TRUE", "Yes", "y", "Y", "on", "ON"}) {
    EXPECT_TRUE(mp::importance_text_is_true(yes)) << yes;
  }
  for (const char* no : {"", "0", "no", "false", "off", "yes please", "t", "2"}) {
    EXPECT_FALSE(mp::importance_text_is_true(no)) << no;
  }
}

// The key is compared exactly, so a capital letter or a trailing blank makes it an ordinary key.
TEST(ReservedMetadata, OnlyRetrievedAt) {
  EXPECT_TRUE(md::is_reserved_key("retrieved_at"));
  for (const char* key : {"Retrieved_at", "retrieved_at ", "created_at", "source", ""}) {
    EXPECT_FALSE(md::is_reserved_key(key)) << key;
  }
}

}  // namespace
