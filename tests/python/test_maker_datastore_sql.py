"""vorn_datastore SQL data store on SQLite."""

import datetime as dt

import pytest
import sqlalchemy as sa
from sqlalchemy import Boolean, Column, DateTime, String, Text

from vorn_datastore import BaseSQLDataStore, QueryFilter, QueryOptions, SQLAlchemySQLDataStore
from vorn_datastore.sql_data_store import declarative_base

Base = declarative_base()


class Message(Base):
    __tablename__ = "messages"
    id = Column(Text, primary_key=True)
    conversation_id = Column(Text)
    role = Column(Text)
    content = Column(Text)
    parent_id = Column(Text)
    created_time = Column(DateTime)
    is_active = Column(Boolean, default=True)
    feedback = Column(Text, default=None)
    metadata_ = Column(Text, default="{}")


class Conversation(Base):
    __tablename__ = "conversations"
    id = Column(String, primary_key=True)
    updated_time = Column(DateTime)
    metadata_ = Column(Text, default=None)


T0 = dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.UTC)


def message(id_, minutes, **fields):
    values = {"conversation_id": "c1", "role": "user", "content": id_, "created_time": T0 + dt.timedelta(minutes=minutes)}
    return Message(id=id_, **(values | fields))


@pytest.fixture
def store(tmp_path):
    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'history.db'}")
    yield store
    store.close()


def test_create_then_read_applies_defaults_filters_columns_and_order(store):
    assert isinstance(store, BaseSQLDataStore)
    store.create([message("u1", 0), message("a1", 1, role="assistant", parent_id="u1"), message("x", 2, conversation_id="c2")])
    store.create([message("u2", 3, is_active=False)])
    result = store.read(
        Message,
        filters=QueryFilter(conditions={"conversation_id": "c1", "is_active": True}),
        options=QueryOptions(columns=["id", "role", "parent_id", "metadata_", "feedback"], order_by="created_time", order_desc=True),
    )
    assert result.to_dict(orient="records") == [
        {"id": "a1", "role": "assistant", "parent_id": "u1", "metadata_": "{}", "feedback": None},
        {"id": "u1", "role": "user", "parent_id": None, "metadata_": "{}", "feedback": None},
    ]
    assert result.to_dict(orient="list")["id"] == ["a1", "u1"]
    oldest = store.read(Message, options=QueryOptions(order_by="created_time", limit=1)).to_dict("records")
    assert [row["id"] for row in oldest] == ["u1"]
    assert store.read(Message, filters=QueryFilter(conditions={"parent_id": None, "conversation_id": "c2"})).to_dict()[0]["id"] == "x"
    assert store.read(Message, filters=QueryFilter(conditions={"conversation_id": "none"})).to_dict("records") == []


def test_conversation_defaults_and_no_foreign_keys(store):
    store.create([Conversation(id="c1")])
    store.create([message("orphan", 0, conversation_id="no-such-conversation")])
    (row,) = store.read(Conversation).to_dict("records")
    assert row == {"id": "c1", "updated_time": None, "metadata_": None}


def test_update_returns_changed_row_count(store):
    store.create([message("u1", 0), message("u2", 1)])
    changed = store.update(Message, filters=QueryFilter(conditions={"id": "u1"}), update_values={"is_active": False, "content": ""})
    assert changed == 1
    rows = {r["id"]: r for r in store.read(Message).to_dict("records")}
    assert (rows["u1"]["is_active"], rows["u1"]["content"], rows["u2"]["is_active"]) == (False, "", True)
    assert store.update(Message, filters=QueryFilter(conditions={"id": "missing"}), update_values={"content": "x"}) == 0
    assert store.update(Conversation, filters=QueryFilter(conditions={"id": "c9"}), update_values={"updated_time": T0}) == 0


def test_update_without_conditions_is_refused_instead_of_rewriting_the_table(store):
    store.create([message("u1", 0)])
    with pytest.raises(ValueError, match="filter"):
        store.update(Message, filters=QueryFilter(conditions={}), update_values={"content": "all"})
    assert store.read(Message).to_dict("records")[0]["content"] == "u1"


def test_create_writes_all_rows_or_none(store):
    store.create([message("u1", 0)])
    with pytest.raises(sa.exc.IntegrityError):
        store.create([message("u2", 1), message("u1", 2)])
    assert [r["id"] for r in store.read(Message).to_dict("records")] == ["u1"]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.read(Message, filters=QueryFilter(conditions={"nope": 1})),
        lambda s: s.read(Message, options=QueryOptions(columns=["id", "nope"])),
        lambda s: s.read(Message, options=QueryOptions(order_by="nope; DROP TABLE messages")),
        lambda s: s.update(Message, filters=QueryFilter(conditions={"id": "u1"}), update_values={"nope": 1}),
    ],
)
def test_unknown_columns_are_refused(store, call):
    store.create([message("u1", 0)])
    with pytest.raises(ValueError, match="unknown column"):
        call(store)
    assert len(store.read(Message)) == 1


def test_values_are_bound_not_spliced(store):
    hostile = "x' OR '1'='1"
    store.create([message("u1", 0, content=hostile)])
    assert store.read(Message, filters=QueryFilter(conditions={"conversation_id": hostile})).to_dict() == []
    assert store.read(Message, filters=QueryFilter(conditions={"content": hostile})).to_dict()[0]["id"] == "u1"
