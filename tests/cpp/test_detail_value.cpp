// The library's plain-data value: its JSON writer under both key orders.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vorn_memory/detail/value.hpp"

namespace {

using vorn_memory::detail::KeyOrder;
using vorn_memory::detail::to_json;
using vorn_memory::detail::Value;

TEST(DetailValue, KeyOrderIsAPolicyOfTheWriter) {
  Value v =
      Value::map({{"b", Value::integer(-3)},
                  {"a", Value::list({Value::null(), Value::boolean(true), Value::num("2.5")})},
                  {"\xf0\x9f\x98\x80", Value::str("x")},
                  {"\xed\xa0\xbd", Value::str("\xed\xb8\x80")}});
  // A lone surrogate (U+D83D) sorts before U+1F600, as the host orders code points.
  EXPECT_EQ(to_json(v, KeyOrder::Sorted),
            "{\"a\":[null,true,2.5],\"b\":-3,\"\\ud83d\":\"\\ude00\",\"\\ud83d\\ude00\":\"x\"}");
  // Without an order argument the keys keep their insertion order.
  EXPECT_EQ(to_json(v),
            "{\"b\":-3,\"a\":[null,true,2.5],\"\\ud83d\\ude00\":\"x\",\"\\ud83d\":"
            "\"\\ude00\"}");
}

TEST(DetailValue, HeldValuesHaveNoJsonForm) {
  // The held value sits inside a list, so the refusal also reaches nested values.
  EXPECT_THROW(to_json(Value::list({Value::held(0)})), std::invalid_argument);
}

TEST(DetailValue, SetReplacesInPlaceAndFindSeesIt) {
  Value v = Value::map("k", Value::str("old")).with("z", Value::null());
  // Replacing "k" keeps its place at the front, while the new key "n" goes to the end.
  v.set("k", Value::str("new"));
  v.set("n", Value::integer(1));
  // Stops the test before the next line would dereference a null pointer, which find returns for
  // an absent key.
  ASSERT_NE(v.find("k"), nullptr);
  EXPECT_EQ(v.find("k")->text, "new");
  EXPECT_EQ(v.keys, (std::vector<std::string>{"k", "z", "n"}));
  EXPECT_EQ(v.find("missing"), nullptr);
}

}  // namespace
