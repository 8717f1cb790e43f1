// A store that cannot be reached, or that rejects the credentials, fails every operation the same
// way: its failure becomes the library's provider error instead of a raw client exception on one
// operation and an empty answer on another.
#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/request_checks.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace {

// The Elasticsearch client's classes; a null handle when it is not installed.
nb::object optional_class(const char* module, const char* name) {
  try {
    return host::import_attr(module, name);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ImportError)) return nb::object();
    throw;
  }
}

bool is_instance_of(nb::handle error, const char* module, const char* name) {
  nb::object cls = optional_class(module, name);
  return cls.is_valid() && host::isinstance(error, cls);
}

}  // namespace

namespace {

// Whether the failed attempt never got a connection to the node: what it carried was not sent.
// The transport raises each attempt's error from the connection's own.
bool never_connected(nb::handle attempt) {
  nb::object cause = nb::getattr(attempt, "__cause__", nb::none());
  return is_instance_of(cause, "urllib3.exceptions", "NewConnectionError") ||
         is_instance_of(cause, "urllib3.exceptions", "ConnectTimeoutError");
}

}  // namespace

nb::object store_failure_behind(nb::handle failure) {
  nb::object error = nb::borrow(failure);
  for (int depth = 0; depth < 8 && !error.is_none(); ++depth) {
    if (detail::elasticsearch::is_store_outage(error)) return error;
    nb::object next = nb::getattr(error, "__cause__", nb::none());
    if (next.is_none()) next = nb::getattr(error, "__context__", nb::none());
    error = next;
  }
  return nb::borrow(failure);
}

bool may_apply_later(nb::handle failure) {
  nb::object error = store_failure_behind(failure);
  if (is_instance_of(error, "elastic_transport", "ConnectionTimeout")) {
    // The last attempt, and the earlier ones the client retried: one that was sent may still be
    // applied.
    if (!never_connected(error)) return true;
    nb::object earlier = nb::getattr(error, "errors", nb::tuple());
    for (nb::handle attempt : host::list_copy(earlier)) {
      if (!never_connected(attempt)) return true;
    }
    return false;
  }
  if (!is_instance_of(error, "elasticsearch", "ApiError")) return false;
  nb::object status = nb::getattr(error, "status_code", nb::none());
  if (!nb::isinstance<nb::int_>(status)) return false;
  const long long code = nb::cast<long long>(status);
  // The node's own wait ran out, or a gateway gave up on the node.
  return code == 408 || code == 502 || code == 504;
}

bool refused_by_store(nb::handle error) {
  if (!is_instance_of(error, "elasticsearch", "ApiError")) return false;
  nb::object status = nb::getattr(error, "status_code", nb::none());
  if (!nb::isinstance<nb::int_>(status)) return false;
  const long long code = nb::cast<long long>(status);
  return code >= 400 && code < 500 && code != 408;
}

nb::object store_outage(nb::handle error, const char* operation) {
  return detail::elasticsearch::store_outage_error(error, operation);
}

nb::object unusable_index(nb::handle self, nb::handle error, const char* operation) {
  nb::object engine = nb::getattr(self, "client", nb::none());
  if (engine.is_none()) return nb::object();
  for (const char* store : {"vector_store", "_entity_store"}) {
    nb::object state = mem0_sdk_elasticsearch::unusable_index_error(
        nb::getattr(engine, store, nb::none()), error, operation);
    if (state.is_valid()) return state;
  }
  return nb::object();
}

void raise_if_store_outage(nb::handle self, nb::handle error, const char* operation) {
  // Reads beside the engine's calls meet the store's index as they do.
  if (nb::object state = unusable_index(self, error, operation); state.is_valid())
    host::raise(state);
  nb::object normalized = store_outage(error, operation);
  if (!normalized.is_valid()) return;
  cs::logger_of(self).error(
      "memory_provider_operation_failed operation=%s error_code=%s error_type=%s", operation,
      nb::object(normalized.attr("code")), host::type_name(error));
  if (host::isinstance(normalized, host::import_attr("vorn_memory.errors", "Mem0AuthError"))) {
    // Refused credentials reach the caller as this error, on every call; this line names the
    // settings to check where only the log is read.
    cs::logger_of(self).error("memory_store_credentials_rejected operation=%s %s", operation,
                              nb::str(normalized));
  }
  host::raise_bare(normalized);
}

namespace {

// A search the node refused while building its query from a condition: every shard's root cause
// is a query that could not be made ("For input string", "failed to parse date field", "Can only
// use wildcard queries on keyword and text fields"). Another refusal is not the caller's value.
bool condition_refused(nb::handle error) {
  if (!is_instance_of(error, "elasticsearch", "BadRequestError")) return false;
  nb::object body = nb::getattr(error, "body", nb::none());
  nb::object top = host::is_mapping(body) ? host::mapping_get(body, "error") : nb::none();
  if (!host::is_mapping(top) ||
      !host::text_equals(host::mapping_get(top, "type"), "search_phase_execution_exception"))
    return false;
  nb::object causes = host::mapping_get(top, "root_cause");
  if (!PyList_Check(causes.ptr()) || nb::len(causes) == 0) return false;
  for (nb::handle cause : host::list_copy(causes)) {
    nb::object type = host::is_mapping(cause) ? host::mapping_get(cause, "type") : nb::none();
    if (!host::text_equals(type, "query_shard_exception") &&
        !host::text_equals(type, "parse_exception"))
      return false;
  }
  return true;
}

}  // namespace

void raise_if_condition_refused(nb::handle self, nb::handle error, const char* operation,
                                nb::handle conditions) {
  if (!condition_refused(store_failure_behind(error))) return;
  // Terms on an index the node mapped by guessing fail whatever the caller asked: that is the
  // index's state. On the library's mapping only the caller's own conditions can fail so.
  nb::object engine = nb::getattr(self, "client", nb::none());
  if (!engine.is_none()) {
    for (const char* store : {"vector_store", "_entity_store"}) {
      nb::object state = mem0_sdk_elasticsearch::foreign_mapping_error(
          nb::getattr(engine, store, nb::none()), operation);
      if (state.is_valid()) host::raise(state);
    }
  }
  if (conditions.is_none() || (host::is_mapping(conditions) && nb::len(conditions) == 0)) return;
  // The node's reason quotes the caller's value: only the rule is told.
  detail::refuse_input("metadata", operation,
                       detail::COMPARABLE_CONDITIONS_RULE,
                       "ValueError");
}

host::Coro outages_mapped(nb::object self, const char* operation, nb::object conditions,
                          host::Coro body) {
  nb::object failure;
  try {
    nb::object result = co_await std::move(body);
    co_return result;
  } catch (...) {
    failure = cs::current_exception_object();
    if (!is_ordinary_error(failure)) throw;
  }
  raise_if_condition_refused(self, failure, operation, conditions);
  raise_if_store_outage(self, failure, operation);
  host::raise(failure);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
