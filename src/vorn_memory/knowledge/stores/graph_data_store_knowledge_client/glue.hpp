// Shared by the knowledge client's files: its module's constants and the operations its binding
// exposes.
#pragma once

#include <cstddef>
#include <functional>

#include "host/common.hpp"
#include "host/coro.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

inline constexpr const char* kClass = "GraphDataStoreKnowledgeClient";
inline constexpr const char* kLoggerName = "GraphDataStoreKnowledgeClient";
inline constexpr const char* kQueryMethodMissing =
    "graph_data_store must expose a callable query method";
inline constexpr const char* kCleanupRegistrationFailed =
    "knowledge_runtime_cleanup_registration_failed error_type=%s";
inline constexpr const char* kOwnerWriteSkipped =
    "knowledge_owner_write_skipped record=%s reason=record_changed_or_missing attempts=%s";
inline constexpr const char* kRelationshipNotWritten =
    "knowledge_relationship_not_written record=%s reason=missing_endpoint";
inline constexpr const char* kRestoreSkipped =
    "knowledge_owner_properties_not_restored record=%s reason=record_changed attempts=%s";
inline constexpr const char* kDefaultRelationType = "RELATED_TO";
inline constexpr int kDefaultTraversalDepth = 2;
inline constexpr size_t kStorageIdHashLength = 12;
// A record another writer changes (or removes) between our read and our locked write is read
// again; a handful of rounds is plenty, each round loses only to a completed write.
inline constexpr int kOwnerWriteAttempts = 8;

inline constexpr const char* kUnreachableClass = "_GraphUnreachableError";
inline constexpr const char* kBackoffSecondsAttr = "_UNREACHABLE_BACKOFF_SECONDS";
inline constexpr double kUnreachableBackoffSeconds = 30.0;
inline constexpr const char* kUnreachableUntilAttr = "_graph_unreachable_until";
// Every call to the graph store is bounded: a graph that takes connections and never answers would
// otherwise hold a pooled connection for the driver's read timeout (minutes). The store's own
// retries of Neo4j's transient errors end before this; a lock wait past it is contention (see
// guarded), a graph that does not answer at all is an outage.
inline constexpr const char* kCallTimeoutAttr = "_GRAPH_CALL_TIMEOUT_SECONDS";
inline constexpr double kGraphCallTimeoutSeconds = 5.0;
// How long contention may hold one operation: its attempts, each under the call bound, run
// again until this has passed.
inline constexpr const char* kContentionBoundAttr = "_GRAPH_CONTENTION_SECONDS";
inline constexpr double kGraphContentionSeconds = 120.0;
// A graph that does not answer a trivial query within this is taken for gone.
inline constexpr const char* kProbeTimeoutAttr = "_GRAPH_PROBE_TIMEOUT_SECONDS";
inline constexpr double kGraphProbeTimeoutSeconds = 2.0;
inline constexpr const char* kCollectionAttr = "_collection";

bool is_callable(nb::handle o);
bool is_instance(nb::handle error, nb::handle cls);

// Runs one graph operation under the unreachable graph's back-off and the contention bound.
host::Coro guarded(nb::object self, std::function<host::Coro()> make_work);
// Registers the store's close with the running loop, once per loop.
void register_runtime_cleanup(nb::handle self);
host::Coro run_query(nb::object self, nb::object query, nb::object parameters);

host::Coro fetch_existing_node_metadata(nb::object self, nb::object nodes,
                                        nb::object graph_namespace, nb::object app_id);
host::Coro fetch_existing_relationship_metadata(nb::object self, nb::object edges,
                                                nb::object graph_namespace, nb::object app_id);
host::Coro fetch_owned(nb::object self, bool relationships, nb::object source_id,
                       nb::object graph_namespace, nb::object app_id);
host::Coro detach_source_from_relationship(nb::object self, nb::object record,
                                           nb::object source_id, nb::object graph_namespace);
host::Coro detach_source_from_node(nb::object self, nb::object record, nb::object source_id,
                                   nb::object graph_namespace);
host::Coro cleanup_contribution_records(nb::object self, nb::object source_id,
                                        nb::object metadata, nb::object retained_edge_keys,
                                        nb::object retained_node_ids);

host::Coro upsert_contribution(nb::object self, nb::object contribution);
host::Coro replace_contribution(nb::object self, nb::object contribution);
host::Coro delete_contribution(nb::object self, nb::object target);
host::Coro traverse(nb::object self, nb::object seeds, nb::object user_id, nb::object agent_id,
                    nb::object metadata, nb::object top_k, nb::object depth);
host::Coro cleanup_runtime_resources(nb::object self);

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
