"""ChatHistoryManager on SQLite through the SQL data store: store, update, retrieve, dispatch."""

import datetime as dt
import json
import logging
import uuid

import pytest
from vorn_datastore import QueryFilter, SQLAlchemySQLDataStore
from vorn_inference import Message, MessageRole

from vorn_memory.chat_history_manager import ChatHistoryManager
from vorn_memory.chat_history_manager.schema import ConversationModel, MessageModel, OperationType
from vorn_memory.errors import ChatHistoryInputError

pytestmark = pytest.mark.asyncio

T0 = dt.datetime(2024, 1, 1, 12, 0)


class RecordingStore(SQLAlchemySQLDataStore):
    """The real SQLite store, with a log of the calls the manager makes."""

    def __init__(self, url):
        super().__init__(url)
        self.calls = []

    def create(self, rows):
        self.calls.append(("create", [r.__tablename__ for r in rows]))
        return super().create(rows)

    def read(self, model, filters=None, options=None):
        self.calls.append(("read", model.__tablename__))
        return super().read(model, filters=filters, options=options)

    def update(self, model, filters, update_values):
        self.calls.append(("update", model.__tablename__, dict(filters.conditions), dict(update_values)))
        return super().update(model, filters=filters, update_values=update_values)


@pytest.fixture
def store(tmp_path):
    s = RecordingStore(f"sqlite:///{tmp_path / 'chat.sqlite'}")
    s.create([ConversationModel(id="c1", organization_id="o1", updated_time=T0)])
    s.calls.clear()
    yield s
    s.close()


@pytest.fixture
def manager(store):
    return ChatHistoryManager(store)


def rows(store, **conditions):
    result = store.read(MessageModel, filters=QueryFilter(conditions=conditions))
    store.calls.pop()
    return {r["id"]: r for r in result.to_dict(orient="records")}


def updated_time(store):
    result = store.read(ConversationModel, filters=QueryFilter(conditions={"id": "c1"}))
    store.calls.pop()
    return result.to_dict(orient="records")[0]["updated_time"]


def put(store, id_, role, parent, minutes, *, conversation="c1", org="o1", active=True, metadata="{}"):
    """A row written directly, for shapes the manager itself never writes."""
    store.create([MessageModel(id=id_, conversation_id=conversation, organization_id=org, role=role,
                               content=f"text {id_}", parent_id=parent,
                               created_time=T0 + dt.timedelta(minutes=minutes), is_active=active,
                               metadata_=metadata)])
    store.calls.pop()


def chain(store, *ids, start=0):
    """A linear branch u/a alternating from the conversation root, each row a minute newer."""
    parent = "c1"
    for n, id_ in enumerate(ids):
        put(store, id_, "user" if n % 2 == 0 else "assistant", parent, start + n)
        parent = id_


def texts(messages):
    return [(m.role.value, m.contents) for m in messages]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "ChatHistoryManager" and r.levelno == logging.WARNING]


# ---- construction -----------------------------------------------------------------------------


async def test_construction_defaults_and_subclass_logger(store):
    m = ChatHistoryManager(store)
    assert (m.data_store, m.order_by, m.processor, m.fallback_to_original_history) == (store, "created_time", None, True)
    assert m._logger.name == "ChatHistoryManager"
    assert set(vars(m)) == {"data_store", "order_by", "processor", "fallback_to_original_history", "_logger"}

    class Mine(ChatHistoryManager):
        pass

    assert Mine(store, "anything")._logger.name == "Mine"
    assert store.calls == []


# ---- store and update -------------------------------------------------------------------------


async def test_store_writes_a_linked_pair_and_refreshes_the_conversation(manager, store):
    before = updated_time(store)
    await manager.store("c1", "o1", "hello", "hi there")
    # The conversation's newest stamp is read first, so the new rows are stamped after it.
    assert [c[0] for c in store.calls] == ["read", "create", "update"]
    assert store.calls[1] == ("create", ["messages", "messages"])
    assert store.calls[2][1:3] == ("conversations", {"id": "c1"})

    written = rows(store, conversation_id="c1")
    user = next(r for r in written.values() if r["role"] == "user")
    assistant = next(r for r in written.values() if r["role"] == "assistant")
    for r in (user, assistant):
        assert str(uuid.UUID(r["id"])) == r["id"] and uuid.UUID(r["id"]).version == 4
    assert user["id"] != assistant["id"]
    assert (user["parent_id"], assistant["parent_id"]) == ("c1", user["id"])
    assert (user["content"], assistant["content"]) == ("hello", "hi there")
    assert (user["source"], user["feedback"], assistant["source"], assistant["feedback"]) == ("user", None, None, None)
    assert user["is_active"] and assistant["is_active"]
    assert user["metadata_"] == assistant["metadata_"] == "{}"
    assert assistant["created_time"] > user["created_time"]
    assert updated_time(store) > before


@pytest.mark.parametrize(
    "kwargs, check",
    [
        ({"user_message_id": "", "assistant_message_id": "a9"},
         lambda u, a: uuid.UUID(u["id"]) and a["id"] == "a9"),
        ({"user_message_id": "u9", "parent_id": "earlier"},
         lambda u, a: (u["id"], u["parent_id"], a["parent_id"]) == ("u9", "earlier", "u9")),
        ({"source": "web", "feedback": "good"},
         lambda u, a: (u["source"], u["feedback"], a["source"], a["feedback"]) == ("user", None, "web", "good")),
        ({"is_active": False}, lambda u, a: not u["is_active"] and not a["is_active"]),
        ({"user_metadata": {}, "assistant_metadata": {"k": "v", "ü": [1, 2]}},
         lambda u, a: (u["metadata_"], a["metadata_"]) == ("{}", '{"k": "v", "\\u00fc": [1, 2]}')),
    ],
    ids=["empty-id-gets-uuid", "explicit-ids-and-parent", "source-feedback-on-reply", "inactive", "metadata-json"],
)
async def test_store_columns(manager, store, kwargs, check):
    await manager.store("c1", "o1", "q", "a", **kwargs)
    written = list(rows(store, conversation_id="c1").values())
    user = next(r for r in written if r["role"] == "user")
    assistant = next(r for r in written if r["role"] == "assistant")
    assert check(user, assistant)


async def test_store_with_unserialisable_metadata_writes_nothing(manager, store):
    with pytest.raises(TypeError):
        await manager.store("c1", "o1", "q", "a", assistant_metadata={"when": object()})
    assert store.calls == []


async def test_store_keeps_the_reply_newest_when_the_clock_is_coarse(manager, store, monkeypatch):
    # A clock that does not advance within one store call: both rows of a pair read the same time.
    class CoarseClock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return current[0]

    # Instances of the patched class, so code that checks for datetime values still accepts them.
    current = [CoarseClock(2024, 5, 1, 8, 0, tzinfo=dt.UTC)]

    monkeypatch.setattr(dt, "datetime", CoarseClock)
    await manager.store("c1", "o1", "q1", "a1", user_message_id="u1", assistant_message_id="a1")
    current[0] += dt.timedelta(seconds=1)
    await manager.store("c1", "o1", "q2", "a2", user_message_id="u2", assistant_message_id="a2", parent_id="a1")
    monkeypatch.undo()
    written = rows(store, conversation_id="c1")
    assert written["a2"]["created_time"] - written["u2"]["created_time"] == dt.timedelta(microseconds=1)
    history = await manager.retrieve("c1", "o1")
    assert texts(history) == [("user", ["q1"]), ("assistant", ["a1"]), ("user", ["q2"]), ("assistant", ["a2"])]


async def test_pairs_stored_within_one_clock_tick_keep_their_order(manager, store, monkeypatch):
    # A clock that does not advance at all across two store calls (a tick of about 15 ms).
    class FrozenClock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return FrozenClock(2024, 5, 1, 8, 0, tzinfo=dt.UTC)

    # The SQL layer picks its datetime writer at first use: made before the clock is patched.
    put(store, "w1", "user", "warm", 0, conversation="warm")
    monkeypatch.setattr(dt, "datetime", FrozenClock)
    await manager.store("c1", "o1", "q1", "a1", user_message_id="u1", assistant_message_id="a1")
    await manager.store("c1", "o1", "q2", "a2", user_message_id="u2", assistant_message_id="a2",
                        parent_id="a1")
    await manager.store("c1", "o1", "q3", "a3", user_message_id="u3", assistant_message_id="a3",
                        parent_id="a2")
    # Another conversation starts from its own rows, not from this one's stamps.
    await manager.store("c2", "o1", "q", "a", user_message_id="x1", assistant_message_id="x2")
    monkeypatch.undo()
    written = rows(store, conversation_id="c1")
    stamps = [written[i]["created_time"] for i in ("u1", "a1", "u2", "a2", "u3", "a3")]
    assert stamps == sorted(set(stamps))  # strictly increasing within the conversation
    history = await manager.retrieve("c1", "o1")
    assert texts(history) == [("user", ["q1"]), ("assistant", ["a1"]), ("user", ["q2"]),
                              ("assistant", ["a2"]), ("user", ["q3"]), ("assistant", ["a3"])]
    assert rows(store, id="x1")["x1"]["created_time"] == stamps[0]


async def test_rows_stored_in_one_tick_before_strict_stamps_still_read_in_order(manager, store):
    # Rows written by earlier releases: each reply one microsecond after its question, both pairs
    # in one tick, so the two replies tie as newest.
    tick = dt.timedelta(microseconds=1)
    for id_, role, parent, at in [("u1", "user", "c1", T0), ("a1", "assistant", "u1", T0 + tick),
                                  ("u2", "user", "a1", T0), ("a2", "assistant", "u2", T0 + tick)]:
        store.create([MessageModel(id=id_, conversation_id="c1", organization_id="o1", role=role,
                                   content=f"text {id_}", parent_id=parent, created_time=at,
                                   is_active=True, metadata_="{}")])
    history = await manager.retrieve("c1", "o1")
    assert texts(history) == [("user", ["text u1"]), ("assistant", ["text a1"]),
                              ("user", ["text u2"]), ("assistant", ["text a2"])]


async def test_update_writes_the_given_fields_and_refreshes(manager, store):
    await manager.store("c1", "o1", "q", "a", user_message_id="u1", assistant_message_id="a1")
    store.calls.clear()
    before = updated_time(store)
    await manager.update("c1", "a1", content="", is_active=False, metadata={})
    assert store.calls[0] == ("update", "messages", {"id": "a1", "conversation_id": "c1"},
                              {"content": "", "is_active": False, "metadata_": "{}"})
    assert store.calls[1][1] == "conversations"
    row = rows(store, id="a1")["a1"]
    assert (row["content"], row["is_active"], row["metadata_"]) == ("", False, "{}")
    assert updated_time(store) > before


@pytest.mark.parametrize(
    "conversation_id, message_id, kwargs, warning, data_calls",
    [
        ("c1", "a1", {}, "chat_history_update_skipped reason=no_update_values", 0),
        ("c1", "nope", {"feedback": "x"}, "chat_history_update_skipped reason=message_not_found", 1),
        # A message of another conversation is not reachable through this one.
        ("c2", "a1", {"source": "x"}, "chat_history_update_skipped reason=message_not_found", 1),
    ],
    ids=["nothing-to-change", "unknown-id", "other-conversation"],
)
async def test_update_skips(manager, store, caplog, conversation_id, message_id, kwargs, warning, data_calls):
    await manager.store("c1", "o1", "q", "a", user_message_id="u1", assistant_message_id="a1")
    store.calls.clear()
    before = updated_time(store)
    await manager.update(conversation_id, message_id, **kwargs)
    assert warnings_of(caplog) == [warning]
    assert len(store.calls) == data_calls and all(c[1] == "messages" for c in store.calls)
    assert updated_time(store) == before
    row = rows(store, id="a1")["a1"]
    assert (row["feedback"], row["source"]) == (None, None)


async def test_refresh_of_a_missing_conversation_is_silent(manager, store, caplog):
    await manager.store("c-missing", "o1", "q", "a")
    assert warnings_of(caplog) == []
    assert len(rows(store, conversation_id="c-missing")) == 2


# ---- retrieval --------------------------------------------------------------------------------


async def test_round_trip_through_store(manager):
    await manager.store("c1", "o1", "q1", "a1", user_message_id="u1", assistant_message_id="a1",
                        user_metadata={"lang": "en"})
    await manager.store("c1", "o1", "q2", "a2", parent_id="a1")
    history = await manager.retrieve("c1", "o1")
    assert all(isinstance(m, Message) for m in history)
    assert texts(history) == [("user", ["q1"]), ("assistant", ["a1"]), ("user", ["q2"]), ("assistant", ["a2"])]
    assert history[0].metadata == {"lang": "en"} and history[1].metadata == {}


async def test_retrieval_walks_back_within_the_pair_limit(manager, store):
    chain(store, "u1", "a1", "u2", "a2", "u3", "a3")
    history = await manager.retrieve("c1", "o1", pair_limit=2)
    assert [m.contents[0] for m in history] == ["text u2", "text a2", "text u3", "text a3"]


async def test_retrieval_follows_only_the_active_branch(manager, store):
    chain(store, "u1", "a1", "u2", "a2")
    put(store, "u2b", "user", "a1", 10)  # a newer sibling branch of u2
    put(store, "a2b", "assistant", "u2b", 11)
    put(store, "u3", "user", "a2", 12, active=False)
    history = await manager.retrieve("c1", "o1")
    assert [m.contents[0] for m in history] == ["text u1", "text a1", "text u2b", "text a2b"]
    history = await manager.retrieve("c1", "o1", last_message_id="a2")
    assert [m.contents[0] for m in history] == ["text u1", "text a1", "text u2", "text a2"]


@pytest.mark.parametrize(
    "args",
    [
        {"conversation_id": "c1", "organization_id": "o-other"},
        {"conversation_id": "c-none", "organization_id": "o1"},
        {"conversation_id": "c1", "organization_id": "o1", "last_message_id": "missing"},
        {"conversation_id": "c1", "organization_id": "o1", "pair_limit": 0},
    ],
    ids=["other-organization", "no-rows", "unknown-last-message", "zero-limit"],
)
async def test_retrieval_yields_nothing(store, caplog, args):
    chain(store, "u1", "a1")
    called = []

    class Spy:
        async def process(self, pairs, user_message):
            called.append(pairs)
            return pairs

    manager = ChatHistoryManager(store, processor=Spy())
    assert await manager.retrieve(**args) == []
    if args.get("pair_limit") != 0:
        assert warnings_of(caplog) == [] and called == []


async def test_empty_last_message_id_means_newest(manager, store):
    chain(store, "u1", "a1")
    assert texts(await manager.retrieve("c1", "o1", last_message_id="")) == texts(await manager.retrieve("c1", "o1"))


@pytest.mark.parametrize("fallback", [True, False])
async def test_single_message_branch_falls_back(store, caplog, fallback):
    put(store, "u1", "user", "c1", 0)
    put(store, "a1", "assistant", "u1", 1, active=False)
    seen = []

    class Spy:
        async def process(self, pairs, user_message):
            seen.append((pairs, user_message))
            return pairs

    manager = ChatHistoryManager(store, processor=Spy(), fallback_to_original_history=fallback)
    history = await manager.retrieve("c1", "o1")
    assert seen == [([], None)]
    assert [m.contents[0] for m in history] == (["text u1"] if fallback else [])
    word = "original" if fallback else "empty"
    assert warnings_of(caplog) == [
        "History contains fewer than 2 messages. Cannot create pairs.",
        f"No relevant message pairs found in history. Returning {word} history.",
    ]


async def test_odd_branch_leaves_the_newest_message_out(manager, store, caplog):
    chain(store, "u1", "a1", "u2")
    history = await manager.retrieve("c1", "o1")
    assert [m.contents[0] for m in history] == ["text u1", "text a1"]
    assert warnings_of(caplog) == ["chat_history_pairing_skipped_last_message reason=odd_message_count"]


@pytest.mark.parametrize("fallback, expected", [(True, ["text a1", "text u2"]), (False, [])])
async def test_misaligned_window_is_skipped(store, caplog, fallback, expected):
    chain(store, "u1", "a1", "u2")
    manager = ChatHistoryManager(store, fallback_to_original_history=fallback)
    history = await manager.retrieve("c1", "o1", pair_limit=1, last_message_id="u2")
    assert [m.contents[0] for m in history] == expected
    assert warnings_of(caplog)[0] == "Expected user-assistant pair but found assistant-user. Skipping."


async def test_looping_parent_links_do_not_repeat_messages(manager, store):
    put(store, "A", "user", "B", 0)
    put(store, "B", "assistant", "A", 1)
    history = await manager.retrieve("c1", "o1", pair_limit=2)
    assert [m.contents[0] for m in history] == ["text A", "text B"]


async def test_bad_metadata_reads_as_empty(manager, store, caplog):
    put(store, "u1", "user", "c1", 0, metadata="{not json")
    put(store, "a1", "assistant", "u1", 1)
    store.update(MessageModel, filters=QueryFilter(conditions={"id": "a1"}), update_values={"metadata_": None})
    put(store, "u2", "user", "a1", 2, metadata="[1, 2]")
    put(store, "a2", "assistant", "u2", 3, metadata='{"ok": true}')
    history = await manager.retrieve("c1", "o1")
    assert [m.metadata for m in history] == [{}, {}, [1, 2], {"ok": True}]
    assert warnings_of(caplog) == ["chat_history_metadata_invalid_using_empty_metadata"] * 2


async def test_unknown_role_fails_the_retrieval(manager, store):
    chain(store, "u1", "a1")
    put(store, "x", "narrator", "a1", 5)
    with pytest.raises(ValueError):
        await manager.retrieve("c1", "o1")


async def test_ties_on_the_ordering_column_start_at_the_first_row_read(manager, store):
    put(store, "u1", "user", "c1", 0)
    put(store, "a1", "assistant", "u1", 1)
    put(store, "u2", "user", "a1", 1)  # same time as a1, read after it
    history = await manager.retrieve("c1", "o1")
    assert [m.contents[0] for m in history] == ["text u1", "text a1"]


async def test_processor_reorders_empties_or_fails(store, caplog):
    chain(store, "u1", "a1", "u2", "a2")

    class Reverse:
        async def process(self, pairs, user_message):
            assert user_message == "q"
            return list(reversed(pairs))

    history = await ChatHistoryManager(store, processor=Reverse()).retrieve("c1", "o1", user_message="q")
    assert [m.contents[0] for m in history] == ["text u2", "text a2", "text u1", "text a1"]

    class Nothing:
        async def process(self, pairs, user_message):
            return []

    history = await ChatHistoryManager(store, processor=Nothing()).retrieve("c1", "o1")
    assert len(history) == 4
    assert warnings_of(caplog) == ["No relevant message pairs found in history. Returning original history."]

    class Broken:
        async def process(self, pairs, user_message):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        await ChatHistoryManager(store, processor=Broken()).retrieve("c1", "o1")


async def test_order_by_names_the_ordering_column(store):
    put(store, "u1", "user", "c1", 5)
    put(store, "a1", "assistant", "u1", 0)
    # Ordered by id, "u1" is newest: the walk starts there and finds a lone user message.
    history = await ChatHistoryManager(store, order_by="id").retrieve("c1", "o1")
    assert [m.contents[0] for m in history] == ["text u1"]
    with pytest.raises(ValueError):
        await ChatHistoryManager(store, order_by="no_such_column").retrieve("c1", "o1")


# ---- dispatch ---------------------------------------------------------------------------------


class Recorder(ChatHistoryManager):
    def __init__(self, store):
        super().__init__(store)
        self.seen = []

    async def retrieve(self, **kwargs):
        self.seen.append(("retrieve", kwargs))
        return []

    async def store(self, **kwargs):
        self.seen.append(("store", kwargs))


RETRIEVE, STORE = OperationType.RETRIEVE, OperationType.STORE


@pytest.mark.parametrize(
    "request_, debug_info",
    [
        ({}, {"missing_fields": ["conversation_id"]}),
        ({"conversation_id": "c1"}, {"missing_fields": ["organization_id"]}),
        ({"conversation_id": "c1", "organization_id": "o1"}, {"invalid_fields": ["operation"]}),
        ({"conversation_id": "c1", "organization_id": "o1", "operation": "store"}, {"invalid_fields": ["operation"]}),
        ({"conversation_id": "c1", "organization_id": "o1", "operation": STORE, "user_message": ""},
         {"missing_fields": ["user_message", "assistant_message"]}),
        ({"conversation_id": "c1", "organization_id": "o1", "operation": STORE, "user_message": "q"},
         {"missing_fields": ["assistant_message"]}),
        ({"conversation_id": "c1", "organization_id": "o1", "operation": STORE, "assistant_message": "a"},
         {"missing_fields": ["user_message"]}),
    ],
    ids=["empty", "no-organization", "no-operation", "text-operation", "both-messages", "no-reply", "no-question"],
)
async def test_dispatch_refuses_invalid_requests(store, request_, debug_info):
    manager = Recorder(store)
    with pytest.raises(ChatHistoryInputError) as info:
        await manager.run(**request_)
    error = info.value
    assert error.debug_info == {"class_name": "ChatHistoryInputError", **debug_info}
    assert error.code == "VORN-MEM-CHAT-HISTORY-INPUT-INVALID"
    assert error.message == "The chat history request is invalid. Correct the input and try again."
    assert manager.seen == [] and store.calls == []


async def test_dispatch_fills_defaults(store):
    manager = Recorder(store)
    assert await manager.run(operation=RETRIEVE, conversation_id=None, organization_id="o1", pair_limit=None,
                             message_id="ignored") == []
    await manager.run(operation=RETRIEVE, conversation_id="c1", organization_id="o1", pair_limit=3,
                      user_message="q", last_message_id="m")
    assert await manager.run(operation=STORE, conversation_id="c1", organization_id="o1", user_message="q",
                             assistant_message="a", is_active=None) is None
    assert manager.seen == [
        ("retrieve", {"conversation_id": None, "organization_id": "o1", "user_message": None, "pair_limit": 5,
                      "last_message_id": None}),
        ("retrieve", {"conversation_id": "c1", "organization_id": "o1", "user_message": "q", "pair_limit": 3,
                      "last_message_id": "m"}),
        ("store", {"conversation_id": "c1", "organization_id": "o1", "user_message": "q", "assistant_message": "a",
                   "user_message_id": None, "assistant_message_id": None, "parent_id": None, "is_active": True,
                   "feedback": None, "source": None, "user_metadata": None, "assistant_metadata": None}),
    ]


async def test_runs_store_then_retrieve_end_to_end(manager):
    await manager.run(operation=STORE, conversation_id="c1", organization_id="o1", user_message="hi",
                      assistant_message="hello", user_message_id="u1", assistant_message_id="a1",
                      user_metadata={"n": 1})
    await manager.run(operation=STORE, conversation_id="c1", organization_id="o1", user_message="again",
                      assistant_message="sure", parent_id="a1")
    history = await manager.run(operation=RETRIEVE, conversation_id="c1", organization_id="o1")
    assert texts(history) == [("user", ["hi"]), ("assistant", ["hello"]), ("user", ["again"]), ("assistant", ["sure"])]
    assert history[0].role is MessageRole.USER and history[0].metadata == {"n": 1}
