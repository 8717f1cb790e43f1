"""Module-level routines of the in-process client and the bulk-delete module: filter flattening,
read contracts, add-lane shaping, listing rows and records, delete targets, the capability probe
and the clean-up walk."""

import logging
from types import SimpleNamespace

import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete as bulk
import vorn_memory.clients.mem0.sdk.mem0_sdk_client as mod
from sdk_fakes import FakeEngine, row
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT


def test_package_surfaces():
    import vorn_memory.clients.mem0 as engine_clients
    import vorn_memory.clients.mem0.sdk as sdk

    assert sdk.__all__ == ["DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE", "Mem0SDKClient"]
    assert engine_clients.__all__ == ["DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE", "Mem0BaseClient",
                                      "Mem0Client", "Mem0SDKClient"]
    assert engine_clients.Mem0SDKClient is sdk.Mem0SDKClient is mod.Mem0SDKClient
    assert sdk.DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE == 4
    # Loading the engine adapter has loaded the in-process client.
    import sys

    import vorn_memory.backends.mem0.adapter  # noqa: F401
    assert "vorn_memory.clients.mem0.sdk.mem0_sdk_client" in sys.modules


@pytest.mark.parametrize("tree, expected", [
    ({"metadata": {"role": "user"}}, {"role": "user"}),
    ({"AND": [{"user_id": "u"}, {"metadata": {"role": "a"}}, {"created_at": {"gte": "t"}}]},
     {"AND": [{"user_id": "u"}, {"role": "a"}, {"created_at": {"gte": "t"}}]}),
    ({"OR": [{"metadata": {"source": 1}}, {"metadata": {"source": 2}}]},
     {"OR": [{"source": 1}, {"source": 2}]}),
    ({"NOT": {"metadata": {"x": 1}}, "and": [{"metadata": {"y": 1}}]},
     {"NOT": {"metadata": {"x": 1}}, "and": [{"metadata": {"y": 1}}]}),
    ({"AND": [{"metadata": {}}, "raw"]}, {"AND": [{}, "raw"]}),
    ({"metadata": {"metadata": {"k": 1}}}, {"k": 1}),
    ({"metadata": "plain"}, {"metadata": "plain"}),
    # A key met twice keeps both conditions; a later one never replaces the earlier.
    ({"role": "user", "metadata": {"role": "assistant"}},
     {"role": "user", "AND": [{"role": "assistant"}]}),
    ({"metadata": {"role": "assistant"}, "role": "user"},
     {"role": "assistant", "AND": [{"role": "user"}]}),
    ({"topic": "a", "metadata": {"topic": "a"}, "AND": [{"x": 1}]},
     {"topic": "a", "AND": [{"topic": "a"}, {"x": 1}]}),
])
def test_flattening(tree, expected):
    snapshot = repr(tree)
    assert mod._to_sdk_filters_impl(tree, 0) == expected
    assert repr(tree) == snapshot


def test_flattening_depth_limit():
    def chain(levels):
        node = {}
        for _ in range(levels):
            node = {"AND": [node]}
        return node

    mod._to_sdk_filters_impl(chain(64), 0)
    with pytest.raises(ValueError, match=r"^Filter tree exceeds maximum nesting depth \(64\); "
                                         r"reduce nested AND, OR, NOT, or metadata levels\.$"):
        mod._to_sdk_filters_impl(chain(65), 0)


def test_read_contract_probes():
    async def filters_only(query, *, filters=None, top_k=10, **kwargs): ...
    async def identifiers(query, *, user_id=None, filters=None, limit=10): ...
    async def catch_all(**kwargs): ...

    assert mod._sdk_read_contract_uses_filters_only(filters_only)
    assert not mod._sdk_read_contract_uses_filters_only(identifiers)
    assert not mod._sdk_read_contract_uses_filters_only(catch_all)
    assert not mod._callable_accepts_param(catch_all, "kwargs")
    assert not mod._sdk_read_contract_uses_filters_only(len)  # no readable signature
    assert [mod._sdk_result_count_param_name(f) for f in (filters_only, identifiers, 42)] == [
        "top_k", "limit", "limit"]


def test_read_contract_follows_a_changed_function():
    import functools
    import inspect

    async def read(self, query, *, filters=None, top_k=10): ...
    async def by_limit(self, query, *, filters=None, limit=10): ...

    class Engine:
        search = read

    bound = Engine().search
    probe = mod._sdk_result_count_param_name
    assert probe(bound) == probe(Engine().search) == "top_k"  # read, then kept
    read.__code__ = by_limit.__code__
    assert probe(bound) == probe(read) == "limit"
    read.__signature__ = inspect.Signature([inspect.Parameter(
        "top_k", inspect.Parameter.KEYWORD_ONLY)])
    assert probe(read) == "top_k"
    del read.__signature__
    assert probe(read) == "limit"

    @functools.wraps(read)
    async def wrapper(*args, **kwargs): ...
    assert probe(wrapper) == "limit"  # the signature of what it wraps

    async def by_top_k(self, query, *, top_k=1): ...
    read.__code__ = by_top_k.__code__
    assert probe(wrapper) == "top_k"


def test_read_contract_follows_a_host_functions_signature():
    import inspect
    import types

    from vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch import ElasticsearchDB

    listing = ElasticsearchDB.__dict__["list"]
    bound = types.MethodType(listing, object())
    probe = mod._sdk_result_count_param_name
    assert probe(bound) == probe(bound) == probe(listing) == "top_k"  # read, then kept
    listing.__signature__ = inspect.Signature([
        inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("limit", inspect.Parameter.KEYWORD_ONLY)])
    try:
        assert probe(bound) == probe(listing) == "limit"
    finally:
        del listing.__signature__
    assert probe(bound) == probe(listing) == "top_k"


def test_root_promotion_and_scope_id_search():
    ids = {"user_id": "u", "agent_id": "a"}
    tree = {"AND": [{"user_id": "u"}, {"agent_id": "a"}, {"role": "user"}, {"user_id": "x"}]}
    assert mod._filters_with_root_scope_ids(tree, ids) == {
        "user_id": "u", "agent_id": "a", "AND": [{"role": "user"}, {"user_id": "x"}]}
    assert mod._filters_with_root_scope_ids({"AND": [{"user_id": "u"}]}, {"user_id": "u"}) == {
        "user_id": "u"}
    assert mod._filters_with_root_scope_ids({"user_id": "z", "k": 1}, ids) == {
        "user_id": "z", "agent_id": "a", "k": 1}
    assert not mod._filter_tree_contains_scope_ids({"user_id": "", "AND": [{"agent_id": None}]})
    assert mod._filter_tree_contains_scope_ids({"AND": [{"OR": [{"run_id": "r"}]}]})
    assert not mod._filter_tree_contains_scope_ids("user_id")


def test_scope_read_filters():
    client = Mem0SDKClient(config={"llm": {}})
    client.app_id = "P"
    tree = client._build_sdk_scope_filters(
        scope=USER, user_id="U", agent_id="A", app_id="P",
        metadata={"k": "v", "start_time": "2024-01-01", "end_time": None})
    start = client.filter_builder.extract_time_range({"start_time": "2024-01-01"})[0]
    assert tree == {"AND": [{"user_id": "U"}, {"agent_id": "A"}, {"role": "user"}, {"source": "U"},
                            {"target": "A"}, {"app_id": "P"}, {"k": "v"},
                            {"OR": [{"created_at": {"gte": start}},
                                    {"updated_at": {"gte": start}}]}]}
    assert client._build_sdk_scope_filters(scope=ASSISTANT, user_id="U", agent_id=None,
                                           metadata=None, app_id=None) == {
        "AND": [{"agent_id": "U"}, {"role": "assistant"}]}
    assert Mem0SDKClient._build_timestamp_range_filter("S", "E") == {
        "OR": [{"AND": [{"created_at": {"gte": "S"}}, {"created_at": {"lte": "E"}}]},
               {"AND": [{"updated_at": {"gte": "S"}}, {"updated_at": {"lte": "E"}}]}]}
    assert Mem0SDKClient._build_timestamp_range_filter(None, None) is None
    with pytest.raises(ValueError):
        client._build_sdk_scope_filters(scope=USER, user_id="U", agent_id="A", app_id=None,
                                        metadata={"start_time": "2024-02-02",
                                                  "end_time": "2024-01-01"})


def test_add_lane_shaping():
    msgs = [{"role": "user", "content": "1"}, {"role": "assistant", "content": "2"},
            {"role": "system", "content": "3"}, {"role": "user", "content": "4"},
            {"role": "User", "content": "5"}, {"content": "6"}, "not a message"]
    assert [m["content"] for m in mod._sdk_add_messages_for_scope(USER, msgs)] == ["1", "3", "4"]
    assert [m["content"] for m in mod._sdk_add_messages_for_scope(ASSISTANT, msgs)] == ["2", "3"]
    assert [m["content"] for m in mod._assistant_scope_raw_messages(msgs)] == ["2"]
    # Scopes are converted where they enter: an inner step never files an unknown one.
    with pytest.raises(ValueError, match="unknown memory scope"):
        mod._sdk_add_messages_for_scope("OTHER", msgs)
    assert mod._sdk_add_messages_for_scope(USER, msgs)[0] is msgs[0]
    assert mod._sdk_add_identity_fields(USER, "u", "a") == {"user_id": "u", "agent_id": "a"}
    assert mod._sdk_add_identity_fields(ASSISTANT, "u", "a") == {"user_id": "a", "agent_id": "u"}
    call_metadata = {"user_id": "z", "k": 1}
    assert mod._sdk_add_metadata_for_scope(ASSISTANT, "a", call_metadata) == {"user_id": "a",
                                                                              "k": 1}
    assert call_metadata == {"user_id": "z", "k": 1}
    assert mod._effective_add_prompt_from_base({"custom_instructions": None, "prompt": "p"}) is None
    assert mod._effective_add_prompt_from_base({"prompt": "p"}) == "p"
    assert not mod._should_forward_sdk_add_prompt("d", False, "d")
    assert mod._should_forward_sdk_add_prompt("", False, "d")
    assert mod._should_forward_sdk_add_prompt("d", True, "d")
    assert not mod._should_forward_sdk_add_prompt(None, True, "d")


def test_result_rows_and_metadata_flattening():
    rows = [{"id": 1}]
    assert mod._sdk_memory_api_result_items({"results": rows}) is rows
    assert mod._sdk_memory_api_result_items({"memories": rows}) == []
    assert mod._sdk_memory_api_result_items(rows) is rows
    assert mod._sdk_memory_api_result_items(None) == []
    assert mod._flatten_mem0_metadata({"k": "x", "metadata": {"k": "y", "j": 1}}) == {"k": "y",
                                                                                      "j": 1}
    assert mod._flatten_mem0_metadata({"a": 1, "metadata": None}) == {"a": 1}
    assert mod._flatten_mem0_metadata({"metadata": "text"}) == {"metadata": "text"}
    assert mod._flatten_mem0_metadata(["x"]) == {}


def test_listing_rows_and_records():
    stored = row("m1", data="likes tea", role="user", user_id="u", agent_id="a",
                 source="u", graph_namespace="g", retrieved_at="2030-01-01T00:00:00Z")
    bare = row("m2")
    formatted = mod._format_vector_store_list_results([[stored, bare]])
    assert formatted == mod._format_vector_store_list_results((stored, bare))
    first = formatted[0]
    assert first["id"] == "m1" and first["memory"] == "likes tea" and "score" not in first
    assert (first["role"], first["user_id"], first["agent_id"]) == ("user", "u", "a")
    assert first["metadata"] == {"source": "u", "graph_namespace": "g",
                                 "retrieved_at": "2030-01-01T00:00:00Z"}
    records = mod._sdk_memory_records_from_results(formatted)
    assert list(records[0]) == ["memory_id", "content", "metadata", "created_at", "role",
                                "user_id", "agent_id"]
    assert records[0]["metadata"] == first["metadata"]
    assert records[0]["metadata"] is not first["metadata"]
    assert records[1]["metadata"] == {} and records[1]["content"] == "text"
    with pytest.raises(AttributeError):
        mod._format_vector_store_list_results([SimpleNamespace(id="x")])


def test_delete_targets():
    T = bulk.SDKDeleteTarget
    with pytest.raises(ValueError, match="^SDK delete target requires a non-empty memory_id$"):
        T.from_memory_record({"memory_id": "   "})
    t = T.from_memory_record({"memory_id": 42, "content": None, "created_at": "",
                              "user_id": "u", "agent_id": "", "metadata": ["x"]})
    assert (t.memory_id, t.content, t.created_at, t.actor_id, t.metadata) == ("42", "", "", None,
                                                                              {})
    assert t.session_filters() == {"user_id": "u"}
    with pytest.raises(Exception):
        t.memory_id = "other"
    meta = {"k": 1}
    records = [{"memory_id": "a", "content": "first", "metadata": meta},
               {"memory_id": "b"}, {"memory_id": "a", "content": "second"},
               {"memory_id": None}, {"memory_id": " a"}]
    targets = bulk.build_unique_sdk_delete_targets(records)
    assert [x.memory_id for x in targets] == ["a", "b", " a"]
    assert targets[0].content == "first"
    meta["k"] = 2
    record = targets[0].to_deleted_memory_record()
    assert record == {"memory_id": "a", "content": "first", "metadata": {"k": 1}}
    record["metadata"]["k"] = 3
    assert targets[0].metadata == {"k": 1}
    assert T("x", "", None, None, None, None, None, None, {}) == T("x", "", None, None, None, None,
                                                                   None, None, {})


def test_bulk_capability_probe(caplog):
    caplog.set_level(logging.WARNING)
    engine = FakeEngine()
    assert bulk._supports_sdk_bulk_delete(engine) and not caplog.records
    assert not bulk._supports_sdk_bulk_delete(SimpleNamespace())  # no store: ordinary, silent
    assert not caplog.records

    class Store:
        def delete_many(self, vector_ids): ...

    class Broken:
        vector_store = Store()
        db = SimpleNamespace()

        def _remove_memory_from_entity_store(self, memory_id, *, filters): ...

    assert not bulk._supports_sdk_bulk_delete(Broken())
    assert [r.getMessage() for r in caplog.records] == [
        "SDK bulk delete is unavailable because required runtime surfaces are incompatible: "
        "db.add_history, _remove_memory_from_entity_store"]


class Node:
    def __init__(self, name, log, **links):
        self.name, self.log = name, log
        for key, value in links.items():
            setattr(self, key, value)

    def release_resources(self):
        self.log.append(("release", self.name))

    async def close(self):
        self.log.append(("close", self.name))


def test_cleanup_walk_order_and_collection():
    log = []
    a, b, c, d = (Node(n, log) for n in "ABCD")
    root = Node("R", log, llm=a, vector_store=b, fallback_lms=[c, d], config={"x": a})
    names = [n.name for n in mod._iter_runtime_cleanup_candidates(root) if isinstance(n, Node)]
    assert names == ["R", "D", "C", "B", "A"]
    cyclic = Node("cycle", log)
    cyclic.client = cyclic
    assert mod._iter_runtime_cleanup_candidates(cyclic) == [cyclic]
    assert mod._iter_runtime_cleanup_candidates(None) == []

    class Raising:
        @property
        def llm(self):
            raise RuntimeError("not ready")

    assert len(mod._iter_runtime_cleanup_candidates(Raising())) == 1
    releases = mod._collect_release_resources_callbacks(root)
    assert [cb.__self__.name for cb in releases] == ["R", "D", "C", "B", "A"]

    def free_close():
        pass

    def other_close():
        pass

    holder = {"one": SimpleNamespace(close=free_close), "two": SimpleNamespace(close=other_close),
              "again": SimpleNamespace(close=free_close)}
    assert mod._collect_close_callbacks(holder) == [free_close, other_close]
    assert mod._dedupe_objects([a, None, a, b]) == [a, b]
