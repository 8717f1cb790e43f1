// Plain-data logic of the Elasticsearch maintenance store: canonical identity JSON and keys,
// store timestamps, option parsing and request bodies.
#include <gtest/gtest.h>

#include "vorn_memory/memory_maintenance/store/elasticsearch/elasticsearch.hpp"
#include "vorn_memory/memory_maintenance/store/identity.hpp"

namespace {

namespace id = vorn_memory::memory_maintenance::store::identity;
namespace es = vorn_memory::memory_maintenance::store::elasticsearch;
using id::IdentityValue;
using es::Value;

TEST(MaintStoreIdentity, CanonicalJsonSortsKeysAndEscapesLikeTheHost) {
  IdentityValue payload = IdentityValue::map(
      {{"provider", IdentityValue::str("x")},
       {"identity",
        IdentityValue::map({{"b", IdentityValue::list({IdentityValue::num("1"),
                                                        IdentityValue::boolean(false)})},
                            {"a", IdentityValue::str("\"\\/\b\f\n\r\t\x01\x7f\u00e9\U0001F600")},
                            {"\u00e9", IdentityValue::map()},
                            {"Z", IdentityValue::list()}})}});
  EXPECT_EQ(id::canonical_json(payload),
            "{\"identity\":{\"Z\":[],\"a\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\u00e9"
            "\\ud83d\\ude00\",\"b\":[1,false],\"\\u00e9\":{}},\"provider\":\"x\"}");
}

TEST(MaintStoreIdentity, KeyIsPrefixedSha256) {
  EXPECT_EQ(id::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The key hashes the canonical text, and an empty map renders as "{}". A change to
  // canonical_json, even to its spacing, would therefore change the keys it yields.
  IdentityValue empty = IdentityValue::map();
  EXPECT_EQ(id::scheduler_key_for(empty), "memory-maintenance:" + id::sha256_hex("{}"));
}

// The seven fields run from year to microsecond. A zero fraction is left out altogether, while any
// other is padded to six digits, so 500000 gives ".500000" and 1 gives ".000001". The year is
// padded to four digits.
TEST(MaintStoreTimestamps, FractionOnlyWhenPresent) {
  EXPECT_EQ(es::format_store_timestamp({2025, 3, 1, 0, 0, 0, 0}), "2025-03-01T00:00:00Z");
  EXPECT_EQ(es::format_store_timestamp({2025, 3, 1, 8, 30, 15, 500000}),
            "2025-03-01T08:30:15.500000Z");
  EXPECT_EQ(es::format_store_timestamp({1, 1, 1, 0, 0, 0, 1}), "0001-01-01T00:00:00.000001Z");
}

// Unknown or empty text gives no value rather than false, so a caller can tell "off" from "maybe".
TEST(MaintStoreOptions, BooleanTextsAndHosts) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  for (const Case& c : {Case{" YES ", true}, Case{"on", true}, Case{"1", true}, Case{"N", false},
                        Case{"off", false}, Case{"maybe", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(es::boolean_from_text(c.text), c.expected) << c.text;
  }
  // Blanks and both trailing slashes are removed before the scheme is added. The flag picks http
  // or https for a bare host only: a scheme already in the text wins, as the third host shows, and
  // a blank host stays absent whatever the flag says.
  EXPECT_EQ(es::normalize_host(" es.local// ", false), "http://es.local");
  EXPECT_EQ(es::normalize_host("es.local", true), "https://es.local");
  EXPECT_EQ(es::normalize_host("https://es.local/", false), "https://es.local");
  EXPECT_EQ(es::normalize_host("   ", true), std::nullopt);
}

TEST(MaintStoreBodies, ScanAndCountShareTheWindowQuery) {
  Value unbounded = es::scan_query(std::nullopt);
  ASSERT_TRUE(unbounded.find("match_all"));
  Value bounded = es::scan_query(std::string("2025-03-01T00:00:00Z"));
  const Value* should = bounded.find("bool")->find("should");
  ASSERT_EQ(should->items.size(), 2u);
  EXPECT_EQ(should->items[1].find("range")->find("metadata.updated_at")->find("gte")->text,
            "2025-03-01T00:00:00Z");
  // Counting and scanning must select the same documents, so the bounded query has to reappear
  // unchanged in this body.
  Value count = es::partition_count_body(std::string("2025-03-01T00:00:00Z"), std::nullopt);
  EXPECT_EQ(*count.find("query"), bounded);
  // keys holds the names in the order they were added, so this comparison pins the order as well
  // as the set.
  EXPECT_EQ(count.keys, (std::vector<std::string>{"size", "query", "aggs", "_source"}));
  // In a composite aggregation "after" resumes from an earlier page. A first request has nothing
  // to resume from and must leave it out.
  EXPECT_EQ(count.find("aggs")->find("partition_counts")->find("composite")->find("after"),
            nullptr);
  Value page = es::scan_page_body(std::nullopt, 100, Value::str("pit"), std::nullopt);
  EXPECT_EQ(page.keys, (std::vector<std::string>{"query", "sort", "size", "pit", "_source"}));
  // _shard_doc is the tie-breaker that goes with a point in time. It comes last so that it decides
  // only between documents equal on the earlier sort keys.
  EXPECT_EQ(page.find("sort")->items.back(), Value::map("_shard_doc", Value::str("desc")));
}

TEST(MaintStoreBodies, RetryQueueNeverSortsOnTheDocumentIdentifier) {
  Value body = es::retry_search_body(100);
  const Value* sort = body.find("sort");
  ASSERT_EQ(sort->items.size(), 2u);
  // The tie-breaker is the stored memory_id field. Sorting on _id would need fielddata, which a
  // cluster can disable.
  EXPECT_EQ(sort->items[1].keys, std::vector<std::string>{"memory_id"});
  EXPECT_EQ(body.find("size")->number, 100);
}

// The accepted range is 200 to 299. A 404 passes for a delete, since the document is gone either
// way, but fails for an update. An item without a status counts as failed.
TEST(MaintStoreBulk, RetryItemStatuses) {
  struct Case {
    const char* action;
    std::optional<long long> status;
    bool accepted;
  };
  for (const Case& c : {Case{"index", 200, true}, Case{"index", 201, true},
                        Case{"update", 299, true}, Case{"update", 300, false},
                        Case{"update", 404, false}, Case{"delete", 404, true},
                        Case{"delete", 199, false}, Case{"index", std::nullopt, false}}) {
    EXPECT_EQ(es::retry_bulk_status_accepted(c.action, c.status), c.accepted)
        << c.action << " " << c.status.value_or(-1);
  }
}

}  // namespace
