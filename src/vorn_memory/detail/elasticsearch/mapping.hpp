// What the store reads from an index's mapping answer (the entry of the index, its vector field,
// its metadata fields) and the kNN option that follows from a quantised vector field.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::detail::elasticsearch {

// The value as a mapping: itself when it is one, dict(value) when that works, else {}.
nb::object as_dict(nb::handle value);
// The entry of a get-mapping answer for the index (the only entry when it is named otherwise).
nb::object mapping_entry(nb::handle mapping, nb::handle collection_name);
// The similarity of the "vector" field in an index body or a mapping entry; a dense vector
// without one is the node's default, cosine. None when the body has no vector field.
nb::object vector_similarity_of(nb::handle entry);
// Whether the "vector" field of a mapping entry is indexed quantised (int8, int4 or bbq; int8_hnsw
// is the node's default for a field without index_options). kNN scores on such an index come from
// the quantised copies and can be off by half a point on sparse vectors: a threshold then keeps or
// deletes the wrong memories unless the node rescores the hits from the raw vectors.
bool vector_is_quantized(nb::handle entry);
// Has the node rescore every candidate of a kNN request from the raw vectors, so the scores it
// reports are exact similarities.
void rescore_from_raw_vectors(nb::dict knn, long long k, long long num_candidates);
// Whether a mapping entry maps the library's fields as the library does: the vector as a dense
// vector and the owners as keywords, where they are mapped. An index the node made by itself for a
// plain write maps them with guessed types (floats, text).
bool has_library_mapping(nb::handle entry);
// The "metadata" field's properties in the index's mapping entry ({} when it has none).
nb::object metadata_mapping_properties(nb::handle mapping, nb::handle collection_name);

}  // namespace vorn_memory::detail::elasticsearch
