"""Chat history package: lazy loading, exports and the table schema on SQLite."""

import os
import subprocess
import sys
import textwrap

import pytest

PACKAGE = "vorn_memory.chat_history_manager"


def run_fresh(code: str) -> str:
    env = dict(os.environ, MEM0_TELEMETRY="False", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # No time limit of its own: a fresh interpreter's imports take seconds alone and minutes on a
    # loaded machine; the suite's per-test limit catches a hang.
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_importing_the_library_leaves_the_package_unloaded_until_asked():
    out = run_fresh(
        f"""
        import sys, vorn_memory
        print(sorted(m for m in sys.modules if m.startswith("{PACKAGE}")))
        print(hasattr(vorn_memory, "chat_history_manager"))
        from {PACKAGE} import ChatHistoryManager
        print(ChatHistoryManager.__module__)
        print(vorn_memory.chat_history_manager.ChatHistoryManager is ChatHistoryManager)
        """
    )
    assert out.splitlines() == ["[]", "False", f"{PACKAGE}.chat_history_manager", "True"]


def test_a_submodule_can_be_imported_first():
    out = run_fresh(
        f"""
        from {PACKAGE}.chat_history_processor.similarity_based_chat_history_processor import (
            SimilarityBasedChatHistoryProcessor,
        )
        from {PACKAGE}.schema.schema import Base, MessageModel
        import {PACKAGE}.schema as schema
        print(SimilarityBasedChatHistoryProcessor.__name__, schema.MessageModel is MessageModel)
        print(MessageModel.metadata is Base.metadata)
        """
    )
    assert out.splitlines() == ["SimilarityBasedChatHistoryProcessor True", "True"]


def test_export_lists():
    import vorn_memory.chat_history_manager as pkg
    import vorn_memory.chat_history_manager.chat_history_processor as processors
    import vorn_memory.chat_history_manager.schema as schema
    from vorn_memory.chat_history_manager.chat_history_processor.chat_history_processor import (
        BaseChatHistoryProcessor,
    )

    assert pkg.__all__ == ["ChatHistoryManager"]
    assert processors.__all__ == ["LMBasedChatHistoryProcessor", "SimilarityBasedChatHistoryProcessor"]
    assert schema.__all__ == [
        "ConversationModel", "MessageModel", "MessagePair", "OperationType", "Parameter", "SchemaKey",
    ]
    assert not hasattr(processors, "BaseChatHistoryProcessor")
    for cls in (processors.LMBasedChatHistoryProcessor, processors.SimilarityBasedChatHistoryProcessor):
        assert issubclass(cls, BaseChatHistoryProcessor)


def test_vocabulary():
    from vorn_inference import Message
    from vorn_memory.chat_history_manager.schema import MessagePair, OperationType, Parameter, SchemaKey

    assert OperationType.RETRIEVE == "retrieve" and OperationType.STORE == "store"
    assert list(OperationType) == [OperationType.RETRIEVE, OperationType.STORE]
    assert SchemaKey.METADATA == "metadata_" and SchemaKey.ID == "id" and SchemaKey.UPDATED_TIME == "updated_time"
    assert type(SchemaKey.ID) is str and type(Parameter.OPERATION) is str
    names = [n for n in vars(Parameter) if n.isupper()]
    assert len(names) == 15 and all(getattr(Parameter, n) == n.lower() for n in names)
    assert MessagePair == tuple[Message, Message]


def test_processor_contract_is_abstract():
    import asyncio

    from vorn_memory.chat_history_manager.chat_history_processor.chat_history_processor import (
        BaseChatHistoryProcessor,
    )

    with pytest.raises(TypeError):
        BaseChatHistoryProcessor()

    class Delegating(BaseChatHistoryProcessor):
        async def process(self, message_pairs, user_message):
            return await super().process(message_pairs, user_message)

    with pytest.raises(NotImplementedError) as info:
        asyncio.run(Delegating().process([], user_message="q"))
    assert info.value.args == ()


def test_table_defaults_and_columns_on_sqlite(tmp_path):
    import datetime as dt

    from vorn_datastore import QueryFilter, SQLAlchemySQLDataStore
    from vorn_memory.chat_history_manager.schema import ConversationModel, MessageModel

    assert MessageModel.__tablename__ == "messages" and ConversationModel.__tablename__ == "conversations"
    assert list(MessageModel.__table__.c.keys()) == [
        "id", "conversation_id", "organization_id", "role", "content", "parent_id", "created_time",
        "is_active", "feedback", "source", "metadata_",
    ]
    assert list(ConversationModel.__table__.c.keys()) == [
        "id", "user_id", "chatbot_id", "organization_id", "title", "created_time", "updated_time",
        "is_active", "is_anonymized", "old_username", "metadata_",
    ]
    assert not MessageModel.__table__.foreign_keys

    store = SQLAlchemySQLDataStore(f"sqlite:///{tmp_path / 'db.sqlite'}")
    now = dt.datetime.now(dt.UTC)
    # No conversation row exists: messages only reference it by value.
    store.create([
        MessageModel(id="m1", conversation_id="c", organization_id="o", role="user", content="hi",
                     parent_id="c", created_time=now),
        MessageModel(id="m2", conversation_id="c", organization_id="o", role="assistant", content="yo",
                     parent_id="m1", created_time=now),
    ])
    store.create([ConversationModel(id="c")])
    row = store.read(MessageModel, filters=QueryFilter(conditions={"id": "m1"})).to_dict(orient="records")[0]
    assert (row["is_active"], row["feedback"], row["source"], row["metadata_"]) == (True, None, None, "{}")
    conv = store.read(ConversationModel).to_dict(orient="records")[0]
    assert (conv["is_active"], conv["is_anonymized"], conv["old_username"], conv["metadata_"]) == (True, True, None, None)
    store.close()
