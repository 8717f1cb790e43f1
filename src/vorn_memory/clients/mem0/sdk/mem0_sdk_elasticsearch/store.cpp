#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/filters.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"
#include "vorn_memory/detail/elasticsearch/mapping.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"
#include "vorn_memory/detail/elasticsearch/primaries.hpp"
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
constexpr const char* kIndexAliasAttr = "_vorn_index_alias";
nb::object index_of(nb::handle self) {
  nb::object alias = nb::getattr(self, kIndexAliasAttr, nb::none());
  return host::is_text(alias) ? alias : self.attr("collection_name");
}
std::string index_alias_of(nb::handle collection_name) {
  return host::utf8(host::to_text(collection_name)) + "-vorn-memory-mapped";
}
bool writes_guarded(nb::handle self) {
  return host::is_text(nb::getattr(self, kIndexAliasAttr, nb::none()));
}
void guard_write(nb::handle self, nb::dict options) {
  if (writes_guarded(self)) options["require_alias"] = true;
}
void guard_bulk(nb::handle self, nb::handle operations) {
  if (!writes_guarded(self)) return;
  // In each action's own metadata: a bulk sent by a replaced client or a proxy keeps it.
  const size_t n = nb::len(operations);
  for (size_t i = 0; i < n; ++i) {
    nb::object line = operations[i];
    if (!nb::isinstance<nb::dict>(line) || nb::len(line) != 1) continue;
    if (!host::mapping_get(line, "delete").is_none()) continue;  // no body, makes no index
    for (const char* kind : {"index", "create", "update"}) {
      nb::object meta = host::mapping_get(line, kind);
      if (nb::isinstance<nb::dict>(meta)) {
        meta["require_alias"] = true;
        ++i;  // its body
        break;
      }
    }
  }
}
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

// A document that is not there; an index that is not there is the store's state, not an answer.
bool not_found(const nb::python_error& e) {
  return e.matches(es_class("NotFoundError")) && !missing_index_named(e.value());
}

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

// Each index's state is named once a process: every operation meets it until an operator acts.
bool first_time_named(const std::string& key) {
  static std::mutex mutex;
  static std::set<std::string> named;
  std::lock_guard<std::mutex> lock(mutex);
  return named.insert(key).second;
}

// The library's error for the store's index in `state` ("gone" or "mapping"), named in the log
// once at WARNING.
// The error types that name the index's state: written by index_state_error, recognised by
// is_index_state_error.
constexpr const char* kIndexGoneType = "IndexGone";
constexpr const char* kForeignMappingType = "IndexMappingNotTheLibrarys";

nb::object index_state_error(nb::handle self, const char* state, const char* operation =
                                                                     "memory.vector_store") {
  const std::string name = host::utf8(host::to_text(self.attr("collection_name")));
  const bool gone = std::string_view(state) == "gone";
  const std::string what =
      gone ? "is gone (deleted while the manager ran); the library does not write into an index "
             "the node would make with guessed field types. Restore it, or build a new manager, "
             "which makes it afresh (empty)"
           : "was made without the library's mapping (by a plain write, with the node's guessed "
             "field types); the library neither reads nor writes it. Delete it, or restore the "
             "library's index, and build a new manager";
  if (first_time_named(name + "\n" + state)) {
    store_logger().warning("memory_store_index_unusable index=%s state=%s: the index %s",
                           host::text(name), state, host::text(what));
  }
  nb::dict info = make_dict({{"class_name", "Mem0OperationError"},
                             {"provider", "mem0"},
                             {"operation", operation},
                             {"error_type", gone ? kIndexGoneType : kForeignMappingType}});
  const std::string message = "The memory store's index '" + name + "' " + what + ".";
  return host::call_kw(host::import_attr("vorn_memory.errors", "Mem0OperationError"), nb::tuple(),
                       make_dict({{"message", host::text(message)}, {"debug_info", info}}));
}

}  // namespace

bool is_index_state_error(nb::handle error) {
  if (!host::isinstance(error, host::cached_attr("vorn_memory.errors", "Mem0OperationError")))
    return false;
  nb::object info = nb::getattr(error, "debug_info", nb::none());
  if (!host::is_mapping(info)) return false;
  nb::object type = host::mapping_get(info, "error_type");
  return host::text_equals(type, kIndexGoneType) || host::text_equals(type, kForeignMappingType);
}

nb::object store_index_name(nb::handle store) { return index_of(store); }
void guard_store_bulk(nb::handle store, nb::handle operations) { guard_bulk(store, operations); }

nb::object unusable_index_error(nb::handle store, nb::handle error, const char* operation) {
  std::optional<std::string> missing = missing_index_named(error);
  if (!missing || !nb::hasattr(store, "collection_name") || !nb::hasattr(store, "client"))
    return nb::object();
  nb::object collection = store.attr("collection_name");
  if (!host::is_text(collection)) return nb::object();
  if (*missing != host::utf8(collection) && *missing != index_alias_of(collection))
    return nb::object();
  try {
    nb::object indices = client_of(store).attr("indices");
    if (!host::truthy(indices.attr("exists")(nb::arg("index") = collection)))
      return index_state_error(store, "gone", operation);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::object();
  }
  // Else the index is the library's but lost its alias (restored from an older copy): the
  // failure tells, and a new manager marks it again.
  return foreign_mapping_error(store, operation);
}

nb::object foreign_mapping_error(nb::handle store, const char* operation) {
  if (!nb::hasattr(store, "collection_name") || !nb::hasattr(store, "client"))
    return nb::object();
  nb::object collection = store.attr("collection_name");
  if (!host::is_text(collection)) return nb::object();
  try {
    nb::object mapping =
        client_of(store).attr("indices").attr("get_mapping")(nb::arg("index") = collection);
    if (!has_library_mapping(mapping_entry(mapping, collection)))
      return index_state_error(store, "mapping", operation);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return nb::object();
}

namespace {

// The node refused to create an index that exists: another process (or a concurrent first call)
// created it in between.
bool already_exists(nb::handle error) {
  if (!host::isinstance(error, es_class("ApiError"))) return false;
  nb::object body = nb::getattr(error, "body", nb::none());
  nb::object detail = host::is_mapping(body) ? host::mapping_get(body, "error") : nb::none();
  nb::object type = host::is_mapping(detail) ? host::mapping_get(detail, "type")
                                             : nb::getattr(error, "message", nb::none());
  return host::text_equals(type, "resource_already_exists_exception");
}

// indices.create(index=name, body=body); true when this call created it, false when the index
// was there already or another caller created it in between. Either way its primaries run.
bool create_if_missing(nb::handle client, nb::handle name, nb::handle body) {
  if (!host::truthy(client.attr("indices").attr("exists")(nb::arg("index") = name))) {
    return create_with_primaries(client, name, body, &already_exists);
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

namespace {

// Whether index settings name an index sort, in any of the node's spellings (the "index." prefix
// may be left out, and "sort" may be a key of its own or part of a dotted one).
bool names_index_sort(nb::handle settings) {
  if (!host::is_mapping(settings)) return false;
  for (nb::handle key : settings) {
    if (!host::is_text(key)) continue;
    const std::string name = host::utf8(key);
    if (name.starts_with("index.sort") || name.starts_with("sort")) return true;
    if (name != "index") continue;
    nb::object index = settings[key];
    if (!host::is_mapping(index)) continue;
    for (nb::handle inner : index) {
      if (host::is_text(inner) && host::utf8(inner).starts_with("sort")) return true;
    }
  }
  return false;
}

}  // namespace

nb::object merged_primary_index_body(nb::handle self) {
  nb::object body = self.attr("_primary_index_body")();
  nb::dict merged = deep_merge_dict(body, self.attr("_vorn_index_settings"));
  set_vector_dims(merged, self.attr("embedding_model_dims"));
  // Segments kept in the listing's order: a page turns each row past it away at its first
  // comparison, where memories written oldest first would each go through the page's queue, a
  // cost that grows with the scope. Only for the default order, on the fields the body maps;
  // settings that name a sort of their own keep it.
  nb::object settings = host::mapping_get(merged, "settings", nb::none());
  nb::object default_sort = detail::elasticsearch::to_host(cfg::DEFAULT_MEMORIES_SORT());
  if (host::is_mapping(settings) && !names_index_sort(settings) &&
      self.attr("_memories_sort").equal(default_sort)) {
    nb::object index = host::mapping_get(settings, "index", nb::none());
    if (!host::is_mapping(index)) {
      index = nb::dict();
      settings["index"] = index;
    }
    // From the library's own copy of the order, not the caller's list that equals it.
    nb::list fields, orders, missing;
    for (nb::handle clause : default_sort) {
      for (auto [field, how] : nb::borrow<nb::dict>(clause)) {
        fields.append(field);
        orders.append(how["order"]);
        missing.append(how["missing"]);
      }
    }
    index["sort.field"] = fields;
    index["sort.order"] = orders;
    index["sort.missing"] = missing;
  }
  return merged;
}

namespace {

// The failures an existing index's check absorbs: the store is still usable without it.
bool absorbed_check_failure(const nb::python_error& e) {
  nb::tuple absorbed = nb::make_tuple(
      es_class("ApiError"), es_class("TransportError"), nb::handle(PyExc_OSError),
      nb::handle(PyExc_ValueError), nb::handle(PyExc_TypeError),
      nb::handle(PyExc_AttributeError), nb::handle(PyExc_KeyError));
  return e.matches(absorbed);
}

}  // namespace

void mark_opened_index(nb::handle self) {
  if (!host::isinstance(self, host::import_attr(kModule, "ElasticsearchDB")) ||
      writes_guarded(self))
    return;
  detail::elasticsearch::OwnClientCalls quiet;
  nb::object name = self.attr("collection_name");
  if (!host::is_text(name)) return;
  const std::string alias = index_alias_of(name);
  nb::object indices = client_of(self).attr("indices");
  try {
    nb::object entry = mapping_entry(indices.attr("get_mapping")(nb::arg("index") = name), name);
    // The library's: marked as one it made. Any other is left as it is; read through the alias
    // it lacks, every operation names its state.
    if (has_library_mapping(entry)) {
      remember_vector_field(self, entry);
      indices.attr("put_alias")(nb::arg("index") = name, nb::arg("name") = host::text(alias));
    }
  } catch (nb::python_error& e) {
    // Gone: through the alias too, so no write makes it with guessed types and the first
    // operation names it.
    if (!e.matches(es_class("NotFoundError")) || !missing_index_named(e.value())) {
      if (!absorbed_check_failure(e)) throw;
      // Unchecked, it is read and written by its name, as before the check.
      store_logger().warning("mem0_sdk_elasticsearch_index_check_failed index=%s error_type=%s",
                             name, host::text(host::type_name(e.value())));
      return;
    }
  }
  self.attr(kIndexAliasAttr) = host::text(alias);
}

void create_index(nb::handle self) {
  nb::object body = self.attr("_merged_primary_index_body")();
  nb::object indices = client_of(self).attr("indices");
  // The index itself, also when made again after a reset.
  nb::object name = self.attr("collection_name");
  const std::string alias = index_alias_of(name);
  // Made with the library's alias at once, so no write ever finds it without.
  nb::dict with_alias = nb::borrow<nb::dict>(builtin("dict")(body));
  with_alias["aliases"] = make_dict({{alias.c_str(), nb::dict()}});
  // A new index is read back on the first search: the node fills in how it indexes the vectors.
  if (create_if_missing(client_of(self), name, with_alias)) {
    self.attr(kIndexAliasAttr) = host::text(alias);
    return;
  }
  try {
    nb::object mapping = indices.attr("get_mapping")(nb::arg("index") = name);
    nb::object entry = mapping_entry(mapping, name);
    remember_vector_field(self, entry);
    // Opened for vectors of another size: nothing is changed, and the engine is not built.
    check_collection_size(self);
    // Made by the node for a plain write, with guessed types: neither read nor written.
    if (!has_library_mapping(entry)) host::raise(index_state_error(self, "mapping"));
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
    // An index made before the library marked its own, or restored without the mark.
    indices.attr("put_alias")(nb::arg("index") = name, nb::arg("name") = host::text(alias));
    self.attr(kIndexAliasAttr) = host::text(alias);
  } catch (nb::python_error& e) {
    if (e.matches(host::cached_attr("vorn_memory.errors", "MemoryConfigurationError"))) throw;
    if (!absorbed_check_failure(e)) throw;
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
  // The index itself: its alias goes with it.
  client_of(self).attr("indices").attr("delete")(nb::arg("index") = self.attr("collection_name"));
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

// The engine's entity boost (mem0 2.0.5) counts an entry only from a cosine similarity of 0.5;
// the margin covers the quantised estimate the node may filter on before it rescores.
constexpr double kEntityBoostFloor = 0.4;

nb::object search(nb::handle self, nb::handle vectors, nb::handle limit, nb::handle filters,
                  nb::handle top_k) {
  nb::object count = resolve_result_limit(limit, top_k, nb::int_(5));
  // The engine updates an entity entry only after a search for that one entity (one entry
  // asked); its ranking's searches ask for hundreds and update nothing. Their entries' vectors
  // and links, read and remembered on every search, grew the process with the entity index.
  const bool lookup = is_entity_index(self) && count_of(count) == 1;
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
    // The ranking's entity searches: the engine drops every entry below its boost threshold, so
    // the node leaves out those well below it (each entry carries every memory it links, and
    // an answer of all the scope's entries grew the process with the store).
    if (is_entity_index(self) && !lookup && halved_cosine)
      knn["similarity"] = nb::float_(kEntityBoostFloor);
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
    if (lookup) {
      // An entity entry's vector comes along: the engine's update of the entry may find it gone.
      nb::object source = body["_source"];
      source.attr("append")("vector");
      // Inside a call its links stay at the node: the engine adds its memory to the list it is
      // shown and writes it back, which the store applies as the ids it added (a list that grows
      // with the store, read on every add, for nothing).
      if (entity_lookups_open())
        body["_source"] = make_dict({{"includes", source},
                                     {"excludes", nb::make_tuple("metadata.linked_memory_ids")}});
    }
  }
  nb::object response = run_search(self, body, "search");
  if (lookup && !host::truthy(custom)) remember_entity_hits(self, response);
  return rows_from_hits(response, scale);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch
