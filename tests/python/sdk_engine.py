"""The real in-process engine for the client's tests: the suite's Elasticsearch as the vector
store, the hashing embedder, a scripted language model that keeps every tea or coffee line."""

import sqlite3

from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from services_fixtures import unique_name
from vorn_inference.schema.message import Message

DIMS = 64


def facts_of(call):
    """Extraction answer: one memory per line of the conversation that mentions tea or coffee."""
    lines = [line.split(": ", 1)[-1] for line in call.text.splitlines()]
    return {"memory": [{"text": line} for line in lines
                       if ("tea" in line or "coffee" in line) and len(line) < 80]}


def turns(*pairs):
    return [Message(role=role, contents=[text]) for role, text in pairs]


def engine_config(es_url, tmp_path, **store_options):
    host, port = es_url.rsplit(":", 1)
    return {
        "vector_store": {"provider": "elasticsearch",
                         "config": {"host": host, "port": int(port), "user": "elastic",
                                    "password": "secret", "collection_name": unique_name("sdk"),
                                    "embedding_model_dims": DIMS, **store_options}},
        "llm": {"provider": "vorn_inference",
                "config": {"lm_invoker": ScriptedLMInvoker(default=facts_of)}},
        "embedder": {"provider": "vorn_inference",
                     "config": {"em_invoker": HashingEMInvoker(dimensions=DIMS),
                                "embedding_dims": DIMS}},
        "history_db_path": str(tmp_path / "history.db"),
        "version": "v1.1",
        "vorn_disable_mem0_graph": True,
    }


def history_events(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT memory_id, event, is_deleted FROM history").fetchall()
