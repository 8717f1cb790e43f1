"""Mem0SDKClient's operations against a recording fake of the engine object: construction,
engine creation, add lanes, scoped search, listing, update, delete, retrieval times and clean-up."""

import asyncio
import logging
import threading
from types import SimpleNamespace

import pytest

import mem0.memory.main as engine_main
import vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete as bulk
import vorn_memory.clients.mem0.sdk.mem0_sdk_client as mod
import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from giving_up import give_up_when
from sdk_fakes import FakeEngine, OldEngine, client_on, row
from vorn_inference.schema.message import Message
from vorn_memory.clients.mem0.sdk import Mem0SDKClient
from vorn_memory.enums import MemoryScope
from vorn_memory.errors import BaseMemoryError, MemoryInputError
from vorn_memory.prompts.prompts import default_instruction_prompt

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
BOTH = {USER, ASSISTANT}


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


def messages(caplog, name="Mem0SDKClient"):
    return [r.getMessage() for r in caplog.records if r.name == name]


# ---- construction and engine creation ---------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    ({"config": None}, "config dict must be provided"),
    ({"config": {}, "min_payloads_for_parallel_parse": 0}, "config dict must be provided"),
    ({"config": {"llm": {}}, "min_payloads_for_parallel_parse": 0},
     "min_payloads_for_parallel_parse must be >= 1"),
])
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Mem0SDKClient(**kwargs)
    with pytest.raises(TypeError):
        Mem0SDKClient({"llm": {}})


def test_instruction_placement():
    config = {"llm": {"provider": "openai"}}
    plain = Mem0SDKClient(config=config)
    assert plain.raw_config is config and "custom_instructions" not in plain.config
    assert not plain._has_custom_instruction and plain.instruction == default_instruction_prompt
    assert plain.client is None and not plain._initialized
    told = Mem0SDKClient(config=config, instruction="Remember tea.")
    assert told.config["custom_instructions"] == "Remember tea."
    assert list(told.config)[-1] == "custom_instructions" and "custom_instructions" not in config
    assert told.config["llm"] is config["llm"]
    kept = Mem0SDKClient(config={**config, "custom_instructions": None}, instruction="x")
    assert kept.config["custom_instructions"] is None
    empty = Mem0SDKClient(config=config, instruction="")
    assert empty._has_custom_instruction
    assert empty.config["custom_instructions"] == default_instruction_prompt
    runner = plain.get_retrieval_reranker_awaitable_runner()
    assert runner is told.get_retrieval_reranker_awaitable_runner()
    assert runner is mod._run_awaitable_on_background_loop


@pytest.mark.asyncio
async def test_failed_engine_creation_removes_patches_and_is_retried(monkeypatch, caplog):
    attempts = []

    def from_config(config):
        attempts.append(config)
        if len(attempts) == 1:
            raise ValueError("bad store settings")
        return FakeEngine()

    monkeypatch.setattr(engine_main.AsyncMemory, "from_config", staticmethod(from_config))
    installs, removals = [], []
    real_install = patches.install_sdk_compat_patches
    monkeypatch.setattr(patches, "install_sdk_compat_patches",
                        lambda c, o: installs.append((c, o)) or real_install(c, o))
    monkeypatch.setattr(patches, "uninstall_sdk_compat_patches", lambda *claim: removals.append(claim))
    caplog.set_level(logging.DEBUG)
    client = Mem0SDKClient(config={"llm": {"provider": "openai"}})
    with pytest.raises(BaseMemoryError):
        await client.touch_retrieved_at(["m1"], "2024-01-01T00:00:00.000Z")
    # The failed creation gives up only its own claim on the patches.
    assert len(removals) == 1 and isinstance(removals[0][0], patches._SDKCompatPatchClaim)
    assert client.client is None and not client._initialized
    assert "Failed to initialize Memory SDK (ValueError)" in messages(caplog)
    assert all("bad store settings" not in m for m in messages(caplog))
    await client.touch_retrieved_at(["m1"], "2024-01-01T00:00:00.000Z")
    assert len(installs) == 2 and installs[1] == (client.config, client.sdk_compat_options)
    assert isinstance(client.client, FakeEngine) and client._cleanup_registered
    assert client.client.vector_store.touch_calls == [(["m1"], "2024-01-01T00:00:00.000Z")]


@pytest.mark.asyncio
async def test_the_engine_is_built_in_a_worker_thread_while_the_loop_runs(monkeypatch):
    # Building the engine loads its stores and models: it must not hold the caller's loop.
    release, built_on = threading.Event(), []

    def from_config(config):
        built_on.append(threading.get_ident())
        assert release.wait(5), "the loop never ran while the engine was being built"
        return FakeEngine()

    monkeypatch.setattr(engine_main.AsyncMemory, "from_config", staticmethod(from_config))
    client = Mem0SDKClient(config={"llm": {"provider": "openai"}})
    touch = asyncio.ensure_future(client.touch_retrieved_at(["m1"], "2024-01-01T00:00:00.000Z"))
    for _ in range(500):  # the build starts in well under 5 s
        if built_on or touch.done():
            break
        await asyncio.sleep(0.01)
    assert built_on and not touch.done()  # still building, and this loop is running
    release.set()
    await touch
    assert built_on[0] != threading.get_ident()
    assert client.client.vector_store.touch_calls == [(["m1"], "2024-01-01T00:00:00.000Z")]


# ---- add lanes ----------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_add_lanes_send_their_own_turns_identities_and_metadata():
    engine = FakeEngine()
    engine.add_answers = [{"results": [{"id": "u1m", "memory": "m", "event": "ADD"}]},
                          {"results": [{"id": "a1m", "memory": "n", "event": "ADD"}]}]
    client = client_on(engine, instruction="Remember.")
    chunks = await client.add("U", "A", scopes=BOTH, metadata={"role": "x", "user_id": "Z"},
                              messages=turns(("system", "s"), ("user", "u"), ("assistant", "a")))
    assert [c.id for c in chunks] == ["u1m", "a1m"]
    user_lane, assistant_lane = engine.called("add")
    assert [m["role"] for m in user_lane["messages"]] == ["system", "user"]
    assert (user_lane["user_id"], user_lane["agent_id"]) == ("U", "A")
    assert user_lane["metadata"]["role"] == "user" and user_lane["metadata"]["user_id"] == "Z"
    assert (user_lane["metadata"]["source"], user_lane["metadata"]["target"]) == ("U", "A")
    assert [m["role"] for m in assistant_lane["messages"]] == ["system", "assistant"]
    assert (assistant_lane["user_id"], assistant_lane["agent_id"]) == ("A", "U")
    meta = assistant_lane["metadata"]
    assert (meta["role"], meta["user_id"], meta["source"], meta["target"]) == ("assistant", "A",
                                                                               "A", "U")
    assert user_lane["prompt"] == assistant_lane["prompt"] == "Remember."


@pytest.mark.asyncio
async def test_assistant_lane_falls_back_to_raw_turns_and_failures_stay_in_their_lane(caplog):
    engine = FakeEngine()
    engine.add_answers = [RuntimeError("engine down"), {"results": []},
                          {"results": [{"id": "raw", "memory": "a", "event": "ADD"}]}]
    client = client_on(engine)
    caplog.set_level(logging.DEBUG)
    chunks = await client.add("U", "A", scopes=BOTH, infer=True,
                              messages=turns(("user", "u"), ("assistant", "a")))
    assert [c.id for c in chunks] == ["raw"]
    fallback = engine.called("add")[2]
    assert fallback["infer"] is False and fallback["prompt"] is None
    assert [m["role"] for m in fallback["messages"]] == ["assistant"]
    assert fallback["agent_id"] == "U" and fallback["metadata"]["user_id"] == "A"
    assert engine.called("add")[0]["prompt"] is None  # no instruction given: nothing forwarded
    # The warning names the kind of failure; its text (which may quote the caller) stays at debug.
    warnings = [r.getMessage() for r in caplog.records
                if r.levelno >= logging.WARNING and r.getMessage().startswith("[add]")]
    assert warnings == ["[add] Mem0 SDK add failed for scope=USER error_type=RuntimeError "
                        "error_code=None"]
    assert any("engine down" in r.getMessage() for r in caplog.records
               if r.levelno == logging.DEBUG)
    # A lane without a turn of its own role is not sent at all.
    engine.add_answers = [{"results": []}]
    engine.calls.clear()
    assert await client.add("U", "A", scopes={ASSISTANT}, messages=turns(("user", "u"))) == []
    assert engine.called("add") == []


# ---- search ------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_search_reads_each_scope_through_filters_only_engine():
    engine = FakeEngine()
    engine.search_answer = lambda f: {"results": [
        {"id": f"{f['user_id']}-1", "memory": "tea", "score": 0.9},
        {"id": "shared", "memory": "tea", "score": 0.5 if f["user_id"] == "U" else 0.7}]}
    client = client_on(engine, min_payloads_for_parallel_parse=1)
    chunks = await client.search("tea", user_id="U", agent_id="A", scopes=BOTH, rerank=True,
                                 top_k=5)
    by_user = {c["filters"]["user_id"]: c for c in engine.called("search")}
    assert by_user["U"]["filters"] == {"user_id": "U", "agent_id": "A", "AND": [
        {"role": "user"}, {"source": "U"}, {"target": "A"}]}
    assert by_user["A"]["filters"]["AND"][0] == {"role": "assistant"}
    assert all(c["rerank"] is False and c["top_k"] == 5 and c["threshold"] == 0.3
               for c in by_user.values())
    # One chunk per id, the higher score kept; equal scores follow the scope order of the set.
    assert sorted((c.id, c.score) for c in chunks[:2]) == [("A-1", 0.9), ("U-1", 0.9)]
    assert [(c.id, c.score) for c in chunks[2:]] == [("shared", 0.7)]


class ExplainingEngine(FakeEngine):
    """Answers as the engine does when any row gets an entity boost: every row's score is
    (similarity + boost) / 1.5, ranked by it, with the parts under "score_details" when asked
    to explain."""

    def __init__(self, rows_by_user):
        super().__init__()
        self.rows_by_user = rows_by_user

    async def search(self, query, *, top_k=20, filters=None, threshold=0.1, rerank=False,
                     explain=False):
        self.calls.append(("search", {"filters": filters, "explain": explain}))
        results = []
        for memory_id, similarity, boost in self.rows_by_user[filters["user_id"]]:
            result = {"id": memory_id, "memory": memory_id, "score": (similarity + boost) / 1.5}
            if explain:
                result["score_details"] = {"semantic_score": similarity, "entity_boost": boost,
                                           "max_possible_score": 1.5}
            results.append(result)
        results.sort(key=lambda r: r["score"], reverse=True)
        return {"results": results}


@pytest.mark.asyncio
async def test_search_reports_the_similarity_and_keeps_the_boosted_order():
    engine = ExplainingEngine({
        "U": [("plain", 0.60, 0.0), ("boosted", 0.35, 0.5), ("low", 0.31, 0.0)],
        "A": [("agent-boosted", 0.40, 0.3), ("agent-plain", 0.50, 0.0)],
    })
    client = client_on(engine, min_payloads_for_parallel_parse=1)
    for scopes in ({USER}, BOTH):
        chunks = await client.search("q", user_id="U", agent_id="A", scopes=scopes)
        assert all(call["explain"] is True for _, call in engine.calls)
        got = [(c.id, round(c.score, 6)) for c in chunks]
        if scopes == {USER}:
            assert got == [("boosted", 0.35), ("plain", 0.6), ("low", 0.31)]
        else:
            # Across scopes too: the engine's ranking (0.567, 0.467, 0.4, 0.333, 0.207).
            assert got == [("boosted", 0.35), ("agent-boosted", 0.4), ("plain", 0.6),
                           ("agent-plain", 0.5), ("low", 0.31)]
        assert all(c.metadata.get("score_details") is None for c in chunks)
        engine.calls.clear()
    # An engine that cannot explain is not asked to, and its scores pass unchanged.
    plain = FakeEngine()
    plain.search_answer = {"results": [{"id": "q", "memory": "tea", "score": 0.4}]}
    chunks = await client_on(plain).search("tea", user_id="U", agent_id="A")
    assert [(c.id, c.score) for c in chunks] == [("q", 0.4)]
    assert "explain" not in plain.called("search")[0]


@pytest.mark.asyncio
async def test_search_with_identifier_taking_engine_and_important_memories():
    old = OldEngine()
    client = client_on(old)
    await client.search("tea", user_id="U", agent_id="A", top_k=None, threshold=None)
    [call] = old.called("search")
    assert (call["user_id"], call["agent_id"], call["limit"], call["threshold"]) == ("U", "A",
                                                                                     100, None)
    assert call["filters"]["AND"][:2] == [{"user_id": "U"}, {"agent_id": "A"}]

    engine = FakeEngine()
    engine.get_all_answer = {"results": [{"id": "imp", "memory": "vip", "is_important": True,
                                          "mark_important_at": "2024-01-01T00:00:00+00:00"}]}
    engine.search_answer = {"results": [{"id": "q", "memory": "tea", "score": 0.9}]}
    client = client_on(engine)
    chunks = await client.search("tea", user_id="U", agent_id="A", include_important=True,
                                 metadata={"is_important": False, "k": "v"})
    assert [c.id for c in chunks] == ["imp", "q"]
    [fetch] = engine.called("get_all")
    # The caller's conditions travel as one clause, so the engine's merge keeps each of them.
    assert fetch["top_k"] == 100
    assert {"AND": [{"is_important": True}, {"k": "v"}]} in fetch["filters"]["AND"]
    # An inverted time range: no engine read, the contained empty result.
    engine.calls.clear()
    assert await client.search("tea", user_id="U", agent_id="A", metadata={
        "start_time": "2024-02-01", "end_time": "2024-01-01"}) == []
    assert engine.called("search") == []


class HeldEngine(FakeEngine):
    """Reads that wait until released, each noting the task it ran in and whether it was
    cancelled."""

    def __init__(self):
        super().__init__()
        self.release = asyncio.Event()
        self.reads: list[tuple[str, str, asyncio.Task]] = []
        self.cancelled: list[str] = []

    async def _held(self, kind, filters):
        self.reads.append((kind, filters["user_id"], asyncio.current_task()))
        try:
            await self.release.wait()
        except asyncio.CancelledError:
            self.cancelled.append(kind)
            raise
        return {"results": [{"id": f"{kind}-{filters['user_id']}", "memory": kind, "score": 0.5}]}

    async def search(self, query, *, top_k=20, filters=None, threshold=0.1, rerank=False, **kw):
        return await self._held("search", filters)

    async def get_all(self, *, filters=None, top_k=20, **kw):
        return await self._held("get_all", filters)


async def reads_in_flight(engine, count):
    for _ in range(1000):
        if len(engine.reads) >= count:
            return engine.reads
        await asyncio.sleep(0)
    raise AssertionError(f"{len(engine.reads)} reads started, {count} expected")


@pytest.mark.asyncio
async def test_scope_reads_in_flight_together_and_one_scope_read_in_the_callers_task():
    engine = HeldEngine()
    client = client_on(engine)

    def search(scopes, **kw):
        return asyncio.ensure_future(client.search("tea", user_id="U", agent_id="A",
                                                   scopes=scopes, **kw))

    # One scope's read has nothing to run beside: it runs in the caller's own task, and no task
    # of its own costs the call a turn of the loop to start and another to finish.
    for scope, lane_user in [(USER, "U"), (ASSISTANT, "A")]:
        engine.release.clear()
        engine.reads.clear()
        caller = search({scope})
        [(_, user, task)] = await reads_in_flight(engine, 1)
        assert (user, task) == (lane_user, caller)
        engine.release.set()
        assert [c.id for c in await caller] == [f"search-{lane_user}"]

    # Several reads are all in flight before any answers, each in a task of its own.
    for scopes, include_important, expected in [
            (BOTH, False, {("search", "U"), ("search", "A")}),
            ({USER}, True, {("search", "U"), ("get_all", "U")}),
            (BOTH, True, {("search", "U"), ("search", "A"), ("get_all", "U"), ("get_all", "A")})]:
        engine.release.clear()
        engine.reads.clear()
        caller = search(scopes, include_important=include_important)
        reads = await reads_in_flight(engine, len(expected))
        await asyncio.sleep(0)
        assert {(kind, user) for kind, user, _ in reads} == expected and len(reads) == len(expected)
        assert len({id(task) for _, _, task in reads}) == len(expected)
        assert all(task is not caller for _, _, task in reads)
        engine.release.set()
        assert {c.id for c in await caller} == {f"{kind}-{user}" for kind, user in expected}

    # A caller that gives up leaves no read of its search running, whether it ran in the caller's
    # task or in one of its own.
    for include_important, expected in [(False, ["search"]), (True, ["get_all", "search"])]:
        engine.release.clear()
        engine.reads.clear()
        engine.cancelled.clear()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(give_up_when(
                search({USER}, include_important=include_important),
                reads_in_flight(engine, len(expected))), 30)
        assert sorted(engine.cancelled) == expected


# ---- listing -----------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_listing_pages_from_the_vector_store(caplog):
    rows = [row(f"m{i}", data=f"memory {i}", user_id="U", agent_id="A", role="user",
                created_at=f"2024-01-{i + 1:02d}T00:00:00+00:00") for i in range(25)]
    rows[20].payload.update(is_important=True, mark_important_at="2024-03-01T00:00:00+00:00")
    engine = FakeEngine(rows)
    client = client_on(engine)
    page = await client.list_memories(user_id="U", page=3, page_size=10)
    [call] = engine.vector_store.list_calls
    assert (call["top_k"], call["offset"], call["filters"]) == (10, 20, {"AND": [{"user_id": "U"}]})
    assert [c.id for c in page] == ["m20", "m24", "m23", "m22", "m21"]
    # A page below 1 is a mistake the caller is told about, before the store is read.
    calls = len(engine.vector_store.list_calls)
    with pytest.raises(MemoryInputError, match="'page' must be a whole number of at least 1"):
        await client.list_memories(user_id="U", page=0, page_size=10)
    assert len(engine.vector_store.list_calls) == calls
    # A store that cannot skip rows: asked for the whole prefix, the window is cut here.

    class NoOffset(type(engine.vector_store)):
        def list(self, filters=None, limit=None):
            self.list_calls.append({"limit": limit})
            return self.rows[:limit]

    engine.vector_store = NoOffset(rows)
    page = await client.list_memories(user_id="U", page=3, page_size=10)
    assert engine.vector_store.list_calls == [{"limit": 30}] and len(page) == 5
    caplog.set_level(logging.WARNING)
    assert await client.list_memories(user_id="U", metadata={"start_time": "nonsense"}) == []
    assert "memory_filter_validation_failed error_type=ValueError" in messages(caplog)
    assert await client.list_memories() == []


@pytest.mark.asyncio
async def test_scope_enumeration_reads_pages_of_one_hundred():
    engine = FakeEngine([row(f"m{i}", user_id="U") for i in range(250)])
    client = client_on(engine)
    records = await client._get_all_memories_in_scope("U", None, {USER})
    assert len(records) == 250
    assert [c["offset"] for c in engine.vector_store.list_calls] == [0, 100, 200]
    with pytest.raises(ValueError, match="at least one of 'user_id', 'agent_id', or 'run_id'"):
        await client._get_formatted_memories_page(None, None, {"AND": [{"role": "user"}]}, 10, 0)


# ---- update ------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_update_merges_stored_metadata_and_reloads_when_needed(caplog):
    stored = row("m1", data="old", user_id="U", source="U", k="X", retrieved_at="2030-01-01",
                 metadata={"k": "Y"})
    engine = FakeEngine([stored])
    client = client_on(engine)
    with pytest.raises(MemoryInputError, match="'memory_id'"):
        await client.update("   ", new_content="x", user_id="U")
    assert await client.update("", new_content="x", user_id="U") is None
    assert await client.update("m1", new_content="x") is None
    assert engine.calls == []
    engine.get_answer = {"id": "m1", "memory": "", "text": "current"}
    chunk = await client.update("m1", new_content="", user_id="U", scopes={USER},
                                metadata={"k": "Z", "retrieved_at": "1999"}, is_important=False)
    [write] = engine.called("update")
    assert write["data"] == "current"
    assert write["metadata"]["k"] == "Z" and write["metadata"]["retrieved_at"] == "2030-01-01"
    assert write["metadata"]["is_important"] is False and write["metadata"]["mark_important_at"] is None
    assert "metadata" not in write["metadata"]
    assert chunk.metadata["event"] == "UPDATE"
    # An answer without "id" is reloaded; an answer that is not a mapping gives None.
    engine.update_answer = {"message": "ok"}
    engine.get_answer = {"id": "m1", "memory": "new"}
    assert (await client.update("m1", new_content="new", user_id="U")).content == "new"
    engine.update_answer = "done"
    caplog.set_level(logging.WARNING)
    assert await client.update("m1", new_content="new", user_id="U") is None
    assert "memory_update_response_unexpected result_type=str" in messages(caplog)
    # Not among the caller's records: neither read nor written.
    engine.vector_store.rows = []
    engine.calls.clear()
    assert await client.update("m1", new_content="x", user_id="U") is None
    assert engine.called("update") == [] and engine.called("get") == []


# ---- delete ------------------------------------------------------------------------------------

def stored_rows(n):
    return [row(f"m{i}", data=f"memory {i}", user_id="U", agent_id="A", role="user",
                actor_id="act") for i in range(n)]


@pytest.mark.asyncio
async def test_bulk_delete_writes_history_and_entity_cleanup_per_memory(caplog):
    engine = FakeEngine(stored_rows(3))
    engine.db.fail_for = {"m1"}
    client = client_on(engine)
    caplog.set_level(logging.INFO)
    chunks = await client.delete(user_id="U", agent_id="A", scopes={USER})
    assert engine.vector_store.delete_many_calls == [["m0", "m1", "m2"]]
    # m1's vector is gone: it is reported deleted, its failed history write is a warning.
    assert [c.id for c in chunks] == ["m0", "m1", "m2"]
    assert chunks[0].metadata == {"message": "Memory deleted successfully", "event": "DELETE"}
    assert [r[:8] for r in engine.db.rows] == [
        ("m0", "memory 0", None, "DELETE", "2024-01-01T00:00:00+00:00", 1, "act", "user"),
        ("m2", "memory 2", None, "DELETE", "2024-01-01T00:00:00+00:00", 1, "act", "user")]
    assert engine.db.rows[0][8].endswith("+00:00")
    assert engine.entity_calls == [(f"m{i}", {"user_id": "U", "agent_id": "A"}) for i in range(3)]
    assert engine.called("delete") == []
    bulk_log = messages(caplog, bulk.__name__)
    assert bulk_log == ["Failed to write DELETE history for memory_id=m1: OSError"]
    assert not any("did not complete" in m for m in messages(caplog))
    assert "[delete] Completed successfully" in messages(caplog)


@pytest.mark.asyncio
async def test_bulk_delete_failures_report_only_trustworthy_deletions(caplog):
    engine = FakeEngine(stored_rows(4))
    engine.vector_store.delete_many_answer = bulk.PartialBulkDeleteError(
        "batch 2", successful_ids={"m0", "m1", "stranger"}, ambiguous_ids=("m2",))
    client = client_on(engine)
    caplog.set_level(logging.WARNING)
    assert [c.id for c in await client.delete(user_id="U", agent_id="A", scopes={USER})] == [
        "m0", "m1"]
    assert engine.called("delete") == []  # ambiguous ones are not retried one by one
    engine.vector_store.delete_many_answer = ConnectionError("reset")
    assert await client.delete(user_id="U", agent_id="A", scopes={USER}) == []
    assert engine.called("delete") == [] and len(engine.db.rows) == 2
    assert "SDK bulk delete failed before a trustworthy response: ConnectionError" in messages(
        caplog, bulk.__name__)


@pytest.mark.asyncio
async def test_per_identifier_fallback_runs_in_batches_of_ten():
    engine = FakeEngine(stored_rows(25))
    engine.vector_store.delete_many = None  # a store without a bulk delete
    engine.delete_failures = {"m3": RuntimeError("gone")}
    in_flight, peak = 0, 0
    real_delete = engine.delete

    async def counting_delete(memory_id):
        nonlocal in_flight, peak
        in_flight += 1
        peak = max(peak, in_flight)
        try:
            return await real_delete(memory_id)
        finally:
            in_flight -= 1

    engine.delete = counting_delete
    client = client_on(engine)
    chunks = await client.delete(user_id="U", agent_id="A", scopes={USER})
    assert len(chunks) == 24 and "m3" not in {c.id for c in chunks} and peak == 10
    assert [c.id for c in chunks][:3] == ["m0", "m1", "m2"]
    # One engine delete cancelled on its own is a delete that did not complete; the caller,
    # not cancelled, gets the others.
    engine.delete_failures = {"m12": asyncio.CancelledError()}
    engine.calls.clear()
    chunks = await client.delete(user_id="U", agent_id="A", scopes={USER})
    assert len(chunks) == 24 and "m12" not in {c.id for c in chunks}
    assert len(engine.called("delete")) == 25
    # The caller that gives up is answered at once; the delete it started runs to its end, so
    # it is never left half done.
    engine.delete_failures = {}
    engine.calls.clear()
    task = asyncio.create_task(client.delete(user_id="U", agent_id="A", scopes={USER}))
    while not engine.called("delete"):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(engine.called("delete")) < 25  # cut short while batches were left
    for _ in range(50):
        await asyncio.sleep(0)
    assert len(engine.called("delete")) == 25


@pytest.mark.asyncio
async def test_single_target_and_id_selection():
    engine = FakeEngine(stored_rows(3))
    client = client_on(engine)
    assert [c.id for c in await client.delete(["m1", "nope"], "U", "A", {USER})] == ["m1"]
    assert engine.vector_store.delete_many_calls == [] and engine.called("delete") == [
        {"memory_id": "m1"}]
    assert await client.delete(["m1"]) == []  # no identifiers: nothing touched
    assert await client.delete([], user_id="U", agent_id="A") == []


# ---- retrieval times and clean-up ---------------------------------------------------------------

@pytest.mark.asyncio
async def test_touch_retrieved_at():
    client = Mem0SDKClient(config={"llm": {}})
    await client.touch_retrieved_at([], "t")
    assert client.client is None and not client._initialized
    engine = FakeEngine()
    client = client_on(engine)
    ids = ["m1", "m2"]
    await client.touch_retrieved_at(ids, "2024-01-01T00:00:00.000Z")
    assert engine.vector_store.touch_calls == [(ids, "2024-01-01T00:00:00.000Z")]
    assert engine.vector_store.touch_calls[0][0] is ids
    engine.vector_store = SimpleNamespace()  # a store without the write: nothing happens
    await client.touch_retrieved_at(ids, "t")


class Releasable:
    def __init__(self, log, name, fail=None):
        self.log, self.name, self.fail = log, name, fail

    async def release_resources(self):
        self.log.append(("release", self.name))

    def close(self):
        self.log.append(("close", self.name))
        if self.fail:
            raise self.fail


def test_cleanup_runs_once_at_loop_close_releases_before_closes(caplog):
    log = []
    shared = Releasable(log, "invoker")
    engine = FakeEngine()
    engine.llm = SimpleNamespace(config={"lm_invoker": shared})
    engine.embedding_model = SimpleNamespace(config={"em_invoker": shared})
    engine.graph = Releasable(log, "graph", fail=OSError("closing"))
    engine.vector_store = Releasable(log, "store")
    clients = [client_on(engine), client_on(FakeEngine())]
    loop = asyncio.new_event_loop()

    async def register():
        for c in clients:
            c._register_runtime_cleanup()
        clients[0]._register_runtime_cleanup()  # at most once per client

    loop.run_until_complete(register())
    assert [c._engine_lease_count for c in clients] == [1, 1]  # one lease per client and loop
    caplog.set_level(logging.WARNING)
    loop.close()
    releases = [e for e in log if e[0] == "release"]
    closes = [e for e in log if e[0] == "close"]
    # The invoker both adapters hold is released once; every release comes before any close.
    assert sorted(releases) == [("release", "graph"), ("release", "invoker"), ("release", "store")]
    assert sorted(closes) == [("close", "graph"), ("close", "invoker"), ("close", "store")]
    assert log == releases + closes
    assert ("mem0_sdk_runtime_cleanup_callback_failed action=close owner=Releasable "
            "error_type=OSError") in messages(caplog)
    assert all(c.client is None and not c._initialized and c._cleanup_completed for c in clients)
    assert not loop._vorn_loop_state_close_patched
    # A direct second run does nothing.
    asyncio.run(clients[0]._cleanup_runtime_resources())
    assert len(log) == 6


def test_closing_a_running_loop_skips_cleanup(caplog):
    client = client_on(FakeEngine())
    loop = asyncio.new_event_loop()
    caplog.set_level(logging.WARNING)

    async def close_while_running():
        client._register_runtime_cleanup()
        try:
            asyncio.get_running_loop().close()
        except RuntimeError:
            pass

    loop.run_until_complete(close_while_running())
    assert ("Skipping the loop states' drain during loop.close because the loop is still "
            "running") in messages(caplog, "vorn_memory.loop_state")
    assert client.client is not None and loop._vorn_loop_state_callbacks
    loop.close()
