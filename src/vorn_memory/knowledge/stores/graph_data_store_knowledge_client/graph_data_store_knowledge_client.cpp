#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/built_resources.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/glue.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/traversal.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

using namespace nb::literals;
namespace k = constants;

namespace {

constexpr const char* kSkippedMessage =
    "knowledge graph skipped: unreachable at the last attempt, next attempt after the back-off";

}  // namespace

bool is_callable(nb::handle o) { return o.is_valid() && PyCallable_Check(o.ptr()); }

namespace {

// ---- an unreachable graph ----------------------------------------------------------------------

// After a graph that cannot be reached, its calls are skipped for a back-off period (each costs
// seconds otherwise); the first call after it is the probe. Errors of the graph's own answers
// (a query it refused) are no outage.
double now_monotonic() { return nb::cast<double>(host::cached_attr("time", "monotonic")()); }

double unreachable_until(nb::handle self) {
  nb::object until = nb::getattr(self, kUnreachableUntilAttr, nb::none());
  return PyFloat_Check(until.ptr()) ? PyFloat_AsDouble(until.ptr()) : 0.0;
}

bool backing_off(nb::handle self) { return now_monotonic() < unreachable_until(self); }

}  // namespace

bool is_instance(nb::handle error, nb::handle cls) {
  int r = PyObject_IsInstance(error.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

namespace {

// OSError covers ConnectionError; the driver's own words for a server it cannot reach are
// looked up only when its package is there.
bool is_outage(nb::handle error) {
  if (is_instance(error, PyExc_OSError) || is_instance(error, PyExc_TimeoutError)) return true;
  for (const char* name : {"ServiceUnavailable", "SessionExpired"}) {
    nb::object cls;
    try {
      cls = nb::borrow(host::cached_attr("neo4j.exceptions", name));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      return false;
    }
    if (is_instance(error, cls)) return true;
  }
  return false;
}

// The store call, given up (TimeoutError, an outage) when the graph has not answered in time.
nb::object bounded(nb::object call) {
  nb::object seconds = host::import_attr(kModule, kCallTimeoutAttr);
  return host::cached_attr("asyncio", "wait_for")(std::move(call), seconds);
}

[[noreturn]] void raise_skipped(nb::object cause) {
  nb::object error = host::import_attr(kModule, kUnreachableClass)(kSkippedMessage);
  if (cause.is_valid()) PyException_SetCause(error.ptr(), cause.release().ptr());
  host::raise(error);
}

bool is_transient(nb::handle error) {
  nb::object cls;
  try {
    cls = nb::borrow(host::cached_attr("neo4j.exceptions", "TransientError"));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return false;
  }
  return is_instance(error, cls);
}

constexpr const char* kLastAnswerAttr = "_graph_last_answer_at";

void note_answer(nb::handle self) {
  nb::setattr(self, kLastAnswerAttr, nb::float_(now_monotonic()));
}

bool answered_within(nb::handle self, double seconds) {
  nb::object at = nb::getattr(self, kLastAnswerAttr, nb::none());
  return PyFloat_Check(at.ptr()) && now_monotonic() - PyFloat_AsDouble(at.ptr()) < seconds;
}

double call_bound() { return nb::cast<double>(host::import_attr(kModule, kCallTimeoutAttr)); }

// Whether the graph answers a trivial query at once: a call that ran out of time while it does
// was waiting on locks other writers hold, not on a graph that is gone.
host::Coro graph_answers(nb::object self) {
  nb::object seconds = host::import_attr(kModule, kProbeTimeoutAttr);
  try {
    nb::object probe = host::cached_attr("asyncio", "wait_for")(
        self.attr("_query_method")("RETURN 1 AS answer", nb::dict()), seconds);
    co_await std::move(probe);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    co_return nb::bool_(false);
  }
  co_return nb::bool_(true);
}

}  // namespace

// Runs one graph operation under the back-off: skipped while it lasts; an outage starts it (a
// call that fails while another already started it is reported as skipped, so each period is
// one warning). Contention is no outage: an operation that ran out of time on a graph that still
// answers, or that Neo4j reported as transient, runs again while the contention bound allows.
host::Coro guarded(nb::object self, std::function<host::Coro()> make_work) {
  if (backing_off(self)) raise_skipped(nb::object());
  nb::object failure;
  const double deadline =
      now_monotonic() + nb::cast<double>(host::import_attr(kModule, kContentionBoundAttr));
  double pause = 0.1;
  for (;;) {
    try {
      co_return co_await make_work();
    } catch (nb::python_error& e) {
      nb::object error = nb::borrow(e.value());
      if (!is_outage(error) && !is_transient(error)) throw;
      failure = error;
    }
    const bool timed_out = is_instance(failure, PyExc_TimeoutError);
    bool contention = is_transient(failure);
    if (timed_out) {
      // Other calls answered meanwhile: the graph is busy, not gone.
      contention = answered_within(self, call_bound());
      if (!contention) {
        nb::object answered = co_await graph_answers(self);
        contention = host::truthy(answered);
      }
    }
    if (!contention) break;
    if (now_monotonic() + pause > deadline) host::raise(failure);
    // Spread out, so writers that met on one lock do not meet again.
    nb::object jittered = host::cached_attr("random", "uniform")(0.5 * pause, 1.5 * pause);
    nb::object sleeping = host::cached_attr("asyncio", "sleep")(jittered);
    co_await std::move(sleeping);
    pause = std::min(pause * 2, 4.0);
  }
  const bool already = backing_off(self);
  if (!already) {
    double seconds = nb::cast<double>(host::import_attr(kModule, kBackoffSecondsAttr));
    nb::setattr(self, kUnreachableUntilAttr, nb::float_(now_monotonic() + seconds));
    host::raise(failure);
  }
  raise_skipped(failure);
  co_return nb::none();
}

namespace {

// The count a write query returns in its first row under `column`, 0 when there is none.
long returned_count(nb::handle rows, const char* column) {
  if (!host::truthy(rows)) return 0;
  nb::object first = nb::steal(PySequence_GetItem(rows.ptr(), 0));
  if (!first.is_valid()) throw nb::python_error();
  if (!host::is_mapping(first)) return 0;
  nb::object value = get(first, column);
  if (!host::truthy(value)) return 0;
  return PyLong_AsLong(nb::int_(value).ptr());
}

// The memory collection this client's owners belong to; None when it was built without one.
nb::object collection_of(nb::handle self) { return nb::getattr(self, kCollectionAttr, nb::none()); }

nb::object select_query(Query q) { return nb::str(query_text(q).c_str()); }

}  // namespace

// The store's close runs when each loop that used this client closes: an async driver's
// connections belong to one loop, so every loop gets its own registration. A store built for
// this client goes with it, also on a running loop; one it was handed may serve other clients
// and stays open when this one goes. A loop that refuses the registry costs a warning, not the
// operation.
void register_runtime_cleanup(nb::handle self) {
  nb::object store = self.attr("_graph_data_store");
  nb::object close = nb::getattr(store, "close", nb::none());
  if (!is_callable(close)) return;
  nb::object loop = host::cached_attr("asyncio", "get_running_loop")();
  try {
    host::release_on_loop_close(self, "graph_store_close", close, loop,
                                detail::when_owner_goes(self, store));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    host::Logger(logger()).warning(kCleanupRegistrationFailed, type_name);
    return;
  }
  nb::setattr(self, "_cleanup_registered", nb::bool_(true));
}

host::Coro run_query(nb::object self, nb::object query, nb::object parameters) {
  nb::object params = host::truthy(parameters) ? parameters : nb::dict();
  nb::object query_call = bounded(self.attr("_query_method")(query, params));
  nb::object rows = co_await std::move(query_call);
  note_answer(self);
  co_return rows;
}

namespace {

host::Coro run_text(nb::object self, nb::object text, nb::dict params) {
  nb::object query_call = self.attr("_run_query")(text, params);
  nb::object rows = co_await std::move(query_call);
  co_return rows;
}

// ---- schema ------------------------------------------------------------------------------------

constexpr const char* kSchemaReadyAttr = "_graph_schema_ready";
constexpr const char* kLedgerMarker = "owner_ledger";
constexpr long kLedgerPage = 500;

// Who owns a stored record, by every reading the owned-record reads allow: its entries, the old
// owner list, its primary owner.
nb::list record_owner_sources(nb::handle properties) {
  nb::list sources = extract_owner_source_ids(properties);
  nb::object primary = get(properties, k::KG_SOURCE_ID_METADATA_KEY);
  if (host::is_text(primary) && nb::len(primary) > 0) sources.append(primary);
  return unique_strings(sources);
}

void list_record(nb::dict& ledgers, nb::handle properties, nb::handle record) {
  if (!host::is_mapping(properties)) return;
  for (nb::handle source : record_owner_sources(properties)) {
    if (!ledgers.contains(source)) ledgers[source] = nb::list();
    nb::borrow<nb::list>(ledgers[source]).append(record);
  }
}

// A store written before owners had ledgers gets them once: every record listed under each of
// its owners, page by page in id order. A marker says it is done; a store with no node yet needs
// no pass. Concurrent passes (two processes starting) write the same lists.
host::Coro complete_ledgers(nb::object self) {
  nb::dict marker;
  marker["name"] = kLedgerMarker;
  nb::object state = co_await run_text(self, select_query(Query::LedgerState), marker);
  if (host::truthy(state) && host::truthy(get(nb::borrow(state)[0], "complete"))) {
    co_return nb::none();
  }
  nb::object counted = co_await run_text(self, select_query(Query::CountGraphNodes), nb::dict());
  if (returned_count(counted, "nodes") > 0) {
    nb::object after = nb::str("");
    for (;;) {
      nb::dict page;
      page["after"] = after;
      page["page"] = kLedgerPage;
      nb::object rows = co_await run_text(self, select_query(Query::ScanNodesForLedger), page);
      nb::dict ledgers;
      for (nb::handle row : rows) {
        list_record(ledgers, get(row, "properties"), get(row, "record"));
        for (nb::handle relationship : get(row, "relationships")) {
          list_record(ledgers, get(relationship, "properties"), get(relationship, "record"));
        }
        after = get(row, "id");
      }
      if (nb::len(ledgers) > 0) {
        nb::list entries;
        for (nb::handle item : ledgers.items()) {
          nb::tuple pair = nb::borrow<nb::tuple>(item);
          nb::dict entry;
          entry["source_id"] = pair[0];
          entry["records"] = pair[1];
          entries.append(entry);
        }
        nb::dict params;
        params["ledgers"] = entries;
        co_await run_text(self, select_query(Query::WriteLedgers), params);
      }
      if (nb::len(rows) < static_cast<size_t>(kLedgerPage)) break;
    }
  }
  co_await run_text(self, select_query(Query::MarkLedgerComplete), marker);
  co_return nb::none();
}

// Whether `e` says the rule a schema statement makes is there already. "IF NOT EXISTS" does not
// cover a rule another session is creating at the same moment: that session's statement wins and
// this one fails, though the rule it asked for now exists.
bool schema_rule_exists(const nb::python_error& e) {
  static const char* const kCodes[] = {"Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists",
                                       "Neo.ClientError.Schema.IndexAlreadyExists",
                                       "Neo.ClientError.Schema.ConstraintAlreadyExists"};
  nb::object code = nb::getattr(e.value(), "code", nb::none());
  if (!host::is_text(code)) return false;
  for (const char* known : kCodes) {
    if (host::text_equals(code, known)) return true;
  }
  return false;
}

// The keys and indexes the client's statements find records by, the property names they read,
// and the owners' ledgers; once per client, before its first statement. Every step is idempotent,
// so two first calls at once (of this client, another or another process) both running it is
// harmless.
host::Coro ensure_schema(nb::object self) {
  if (host::truthy(nb::getattr(self, kSchemaReadyAttr, nb::bool_(false)))) co_return nb::none();
  for (const std::string& statement : schema_statements()) {
    try {
      co_await run_text(self, nb::str(statement.c_str()), nb::dict());
    } catch (nb::python_error& e) {
      if (!schema_rule_exists(e)) throw;
    }
  }
  nb::list names;
  for (const std::string& name : read_property_names()) names.append(nb::str(name.c_str()));
  nb::dict params;
  params["names"] = names;
  co_await run_text(self, nb::str("UNWIND $names AS name\nCALL db.createProperty(name)"), params);
  co_await complete_ledgers(self);
  nb::setattr(self, kSchemaReadyAttr, nb::bool_(true));
  co_return nb::none();
}

host::Coro run(nb::object self, Query q, nb::dict params) {
  co_await ensure_schema(self);
  co_return co_await run_text(self, select_query(q), params);
}

// ---- reads -----------------------------------------------------------------------------------

}  // namespace

host::Coro fetch_existing_node_metadata(nb::object self, nb::object nodes,
                                        nb::object graph_namespace, nb::object app_id) {
  nb::list ids;
  for (nb::handle node : nodes) {
    nb::object id = node.attr("id");
    if (host::truthy(id)) ids.append(id);
  }
  nb::dict out;
  if (nb::len(ids) == 0) co_return out;
  nb::dict params;
  params["node_ids"] = ids;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object rows = co_await run(self, Query::FetchExistingNodes, params);
  for (nb::handle row : rows) {
    nb::object id = get(row, "id");
    if (!host::is_text(id)) continue;
    out[id] = properties_copy(get(row, "properties"));
  }
  co_return out;
}

namespace {

nb::dict relationship_payload(nb::handle source, nb::handle type, nb::handle target) {
  nb::dict payload;
  payload["source_id"] = source;
  payload["type"] = type;
  payload["target_id"] = target;
  return payload;
}

}  // namespace

host::Coro fetch_existing_relationship_metadata(nb::object self, nb::object edges,
                                                nb::object graph_namespace, nb::object app_id) {
  nb::list payloads;
  for (nb::handle edge : edges) {
    nb::object source = edge.attr("source_id"), type = edge.attr("type"),
               target = edge.attr("target_id");
    if (!host::truthy(source) || !host::truthy(type) || !host::truthy(target)) continue;
    payloads.append(relationship_payload(source, type, target));
  }
  nb::dict out;
  if (nb::len(payloads) == 0) co_return out;
  nb::dict params;
  params["relationships"] = payloads;
  merge_into(params, build_query_scope_parameters(graph_namespace, app_id));
  nb::object rows = co_await run(self, Query::FetchExistingRelationships, params);
  for (nb::handle row : rows) {
    if (!host::truthy(get(row, "source_id")) || !host::truthy(get(row, "type")) ||
        !host::truthy(get(row, "target_id"))) {
      continue;
    }
    out[build_relationship_key_from_record(row)] = properties_copy(get(row, "properties"));
  }
  co_return out;
}

namespace {

bool text_starts_with(nb::handle text, nb::handle prefix) {
  return host::is_text(text) && host::truthy(text.attr("startswith")(prefix));
}

bool lists_text(nb::handle listed, nb::handle wanted) {
  if (!PyList_Check(listed.ptr())) return false;
  for (nb::handle x : listed) {
    if (host::is_text(x) && host::truthy(x.attr("__eq__")(wanted))) return true;
  }
  return false;
}

bool any_starts_with(nb::handle listed, nb::handle prefix) {
  if (!PyList_Check(listed.ptr())) return false;
  for (nb::handle x : listed) {
    if (text_starts_with(x, prefix)) return true;
  }
  return false;
}

// Whether a stored record is the source's (through `app_id`'s entries, when one is given): an
// entry of the source, the source in the old owner list, or the source as the primary owner; an
// application's entry, its old owner key, or, for a record with neither, its app_id.
bool owned_by(nb::handle properties, nb::handle source_id, nb::handle app_id) {
  if (!host::is_mapping(properties)) return false;
  nb::object entries = get(properties, k::KG_OWNERS_METADATA_KEY);
  nb::object old_ids = get(properties, k::KG_OWNER_SOURCE_IDS_METADATA_KEY);
  nb::object primary = get(properties, k::KG_SOURCE_ID_METADATA_KEY);
  const bool owned = any_starts_with(entries, build_owner_entry_prefix(source_id)) ||
                     lists_text(old_ids, source_id) ||
                     (host::is_text(primary) && host::truthy(primary.attr("__eq__")(source_id)));
  if (!owned || app_id.is_none()) return owned;
  nb::object app_keys = get(properties, "kg_owner_app_keys");
  if (any_starts_with(entries, build_owner_app_prefix(source_id, app_id))) return true;
  if (lists_text(app_keys, build_app_owner_key(app_id, source_id))) return true;
  nb::object stored_app = get(properties, k::KG_APP_ID_METADATA_KEY);
  return entries.is_none() && app_keys.is_none() && !stored_app.is_none() &&
         host::truthy(stored_app.attr("__eq__")(app_id));
}

// The records the source's ledger lists, read by element id: (listed ids, relationship rows, node
// rows), each row as the owned-record reads give it, with its "record".
host::Coro fetch_ledger(nb::object self, nb::object source_id, nb::object graph_namespace) {
  nb::dict params;
  params["source_id"] = source_id;
  nb::object ledger = co_await run(self, Query::FetchOwnerLedger, params);
  nb::list records;
  if (host::truthy(ledger)) {
    nb::object listed = get(nb::borrow(ledger)[0], "records");
    if (PyList_Check(listed.ptr())) records = nb::borrow<nb::list>(listed);
  }
  if (nb::len(records) == 0) co_return nb::make_tuple(records, nb::list(), nb::list());
  nb::dict read;
  read["records"] = records;
  read["graph_namespace"] = graph_namespace;
  nb::object rows = co_await run(self, Query::FetchLedgerRecords, read);
  if (!host::truthy(rows)) co_return nb::make_tuple(records, nb::list(), nb::list());
  nb::object row = nb::borrow(rows)[0];
  co_return nb::make_tuple(records, get(row, "relationships"), get(row, "nodes"));
}

}  // namespace

host::Coro fetch_owned(nb::object self, bool relationships, nb::object source_id,
                       nb::object graph_namespace, nb::object app_id) {
  nb::object found = co_await fetch_ledger(self, source_id, graph_namespace);
  nb::list out;
  for (nb::handle row : nb::borrow<nb::tuple>(found)[relationships ? 1 : 2]) {
    if (owned_by(get(row, "properties"), source_id, app_id)) out.append(row);
  }
  co_return out;
}

namespace {

// ---- owner writes ----------------------------------------------------------------------------

// The parameters naming one record: a node by id, a relationship by its key.
nb::dict record_key_parameters(bool relationship, nb::handle key_or_id,
                               nb::handle graph_namespace) {
  nb::dict params;
  if (relationship) {
    nb::tuple key = nb::borrow<nb::tuple>(key_or_id);
    params["source_id"] = key[0];
    params["relation_type"] = key[1];
    params["target_id"] = key[2];
  } else {
    params["node_id"] = key_or_id;
  }
  params["graph_namespace"] = graph_namespace;
  return params;
}

// What an owner writes on a record: the record's metadata with the contribution's, sanitised,
// without the owner fields (only the locked owner write sets those).
nb::dict written_properties(nb::handle record, nb::handle contribution) {
  nb::object enriched = enrich(record, contribution);
  nb::dict properties;
  for (nb::handle item : sanitize_properties(properties_copy(enriched.attr("metadata")))
                             .attr("items")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    if (!is_owner_property(pair[0])) properties[pair[0]] = pair[1];
  }
  return properties;
}

// The old owner lists a record loses when it takes entries, as properties set to null: no
// statement names them, so a store that never held them is never asked for them.
nb::dict dropped_owner_lists() {
  nb::dict out;
  for (const char* key : {k::KG_OWNER_SOURCE_IDS_METADATA_KEY,
                          k::KG_OWNER_IDENTITY_KEYS_METADATA_KEY, "kg_owner_app_keys",
                          "kg_owner_properties"}) {
    out[key] = nb::none();
  }
  return out;
}

// A node's label or a relationship's type travels as a parameter; the graph takes any non-blank
// text without NUL.
nb::object checked_name(nb::handle name, const char* what) {
  if (!host::is_text(name) || nb::len(host::strip(name)) == 0) {
    host::raise_value_error((std::string(what) + " must be a non-empty string").c_str());
  }
  if (host::utf8(name).find('\0') != std::string::npos) {
    host::raise_value_error((std::string(what) + " must not contain NUL characters").c_str());
  }
  return nb::borrow(name);
}

// The parameters of one add: every node (in id order) and relationship with what its owner
// writes and the source's entry. "adopted" stays None until the database shows the record in the
// old shape; the caller then fills in the entries of its old owners.
nb::dict write_parameters(nb::handle self, nb::handle contribution) {
  nb::object source_id = contribution.attr("source_id");
  nb::object user_id = contribution.attr("user_id");
  nb::object agent_id = contribution.attr("agent_id");
  nb::object app_id = resolve_app_id_from_metadata(contribution.attr("metadata"));
  nb::object collection = collection_of(self);
  auto row_for = [&](nb::handle record) {
    nb::dict properties = written_properties(record, contribution);
    nb::dict row;
    row["properties"] = properties;
    // The source's one entry: who it is, its application and the properties it wrote (kept for
    // when another owner leaves). Under the record's lock it replaces whatever entry the source
    // had, and the properties go again with it, so the primary owner and what the record shows
    // are one writer's.
    row["entry"] = build_owner_entry_for(source_id, app_id, user_id, agent_id, collection,
                                         properties);
    row["adopted"] = nb::none();
    return row;
  };
  nb::list nodes;
  for (nb::handle node : contribution.attr("nodes")) {
    nb::dict row = row_for(node);
    row["id"] = node.attr("id");
    row["label"] = checked_name(node.attr("type"), "node type");
    nodes.append(row);
  }
  // Two adds sharing nodes lock them in one order.
  nb::object key = host::cached_attr("operator", "itemgetter")("id");
  nodes = nb::borrow<nb::list>(host::cached_attr("builtins", "sorted")(nodes, "key"_a = key));
  nb::list relationships;
  long index = 0;
  for (nb::handle edge : contribution.attr("edges")) {
    nb::dict row = row_for(edge);
    row["index"] = index++;
    row["source_id"] = edge.attr("source_id");
    row["type"] = checked_name(edge.attr("type"), "relationship type");
    row["target_id"] = edge.attr("target_id");
    relationships.append(row);
  }
  nb::dict params;
  params["source_id"] = source_id;
  params["owner_prefix"] = build_owner_entry_prefix(source_id);
  params["primary_source_id"] = source_id;
  params["primary_user_id"] = user_id;
  params["primary_agent_id"] = agent_id;
  params["dropped_owner_lists"] = dropped_owner_lists();
  params["nodes"] = nodes;
  params["relationships"] = relationships;
  return params;
}

// Gives the rows the database showed in the old shape the entries of their old owners.
void adopt_unread(nb::dict& params, nb::handle unread_nodes, nb::handle unread_relationships) {
  for (nb::handle unread : unread_nodes) {
    nb::object adopted = build_adopted_owner_entries(get(unread, "properties"));
    for (nb::handle row : params["nodes"]) {
      if (host::truthy(get(row, "id").attr("__eq__")(get(unread, "id")))) row["adopted"] = adopted;
    }
  }
  for (nb::handle unread : unread_relationships) {
    nb::object adopted = build_adopted_owner_entries(get(unread, "properties"));
    nb::object key = build_relationship_key_from_record(unread);
    for (nb::handle row : params["relationships"]) {
      if (host::truthy(build_relationship_key_from_record(row).attr("__eq__")(key))) {
        row["adopted"] = adopted;
      }
    }
  }
}

// Writes the contribution's nodes, relationships, owner entries and ledger in one statement. The
// owners are merged in the database, never from a list read earlier, so concurrent writers (other
// clients, other processes) keep each other's owners. A record a concurrent removal deleted while
// this write waited for it is written again with the rest (the write is the same again).
host::Coro write_contribution(nb::object self, nb::object contribution, nb::dict params) {
  const size_t node_count = nb::len(nb::object(params["nodes"]));
  for (int attempt = 1; attempt <= kOwnerWriteAttempts; ++attempt) {
    nb::object rows = co_await run(self, Query::WriteContribution, params);
    if (!host::truthy(rows)) break;
    nb::object row = nb::borrow(rows)[0];
    nb::object unread_nodes = get(row, "unread_nodes");
    nb::object unread_relationships = get(row, "unread_relationships");
    if (host::truthy(unread_nodes) || host::truthy(unread_relationships)) {
      adopt_unread(params, unread_nodes, unread_relationships);
      continue;
    }
    if (returned_count(rows, "nodes_written") < static_cast<long>(node_count)) continue;
    nb::object written = nb::steal(PySet_New(get(row, "relationships_written").ptr()));
    if (!written.is_valid()) throw nb::python_error();
    for (nb::handle relationship : params["relationships"]) {
      if (host::contains(written, get(relationship, "index"))) continue;
      host::Logger(logger()).warning(kRelationshipNotWritten,
                                     build_relationship_key_from_record(relationship));
    }
    co_return nb::none();
  }
  host::Logger(logger()).warning(kOwnerWriteSkipped, contribution.attr("source_id"),
                                 kOwnerWriteAttempts);
  co_return nb::none();
}

// Removes one source from a record's owners in one locked statement, deleting the record when
// nobody is left (a node only when no relationship holds it). The removal is computed in the
// database, so owners another writer adds meanwhile stay.
nb::dict detach_parameters(nb::handle row, nb::handle source_id, nb::handle graph_namespace,
                           bool relationship);

// The record as it stands now, as a row of the owned-record reads; None when it is gone.
host::Coro reread_record(nb::object self, nb::object key_or_id, nb::object graph_namespace,
                         bool relationship) {
  nb::dict params;
  if (relationship) {
    nb::tuple key = nb::borrow<nb::tuple>(key_or_id);
    nb::list payloads;
    payloads.append(relationship_payload(key[0], key[1], key[2]));
    params["relationships"] = payloads;
  } else {
    nb::list ids;
    ids.append(key_or_id);
    params["node_ids"] = ids;
  }
  params["graph_namespace"] = graph_namespace;
  const Query q = relationship ? Query::FetchExistingRelationships : Query::FetchExistingNodes;
  nb::object rows = co_await run(self, q, params);
  if (!host::truthy(rows)) co_return nb::none();
  co_return nb::object(nb::borrow(rows)[0]);
}

// Removes one source from a record's owners in one locked statement, deleting the record when
// nobody is left (a node only when no relationship holds it), and gives the record back the
// properties of the owner that becomes its primary. The removal is computed in the database, so
// owners another writer adds meanwhile stay; a primary the caller did not read is read again.
host::Coro detach_source(nb::object self, nb::object row, nb::object source_id,
                         nb::object graph_namespace, bool relationship) {
  nb::object key_or_id = relationship ? nb::object(build_relationship_key_from_record(row))
                                      : text_or_empty(get(row, "id"));
  const Query detach = relationship ? Query::DetachRelationshipOwner : Query::DetachNodeOwner;
  nb::object current = row;
  for (int attempt = 1; attempt <= kOwnerWriteAttempts; ++attempt) {
    nb::dict params = detach_parameters(current, source_id, graph_namespace, relationship);
    nb::object rows = co_await run(self, detach, params);
    if (returned_count(rows, "stale") == 0) co_return nb::none();
    current = co_await reread_record(self, key_or_id, graph_namespace, relationship);
    if (current.is_none()) co_return nb::none();
  }
  host::Logger(logger()).warning(kRestoreSkipped, key_or_id, kOwnerWriteAttempts);
  co_return nb::none();
}

nb::dict detach_parameters(nb::handle row, nb::handle source_id, nb::handle graph_namespace,
                           bool relationship) {
  nb::object key_or_id = relationship ? nb::object(build_relationship_key_from_record(row))
                                      : text_or_empty(get(row, "id"));
  nb::dict properties = properties_copy(get(row, "properties"));
  nb::dict params = record_key_parameters(relationship, key_or_id, graph_namespace);
  params["owner_source_id"] = source_id;
  params["owner_prefix"] = build_owner_entry_prefix(source_id);
  params["adopted_owners"] = build_adopted_owner_entries(properties);
  nb::dict primary =
      build_primary_owner_query_parameters(remove_identity_key(properties, source_id));
  nb::object proposed = primary["primary_source_id"];
  primary["primary_prefix"] =
      proposed.is_none() ? nb::object(nb::none()) : build_owner_entry_prefix(proposed);
  merge_into(params, primary);
  nb::dict restored = build_restored_properties(properties, source_id);
  // The start of each remaining owner's entry, so the statement sees which of them still own it.
  nb::dict prefixes;
  for (nb::handle owner : restored.keys()) prefixes[owner] = build_owner_entry_prefix(owner);
  params["restored_properties"] = restored;
  params["owner_prefixes"] = prefixes;
  params["ownerless_properties"] = build_ownerless_properties();
  params["dropped_owner_lists"] = dropped_owner_lists();
  return params;
}

}  // namespace

// A source leaves with every entry it has, whatever application it was written under.
host::Coro detach_source_from_relationship(nb::object self, nb::object record,
                                           nb::object source_id, nb::object graph_namespace) {
  co_return co_await detach_source(self, record, source_id, graph_namespace, true);
}

host::Coro detach_source_from_node(nb::object self, nb::object record, nb::object source_id,
                                   nb::object graph_namespace) {
  if (nb::len(text_or_empty(get(record, "id"))) == 0) co_return nb::none();
  co_return co_await detach_source(self, record, source_id, graph_namespace, false);
}

host::Coro cleanup_contribution_records(nb::object self, nb::object source_id,
                                        nb::object metadata, nb::object retained_edge_keys,
                                        nb::object retained_node_ids) {
  nb::object graph_namespace = resolve_graph_namespace_from_metadata(metadata);
  nb::object app_id = resolve_app_id_from_metadata(metadata);
  // A source is one memory row: every record it owns is its own, whatever application it was
  // written under (a row's application can change between writes). Its ledger lists them.
  nb::object found = co_await fetch_ledger(self, source_id, graph_namespace);
  nb::tuple ledger = nb::borrow<nb::tuple>(found);
  nb::object released = nb::steal(PySet_New(ledger[0].ptr()));
  if (!released.is_valid()) throw nb::python_error();
  auto keep = [&](nb::handle row) {
    if (PySet_Discard(released.ptr(), get(row, "record").ptr()) < 0) throw nb::python_error();
  };
  const bool keep_edges = host::truthy(retained_edge_keys);
  const bool keep_nodes = host::truthy(retained_node_ids);
  for (nb::handle row : ledger[1]) {
    if (!owned_by(get(row, "properties"), source_id, nb::none())) continue;
    if (keep_edges &&
        host::contains(retained_edge_keys, build_relationship_key_from_record(row))) {
      keep(row);
      continue;
    }
    nb::object detach_call = self.attr("_detach_source_from_relationship")(
        row, source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
    co_await std::move(detach_call);
  }
  for (nb::handle row : ledger[2]) {
    if (!owned_by(get(row, "properties"), source_id, nb::none())) continue;
    nb::object node_id = text_or_empty(get(row, "id"));
    if (nb::len(node_id) == 0) continue;
    if (keep_nodes && host::contains(retained_node_ids, node_id)) {
      keep(row);
      continue;
    }
    nb::object detach_call = self.attr("_detach_source_from_node")(
        row, source_id, "graph_namespace"_a = graph_namespace, "app_id"_a = app_id);
    co_await std::move(detach_call);
  }
  // The ledger forgets what the source no longer owns (a record it owns again meanwhile stays).
  if (nb::len(released) > 0) {
    nb::dict params;
    params["source_id"] = source_id;
    params["owner_prefix"] = build_owner_entry_prefix(source_id);
    params["released"] = host::list_copy(released);
    co_await run(self, Query::ReleaseLedgerRecords, params);
  }
  co_return nb::none();
}

namespace {

host::Coro upsert_normalized(nb::object self, nb::object contribution) {
  nb::object graph_namespace = resolve_graph_namespace_from_metadata(contribution.attr("metadata"));
  nb::object nodes = contribution.attr("nodes");
  nb::object edges = contribution.attr("edges");
  if (!host::truthy(nodes) && !host::truthy(edges)) co_return nb::none();
  // Built first: a record the graph cannot take fails the add before anything is sent.
  nb::dict params = write_parameters(self, contribution);
  nb::object adoption = build_legacy_adoption_parameters(nodes, contribution.attr("user_id"));
  if (!adoption.is_none()) {
    adoption["graph_namespace"] = graph_namespace;
    co_await run(self, Query::AdoptLegacyNodes, nb::borrow<nb::dict>(adoption));
  }
  co_return co_await write_contribution(self, contribution, params);
}

}  // namespace

host::Coro upsert_contribution(nb::object self, nb::object contribution) {
  register_runtime_cleanup(self);
  co_return co_await upsert_normalized(self, normalize_contribution_for_storage(contribution));
}

host::Coro replace_contribution(nb::object self, nb::object contribution) {
  register_runtime_cleanup(self);
  nb::object normalized = normalize_contribution_for_storage(contribution);
  nb::object edge_keys = nb::steal(PySet_New(nullptr));
  nb::object node_ids = nb::steal(PySet_New(nullptr));
  if (!edge_keys.is_valid() || !node_ids.is_valid()) throw nb::python_error();
  for (nb::handle edge : normalized.attr("edges")) {
    if (PySet_Add(edge_keys.ptr(), build_edge_key(edge).ptr()) < 0) throw nb::python_error();
  }
  for (nb::handle node : normalized.attr("nodes")) {
    if (PySet_Add(node_ids.ptr(), node.attr("id").ptr()) < 0) throw nb::python_error();
  }
  nb::object cleanup_call = self.attr("_cleanup_contribution_records")(
      "source_id"_a = normalized.attr("source_id"), "metadata"_a = normalized.attr("metadata"),
      "retained_edge_keys"_a = edge_keys, "retained_node_ids"_a = node_ids);
  co_await std::move(cleanup_call);
  co_return co_await upsert_normalized(self, normalized);
}

host::Coro delete_contribution(nb::object self, nb::object target) {
  register_runtime_cleanup(self);
  nb::object cleanup_call = self.attr("_cleanup_contribution_records")(
      "source_id"_a = target.attr("source_id"), "metadata"_a = target.attr("metadata"));
  co_await std::move(cleanup_call);
  co_return nb::none();
}

namespace {

// The traversal records of every named seed at once, as the store's traverse_graph gives them:
// per seed, (node records, relationship records), each record once, in the order met.
host::Coro traverse_named(nb::object self, nb::list wanted, nb::object depth) {
  if (PyBool_Check(depth.ptr()) || !PyLong_Check(depth.ptr())) {
    host::raise_value_error("depth must be a non-negative integer");
  }
  const long levels = PyLong_AsLong(depth.ptr());
  if (levels == -1 && PyErr_Occurred()) throw nb::python_error();
  if (levels < 0) host::raise_value_error("depth must be a non-negative integer");
  co_await ensure_schema(self);
  nb::dict params;
  params["seeds"] = wanted;
  nb::object rows =
      co_await run_text(self, nb::str(traversal_query(levels).c_str()), params);
  const size_t count = nb::len(wanted);
  std::vector<std::pair<nb::dict, nb::dict>> found(count);
  for (nb::handle row : rows) {
    const long seed = PyLong_AsLong(nb::object(get(row, "seed")).ptr());
    if (seed == -1 && PyErr_Occurred()) throw nb::python_error();
    if (seed < 0 || static_cast<size_t>(seed) >= count) continue;
    auto& [nodes, relationships] = found[static_cast<size_t>(seed)];
    auto add = [](nb::dict& into, nb::handle record) {
      nb::object id = get(record, "id");
      if (!into.contains(id)) into[id] = record;
    };
    add(nodes, get(row, "start"));
    for (nb::handle node : get(row, "nodes")) add(nodes, node);
    for (nb::handle relationship : get(row, "relationships")) add(relationships, relationship);
  }
  nb::list out;
  for (auto& [nodes, relationships] : found) {
    out.append(nb::make_tuple(host::list_copy(nodes.values()),
                              host::list_copy(relationships.values())));
  }
  co_return out;
}

bool at_most_zero(nb::handle top_k) {
  int r = PyObject_RichCompareBool(top_k.ptr(), nb::int_(0).ptr(), Py_LE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

}  // namespace

host::Coro traverse(nb::object self, nb::object seeds, nb::object user_id, nb::object agent_id,
                    nb::object metadata, nb::object top_k, nb::object depth) {
  register_runtime_cleanup(self);
  if (!host::truthy(seeds) || at_most_zero(top_k)) co_return nb::list();
  const Py_ssize_t limit = PyNumber_AsSsize_t(top_k.ptr(), PyExc_OverflowError);
  if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
  // Facts belong to users and agents; with no identity to scope by, nobody's facts are shown.
  if (user_id.is_none() && agent_id.is_none()) co_return nb::list();
  nb::list seed_list(seeds);
  nb::list wanted;
  bool named = true;
  for (nb::handle seed : seed_list) {
    nb::dict node_properties;
    node_properties.update(seed.attr("node_properties"));
    named = named && node_properties.contains(k::KG_NODE_NAME_METADATA_KEY);
    wanted.append(node_properties);
  }
  nb::object results;
  if (named) {
    // Every seed in one statement, each found through the name index.
    results = co_await traverse_named(self, wanted, depth);
  } else {
    // A seed without a name is the store's to find.
    nb::object store = self.attr("_graph_data_store");
    nb::list traversals;
    for (nb::handle node_properties : wanted) {
      traversals.append(bounded(store.attr("traverse_graph")(
          "node_properties"_a = node_properties, "depth"_a = depth)));
    }
    nb::object gathered = host::cached_attr("asyncio", "gather")(*traversals);
    results = co_await std::move(gathered);
  }
  nb::list collected;
  nb::object seen = nb::steal(PySet_New(nullptr));
  if (!seen.is_valid()) throw nb::python_error();
  size_t i = 0;
  for (nb::handle result : results) {
    nb::list facts = traversal_result_to_facts(seed_list[i++], result);
    for (nb::handle fact : facts) {
      nb::str signature(build_fact_signature(fact).c_str());
      int found = PySet_Contains(seen.ptr(), signature.ptr());
      if (found < 0) throw nb::python_error();
      if (found) continue;
      if (PySet_Add(seen.ptr(), signature.ptr()) < 0) throw nb::python_error();
      collected.append(fact);
    }
  }
  nb::list filtered = filter_facts(collected, user_id, agent_id, metadata, collection_of(self));
  nb::object cut = nb::steal(PySequence_GetSlice(filtered.ptr(), 0, limit));
  if (!cut.is_valid()) throw nb::python_error();
  co_return cut;
}

// Whoever built the client's store closes it through the client when done with it (a maintenance
// run builds one per run).
host::Coro cleanup_runtime_resources(nb::object self) {
  nb::object close = nb::getattr(self.attr("_graph_data_store"), "close", nb::none());
  if (!is_callable(close)) co_return nb::none();
  nb::object closing = close();
  if (host::is_awaitable(closing)) co_await std::move(closing);
  co_return nb::none();
}

bool is_skipped_while_unreachable(nb::handle error) {
  nb::object cls = nb::getattr(host::import(kModule), kUnreachableClass, nb::none());
  return !cls.is_none() && is_instance(error, cls);
}

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
