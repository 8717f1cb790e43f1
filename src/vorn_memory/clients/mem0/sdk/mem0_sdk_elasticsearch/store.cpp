#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/filters.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"
#include "vorn_memory/detail/elasticsearch/listing.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"
#include "vorn_memory/detail/elasticsearch/visibility.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace detail::elasticsearch;

namespace cfg = detail::elasticsearch::index_defaults;
using client_support::make_dict;

namespace shared {

nb::object builtin(const char* name) { return nb::borrow(host::cached_attr("builtins", name)); }

nb::object es_class(const char* name) {
  return nb::borrow(host::cached_attr("elasticsearch", name));
}

host::Logger store_logger() { return host::Logger(host::import_attr(kModule, "logger")); }

// One per row: the row class is looked up once.
nb::object output_data(nb::handle id, nb::handle score, nb::handle payload) {
  return host::cached_attr(kModule, "OutputData")(nb::arg("id") = id, nb::arg("score") = score,
                                                  nb::arg("payload") = payload);
}

nb::object client_of(nb::handle self) { return self.attr("client"); }
nb::object index_of(nb::handle self) { return self.attr("collection_name"); }
// The engine keeps its entities in "<collection>_entities" through this same store; the client
// marks that store when the engine makes it (a memory collection may carry any name, that suffix
// included). Only memory writes wait for visibility; entity writes keep the engine's own
// behaviour (no refresh), and the engine's removal step, which lists the entries to unlink, first
// makes visible what this process wrote.
constexpr const char* kEntityIndexMark = "_vorn_entity_index";
bool is_entity_index(nb::handle self) {
  return host::truthy(nb::getattr(self, kEntityIndexMark, nb::none()));
}

// The owner ("user_id") of the rows a payload writes, when it names one.
std::optional<std::string> owner_of(nb::handle payload) {
  if (!host::is_mapping(payload)) return std::nullopt;
  return host::utf8_if_text(host::mapping_get(payload, "user_id", nb::none()));
}

nb::object refresh_policy(nb::handle self) {
  if (is_entity_index(self)) {
    note_entity_write(self);
    return nb::bool_(false);
  }
  if (detail::elasticsearch::defer_refresh_of(self)) return nb::bool_(false);
  const std::string_view policy = cfg::DEFAULT_WRITE_REFRESH_POLICY;
  return nb::str(policy.data(), policy.size());
}

// int(value) as a C++ count; a node caps counts anyway, so beyond 64 bits it saturates.
long long count_of(nb::handle value) { return host::saturating_index(builtin("int")(value)); }

bool not_found(const nb::python_error& e) { return e.matches(es_class("NotFoundError")); }

// ---- response reading ----

nb::object error_type_of(nb::handle result) {
  nb::object error = host::mapping_get(result, "error");
  if (!host::is_mapping(error)) return nb::none();
  return host::mapping_get(as_dict(error), "type");
}

// How a hit's "_score" becomes a row's score: as the node gives it, or - for a kNN score on a
// cosine index, which the node reports as (1 + cos) / 2 - as the cosine similarity itself, the
// scale every threshold of the library compares against (unrelated texts near 0, not 0.5).
nb::object row_score(nb::handle score, ScoreScale scale) {
  // A hit without a score matched nothing we could measure: it is not a perfect match.
  if (score.is_none()) return nb::float_(0.0);
  if (scale == ScoreScale::AsGiven || PyBool_Check(score.ptr()) ||
      !(PyFloat_Check(score.ptr()) || PyLong_Check(score.ptr()))) {
    return nb::borrow(score);
  }
  const double knn = PyFloat_AsDouble(score.ptr());
  if (knn == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return nb::float_(cosine_from_knn_score(knn));
}

// What a row is built from: the stored vector (the bulk of a document) is never read back from
// a search or a listing, so it is not sent.
nb::object rows_source() {
  nb::list fields;
  fields.append("metadata");
  return fields;
}

nb::object hit_payload(nb::handle hit) {
  nb::object source = host::mapping_get(hit, "_source");
  return source.is_none() ? nb::object(nb::dict())
                          : host::mapping_get(source, "metadata", nb::dict());
}

nb::object rows_from_hits(nb::handle response, ScoreScale scale) {
  nb::list rows;
  for (nb::handle hit : response["hits"]["hits"]) {
    nb::object score = host::mapping_get(hit, "_score");
    rows.append(output_data(hit["_id"], row_score(score, scale), hit_payload(hit)));
  }
  return rows;
}

// One search request: every search asks for complete answers only, and an answer with failed
// shards is refused rather than read as all there is.
nb::object run_search(nb::handle self, nb::handle body, std::string_view operation) {
  return detail::es_search(client_of(self),
                           make_dict({{"index", index_of(self)}, {"body", body}}), operation);
}

nb::list as_list(nb::handle o) { return nb::borrow<nb::list>(builtin("list")(o)); }

constexpr const char* kCollectionDimsAttr = "_collection_vector_dims";

// A collection made for another vector size than the configured one (another embedding model, or
// another application's collection of the same name) refuses every write and search: named once
// its mapping is read, on every operation, rather than contained as empty answers or a missing
// memory.
void check_collection_size(nb::handle self) {
  nb::object held = nb::getattr(self, kCollectionDimsAttr, nb::none());
  nb::object dims = nb::getattr(self, "embedding_model_dims", nb::none());
  if (held.is_none() || dims.is_none()) return;
  const long long size = count_of(held), expected = count_of(dims);
  if (size == expected) return;
  nb::object name = index_of(self);
  nb::dict info = make_dict({{"class_name", "MemoryConfigurationError"},
                             {"operation", "memory.vector_store"},
                             {"error_type", "CollectionVectorSizeMismatch"},
                             {"collection_name", name}});
  nb::list invalid;
  invalid.append("embedding_model_dims");
  invalid.append("collection_name");
  info["invalid_fields"] = invalid;
  const std::string message =
      "The memory configuration is invalid: the collection '" + host::utf8(host::to_text(name)) +
      "' holds vectors of " + std::to_string(size) +
      " dimensions, but the memory store's embedding_model_dims is " + std::to_string(expected) +
      ". Name a collection made for " + std::to_string(expected) +
      " dimensions (or a new one), or configure the store and the embedder for " +
      std::to_string(size) + ".";
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise(host::call_kw(cls, nb::tuple(),
                            make_dict({{"message", host::text(message)}, {"debug_info", info}})));
}

// A vector of another size than the index holds fails inside the node on every write and search
// (an item error of the bulk write, a bad request), which the engine client would answer with
// empty lists or the node's raw error. It is the configuration the caller must mend: said with
// both sizes before anything is sent.
void check_vector_size(nb::handle self, nb::handle vector) {
  check_collection_size(self);
  nb::object dims = nb::getattr(self, "embedding_model_dims", nb::none());
  if (dims.is_none() || vector.is_none()) return;
  const Py_ssize_t size = PyObject_Length(vector.ptr());
  if (size < 0) {
    PyErr_Clear();  // no length: the node judges it
    return;
  }
  const long long expected = count_of(dims);
  if (size == expected) return;
  nb::dict info = make_dict({{"class_name", "MemoryConfigurationError"},
                             {"operation", "memory.vector_store"},
                             {"error_type", "VectorSizeMismatch"}});
  nb::list invalid;
  invalid.append("embedding_model_dims");
  info["invalid_fields"] = invalid;
  const std::string message =
      "The memory configuration is invalid: the embedder gives vectors of " + std::to_string(size) +
      " dimensions, but the memory store's embedding_model_dims is " + std::to_string(expected) +
      ". Set embedding_model_dims (and the embedder's embedding_dims) to the embedder's size; an "
      "existing collection keeps the size it was made with.";
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryConfigurationError");
  host::raise(host::call_kw(cls, nb::tuple(),
                            make_dict({{"message", host::text(message)}, {"debug_info", info}})));
}

}  // namespace shared

using namespace shared;

namespace {

// The node refused to create an index that exists: another process (or a concurrent first call)
// created it in between.
bool already_exists(const nb::python_error& e) {
  if (!e.matches(es_class("ApiError"))) return false;
  nb::object body = nb::getattr(e.value(), "body", nb::none());
  nb::object error = host::is_mapping(body) ? host::mapping_get(body, "error") : nb::none();
  nb::object type = host::is_mapping(error) ? host::mapping_get(error, "type")
                                            : nb::getattr(e.value(), "message", nb::none());
  return host::text_equals(type, "resource_already_exists_exception");
}

// Whether every primary shard of the index (of each index behind an alias) is started.
bool primaries_started(nb::handle client, nb::handle name) {
  nb::object health = client.attr("cluster").attr("health")(nb::arg("index") = name,
                                                            nb::arg("level") = "indices");
  nb::object indices = as_dict(host::mapping_get(as_dict(health), "indices"));
  if (nb::len(indices) == 0) return false;
  for (nb::handle entry : indices.attr("values")()) {
    nb::object shards = host::mapping_get(entry, "number_of_shards");
    if (!host::truthy(shards) || !host::mapping_get(entry, "active_primary_shards").equal(shards))
      return false;
  }
  return true;
}

// An index another caller is creating at this moment exists before its shards are started, and a
// search then fails on missing shards. Waits, as that caller's creation does, until the creation
// is applied (languid events) and no shard of the index is initializing (a new index's
// initializing primaries already count as yellow). An index whose primaries run costs one look.
// One bound for the wait: the request outlives the node's own 30 s (the client's default time-out
// of 10 s would cut it short), and a node that is still waiting then answers 408, a time-out.
void wait_for_primaries(nb::handle client, nb::handle name) {
  if (primaries_started(client, name)) return;
  client.attr("options")(nb::arg("request_timeout") = 35)
      .attr("cluster")
      .attr("health")(nb::arg("index") = name, nb::arg("wait_for_status") = "yellow",
                      nb::arg("wait_for_events") = "languid",
                      nb::arg("wait_for_no_initializing_shards") = true,
                      nb::arg("timeout") = "30s");
}

// indices.create(index=name, body=body); true when this call created it (the node answers once
// its primaries run), false when the index was there already or another caller created it in
// between - its primaries are then waited for.
bool create_if_missing(nb::handle client, nb::handle name, nb::handle body) {
  nb::object indices = client.attr("indices");
  if (!host::truthy(indices.attr("exists")(nb::arg("index") = name))) {
    try {
      indices.attr("create")(nb::arg("index") = name, nb::arg("body") = body);
      return true;
    } catch (nb::python_error& e) {
      if (!already_exists(e)) throw;
    }
  }
  wait_for_primaries(client, name);
  return false;
}

// Makes sure body["mappings"]["properties"]["vector"] exists and sets its dims.
void set_vector_dims(nb::handle body, nb::handle dims) {
  nb::object node = nb::borrow(body);
  for (const char* step : {"mappings", "properties", "vector"}) {
    if (!host::contains(node, step)) node[step] = nb::dict();
    node = node[step];
  }
  node["dims"] = dims;
}

// The mapping answer's entry of the index: keyed by the concrete index, which is not the
// collection name when that is an alias.

}  // namespace

// ---- module-level helpers ----

nb::object resolve_result_limit(nb::handle limit, nb::handle top_k, nb::handle default_limit) {
  if (!top_k.is_none()) return nb::borrow(top_k);
  if (!limit.is_none()) return nb::borrow(limit);
  return nb::borrow(default_limit);
}

nb::dict deep_merge_dict(nb::handle base, nb::handle override) {
  nb::dict result;
  for (nb::handle pair : base.attr("items")()) result[pair[0]] = pair[1];
  for (nb::handle pair : override.attr("items")()) {
    nb::handle key = pair[0];
    nb::handle value = pair[1];
    if (result.contains(key) && host::is_mapping(result[key]) && host::is_mapping(value)) {
      result[key] = deep_merge_dict(result[key], value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

nb::dict pop_vorn_elasticsearch_kwargs(nb::handle kwargs) {
  nb::dict out;
  for (std::string_view key : cfg::VORN_ES_KWARGS_KEYS) {
    nb::str k(key.data(), key.size());
    if (host::contains(kwargs, k)) out[k] = kwargs.attr("pop")(k);
  }
  return out;
}

nb::list unique_vector_ids(nb::handle vector_ids) {
  nb::list out;
  nb::set seen;
  for (nb::handle id : vector_ids) {
    if (!host::truthy(id) || seen.contains(id)) continue;
    seen.add(id);
    out.append(id);
  }
  return out;
}

nb::list bulk_delete_operations(nb::handle collection_name, nb::handle vector_ids) {
  nb::list ops;
  for (nb::handle id : vector_ids)
    ops.append(make_dict({{"delete", make_dict({{"_index", collection_name}, {"_id", id}})}}));
  return ops;
}

nb::object bulk_delete_response_body(nb::handle response) {
  nb::object body = nb::hasattr(response, "body") ? response.attr("body") : nb::borrow(response);
  if (nb::isinstance<nb::dict>(body)) return body;
  try {
    return builtin("dict")(body);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    nb::object cause = nb::borrow(e.value());
    host::raise_from(
        nb::handle(PyExc_ValueError)("Elasticsearch bulk delete returned an invalid response body"),
        cause);
  }
}

nb::list validated_bulk_delete_items(nb::handle response, nb::handle vector_ids) {
  nb::object body = bulk_delete_response_body(response);
  nb::object items = host::mapping_get(body, "items");
  nb::list ids = as_list(vector_ids);
  if (!nb::isinstance<nb::list>(items) || nb::len(items) != nb::len(ids))
    host::raise_value_error(
        "Elasticsearch bulk delete response item count does not match the request");
  nb::list out;
  for (size_t i = 0; i < nb::len(ids); ++i) {
    nb::handle item = items[i];
    nb::object action =
        nb::isinstance<nb::dict>(item) ? host::mapping_get(item, "delete") : nb::none();
    if (!nb::isinstance<nb::dict>(action))
      host::raise_value_error("Elasticsearch bulk delete response contains an invalid action item");
    if (!host::mapping_get(action, "_id").equal(ids[i]))
      host::raise_value_error("Elasticsearch bulk delete response IDs do not match request order");
    // Exactly an int: a text or a flag is no status.
    if (!PyLong_CheckExact(host::mapping_get(action, "status").ptr()))
      host::raise_value_error("Elasticsearch bulk delete response item is missing a valid status");
    out.append(action);
  }
  return out;
}

nb::set successful_bulk_delete_ids(nb::handle response, nb::handle vector_ids,
                                   bool gone_is_deleted) {
  nb::list items = validated_bulk_delete_items(response, vector_ids);
  nb::list ids = as_list(vector_ids);
  nb::set acknowledged;
  for (size_t i = 0; i < nb::len(ids); ++i) {
    nb::handle result = items[i];
    nb::object status = host::mapping_get(result, "status");
    nb::object outcome = host::mapping_get(result, "result");
    if (status.equal(nb::int_(kBulkDeleteSuccessStatus)) && host::text_equals(outcome, "deleted")) {
      acknowledged.add(ids[i]);
      continue;
    }
    if (gone_is_deleted && status.equal(nb::int_(kNotFoundStatus)) &&
        host::text_equals(outcome, "not_found")) {
      store_logger().info(
          "Elasticsearch bulk delete answer was lost; vector_id=%s was gone on the retry and "
          "counts as deleted",
          ids[i]);
      acknowledged.add(ids[i]);
      continue;
    }
    store_logger().warning(
        "Elasticsearch bulk delete item failed: vector_id=%s status=%s result=%s error_type=%s",
        ids[i], status, outcome, error_type_of(result));
  }
  return acknowledged;
}

// ---- construction and the index ----

namespace {

constexpr const char* kSimilarityAttr = "_vector_similarity";
constexpr const char* kQuantizedAttr = "_vector_quantized";

// What the index's mapping says of its vector field, kept once read.
void remember_vector_field(nb::handle self, nb::handle entry) {
  nb::object vector = nb::borrow(entry);
  for (const char* step : {"mappings", "properties", "vector"})
    vector = as_dict(host::mapping_get(vector, step));
  nb::object dims = host::mapping_get(vector, "dims");
  if (PyLong_Check(dims.ptr()) && !PyBool_Check(dims.ptr())) self.attr(kCollectionDimsAttr) = dims;
  nb::object similarity = vector_similarity_of(entry);
  if (!host::is_text(similarity)) return;
  self.attr(kSimilarityAttr) = similarity;
  self.attr(kQuantizedAttr) = nb::bool_(vector_is_quantized(entry));
}

struct VectorScoring {
  bool halved_cosine;  // kNN scores are (1 + cos) / 2
  bool quantized;      // and come from quantised copies unless rescored
};

// How this store's kNN scores are to be read: the index's own mapping decides (read once and
// kept); while it cannot be read, the body the store would create the index with, not rescored.
VectorScoring vector_scoring(nb::handle self) {
  nb::object similarity = nb::getattr(self, kSimilarityAttr, nb::none());
  if (!host::is_text(similarity)) {
    try {
      nb::object mapping = client_of(self).attr("indices").attr("get_mapping")(
          nb::arg("index") = index_of(self));
      remember_vector_field(self, mapping_entry(mapping, index_of(self)));
      similarity = nb::getattr(self, kSimilarityAttr, nb::none());
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    if (!host::is_text(similarity))
      similarity = vector_similarity_of(self.attr("_merged_primary_index_body")());
  }
  return {host::is_text(similarity) && knn_score_is_halved_cosine(host::utf8(similarity)),
          host::truthy(nb::getattr(self, kQuantizedAttr, nb::none()))};
}

}  // namespace

void init_store(nb::handle self, nb::handle kwargs_in) {
  nb::dict kwargs = nb::borrow<nb::dict>(builtin("dict")(kwargs_in));
  nb::dict options = pop_vorn_elasticsearch_kwargs(kwargs);
  auto option = [&](const char* key) { return host::mapping_get(options, key); };

  nb::object index_settings = option("vorn_index_settings");
  self.attr("_vorn_index_settings") = host::truthy(index_settings) ? index_settings : nb::dict();
  nb::object secondary = option("vorn_secondary_index_settings");
  self.attr("_vorn_secondary_index_settings") = host::truthy(secondary) ? secondary : nb::dict();
  nb::object knn = option("vorn_knn_search_defaults");
  self.attr("_knn_search_defaults") = deep_merge_dict(
      detail::elasticsearch::to_host(cfg::DEFAULT_KNN_SEARCH_DEFAULTS()), host::truthy(knn) ? knn : nb::dict());
  nb::object list_sort = option("vorn_list_sort");
  self.attr("_memories_sort") = nb::isinstance<nb::list>(list_sort)
                                    ? list_sort
                                    : detail::elasticsearch::to_host(cfg::DEFAULT_MEMORIES_SORT());

  // The store's own model (the engine's, with the connection fields it leaves unset when the
  // section does), whichever class the engine's module holds at the moment.
  nb::object config_cls = host::import_attr(kModule, "_ElasticsearchStoreConfig");
  nb::object config = host::call_kw(config_cls, kwargs);

  // The one client rule of the library's store connections, from the section as given.
  nb::object client = detail::elasticsearch::build_client(kwargs);
  self.attr("client") = client;
  self.attr("collection_name") = config.attr("collection_name");
  self.attr("embedding_model_dims") = config.attr("embedding_model_dims");
  nb::object custom = config.attr("custom_search_query");
  self.attr("custom_search_query") = host::truthy(custom) ? custom : nb::none();
  if (host::truthy(config.attr("auto_create_index"))) self.attr("create_index")();
}

nb::object build_es_filter(nb::handle filters) {
  if (filters.is_none()) return nb::none();
  if (host::is_mapping(filters) && nb::len(filters) == 0) return nb::none();
  detail::elasticsearch::HostTable table;
  Value tree = detail::elasticsearch::from_host(filters, table);
  FilterTranslator translator([](const std::string& op) {
    store_logger().warning("Unknown Elasticsearch filter operator: %s", host::text(op));
  });
  try {
    std::optional<Value> fragment = translator.build_es_filter(&tree);
    return fragment ? detail::elasticsearch::to_host(*fragment, table) : nb::none();
  } catch (const FilterError& e) {
    if (e.kind == FilterError::Kind::Shape) host::raise_type_error(e.what());
    host::raise_value_error(e.what());
  }
}

nb::object primary_body(nb::handle self) {
  return detail::elasticsearch::to_host(primary_index_body(count_of(self.attr("embedding_model_dims"))));
}

nb::object secondary_body(nb::handle vector_size, nb::handle distance) {
  // Size and distance go in as the caller gave them.
  nb::object body = detail::elasticsearch::to_host(secondary_index_body(0, "cosine"));
  nb::object vector = body["mappings"]["properties"]["vector"];
  vector["dims"] = vector_size;
  vector["similarity"] = distance;
  return body;
}

nb::object merged_primary_index_body(nb::handle self) {
  nb::object body = self.attr("_primary_index_body")();
  nb::dict merged = deep_merge_dict(body, self.attr("_vorn_index_settings"));
  set_vector_dims(merged, self.attr("embedding_model_dims"));
  return merged;
}

void create_index(nb::handle self) {
  nb::object body = self.attr("_merged_primary_index_body")();
  nb::object indices = client_of(self).attr("indices");
  nb::object name = index_of(self);
  // A new index is read back on the first search: the node fills in how it indexes the vectors.
  if (create_if_missing(client_of(self), name, body)) return;
  try {
    nb::object mapping = indices.attr("get_mapping")(nb::arg("index") = name);
    remember_vector_field(self, mapping_entry(mapping, name));
    // Opened for vectors of another size: nothing is changed, and the engine is not built.
    check_collection_size(self);
    nb::object props = metadata_mapping_properties(mapping, name);
    nb::dict missing;
    for (const char* key : {"created_at", "updated_at", "retrieved_at"})
      if (!host::contains(props, key))
        missing[key] = make_dict({{"type", "date"}, {"format", std::string(cfg::ES_DATE_FORMAT)}});
    if (nb::len(missing) > 0) {
      nb::dict put = make_dict(
          {{"properties", make_dict({{"metadata", make_dict({{"properties", missing}})}})}});
      indices.attr("put_mapping")(nb::arg("index") = name, nb::arg("body") = put);
    }
  } catch (nb::python_error& e) {
    if (e.matches(host::cached_attr("vorn_memory.errors", "MemoryConfigurationError"))) throw;
    nb::tuple absorbed = nb::make_tuple(
        es_class("ApiError"), es_class("TransportError"), nb::handle(PyExc_OSError),
        nb::handle(PyExc_ValueError), nb::handle(PyExc_TypeError),
        nb::handle(PyExc_AttributeError), nb::handle(PyExc_KeyError));
    if (!e.matches(absorbed)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_date_mapping_update_failed error_type=%s",
                           host::text(host::type_name(e.value())));
  }
}

void create_col(nb::handle self, nb::handle name, nb::handle vector_size, nb::handle distance) {
  nb::object body = self.attr("_secondary_index_body")(vector_size, distance);
  nb::dict merged = deep_merge_dict(body, self.attr("_vorn_secondary_index_settings"));
  set_vector_dims(merged, vector_size);
  create_if_missing(client_of(self), name, merged);
}

void refresh_collection(nb::handle self) {
  client_of(self).attr("indices").attr("refresh")(nb::arg("index") = index_of(self));
}

nb::object list_cols(nb::handle self) {
  nb::object response = client_of(self).attr("indices").attr("get_alias")();
  nb::object body = nb::hasattr(response, "body") ? response.attr("body") : nb::object(response);
  return builtin("list")(body);
}

void delete_col(nb::handle self) {
  client_of(self).attr("indices").attr("delete")(nb::arg("index") = index_of(self));
}

nb::object col_info(nb::handle self, nb::handle name) {
  return client_of(self).attr("indices").attr("get")(nb::arg("index") = name);
}

void reset(nb::handle self) {
  self.attr("delete_col")();
  self.attr("create_index")();
}

// ---- search and listing ----

namespace {

// Whether every component of the query vector is zero. Anything that is not a list of numbers
// is left for the node to judge.
bool zero_magnitude(nb::handle vectors) {
  if (!PyList_Check(vectors.ptr()) && !PyTuple_Check(vectors.ptr())) return false;
  for (nb::handle v : vectors) {
    if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))) return false;
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (x != 0.0) return false;
  }
  return true;
}

}  // namespace

nb::object search(nb::handle self, nb::handle vectors, nb::handle limit, nb::handle filters,
                  nb::handle top_k) {
  nb::object count = resolve_result_limit(limit, top_k, nb::int_(5));
  nb::object body;
  nb::object custom = self.attr("custom_search_query");
  // A custom body's scores are whatever its query makes them; the store's own kNN body is read
  // on the similarity scale of the index.
  ScoreScale scale = ScoreScale::AsGiven;
  if (host::truthy(custom)) {
    body = custom(vectors, count, filters);
  } else {
    const VectorScoring scoring = vector_scoring(self);
    const bool halved_cosine = scoring.halved_cosine;
    // A vector without direction is near nothing by cosine; the node refuses it outright.
    if (halved_cosine && zero_magnitude(vectors)) return nb::list();
    nb::object knn_defaults = self.attr("_knn_search_defaults");
    nb::object defaults = detail::elasticsearch::to_host(cfg::DEFAULT_KNN_SEARCH_DEFAULTS());
    nb::object multiplier = host::mapping_get(knn_defaults, "num_candidates_multiplier",
                                        defaults["num_candidates_multiplier"]);
    std::optional<KnnCounts> counts = knn_counts(count_of(count), count_of(multiplier));
    // A node refuses k < 1; asking for no rows has an empty answer.
    if (!counts) return nb::list();
    check_vector_size(self, vectors);
    nb::object sort = host::mapping_get(knn_defaults, "sort");
    if (!nb::isinstance<nb::list>(sort)) sort = self.attr("_memories_sort");
    nb::dict knn = make_dict({{"field", "vector"},
                              {"query_vector", vectors},
                              {"k", counts->k},
                              {"num_candidates", counts->num_candidates}});
    if (scoring.quantized) rescore_from_raw_vectors(knn, counts->k, counts->num_candidates);
    if (host::truthy(filters)) {
      nb::object query = self.attr("_build_es_filter")(filters);
      if (host::truthy(query)) {
        host::Logger log = store_logger();
        if (log.enabled_for(10)) {
          nb::dict options = make_dict({{"ensure_ascii", false}});
          options["default"] = builtin("str");
          nb::object json = host::call_kw(host::cached_attr("json", "dumps"),
                                          nb::make_tuple(query), options);
          log.debug("Elasticsearch KNN filter: %s", json);
        }
        knn["filter"] = query;
      }
    }
    // Without "size" the node returns its default of 10 hits whatever k asks for.
    body = make_dict({{"knn", knn},
                      {"size", counts->k},
                      {"sort", builtin("list")(sort)},
                      {"track_scores", host::truthy(host::mapping_get(knn_defaults, "track_scores",
                                                                defaults["track_scores"]))},
                      {"_source", rows_source()}});
    if (halved_cosine) scale = ScoreScale::CosineFromKnn;
    // An entity entry's vector comes along: the engine's update of the entry may find it gone.
    if (is_entity_index(self)) body["_source"].attr("append")("vector");
  }
  nb::object response = run_search(self, body, "search");
  if (is_entity_index(self) && !host::truthy(custom)) remember_entity_hits(self, response);
  return rows_from_hits(response, scale);
}

namespace {

// Inserts of this process per index and owner: a listing cursor taken before an insert that could
// add rows to its listing is not continued. An update or a removal adds no row: a listed row
// changed or removed since is caught by the page's check against the live index, in its place.
unsigned long long write_generation(nb::handle self, const std::optional<std::string>& owner) {
  nb::object name = index_of(self);
  return host::is_text(name) ? detail::elasticsearch::write_generation(host::utf8(name), owner)
                             : 0;
}

// A listing's rows as (id, score, payload) tuples: the engine's row record is made only for a
// caller of the store's `list`, not for the library's own listing, which reads three fields.
nb::list listing_rows(nb::handle response) {
  // Interned once: a lookup by C string makes and hashes a new host string each time.
  static const nb::handle kId = host::interned("_id"), kScore = host::interned("_score"),
                          kSource = host::interned("_source"),
                          kMetadata = host::interned("metadata");
  nb::list rows;
  for (nb::handle hit : response["hits"]["hits"]) {
    if (!PyDict_CheckExact(hit.ptr())) {
      rows.append(nb::make_tuple(hit["_id"], row_score(host::mapping_get(hit, "_score"),
                                                       ScoreScale::AsGiven),
                                 hit_payload(hit)));
      continue;
    }
    nb::object score = host::dict_item(hit, kScore);
    nb::object source = host::dict_item(hit, kSource);
    nb::object payload;
    if (source.is_valid() && PyDict_CheckExact(source.ptr())) {
      payload = host::dict_item(source, kMetadata);
      if (!payload.is_valid()) payload = nb::dict();
    } else {
      payload = hit_payload(hit);
    }
    if (!score.is_valid()) score = nb::none();
    rows.append(nb::make_tuple(hit[kId], row_score(score, ScoreScale::AsGiven), payload));
  }
  return rows;
}

nb::list as_output_data(nb::handle rows) {
  nb::list out;
  for (nb::handle row : rows) out.append(output_data(row[0], row[1], row[2]));
  return out;
}

// The node's result window (index.max_result_window by default): "from" cannot reach past it, so
// a page beyond it is reached through a point in time with search_after.
constexpr long long kResultWindow = 10000;
// The node's page size when a listing names no count.
constexpr long long kDefaultPageSize = 10;
constexpr const char* kListingKeepAlive = "1m";

// The listing's order as sent: a constant score leads the store's sort clauses. With a date field
// first ("updated_at", missing "_last") and shards that hold no value of it, the node dropped rows
// between pages (6,325 of 10,500 listed; no shard skipped by the pre-filter, and rows lost with it
// turned off too; none lost on one shard, or with the field's default "missing"). Under a constant
// lead no field leads, and the rows keep the store's order.
nb::list listing_sort(nb::handle self) {
  nb::list sort;
  sort.append(make_dict({{"_score", "desc"}}));
  for (nb::handle clause : self.attr("_memories_sort")) sort.append(clause);
  return sort;
}

// Every row of the listing scores alike, whatever the filter's clauses would score.
nb::object listing_query(nb::handle self, nb::handle filters) {
  nb::object query = self.attr("_build_es_filter")(filters);
  nb::object match =
      host::truthy(query) ? query : nb::object(make_dict({{"match_all", nb::dict()}}));
  return make_dict({{"constant_score", make_dict({{"filter", match}})}});
}

void close_point_in_time(nb::handle client, nb::handle pit_id) {
  client.attr("close_point_in_time")(nb::arg("id") = pit_id);
}

// A listing read page by page continues where its previous page ended: a full page keeps its
// point in time open with the sort values of its last row, under the listing and the offset the
// next page starts at, so that page is one request instead of a pass over every row before it.
// The next page's rows are asked of the point in time at once, on the library's own threads: what
// a point in time holds never changes, so the next page waits only for its check of them.
// A cursor serves one page. After this process inserted rows of the listed owner (or of an unknown
// one), which may belong in the listing, its point in time is let go and the page goes on after
// the same row through a new one: a row added since shows where it sorts, and no row of the pages
// before comes again. The first page, read without a point in time, leaves such a cursor too. The
// rows it gives are checked against the live index (current_rows), so a row that this or another
// process, maintenance or another manager deleted or changed since is never served as it was.
constexpr const char* kCursorsAttr = "_listing_cursors";
constexpr std::size_t kMaxCursors = 16;
// Seconds, well inside the point in time's keep-alive.
constexpr double kCursorLifetime = 45.0;

struct Cursor {
  nb::object pit_id, after;
  unsigned long long writes;  // the owner's write generation before the point in time opened
  // write_marks() before the point in time opened; None when unknown, or once they moved (every
  // later page is then checked against the live index, so they need not be read again).
  nb::object marks;
  // The next page's answer, asked ahead after `after` (a future), or None.
  nb::object ahead = nb::none();
  // The ids of the rows served that sort equal to the last one but for `_shard_doc`, which a new
  // point in time numbers anew: a page after them through a new one passes over them.
  nb::object ties = nb::list();
  // Whether `after` is for a new point in time, the ties to be passed over.
  bool renewed = false;
};

// The sort values of a row without its `_shard_doc`, the listing's last sort value.
nb::object key_of(nb::handle sort_values) {
  PyObject* key = PySequence_GetSlice(sort_values.ptr(), 0, nb::len(sort_values) - 1);
  if (!key) throw nb::python_error();
  return nb::steal(key);
}

// `after` for a new point in time: every row sorting equal but for `_shard_doc` comes after it
// (a shard's document numbers start at 0), and the cursor's ties are passed over.
nb::object after_for_new_point_in_time(nb::handle after) {
  nb::list out = nb::borrow<nb::list>(builtin("list")(key_of(after)));
  out.append(-1);
  return out;
}

// The index's write counters as its stats give them: the primaries' index and delete operations
// and refreshes. A point in time is still current while they have not moved since before it
// opened: any write since moves them, and so does a refresh that showed a write from before it.
// None when the stats cannot say (an error, a shard missing): the caller then checks its rows.
nb::object write_marks(nb::handle self) {
  try {
    nb::list metrics, paths;
    metrics.append("indexing");
    metrics.append("refresh");
    for (const char* path : {"_shards", "_all.primaries.indexing.index_total",
                             "_all.primaries.indexing.delete_total",
                             "_all.primaries.refresh.total"}) {
      paths.append(path);
    }
    nb::object answer = client_of(self).attr("indices").attr("stats")(
        nb::arg("index") = index_of(self), nb::arg("metric") = metrics,
        nb::arg("filter_path") = paths);
    nb::object body = as_dict(nb::getattr(answer, "body", answer));
    nb::object shards = as_dict(host::mapping_get(body, "_shards", nb::dict()));
    if (!host::mapping_get(shards, "failed", nb::int_(0)).equal(nb::int_(0))) return nb::none();
    nb::object primaries = body["_all"]["primaries"];
    return nb::make_tuple(host::mapping_get(shards, "successful"),
                          primaries["indexing"]["index_total"],
                          primaries["indexing"]["delete_total"], primaries["refresh"]["total"]);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

double monotonic_now() { return nb::cast<double>(host::cached_attr("time", "monotonic")()); }

nb::object cursor_key(nb::handle query, nb::handle sort, long long offset) {
  nb::dict options = make_dict({{"sort_keys", true}});
  options["default"] = builtin("str");
  nb::object listing = host::call_kw(host::cached_attr("json", "dumps"),
                                     nb::make_tuple(nb::make_tuple(query, sort)), options);
  return nb::make_tuple(listing, offset);
}

nb::dict cursors_of(nb::handle self) {
  nb::object cursors = nb::getattr(self, kCursorsAttr, nb::none());
  if (cursors.is_none()) {
    cursors = nb::dict();
    nb::setattr(self, kCursorsAttr, cursors);
  }
  return nb::borrow<nb::dict>(cursors);
}

std::optional<Cursor> take_cursor(nb::handle self, nb::handle key,
                                  const std::optional<std::string>& owner) {
  nb::object entry = cursors_of(self).attr("pop")(key, nb::none());
  if (entry.is_none()) return std::nullopt;
  Cursor cursor{entry[0], entry[1], nb::cast<unsigned long long>(entry[2]), entry[4], entry[5],
                entry[6]};
  if (monotonic_now() - nb::cast<double>(entry[3]) >= kCursorLifetime) {
    release_point_in_time(client_of(self), cursor.pit_id);
    return std::nullopt;
  }
  if (cursor.pit_id.is_none() || cursor.writes == write_generation(self, owner)) return cursor;
  // Rows inserted since may sort after the cursor's row: a new point in time holds them.
  if (!cursor.ahead.is_none()) cursor.ahead.attr("cancel")();
  release_point_in_time(client_of(self), cursor.pit_id);
  return Cursor{nb::none(), after_for_new_point_in_time(cursor.after), 0, nb::none(), nb::none(),
                cursor.ties};
}

void keep_cursor(nb::handle self, nb::handle key, const Cursor& cursor) {
  nb::dict cursors = cursors_of(self);
  nb::object replaced = cursors.attr("pop")(key, nb::none());
  if (!replaced.is_none()) release_point_in_time(client_of(self), replaced[0]);
  while (nb::len(cursors) >= kMaxCursors) {
    nb::object oldest = cursors.attr("pop")(builtin("next")(builtin("iter")(cursors)));
    release_point_in_time(client_of(self), oldest[0]);
  }
  cursors[key] = nb::make_tuple(cursor.pit_id, cursor.after, cursor.writes, monotonic_now(),
                                cursor.marks, cursor.ahead, cursor.ties);
}

// The listing's rows among `ids` as the index holds them now, by id.
nb::dict rows_now(nb::handle self, nb::handle query, nb::handle ids) {
  nb::list must, filter;
  must.append(query);  // the listing's constant score, as the point in time gave it
  filter.append(make_dict({{"ids", make_dict({{"values", ids}})}}));
  nb::dict body =
      make_dict({{"query", make_dict({{"bool", make_dict({{"must", must}, {"filter", filter}})}})},
                 {"size", nb::len(ids)},
                 {"_source", rows_source()},
                 {"track_total_hits", false}});
  nb::dict now;
  for (nb::handle row : listing_rows(run_search(self, body, "listing"))) now[row[0]] = row;
  return now;
}

nb::object version_of(nb::handle hit) {
  return nb::make_tuple(host::mapping_get(hit, "_seq_no"), host::mapping_get(hit, "_primary_term"));
}

// The rows of a point in time's `answer` (asked with their versions) that the index still holds
// as they were, in the answer's order: one deleted since, or changed so that the listing no longer
// selects it, is left out; one changed otherwise is read again as it is now. One light request
// (ids and versions only) checks them all.
nb::list current_rows(nb::handle self, nb::handle query, nb::handle answer) {
  nb::object hits = answer["hits"]["hits"];
  nb::list rows = listing_rows(answer);
  nb::list out;
  const std::size_t count = nb::len(hits);
  if (count == 0) return out;
  nb::list ids;
  for (nb::handle hit : hits) ids.append(hit["_id"]);
  nb::list filter;
  filter.append(make_dict({{"ids", make_dict({{"values", ids}})}}));
  filter.append(query);
  nb::list by_doc;
  by_doc.append("_doc");  // no order is needed, so the node sorts nothing
  nb::dict body = make_dict({{"query", make_dict({{"bool", make_dict({{"filter", filter}})}})},
                             {"size", count},
                             {"_source", false},
                             {"seq_no_primary_term", true},
                             {"sort", by_doc},
                             {"track_total_hits", false}});
  nb::dict live;
  // Only the ids and versions come back: a page's check is read beside another user's writes,
  // where its answer's size is what the loop and the interpreter lock pay for.
  const char* versions_only = "_shards,hits.hits._id,hits.hits._seq_no,hits.hits._primary_term";
  nb::object checked = detail::es_search(
      client_of(self),
      make_dict({{"index", index_of(self)}, {"body", body}, {"filter_path", versions_only}}),
      "listing");
  nb::object checked_body = as_dict(nb::getattr(checked, "body", checked));
  // Without hits the filtered answer has no "hits" at all.
  nb::object checked_hits =
      host::mapping_get(host::mapping_get(checked_body, "hits", nb::dict()), "hits", nb::list());
  for (nb::handle hit : checked_hits) {
    live[hit["_id"]] = version_of(hit);
  }
  nb::list changed;
  for (nb::handle hit : hits) {
    nb::object version = host::dict_item(live, hit["_id"]);
    if (version.is_valid() && !version.equal(version_of(hit))) changed.append(hit["_id"]);
  }
  nb::dict fresh = nb::len(changed) > 0 ? rows_now(self, query, changed) : nb::dict();
  for (std::size_t i = 0; i < count; ++i) {
    nb::object id = hits[i]["_id"];
    if (!host::dict_item(live, id).is_valid()) continue;
    nb::object row = host::dict_item(fresh, id);
    if (row.is_valid()) {
      out.append(row);
    } else if (!host::contains(changed, id)) {
      out.append(rows[i]);
    }
  }
  return out;
}

// One request of a listing through a point in time.
nb::dict pit_page_body(nb::handle query, nb::handle sort, nb::handle pit_id, long long size,
                       bool with_rows, bool with_versions, const nb::object* after,
                       long long from) {
  nb::dict body =
      make_dict({{"query", query}, {"size", size}, {"sort", sort}, {"track_total_hits", false}});
  if (with_rows) {
    body["_source"] = rows_source();
    if (with_versions) body["seq_no_primary_term"] = true;
  } else {
    body["_source"] = false;
  }
  body["pit"] = make_dict({{"id", pit_id}, {"keep_alive", kListingKeepAlive}});
  if (after != nullptr) body["search_after"] = *after;
  if (from > 0) body["from"] = from;
  return body;
}

// `answer` without the rows of `ties`, and at most `size` rows.
nb::object without_ties(nb::handle answer, nb::handle ties, long long size) {
  nb::list kept;
  for (nb::handle hit : answer["hits"]["hits"]) {
    if (static_cast<long long>(nb::len(kept)) == size) break;
    if (!host::contains(ties, hit["_id"])) kept.append(hit);
  }
  nb::dict out = make_dict({{"hits", make_dict({{"hits", kept}})}});
  nb::object pit_id = host::mapping_get(answer, "pit_id");
  if (!pit_id.is_none()) out["pit_id"] = pit_id;
  return out;
}

// The next page's rows after `last`, asked now on the library's own threads.
nb::object ask_ahead(nb::handle client, nb::handle query, nb::handle sort, nb::handle pit_id,
                     long long count, const nb::object& last) {
  nb::dict body = pit_page_body(query, sort, pit_id, count, true, true, &last, 0);
  nb::object job =
      nb::cpp_function([client = nb::borrow(client), kwargs = make_dict({{"body", body}})]() {
        return detail::es_search(client, kwargs, "listing");
      });
  return refresh_pool().attr("submit")(job);
}

// The answer asked ahead, or an invalid object when it was not sent yet (it is then withdrawn)
// or failed: the page then asks for itself.
nb::object answer_ahead(nb::handle ahead) {
  if (ahead.is_none() || host::truthy(ahead.attr("cancel")())) return nb::object();
  try {
    return ahead.attr("result")();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::object();
  }
}

// The page of at most `count` rows at `offset` of the listing, through the point in time of
// `start`: after its sort values when it has them, else past `offset` rows - in one request when
// they lie inside the window, else passed over a window at a time with their sort values only, so
// a page costs what lies before it once and rows cannot shift between the requests. `_shard_doc`
// (in `sort`) completes the order. A full page leaves its cursor for the next; else the point in
// time is closed. The rows of a point in time an earlier call opened are checked against the live
// index, and the page asks for more in place of those gone since.
nb::list page_through(nb::handle self, nb::handle query, nb::handle sort, const Cursor& start,
                      long long offset, long long count) {
  nb::object client = client_of(self);
  nb::object pit_id = start.pit_id;
  nb::list rows;
  std::optional<nb::object> kept;
  const bool from_earlier_call = !start.after.is_none();
  if (from_earlier_call) kept = start.after;
  DeepPageWalk<nb::object> walk(offset, count, kResultWindow, std::move(kept));
  // A point in time an earlier call opened: the index's write counters are read beside the page's
  // request, on the library's own threads; rows are checked against the live index only when the
  // counters moved since the point in time opened.
  nb::object marks_now;
  if (from_earlier_call && !start.marks.is_none()) {
    nb::object read = nb::cpp_function([store = nb::borrow(self)]() { return write_marks(store); });
    marks_now = refresh_pool().attr("submit")(read);
  }
  std::optional<bool> unchanged;
  // The answer asked ahead is the first request's: the same rows after the same sort values.
  nb::object ahead = start.ahead;
  // The next page's rows, asked as soon as an answer may complete this page, so they are read
  // while this page's rows are checked against the live index; kept only if no request followed.
  nb::object next_ahead = nb::none();
  nb::object next_after;
  // The rows served that sort equal to the last one served but for `_shard_doc`.
  nb::object tie_key = from_earlier_call ? key_of(start.after) : nb::none();
  nb::list ties;
  for (nb::handle id : start.ties) ties.append(id);
  nb::set passed_over;  // the ties a page through a new point in time leaves out
  if (start.renewed) {
    for (nb::handle id : start.ties) passed_over.add(id);
  }
  try {
    while (std::optional<DeepPageWalk<nb::object>::Request> request = walk.next()) {
      nb::object answer;
      if (!ahead.is_none()) {
        if (request->with_rows && request->size == count && request->from == 0 &&
            request->after != nullptr) {
          answer = answer_ahead(ahead);
        }
        ahead = nb::none();
      }
      // The ties sort first after a renewed cursor: the first request asks for as many more.
      const long long extra =
          request->with_rows ? static_cast<long long>(nb::len(passed_over)) : 0;
      if (!answer.is_valid()) {
        nb::dict body = pit_page_body(query, sort, pit_id, request->size + extra,
                                      request->with_rows, from_earlier_call, request->after,
                                      request->from);
        answer = detail::es_search(client, make_dict({{"body", body}}), "listing");
      }
      if (extra > 0) {
        answer = without_ties(answer, passed_over, request->size);
        passed_over = nb::set();
      }
      nb::object next_id = host::mapping_get(answer, "pit_id");
      if (!next_id.is_none()) pit_id = next_id;
      nb::object hits = answer["hits"]["hits"];
      const long long got = static_cast<long long>(nb::len(hits));
      std::optional<nb::object> last;
      if (got > 0) last = nb::object(hits[got - 1])["sort"];
      if (!next_ahead.is_none()) {
        next_ahead.attr("cancel")();
        next_ahead = nb::none();
      }
      if (request->with_rows && got > 0 && got == request->size) {
        next_after = *last;
        next_ahead = ask_ahead(client, query, sort, pit_id, count, next_after);
      }
      std::optional<long long> served;
      if (request->with_rows) {
        if (from_earlier_call && !unchanged) {
          unchanged = marks_now.is_valid() &&
                      nb::object(marks_now.attr("result")()).equal(start.marks);
        }
        nb::list page = from_earlier_call && !*unchanged ? current_rows(self, query, answer)
                                                         : listing_rows(answer);
        served = static_cast<long long>(nb::len(page));
        for (nb::handle row : page) rows.append(row);
        for (nb::handle hit : hits) {
          nb::object key = key_of(hit["sort"]);
          if (tie_key.is_none() || !key.equal(tie_key)) {
            tie_key = key;
            ties = nb::list();
          }
          ties.append(hit["_id"]);
        }
      }
      walk.answered(*request, got, std::move(last), served);
    }
  } catch (...) {
    if (!next_ahead.is_none()) next_ahead.attr("cancel")();
    try {
      close_point_in_time(client, pit_id);
    } catch (nb::python_error&) {
      // The listing's own failure is the one to report; the point in time expires by itself.
    }
    throw;
  }
  if (walk.page_full() && walk.last() != nullptr) {
    nb::object marks = unchanged == false ? nb::none() : start.marks;
    nb::object next = next_ahead;
    if (next.is_none() || !walk.last()->is(next_after)) {
      if (!next.is_none()) next.attr("cancel")();
      next = ask_ahead(client, query, sort, pit_id, count, *walk.last());
    }
    keep_cursor(self, cursor_key(query, sort, offset + count),
                Cursor{pit_id, *walk.last(), start.writes, marks, next, ties});
  } else {
    if (!next_ahead.is_none()) next_ahead.attr("cancel")();
    release_point_in_time(client, pit_id);
  }
  return rows;
}

// The page of the listing at `offset`: from the cursor its previous page left there, else
// through a new point in time.
nb::list deep_page(nb::handle self, nb::handle query, nb::list sort, long long offset,
                   long long count, const std::optional<std::string>& owner) {
  sort.append(make_dict({{"_shard_doc", "asc"}}));
  std::optional<Cursor> cursor = take_cursor(self, cursor_key(query, sort, offset), owner);
  if (cursor && !cursor->pit_id.is_none()) {
    try {
      return page_through(self, query, sort, *cursor, offset, count);
    } catch (nb::python_error& e) {
      // Its point in time may have expired: the page goes on through a new one.
      if (!e.matches(PyExc_Exception)) throw;
      cursor = Cursor{nb::none(), after_for_new_point_in_time(cursor->after), 0, nb::none(),
                      nb::none(), cursor->ties};
    }
  }
  const unsigned long long writes = write_generation(self, owner);
  nb::object marks = write_marks(self);
  nb::object opened = detail::es_open_point_in_time(
      client_of(self), make_dict({{"index", index_of(self)}, {"keep_alive", kListingKeepAlive}}),
      "listing");
  // After the row the page before ended on, when a cursor says which; else past `offset` rows.
  nb::object after = cursor ? cursor->after : nb::none();
  nb::object ties = cursor ? cursor->ties : nb::object(nb::list());
  const bool renewed = cursor.has_value();
  return page_through(self, query, sort,
                      Cursor{opened["id"], after, writes, marks, nb::none(), ties, renewed},
                      offset, count);
}

}  // namespace

void release_point_in_time(nb::handle client, nb::handle pit_id) {
  if (pit_id.is_none()) return;  // a cursor of a first page holds none
  try {
    close_point_in_time(client, pit_id);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    store_logger().warning("mem0_sdk_elasticsearch_point_in_time_close_failed error_type=%s",
                           host::text(host::type_name(e.value())));
  }
}

namespace {

// The owner of every row a listing selects, when its filter names one "user_id" as a conjunct:
// a leaf at its top, or inside an "AND" at its top (and so on down).
std::optional<std::string> listed_owner(nb::handle filters, int depth = 0) {
  if (!host::is_mapping(filters) || depth > 8) return std::nullopt;
  if (std::optional<std::string> owner = owner_of(filters)) return owner;
  nb::object all = host::mapping_get(filters, "AND", nb::none());
  if (!PyList_Check(all.ptr()) && !PyTuple_Check(all.ptr())) return std::nullopt;
  for (nb::handle item : all) {
    if (std::optional<std::string> owner = listed_owner(item, depth + 1)) return owner;
  }
  return std::nullopt;
}

}  // namespace

nb::list listed_rows(nb::handle self, nb::handle filters, nb::handle limit, nb::handle offset,
                     nb::handle top_k) {
  if (is_entity_index(self)) show_pending_entity_writes(self);
  nb::object query = listing_query(self, filters);
  nb::object count = top_k.is_none() ? nb::borrow(limit) : nb::borrow(top_k);
  const long long skip = count_of(offset);
  const long long size = count.is_none() ? kDefaultPageSize : count_of(count);
  // A page past the first goes on from where the previous page of the listing ended.
  if (size > kResultWindow || skip > kResultWindow - std::max(size, 0LL) ||
      (skip > 0 && size > 0)) {
    const std::optional<std::string> owner = listed_owner(filters);
    return size > 0 ? deep_page(self, query, listing_sort(self), skip, size, owner) : nb::list();
  }
  nb::dict body;
  body["query"] = query;
  if (!count.is_none()) body["size"] = count;
  if (!offset.equal(nb::int_(0))) body["from"] = offset;
  body["sort"] = listing_sort(self);
  body["_source"] = rows_source();
  nb::object answer = run_search(self, body, "listing");
  nb::object hits = answer["hits"]["hits"];
  if (skip == 0 && size > 0 && static_cast<long long>(nb::len(hits)) == size) {
    // The next page goes on after this page's last row, whatever was added or deleted between.
    nb::list sort = listing_sort(self);
    sort.append(make_dict({{"_shard_doc", "asc"}}));
    nb::object last = hits[nb::len(hits) - 1];
    nb::list after = nb::borrow<nb::list>(builtin("list")(last["sort"]));
    after.append(-1);
    nb::list ties;
    for (nb::handle hit : hits) {
      if (hit["sort"].equal(last["sort"])) ties.append(hit["_id"]);
    }
    keep_cursor(self, cursor_key(query, sort, size),
                Cursor{nb::none(), after, 0, nb::none(), nb::none(), ties});
  }
  return listing_rows(answer);
}

nb::object list_documents(nb::handle self, nb::handle filters, nb::handle limit,
                          nb::handle offset, nb::handle top_k) {
  nb::list page;
  page.append(as_output_data(listed_rows(self, filters, limit, offset, top_k)));
  return page;
}

namespace {
host::Step g_own_list;
}  // namespace

void remember_own_list(nb::handle store_class) { g_own_list = host::Step(store_class, "list"); }

bool lists_rows_directly(nb::handle store) {
  return g_own_list.original().is_valid() && g_own_list.method_is_own(store);
}

namespace {

// A write is sent at most this often: once, and again as the client itself would retry it.
constexpr int kWriteAttempts = 4;

// Counts an insert of the first `count` of `payloads` under their owners.
void note_owned_writes(nb::handle self, nb::handle payloads, std::size_t count) {
  nb::object name = index_of(self);
  if (!host::is_text(name)) return;
  const std::string index = host::utf8(name);
  for (std::size_t i = 0; i < count; ++i) {
    if (std::optional<std::string> owner = owner_of(payloads[i])) {
      detail::elasticsearch::note_owned_write(index, *owner);
    } else {
      detail::elasticsearch::note_write(index);
    }
  }
}

// ---- writes whose answer may be lost ----

// The client without its own retries: the store retries writes itself, so it knows when an
// earlier attempt's answer was lost (the node may have applied that attempt).
nb::object single_attempt_client(nb::handle self) {
  nb::dict options;
  options["max_retries"] = 0;
  return detail::elasticsearch::client_with_options(self, "_vorn_single_attempt_client",
                                                    client_of(self), options);
}

bool answer_lost(const nb::python_error& e) {
  return e.matches(es_class("ConnectionError")) || e.matches(es_class("ConnectionTimeout"));
}

// The statuses the client retries by default: the node refused or a gateway gave up.
bool retryable_status(const nb::python_error& e) {
  if (!e.matches(es_class("ApiError"))) return false;
  nb::object status = nb::getattr(e.value(), "status_code", nb::none());
  for (long long s : {429, 502, 503, 504})
    if (status.equal(nb::int_(s))) return true;
  return false;
}

}  // namespace

namespace shared {

// Sends `write` until it answers: a lost answer or a retryable status is tried again, up to
// kWriteAttempts. `on_lost` decides what a lost answer means before the next attempt: return
// true to stop (the write is known to be done). The last error propagates.
void send_write(nb::handle self, const std::function<void(nb::handle client)>& write,
                bool& any_lost, const std::function<bool()>& on_lost) {
  nb::object client = single_attempt_client(self);
  for (int attempt = 1;; ++attempt) {
    try {
      write(client);
      return;
    } catch (nb::python_error& e) {
      const bool last = attempt == kWriteAttempts;
      if (answer_lost(e)) {
        any_lost = true;
        if (on_lost && on_lost()) return;
        if (!last) continue;
      } else if (retryable_status(e) && !last) {
        continue;
      }
      throw;
    }
  }
}

}  // namespace shared

// ---- documents ----

nb::object insert(nb::handle self, nb::handle vectors, nb::handle payloads_in, nb::handle ids_in) {
  nb::list vecs = as_list(vectors);
  const size_t n = nb::len(vecs);
  nb::list ids;
  if (ids_in.is_none() || nb::len(ids_in) == 0) {
    for (size_t i = 0; i < n; ++i) ids.append(nb::str(std::to_string(i).c_str()));
  } else {
    ids = as_list(ids_in);
  }
  nb::list payloads;
  if (payloads_in.is_none()) {
    for (size_t i = 0; i < n; ++i) payloads.append(nb::dict());
  } else {
    payloads = as_list(payloads_in);
  }
  if (nb::len(ids) != n) host::raise_value_error("insert needs exactly one id per vector");
  if (nb::len(payloads) < n)
    host::raise(nb::handle(PyExc_IndexError)("insert needs a payload for every vector"));
  for (nb::handle vector : vecs) check_vector_size(self, vector);
  nb::object name = index_of(self);
  note_owned_writes(self, payloads, n);
  nb::list actions;
  for (size_t i = 0; i < n; ++i)
    actions.append(make_dict({{"_index", name},
                              {"_id", ids[i]},
                              {"_source", make_dict({{"vector", vecs[i]},
                                                     {"metadata", payloads[i]}})}}));
  const bool entities = is_entity_index(self);
  if (entities) remember_entity_links(self, ids, payloads);
  try {
    host::import_attr("elasticsearch.helpers", "bulk")(client_of(self), actions);
  } catch (...) {
    if (entities) remember_entity_links(self, ids, payloads);
    throw;
  }
  if (entities) remember_entity_links(self, ids, payloads);
  note_owned_writes(self, payloads, n);
  if (!is_entity_index(self)) {
    try {
      self.attr("_refresh_collection")();
    } catch (nb::python_error& e) {
      // The node acknowledged the documents: they are stored, and its periodic refresh shows them
      // to searches soon. Only their being visible at once is lost, not the insert.
      if (!e.matches(PyExc_Exception)) throw;
      store_logger().warning(
          "mem0_sdk_elasticsearch_refresh_after_insert_failed document_count=%s error_type=%s",
          n, host::text(host::type_name(e.value())));
    }
  }
  nb::list rows;
  for (size_t i = 0; i < n; ++i) rows.append(output_data(ids[i], nb::float_(1.0), payloads[i]));
  return rows;
}

namespace {

// Whether the stored document shows the update: its vector when one was sent, its metadata apart
// from the retrieval time (which the script may keep) when a payload was sent. Nullopt when the
// document cannot be read.
std::optional<bool> update_visible(nb::handle self, nb::handle vector_id, nb::handle vector,
                                   nb::handle payload_param, bool has_payload) {
  nb::object source;
  try {
    nb::object response = client_of(self).attr("get")(nb::arg("index") = index_of(self),
                                                      nb::arg("id") = vector_id);
    source = response["_source"];
  } catch (nb::python_error& e) {
    if (not_found(e)) return false;
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
  if (!vector.is_none() && !host::mapping_get(source, "vector").equal(as_list(vector))) {
    return false;
  }
  if (!has_payload) return true;
  auto without_retrieved_at = [](nb::handle mapping) {
    nb::dict copy = host::is_mapping(mapping) ? nb::borrow<nb::dict>(builtin("dict")(mapping))
                                              : nb::dict();
    copy.attr("pop")(kRetrievedAtKey, nb::none());
    return copy;
  };
  return without_retrieved_at(host::mapping_get(source, "metadata")).equal(
      without_retrieved_at(payload_param));
}

}  // namespace

void update_document(nb::handle self, nb::handle vector_id, nb::handle vector, nb::handle payload) {
  check_vector_size(self, vector);
  const bool has_payload = !payload.is_none();
  nb::object payload_param = host::is_mapping(payload) && nb::len(payload) > 0
                                 ? nb::borrow(payload)
                                 : nb::object(nb::dict());
  nb::dict params = make_dict({{"has_vector", !vector.is_none()},
                               {"vector", vector},
                               {"has_payload", has_payload},
                               {"payload", payload_param},
                               {"key", kRetrievedAtKey}});
  nb::dict body = make_dict({{"script", make_dict({{"lang", "painless"},
                                                   {"source", kMetadataUpdateScript},
                                                   {"params", params}})}});
  bool lost = false;
  const bool entities = is_entity_index(self);
  nb::list written_ids;
  nb::list written_payloads;
  written_ids.append(vector_id);
  written_payloads.append(payload_param);
  if (entities) remember_entity_links(self, written_ids, written_payloads);
  // A lost answer is settled by reading the document: resending an update that was applied
  // could overwrite a newer write made since.
  try {
    if (entities && vector.is_none() && has_payload &&
        update_entity_links(self, vector_id, vector, payload)) {
      remember_entity_links(self, written_ids, written_payloads);
      return;
    }
    send_write(
        self,
        [&](nb::handle client) {
          nb::dict options = make_dict({{"index", index_of(self)},
                                        {"id", vector_id},
                                        {"body", body},
                                        {"refresh", refresh_policy(self)},
                                        {"retry_on_conflict", kUpdateRetryOnConflict}});
          // The answer carries the memory as written, for a call that reads it back next.
          if (!entities) options["source_includes"] = rows_source();
          nb::object answer = host::call_kw(client.attr("update"), nb::tuple(), options);
          if (entities) return;
          nb::object got = host::mapping_get(answer, "get");
          if (!host::is_mapping(got)) return;
          nb::list hits;
          hits.append(
              make_dict({{"_id", vector_id}, {"_source", host::mapping_get(got, "_source")}}));
          keep_read_ahead(self, hits, true);
        },
        lost,
        [&] {
          if (update_visible(self, vector_id, vector, payload_param, has_payload) != true)
            return false;
          store_logger().info(
              "Elasticsearch update answer was lost; document_id=%s shows the update", vector_id);
          return true;
        });
  } catch (...) {
    if (entities) remember_entity_links(self, written_ids, written_payloads);
    throw;
  }
  if (entities) remember_entity_links(self, written_ids, written_payloads);
}

void delete_document(nb::handle self, nb::handle vector_id) {
  bool lost = false;
  try {
    send_write(
        self,
        [&](nb::handle client) {
          client.attr("delete")(nb::arg("index") = index_of(self), nb::arg("id") = vector_id,
                                nb::arg("refresh") = refresh_policy(self));
        },
        lost);
  } catch (nb::python_error& e) {
    // Gone on the retry of a delete whose answer was lost: that attempt deleted it.
    if (!lost || !not_found(e)) throw;
    store_logger().info(
        "Elasticsearch delete answer was lost; document_id=%s was gone on the retry and counts "
        "as deleted",
        vector_id);
  }
}

// ---- bulk writes ----

nb::object delete_many(nb::handle self, nb::handle vector_ids) {
  nb::list unique = unique_vector_ids(vector_ids);
  nb::set acknowledged;
  const size_t total = nb::len(unique);
  const size_t batch_size = static_cast<size_t>(cfg::DEFAULT_BULK_DELETE_BATCH_SIZE);
  for (size_t start = 0; start < total; start += batch_size) {
    nb::list batch;
    for (size_t i = start; i < std::min(total, start + batch_size); ++i) batch.append(unique[i]);
    try {
      nb::list ops = bulk_delete_operations(index_of(self), batch);
      bool lost = false;
      send_write(
          self,
          [&](nb::handle client) {
            nb::object response = client.attr("bulk")(nb::arg("operations") = ops,
                                                      nb::arg("refresh") = refresh_policy(self));
            for (nb::handle id : successful_bulk_delete_ids(response, batch, lost))
              acknowledged.add(id);
          },
          lost);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      nb::object cause = nb::borrow(e.value());
      const std::string message = "Elasticsearch bulk delete batch " +
                                  std::to_string(start / batch_size + 1) +
                                  " did not return a trustworthy response";
      nb::object error_cls =
          host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete",
                            "PartialBulkDeleteError");
      host::raise_from(error_cls(message, nb::arg("successful_ids") = acknowledged,
                                 nb::arg("ambiguous_ids") = nb::tuple(batch)),
                       cause);
    }
  }
  return acknowledged;
}

namespace {

// The official client's own `bulk`, as it was when this module was built. It writes text lines
// to the wire as they are, so they may be encoded here once instead of one JSON encoding per line
// there; a client that reaches another `bulk` (a patch, an override) gets the operations.
host::Step g_official_bulk;

bool takes_encoded_lines(nb::handle client) {
  return g_official_bulk.original().is_valid() && g_official_bulk.method_is_own(client);
}

bool all_text(nb::handle values) {
  for (nb::handle v : values) {
    if (!PyUnicode_CheckExact(v.ptr())) return false;
  }
  return true;
}

nb::object concat(nb::handle a, nb::handle b) {
  PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

// The lines the client's own serializer would write for these operations (compact JSON, text
// not escaped to ASCII): every update shares one script line and differs only in its id.
nb::list touch_lines(nb::handle name, nb::handle unique, nb::handle script) {
  nb::handle quote = host::cached_attr("json.encoder", "encode_basestring");
  nb::dict options = make_dict({{"ensure_ascii", false}});
  options["separators"] = nb::make_tuple(",", ":");
  nb::object script_line =
      host::call_kw(host::cached_attr("json", "dumps"), nb::make_tuple(script), options);
  nb::object head = concat(concat(nb::str("{\"update\":{\"_index\":"), quote(name)),
                           nb::str(",\"_id\":"));
  const std::string tail_text =
      ",\"retry_on_conflict\":" + std::to_string(kUpdateRetryOnConflict) + "}}";
  nb::str tail(tail_text.data(), tail_text.size());
  nb::list lines;
  for (nb::handle id : unique) {
    lines.append(concat(concat(head, quote(id)), tail));
    lines.append(script_line);
  }
  return lines;
}

}  // namespace

void remember_official_bulk() {
  g_official_bulk = host::Step(host::import_attr("elasticsearch", "Elasticsearch"), "bulk");
}

nb::object touch_retrieved_at_many(nb::handle self, nb::handle vector_ids,
                                   nb::handle retrieved_at) {
  nb::list unique = unique_vector_ids(vector_ids);
  nb::set acknowledged;
  if (nb::len(unique) == 0) return acknowledged;
  nb::object name = index_of(self);
  nb::dict script = make_dict(
      {{"script", make_dict({{"lang", "painless"},
                             {"source", kRetrievedAtScript},
                             {"params", make_dict({{"key", kRetrievedAtKey},
                                                   {"value", retrieved_at}})}})}});
  nb::object client = client_of(self);
  nb::list ops;
  // Anything but plain text keeps the serializer's own conversions.
  if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(retrieved_at.ptr()) &&
      all_text(unique) && takes_encoded_lines(client)) {
    ops = touch_lines(name, unique, script);
  } else {
    for (nb::handle id : unique) {
      ops.append(make_dict({{"update", make_dict({{"_index", name},
                                                  {"_id", id},
                                                  {"retry_on_conflict", kUpdateRetryOnConflict}})}}));
      ops.append(script);
    }
  }
  nb::object response =
      client.attr("bulk")(nb::arg("operations") = ops, nb::arg("refresh") = false);
  nb::object body = bulk_delete_response_body(response);
  nb::object items = host::mapping_get(body, "items");
  if (!nb::isinstance<nb::list>(items) || nb::len(items) != nb::len(unique))
    host::raise_value_error("Elasticsearch retrieval touch returned an invalid bulk response");
  for (size_t i = 0; i < nb::len(unique); ++i) {
    nb::handle item = items[i];
    nb::object result =
        nb::isinstance<nb::dict>(item) ? host::mapping_get(item, "update") : nb::none();
    if (!nb::isinstance<nb::dict>(result) || !host::mapping_get(result, "_id").equal(unique[i]))
      host::raise_value_error(
          "Elasticsearch retrieval touch response does not match request identifiers");
    nb::object status = host::mapping_get(result, "status");
    if (status.equal(nb::int_(200)) || status.equal(nb::int_(201))) {
      acknowledged.add(unique[i]);
    } else if (status.equal(nb::int_(kNotFoundStatus))) {
      continue;
    } else {
      store_logger().warning(
          "Elasticsearch retrieval touch failed: vector_id=%s status=%s error=%s", unique[i],
          status, error_type_of(result));
    }
  }
  return acknowledged;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
