// The knowledge client class and its module, as the host sees them.
#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/glue.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/graph_data_store_knowledge_client.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/traversal.hpp"

namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client {

namespace {

using namespace nb::literals;
namespace k = constants;
using detail::arg;
using detail::kwonly;
using detail::opt;

// Checks the collection before the store: a value that is neither text nor None ends construction
// with a TypeError, and a store without a callable query ends it with an AttributeError. The
// attributes set here are the state that the operations in the client's source file later read
// back from self by name.
nb::object init(host::Args& a) {
  nb::handle self = a[0], store = a[1], collection = a[2];
  nb::setattr(self, "_graph_data_store", store);
  // Collections sharing one graph and one user each read only what their own memories wrote.
  if (!collection.is_none() && !host::is_text(collection)) {
    host::raise_type_error("collection must be a string or None");
  }
  // A blank name counts as no name. "  team " is kept as "team", while "   " strips to length 0
  // and is stored as None, which leaves the client without a collection.
  const bool named = host::is_text(collection) && nb::len(host::strip(collection)) > 0;
  nb::setattr(self, kCollectionAttr, named ? host::strip(collection) : nb::object(nb::none()));
  // The None default lets a store with no query attribute fail the callable test below, so it gets
  // the same message as one whose query is not callable.
  nb::object query = nb::getattr(store, "query", nb::none());
  if (!is_callable(query)) host::raise(nb::handle(PyExc_AttributeError)(kQueryMethodMissing));
  // The bound method is taken once, at construction. run_query and the liveness probe call this
  // attribute, so replacing query on the store afterwards does not change what this client calls.
  nb::setattr(self, "_query_method", query);
  // register_runtime_cleanup sets this to True once the registry has accepted the store's close.
  // That function does not consult the flag, because a client used on a second loop needs a
  // registration there too.
  nb::setattr(self, "_cleanup_registered", nb::bool_(false));
  // This has to be a float: the back-off check treats a value of another type as 0.0. With 0.0 the
  // monotonic clock is already past the limit, so the first call goes out.
  nb::setattr(self, kUnreachableUntilAttr, nb::float_(0.0));
  return nb::none();
}

// Slots of the record-detaching and owned-record-reading methods, by parameter name.
enum DetachArg { kDetachSelf, kDetachRecord, kDetachSource, kDetachNamespace, kDetachApp };
// These slots follow the parameter order of the two owned-record methods registered in the loop
// below; change both together.
enum OwnedArg { kOwnedSelf, kOwnedSource, kOwnedNamespace, kOwnedApp };
// Keyword-only parameters take slots in declaration order too, so this list must match the one
// given to "traverse": seeds is slot 1, top_k slot 5 and depth slot 6. Inserting a parameter in
// one place alone would shift the values silently, as the slots carry no names.
enum TraverseArg { kSelf, kSeeds, kUserId, kAgentId, kMetadata, kTopK, kDepth };

// The four public operations go through guarded, which applies the back-off and the retries. The
// underscored coroutines are bound directly and get that protection when they run inside a public
// operation. Several of them, such as _run_query, _cleanup_contribution_records and the two detach
// methods, are called back through self by name, so an override takes effect and a rename here
// breaks those calls.
nb::object build_client_class() {
  nb::object none = nb::none();
  detail::ClassBuilder cls(kClass, kModule);
  cls.method("__init__", {arg("self"), arg("graph_data_store"), kwonly("collection", none)}, init,
             "Wrap one graph data store, which must expose a callable query method; facts are "
             "kept apart by the memory collection when one is named.");

  cls.async_method(
      "upsert_contribution", {arg("self"), arg("contribution")},
      [](host::Args& a) { nb::object self = a[0], arg = a[1];
        // guarded calls this closure once per attempt, possibly after a pause, when the binding
        // call has long returned. It therefore holds its own references to the client and the
        // contribution instead of pointing into a.
        return guarded(self, [self, arg] { return upsert_contribution(self, arg); }); },
      "Write the contribution's nodes, then its relationships, owned by its source.");
  // Cleanup runs before the write and receives the keys of the normalised contribution as the ones
  // to keep. If the source owned edges A and B and now brings B and C, A is detached, B is kept,
  // and B and C are then written. These are separate statements, so a reader can see the state
  // between them, and a retry repeats both.
  cls.async_method(
      "replace_contribution", {arg("self"), arg("contribution")},
      [](host::Args& a) { nb::object self = a[0], arg = a[1];
        return guarded(self, [self, arg] { return replace_contribution(self, arg); }); },
      "Detach the source from records the new contribution no longer holds, then upsert it.");
  // Reads just source_id and metadata from the target. With no keys to retain, the source leaves
  // each record its ledger lists and it still owns; records with other owners survive. An empty
  // ledger makes this a no-op.
  cls.async_method(
      "delete_contribution", {arg("self"), arg("target")},
      [](host::Args& a) { nb::object self = a[0], arg = a[1];
        return guarded(self, [self, arg] { return delete_contribution(self, arg); }); },
      "Detach the target's source from every record it owns.");
  // Empty seeds, a top_k of zero or less, or a missing user and agent give an empty list without
  // touching the graph. The limit is applied after de-duplication and scope filtering: with top_k
  // 10 and 14 distinct facts of which 12 are in scope, the first 10 of those 12 are returned.
  cls.async_method(
      "traverse",
      {arg("self"), kwonly("seeds"), kwonly("user_id", none), kwonly("agent_id", none),
       kwonly("metadata", none), kwonly("top_k", nb::int_(10)),
       kwonly("depth", nb::int_(kDefaultTraversalDepth))},
      [](host::Args& a) {
        // The closure carries a copy of the arguments because guarded may run it again after this
        // call has returned, when the reference a can no longer be used.
        host::Args args = a;
        return guarded(a[kSelf], [args] {
          return traverse(args[kSelf], args[kSeeds], args[kUserId], args[kAgentId],
                          args[kMetadata], args[kTopK], args[kDepth]);
        });
      },
      "Traverse from every seed at once and return the scoped, de-duplicated facts.");

  // Bound without guarded, so the store can be closed while the graph is backing off. A store with
  // no callable close is left alone, and the result of close is awaited only when it is awaitable.
  cls.async_method(
      "_cleanup_runtime_resources", {arg("self")},
      [](host::Args& a) { return cleanup_runtime_resources(a[0]); },
      "Close the graph data store's connections.");
  // A plain method, but it needs a running loop when the store has a callable close: asking for
  // the loop outside one raises. A failure inside the registry itself is logged as a warning and
  // does not stop the operation that asked for it.
  cls.method(
      "_register_runtime_cleanup", {arg("self")},
      [](host::Args& a) {
        register_runtime_cleanup(a[0]);
        return nb::none();
      },
      "Register the store's close with the running loop's clean-up, once per client and loop.");
  // Nodes with an empty id are left out, and if none remain the result is an empty dict with no
  // query sent. A node the graph returns no row for has no entry, so callers must expect missing
  // keys.
  cls.async_method(
      "_fetch_existing_node_metadata",
      {arg("self"), arg("nodes"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) { return fetch_existing_node_metadata(a[0], a[1], a[2], a[3]); },
      "Stored properties of the given nodes, by node id.");
  // Result keys are (source id, type, target id) tuples. An edge with any of the three empty is
  // skipped, since it cannot name a stored relationship.
  cls.async_method(
      "_fetch_existing_relationship_metadata",
      {arg("self"), arg("edges"), kwonly("graph_namespace"), kwonly("app_id")},
      [](host::Args& a) { return fetch_existing_relationship_metadata(a[0], a[1], a[2], a[3]); },
      "Stored properties of the given relationships, by relationship key.");
  // Both methods read the same ledger and differ only in the flag q, which makes fetch_owned
  // return the relationship rows when true and the node rows when false.
  for (auto [name, q, doc] :
       {std::tuple{"_fetch_contribution_nodes", false, "Rows of every node the source owns."},
        std::tuple{"_fetch_contribution_relationships", true,
                   "Rows of every relationship the source owns."}}) {
    cls.async_method(
        name, {arg("self"), arg("source_id"), kwonly("graph_namespace"), kwonly("app_id")},
        [q](host::Args& a) {
          // Here the application id does narrow the result: a row must belong to the source
          // through that application. None accepts the source's rows from any application.
          return fetch_owned(a[kOwnedSelf], q, a[kOwnedSource], a[kOwnedNamespace],
                             a[kOwnedApp]);
        },
        doc);
  }
  // Relationships go before nodes because a node is deleted only once no relationship holds it;
  // the reverse order would leave nodes behind. An empty retained set acts like None and keeps
  // nothing. At the end the source's ledger drops the records that were not retained.
  cls.async_method(
      "_cleanup_contribution_records",
      {arg("self"), kwonly("source_id"), kwonly("metadata"), kwonly("retained_edge_keys", none),
       kwonly("retained_node_ids", none)},
      [](host::Args& a) { return cleanup_contribution_records(a[0], a[1], a[2], a[3], a[4]); },
      "Detach the source from every owned relationship, then node, that is not retained.");
  cls.async_method(
      "_detach_source_from_relationship",
      {arg("self"), arg("relationship_record"), arg("source_id"), kwonly("graph_namespace"),
       kwonly("app_id")},
      [](host::Args& a) {
        // The application id is accepted but not passed on, since a source leaves with all its
        // entries whatever application wrote them. The parameter must stay, because the cleanup
        // passes app_id by keyword.
        return detach_source_from_relationship(a[kDetachSelf], a[kDetachRecord],
                                               a[kDetachSource], a[kDetachNamespace]);
      },
      "Remove the source from one relationship's owners, deleting it when none remain.");
  cls.async_method(
      "_detach_source_from_node",
      {arg("self"), arg("node_record"), arg("source_id"), kwonly("graph_namespace"),
       kwonly("app_id")},
      [](host::Args& a) {
        // A row without an id returns at once, with no query. Otherwise a removal the database
        // reports as stale is tried again on a freshly read record, for at most
        // kOwnerWriteAttempts (8) rounds.
        return detach_source_from_node(a[kDetachSelf], a[kDetachRecord], a[kDetachSource],
                                       a[kDetachNamespace]);
      },
      "Remove the source from one node's owners; an unowned node is deleted when unlinked.");
  // Other statements of the client pass through here, including the schema set-up, so this method
  // must not start the schema step itself or it would recurse. Each call is bounded by the call
  // timeout, and each answer is time-stamped so that guarded can tell a busy graph from a lost
  // one.
  cls.async_method(
      "_run_query", {arg("self"), arg("query"), opt("parameters", none)},
      [](host::Args& a) { return run_query(a[0], a[1], a[2]); },
      "Run one raw query through the store's query operation.");

  // Gives the static helpers one callable type. They have no self, so slot 0 is the first declared
  // parameter, unlike in the methods above.
  auto fn = [](auto f) { return std::function<nb::object(host::Args&)>(f); };
  // Only None selects the unfiltered query. An empty string counts as an id and selects the
  // filtered one, so blank ids have to become None beforehand.
  cls.static_method(
      "_resolve_query_by_app_scope",
      {kwonly("query_without_app_id"), kwonly("query_with_app_id"), kwonly("app_id")},
      fn([](host::Args& a) { return a[2].is_none() ? a[0] : a[1]; }),
      "The application-filtered query when an application id is given.");
  // Upsert and replace both start with this step. Replace takes the ids to retain from its result,
  // so they are compared with stored ids in storage form; raw ids would not match and their
  // records would be detached.
  cls.static_method("_normalize_contribution_for_storage", {arg("contribution")},
                    fn([](host::Args& a) { return normalize_contribution_for_storage(a[0]); }),
                    "The contribution in storage shape.");
  cls.static_method(
      "_normalize_contribution_metadata", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return normalize_contribution_metadata(a[0]); }),
      "The metadata pinned to the one graph namespace, its application id trimmed.");
  cls.static_method("_normalize_node_for_storage", {arg("node"), arg("user_id")},
                    fn([](host::Args& a) { return normalize_node_for_storage(a[0], a[1]); }),
                    "The node with its storage id and display name.");
  cls.static_method(
      "_normalize_edge_for_storage",
      {arg("edge"), kwonly("user_id"), kwonly("storage_id_by_raw_node_id"),
       kwonly("node_type_by_raw_node_id")},
      fn([](host::Args& a) { return normalize_edge_for_storage(a[0], a[1], a[2], a[3]); }),
      "The edge with storage ids as endpoints.");
  cls.static_method(
      "_resolve_storage_node_id_for_edge_endpoint",
      {arg("raw_node_id"), arg("user_id"), arg("storage_id_by_raw_node_id"),
       arg("node_type_by_raw_node_id"), opt("fallback_node_type", none)},
      fn([](host::Args& a) {
        return resolve_storage_node_id_for_edge_endpoint(a[0], a[1], a[2], a[3], a[4]);
      }),
      "The storage id of one edge endpoint.");
  cls.static_method(
      "_resolve_edge_endpoint_node_type",
      {arg("raw_node_id"), arg("edge_metadata"), arg("edge_node_type_metadata_key"),
       arg("node_type_by_raw_node_id")},
      fn([](host::Args& a) { return resolve_edge_endpoint_node_type(a[0], a[1], a[2], a[3]); }),
      "The type of one edge endpoint, or None.");
  cls.static_method("_build_storage_node_id",
                    {arg("user_id"), arg("node_type"), arg("raw_node_id")},
                    fn([](host::Args& a) { return build_storage_node_id(a[0], a[1], a[2]); }),
                    "The user- and type-scoped storage id of a node.");
  cls.static_method("_resolve_node_name", {arg("node")},
                    fn([](host::Args& a) { return resolve_node_name(a[0]); }),
                    "The node's display name.");
  cls.static_method(
      "_resolve_contribution_graph_namespace", {arg("contribution")},
      fn([](host::Args& a) {
        return resolve_graph_namespace_from_metadata(a[0].attr("metadata"));
      }),
      "The contribution's graph namespace.");
  cls.static_method(
      "_resolve_contribution_app_id", {arg("contribution")},
      fn([](host::Args& a) { return resolve_app_id_from_metadata(a[0].attr("metadata")); }),
      "The contribution's application id, or None.");
  cls.static_method("_resolve_graph_namespace_from_metadata", {arg("metadata")},
                    fn([](host::Args& a) { return resolve_graph_namespace_from_metadata(a[0]); }),
                    "The trimmed graph namespace, \"memory\" when missing or blank.");
  cls.static_method("_resolve_app_id_from_metadata", {arg("metadata")},
                    fn([](host::Args& a) { return resolve_app_id_from_metadata(a[0]); }),
                    "The trimmed application id, None when missing or blank.");
  cls.static_method(
      "_build_query_scope_parameters", {kwonly("graph_namespace"), kwonly("app_id")},
      fn([](host::Args& a) -> nb::object { return build_query_scope_parameters(a[0], a[1]); }),
      "The namespace and, when given, application id of a query.");
  // Nodes and edges share one enrich function. The write path uses it too, then strips the owner
  // fields from the copy, because those are set by the locked owner write alone.
  cls.static_method(
      "_enrich_node", {arg("node"), arg("contribution")},
      fn([](host::Args& a) { return enrich(a[0], a[1]); }),
      "A copy of the node with the contribution's metadata and provenance.");
  cls.static_method(
      "_enrich_edge", {arg("edge"), arg("contribution")},
      fn([](host::Args& a) { return enrich(a[0], a[1]); }),
      "A copy of the edge with the contribution's metadata and provenance.");
  cls.static_method(
      "_extract_owner_source_ids", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return extract_owner_source_ids(a[0]); }),
      "The record's owner source ids.");
  cls.static_method(
      "_extract_owner_identity_keys", {arg("metadata")},
      fn([](host::Args& a) -> nb::object { return extract_owner_identity_keys(a[0]); }),
      "The record's owner identity keys.");
  cls.static_method(
      "_remove_source_id", {arg("metadata"), arg("source_id")},
      fn([](host::Args& a) -> nb::object { return remove_source_id(a[0], a[1]); }),
      "The owner source ids without the given source.");
  // A detach passes this result to _build_primary_owner_query_parameters, so the next primary
  // owner is picked from the owners that remain after the source has left.
  cls.static_method(
      "_remove_identity_key", {arg("metadata"), arg("source_id")},
      fn([](host::Args& a) -> nb::object { return remove_identity_key(a[0], a[1]); }),
      "The readable owner identity keys of other sources.");
  // With no readable key left the primary source id can be None; the detach then sends None as the
  // primary's entry prefix as well.
  cls.static_method(
      "_build_primary_owner_query_parameters", {arg("owner_identity_keys")},
      fn([](host::Args& a) -> nb::object { return build_primary_owner_query_parameters(a[0]); }),
      "The primary owner fields from the first readable identity key.");
  cls.static_method("_build_edge_key", {arg("edge")},
                    fn([](host::Args& a) -> nb::object { return build_edge_key(a[0]); }),
                    "The edge's (source id, type, target id).");
  // Must yield the same tuple shape as _build_edge_key. Replace fills its retained set with one
  // and the cleanup looks rows up with the other, so a difference between them would detach
  // relationships that should stay.
  cls.static_method(
      "_build_relationship_key_from_record", {arg("relationship_record")},
      fn([](host::Args& a) -> nb::object { return build_relationship_key_from_record(a[0]); }),
      "A relationship row's (source id, type, target id) as texts.");
  cls.static_method(
      "_traversal_result_to_facts", {kwonly("seed"), kwonly("traversal_result")},
      fn([](host::Args& a) -> nb::object { return traversal_result_to_facts(a[0], a[1]); }),
      "Facts of one seed's traversal result.");
  cls.static_method(
      "_build_traversal_node_lookup", {arg("nodes")},
      fn([](host::Args& a) -> nb::object { return build_traversal_node_lookup(a[0]); }),
      "Node records by their graph identifier.");
  cls.static_method(
      "_relationship_record_to_fact", {arg("relationship"), arg("node_lookup"), arg("seed")},
      fn([](host::Args& a) { return relationship_record_to_fact(a[0], a[1], a[2]); }),
      "The fact of one relationship record.");
  cls.static_method("_node_record_to_fact", {arg("node_record"), arg("seed")},
                    fn([](host::Args& a) { return node_record_to_fact(a[0], a[1]); }),
                    "The fact of one node record.");
  cls.static_method("_resolve_traversal_node_display_name", {arg("node_record")},
                    fn([](host::Args& a) { return resolve_traversal_node_display_name(a[0]); }),
                    "A traversal node's display name.");
  // traverse calls the same filter with the client's own collection, and does so before cutting to
  // top_k, so out-of-scope facts do not use up places in the result.
  cls.static_method(
      "_filter_facts",
      {kwonly("facts"), kwonly("user_id"), kwonly("agent_id"), kwonly("metadata"),
       kwonly("collection", none)},
      fn([](host::Args& a) -> nb::object { return filter_facts(a[0], a[1], a[2], a[3], a[4]); }),
      "The facts within the user, agent, metadata and collection scope, in order.");
  cls.static_method(
      "_fact_matches_user_scope", {arg("fact_metadata"), arg("user_id")},
      fn([](host::Args& a) -> nb::object {
        return nb::bool_(fact_matches_user_scope(a[0], a[1]));
      }),
      "Whether an owner of the fact's record is the user.");
  cls.static_method(
      "_fact_matches_agent_scope", {arg("fact_metadata"), arg("agent_id")},
      fn([](host::Args& a) -> nb::object {
        return nb::bool_(fact_matches_agent_scope(a[0], a[1]));
      }),
      "Whether an owner of the fact's record is the agent.");
  cls.static_method(
      "_metadata_matches", {arg("fact_metadata"), arg("metadata")},
      fn([](host::Args& a) -> nb::object { return nb::bool_(metadata_matches(a[0], a[1])); }),
      "Whether every required pair is held by the fact's metadata.");

  // The base class is imported while this module is still being filled. A contracts module that
  // needed this client at its own import would find it not yet set.
  nb::object base = host::import_attr("vorn_memory.knowledge.contracts.base", "BaseKnowledgeClient");
  return cls.build("Wrap one injected graph data store as a knowledge client.",
                   nb::make_tuple(base));
}

}  // namespace

// Fills the module with the exception, settings, query texts, free functions and finally the
// class. The four time limits are looked up on the module at each use, so assigning a new value
// changes later calls. The defaults of traverse were fixed when the class was built and do not
// follow their attributes.
void bind(nb::module_& m) {
  m.doc() = "Knowledge client over a graph data store, with per-memory ownership.";
  {
    std::string qualified = std::string(kModule) + "." + kUnreachableClass;
    // Deriving from ConnectionError makes it an OSError as well, so callers that handle connection
    // failures also catch skipped calls. The call returns a new reference, which steal takes over.
    nb::object cls = nb::steal(PyErr_NewExceptionWithDoc(
        qualified.c_str(), "A graph call skipped while the graph is known to be unreachable.",
        PyExc_ConnectionError, nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    // raise_skipped looks the class up here by name, and is_skipped_while_unreachable tests
    // against the same attribute, so both need it under exactly this name.
    m.attr(kUnreachableClass) = cls;
  }
  // How long calls are skipped after an outage. One noticed at monotonic time 100.0 sets the limit
  // to 130.0 with the default of 30; calls before that raise the skipped error, and the first one
  // after it tries the graph again.
  m.attr(kBackoffSecondsAttr) = nb::float_(kUnreachableBackoffSeconds);
  // Also the window for recent answers. When a call times out with the default of 5, an answer to
  // another call 3 seconds ago marks the graph as busy and the work is retried; if the last answer
  // is 7 seconds old, the probe decides.
  m.attr(kCallTimeoutAttr) = nb::float_(kGraphCallTimeoutSeconds);
  // The deadline is fixed when the operation starts. Pauses between attempts double from 0.1 to a
  // cap of 4.0 seconds, each varied by half either way. When the next pause would pass the
  // deadline, the last error is raised without starting a back-off.
  m.attr(kContentionBoundAttr) = nb::float_(kGraphContentionSeconds);
  // Bounds the probe sent after a timeout with no recent answer. Any ordinary exception from the
  // probe, not just a timeout, counts as no answer and leads to the back-off.
  m.attr(kProbeTimeoutAttr) = nb::float_(kGraphProbeTimeoutSeconds);
  m.attr("_GRAPH_IDENTIFIER_KEY") = "id";
  m.attr("_DEFAULT_TRAVERSAL_DEPTH") = kDefaultTraversalDepth;
  m.attr("_DEFAULT_RELATION_TYPE") = kDefaultRelationType;
  // Matches whole runs, so replacing with the separator below turns "new  york_2" into
  // "new-york-2". Capitals match as well, so text has to be lower-cased first if its letters are
  // to survive.
  m.attr("_STORAGE_ID_NORMALIZATION_PATTERN") = host::import_attr("re", "compile")("[^a-z0-9]+");
  m.attr("_STORAGE_ID_REPLACEMENT_SEPARATOR") = "-";
  m.attr("_STORAGE_ID_HASH_LENGTH") = kStorageIdHashLength;
  host::Logger log = host::get_logger(kLoggerName);
  m.attr("_LOGGER") = log.handle().is_valid() ? nb::borrow(log.handle()) : nb::object(nb::none());
  // These are copies for reading. The client takes its statements from query_text directly, so
  // rebinding one of these attributes does not change what is sent.
  for (Query q : kAllQueries) {
    std::string base(query_constant_name(q));
    m.attr((base + "_QUERY").c_str()) = query_text(q);
  }

  using host::Args;
  detail::ModuleFunctions def(m, kModule);
  def("_sanitize_property_value", "A property value the graph store accepts, or None.",
      {arg("value")}, [](Args& a) { return sanitize_property_value(a[0]); });
  def("_sanitize_properties", "A new mapping of graph-store-safe property values.",
      {arg("properties")}, [](Args& a) -> nb::object { return sanitize_properties(a[0]); });
  def("_hash_record", "SHA-256 hex digest of the record's key-sorted JSON text.", {arg("record")},
      [](Args& a) -> nb::object { return nb::str(hash_record(a[0]).c_str()); });
  // traverse keeps a set of these digests across all seeds, so a fact reached from two seeds is
  // returned once, at its first occurrence.
  def("_build_fact_signature", "Digest of a fact's folded text, entities, relations and path.",
      {arg("fact")},
      [](Args& a) -> nb::object { return nb::str(build_fact_signature(a[0]).c_str()); });
  def("_build_identity_key", "The compact JSON identity of one owner.",
      {arg("source_id"), arg("user_id"), arg("agent_id")},
      [](Args& a) { return build_identity_key(a[0], a[1], a[2]); });
  def("_parse_identity_key", "The (source id, user id, agent id) of an owner identity key.",
      {arg("identity_key")}, [](Args& a) -> nb::object { return parse_identity_key(a[0]); });
  def("_safe_parse_identity_key", "The parsed identity key, or None (logged) when malformed.",
      {arg("identity_key")}, [](Args& a) { return safe_parse_identity_key(a[0]); });
  def("_identity_key_in_collection",
      "Whether an owner identity key belongs to the collection (any key, without a collection).",
      {arg("identity_key"), arg("collection")}, [](Args& a) -> nb::object {
        return nb::bool_(identity_key_in_collection(a[0], a[1]));
      });
  // Differs from the check above when no collection is given: for a key recorded under "team",
  // that one says true and this one says false.
  def("_identity_key_recorded_in",
      "Whether an owner identity key was recorded under exactly the collection (without one: "
      "whether it records none).",
      {arg("identity_key"), arg("collection")}, [](Args& a) -> nb::object {
        return nb::bool_(identity_key_recorded_in(a[0], a[1]));
      });
  // The ledger pass relies on this: a source that is both a listed owner and the primary owner
  // gets the record listed once.
  def("_unique_strings", "The values in order, each at its first occurrence only.", {arg("values")},
      [](Args& a) -> nb::object { return unique_strings(a[0]); });
  def("_normalize_storage_fragment", "One storage-identifier fragment of a text.", {arg("value")},
      [](Args& a) { return normalize_storage_fragment(a[0]); });
  // The hash keeps apart users whose ids collapse to the same text; without it they would share
  // storage ids, and so nodes.
  def("_normalize_user_storage_fragment",
      "The user's storage fragment: the collapsed id when it spells the id exactly, else the "
      "collapsed id and a short hash of the exact id.",
      {arg("user_id")}, [](Args& a) { return normalize_user_storage_fragment(a[0]); });
  def("_has_expected_storage_id_scope",
      "Whether the node id already carries the user's and type's storage scope.",
      {arg("node_id"), arg("user_id"), arg("node_type")}, [](Args& a) -> nb::object {
        return nb::bool_(has_expected_storage_id_scope(a[0], a[1], a[2]));
      });

  m.attr(kClass) = build_client_class();
}

// Importing the client module first makes sure the class exists before the package passes it on.
void bind_package(nb::module_& m) {
  m.doc() = "Store adapters for knowledge-graph integration.";
  host::reexport(m, host::import(kModule), {kClass}, /*set_all=*/true);
}

}  // namespace vorn_memory::knowledge::stores::graph_data_store_knowledge_client
