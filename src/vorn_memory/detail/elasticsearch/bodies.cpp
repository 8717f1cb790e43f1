/*
 * Builds the JSON bodies that create the indices, works out the kNN counts of a search, turns kNN
 * scores back into cosines, and holds the scripts that the node runs on an update. The functions
 * keep no state and send nothing themselves. Both scripts let the later retrieval time win, but
 * they treat a time that does not parse differently: kRetrievedAtScript writes the incoming value,
 * while kMetadataUpdateScript keeps the stored one.
 */
#include "vorn_memory/detail/elasticsearch/bodies.hpp"

#include <algorithm>
#include <utility>

#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"

namespace vorn_memory::detail::elasticsearch {

namespace cfg = index_defaults;

namespace {

Value text(std::string s) { return Value::str(std::move(s)); }

}  // namespace

Value primary_index_body(long long embedding_model_dims) {
  Value metadata_props = cfg::DEFAULT_METADATA_MAPPING_PROPERTIES();
  metadata_props.set("data", cfg::METADATA_DATA_MAPPING());
  Value vector = Value::map("type", text("dense_vector"))
                     .with("dims", Value::integer(embedding_model_dims))
                     .with("index", Value::boolean(cfg::DEFAULT_VECTOR_INDEX_ENABLED))
                     .with("similarity", text(std::string(cfg::DEFAULT_VECTOR_SIMILARITY)));
  Value props = Value::map("text", Value::map("type", text("text")))
                    .with("vector", std::move(vector))
                    .with("metadata", Value::map("type", text("object"))
                                          .with("properties", std::move(metadata_props)));
  return Value::map("settings", cfg::DEFAULT_INDEX_SETTINGS_BLOCK())
      .with("mappings", Value::map("properties", std::move(props)));
}

// `distance` goes into the mapping unchanged, so it must already be a similarity name that
// Elasticsearch knows, such as "cosine".
Value secondary_index_body(long long vector_size, const std::string& distance) {
  Value vector = Value::map("type", text("dense_vector"))
                     .with("dims", Value::integer(vector_size))
                     .with("index", Value::boolean(true))
                     .with("similarity", text(distance));
  return Value::map(
      "mappings",
      Value::map("properties", Value::map("vector", std::move(vector))
                                   .with("payload", Value::map("type", text("object")))
                                   .with("id", Value::map("type", text("keyword")))));
}

std::optional<KnnCounts> knn_counts(long long count, long long multiplier) {
  if (count <= 0) return std::nullopt;
  const long long k = std::min(count, cfg::MAX_KNN_NUM_CANDIDATES);
  // Dividing the maximum instead of multiplying k keeps a large multiplier from overflowing: once
  // k exceeds maximum / multiplier, the product would pass the maximum anyway.
  long long candidates = multiplier > 0 && k > cfg::MAX_KNN_NUM_CANDIDATES / multiplier
                             ? cfg::MAX_KNN_NUM_CANDIDATES
                             : k * multiplier;
  // A multiplier of zero or less gives a product below k, which is raised to k here: count 10 with
  // multiplier 0 asks for 10 candidates. std::clamp needs k <= maximum, which the std::min above
  // ensures.
  candidates = std::clamp(candidates, k, cfg::MAX_KNN_NUM_CANDIDATES);
  return KnnCounts{k, candidates};
}

double cosine_from_knn_score(double knn_score) {
  // A score of 0.9 gives 0.8 and 0.5 gives 0; 1.0001 would give 1.0002 and is cut to 1.
  return std::clamp(2.0 * knn_score - 1.0, -1.0, 1.0);
}

// For a similarity where this is false, cosine_from_knn_score() does not apply to the score.
bool knn_score_is_halved_cosine(std::string_view similarity) {
  return similarity == "cosine" || similarity == "dot_product";
}

// The retrieval time only moves forward; a stored value that does not parse is replaced.
const char* const kRetrievedAtScript = R"(if (ctx._source.metadata == null) {
  ctx._source.metadata = new HashMap();
}
def stored = ctx._source.metadata[params.key];
boolean keepStored = false;
if (stored != null) {
  try {
    Instant storedAt = ZonedDateTime.parse(stored.toString()).toInstant();
    Instant incomingAt = ZonedDateTime.parse(params.value.toString()).toInstant();
    keepStored = storedAt.isAfter(incomingAt);
  } catch (Exception e) {
    keepStored = false;
  }
}
if (keepStored) {
  ctx.op = 'noop';
} else {
  ctx._source.metadata[params.key] = params.value;
})";

// Replaces vector and/or metadata; a stored retrieval time survives unless the payload brings a
// later one, so a payload read before a retrieval-time write cannot undo it.
const char* const kMetadataUpdateScript = R"(if (params.has_vector) {
  ctx._source.vector = params.vector;
}
if (params.has_payload) {
  def previous = null;
  if (ctx._source.metadata != null && ctx._source.metadata.containsKey(params.key)) {
    previous = ctx._source.metadata[params.key];
  }
  Map next = new HashMap(params.payload);
  if (previous != null) {
    def incoming = next.get(params.key);
    boolean keepPrevious = true;
    if (incoming != null) {
      try {
        Instant previousAt = ZonedDateTime.parse(previous.toString()).toInstant();
        Instant incomingAt = ZonedDateTime.parse(incoming.toString()).toInstant();
        keepPrevious = previousAt.isAfter(incomingAt);
      } catch (Exception e) {
        keepPrevious = true;
      }
    }
    if (keepPrevious) {
      next.put(params.key, previous);
    }
  }
  ctx._source.metadata = next;
})";

}  // namespace vorn_memory::detail::elasticsearch
