"""The engine's "vector store does not support keyword search" warning is logged each time an
engine is built; the library builds one per event loop, so for its own engines it is let through
once per process. Engines the host builds itself warn as the engine always does: after a manager
has come and gone, and while the library builds one of its own in another thread. Checked in a
fresh interpreter, where no earlier test has built an engine yet."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

COMMON = r"""
import asyncio, json, logging, sys, tempfile, threading, uuid
from mem0 import AsyncMemory, Memory
from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from vorn_memory import MemoryManager

class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.threadName, record.levelname, record.getMessage()))

records = Records()
engine_logger = logging.getLogger("mem0.memory.main")
engine_logger.addHandler(records)
engine_logger.setLevel(logging.DEBUG)

host, port = sys.argv[1].rsplit(":", 1)

def manager():
    return MemoryManager(config={
        "memory_store": {"provider": "elasticsearch", "config": {
            "host": host, "port": int(port), "user": "elastic", "password": "unused",
            "collection_name": f"warn-{uuid.uuid4().hex[:10]}", "embedding_model_dims": 8}},
        "embedding": {"provider": "vorn_inference",
                      "config": {"em_invoker": HashingEMInvoker(dimensions=8),
                                 "embedding_dims": 8}},
        "llm": {"provider": "vorn_inference", "config": {"lm_invoker": ScriptedLMInvoker()}},
    })

# An engine as a host builds it directly; with the library loaded, "elasticsearch" is the
# library's store, which has no keyword search.
def plain_config():
    return {
        "vector_store": {"provider": "elasticsearch", "config": {
            "host": host, "port": int(port), "user": "elastic", "password": "unused",
            "collection_name": f"plain-{uuid.uuid4().hex[:10]}", "embedding_model_dims": 8}},
        "embedder": {"provider": "openai", "config": {"api_key": "unused", "embedding_dims": 8}},
        "llm": {"provider": "openai", "config": {"api_key": "unused"}},
        "history_db_path": tempfile.mktemp(suffix=".db"),
    }

async def use(m):
    assert await m.list_memories(user_id="u", agent_id="a") == []

def keyword(seen):
    return [(thread, m) for thread, level, m in seen
            if level == "WARNING" and "does not support keyword search" in m]
"""

SEQUENCE = COMMON + r"""
# Engines built: two managers on one loop, one manager on two more loops, one in another thread.
first = manager()
async def two_managers():
    await use(first)
    second = manager()
    await use(second)
    await second.aclose()
asyncio.run(two_managers())
asyncio.run(use(first))
worker = threading.Thread(target=lambda: asyncio.run(use(manager())))
worker.start()
worker.join()
asyncio.run(first.aclose())
library = list(records.seen)

engine_logger.warning("another engine warning %s", "passes")
engine_logger.warning("another engine warning %s", "passes")
Memory.from_config(plain_config())
AsyncMemory.from_config(plain_config())
Memory.from_config(plain_config())
host_side = records.seen[len(library):]
print(json.dumps({
    "library": keyword(library), "host": keyword(host_side),
    "others": [m for _, _, m in host_side if m.startswith("another engine warning")],
    "filters": [getattr(f, "__name__", repr(f)) for f in engine_logger.filters]}))
"""

# The library builds an engine in its build thread, held at its warning by a filter of the host's
# own, while the host builds one directly on the main thread.
CONCURRENT = COMMON + r"""
asyncio.run(use(manager()))  # the library has had its one warning

inside, release = threading.Event(), threading.Event()

def hold_library_build(record):
    if (threading.current_thread() is not threading.main_thread()
            and "does not support keyword search" in record.getMessage()):
        inside.set()
        release.wait(60)
    return True

engine_logger.addFilter(hold_library_build)
worker = threading.Thread(target=lambda: asyncio.run(use(manager())))
worker.start()
assert inside.wait(120), "the library's second build never warned"
before = len(records.seen)
Memory.from_config(plain_config())
during = records.seen[before:]
release.set()
worker.join()
engine_logger.removeFilter(hold_library_build)
print(json.dumps({"during": keyword(during), "all": keyword(records.seen),
                  "filters": [getattr(f, "__name__", repr(f)) for f in engine_logger.filters]}))
"""


def run_program(program: str, es_url: str) -> dict:
    run = subprocess.run([sys.executable, "-c", program, es_url], cwd=ROOT,
                         env=dict(os.environ, PYTHONPATH=str(ROOT / "tests"),
                                  MEM0_TELEMETRY="False"),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_keyword_search_warning_once_for_the_library_and_always_for_the_host(es_url):
    seen = run_program(SEQUENCE, es_url)
    assert len(seen["library"]) == 1, seen["library"]
    assert seen["library"][0][1].startswith("The 'elasticsearch' vector store")
    # Only the library's own repeats are thinned: the engine's other messages all pass, repeats
    # included, and each engine the host builds warns.
    assert seen["others"] == ["another engine warning passes"] * 2
    assert [thread for thread, _ in seen["host"]] == ["MainThread"] * 3
    assert seen["filters"] == []  # the engine's logger is left as the host configured it


def test_a_host_engine_built_beside_a_library_build_still_warns(es_url):
    seen = run_program(CONCURRENT, es_url)
    assert [thread for thread, _ in seen["during"]] == ["MainThread"]
    # The library warned for its first engine, in its build thread, and not for the second one
    # built meanwhile.
    threads = [thread for thread, _ in seen["all"]]
    assert len(threads) == 2 and threads[1] == "MainThread" != threads[0], seen["all"]
    assert seen["filters"] == []
