// The store's writes: inserts, updates, deletes (one and many) and retrieval times, each sent
// again when its answer is lost, as far as resending is safe.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"

#include <functional>
#include <optional>
#include <string>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store_shared.hpp"
#include "vorn_memory/detail/elasticsearch/bodies.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/index_defaults.hpp"
#include "vorn_memory/detail/elasticsearch/listing.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_elasticsearch {

using namespace detail::elasticsearch;
using namespace shared;

namespace cfg = detail::elasticsearch::index_defaults;
using client_support::make_dict;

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
  if (entities) {
    // Each memory the entries link names them in its note, in the same request, ahead of them.
    nb::list notes;
    for (nb::handle update : entity_note_updates(ids, payloads)) {
      nb::dict action = nb::borrow<nb::dict>(builtin("dict")(update[1]));
      action["_op_type"] = "update";
      action["_index"] = name;
      action["_id"] = update[0];
      action["retry_on_conflict"] = kUpdateRetryOnConflict;
      notes.append(action);
    }
    actions = nb::borrow<nb::list>(notes + actions);
    note_entity_write(self);
  }
  try {
    nb::dict guard;
    guard_write(self, guard);
    host::call_kw(host::import_attr("elasticsearch.helpers", "bulk"),
                  nb::make_tuple(client_of(self), actions), guard);
  } catch (...) {
    if (entities) note_entity_write(self);
    throw;
  }
  if (entities) note_entity_write(self);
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
    nb::object response = detail::es_get(
        client_of(self), make_dict({{"index", index_of(self)}, {"id", vector_id}}));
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
  if (entities && vector.is_none() && has_payload &&
      update_entity_links(self, vector_id, vector, payload)) {
    return;
  }
  if (entities) {
    // Sent whole: each memory it links names the entry in its note first.
    nb::list written_ids;
    nb::list written_payloads;
    written_ids.append(vector_id);
    written_payloads.append(payload_param);
    send_entity_notes(self, entity_note_updates(written_ids, written_payloads));
  }
  // A lost answer is settled by reading the document: resending an update that was applied
  // could overwrite a newer write made since.
  send_write(
        self,
        [&](nb::handle client) {
          nb::dict options = make_dict({{"index", index_of(self)},
                                        {"id", vector_id},
                                        {"body", body},
                                        {"refresh", refresh_policy(self)},
                                        {"retry_on_conflict", kUpdateRetryOnConflict}});
          guard_write(self, options);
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
}

namespace {

// Acknowledged: the call that deletes them may start showing its deletes now.
void note_deletes_written() {
  nb::object written =
      host::cached_attr(mem0_sdk_bulk_delete::kModule, "_DELETES_WRITTEN").attr("get")();
  if (!written.is_none()) written();
}

}  // namespace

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
  note_deletes_written();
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
  note_deletes_written();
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
nb::list touch_lines(nb::handle name, nb::handle unique, nb::handle script, bool guarded) {
  nb::handle quote = host::cached_attr("json.encoder", "encode_basestring");
  nb::dict options = make_dict({{"ensure_ascii", false}});
  options["separators"] = nb::make_tuple(",", ":");
  nb::object script_line =
      host::call_kw(host::cached_attr("json", "dumps"), nb::make_tuple(script), options);
  nb::object head = concat(concat(nb::str("{\"update\":{\"_index\":"), quote(name)),
                           nb::str(",\"_id\":"));
  const std::string tail_text =
      ",\"retry_on_conflict\":" + std::to_string(kUpdateRetryOnConflict) +
      (guarded ? ",\"require_alias\":true}}" : "}}");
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
    ops = touch_lines(name, unique, script, writes_guarded(self));
  } else {
    for (nb::handle id : unique) {
      ops.append(make_dict({{"update", make_dict({{"_index", name},
                                                  {"_id", id},
                                                  {"retry_on_conflict", kUpdateRetryOnConflict}})}}));
      ops.append(script);
    }
    guard_bulk(self, ops);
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
