"""The engine's "vector store does not support keyword search" warning is logged each time an
engine is built; the library builds one per event loop, so it is let through once per process.
Checked in a fresh interpreter, where no earlier test has built an engine yet."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

PROGRAM = r"""
import asyncio, json, logging, sys, threading, uuid
from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from vorn_memory import MemoryManager

class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        self.seen.append((record.levelname, record.getMessage()))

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

async def use(m):
    assert await m.list_memories(user_id="u", agent_id="a") == []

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

engine_logger.warning("another engine warning %s", "passes")
engine_logger.warning("another engine warning %s", "passes")
once = [f for f in engine_logger.filters
        if getattr(f, "__name__", "") == "_keyword_search_warning_once"]
print(json.dumps({"records": records.seen, "filters": len(once)}))
"""


def test_keyword_search_warning_once_per_process(es_url):
    run = subprocess.run([sys.executable, "-c", PROGRAM, es_url], cwd=ROOT,
                         env=dict(os.environ, PYTHONPATH=str(ROOT / "tests"),
                                  MEM0_TELEMETRY="False"),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    keyword = [m for level, m in seen["records"] if "does not support keyword search" in m]
    assert len(keyword) == 1, seen["records"]
    assert keyword[0].startswith("The 'elasticsearch' vector store")
    # Only that warning is thinned: the engine's other messages all pass, repeats included.
    assert [m for _, m in seen["records"] if m.startswith("another engine warning")] == [
        "another engine warning passes"] * 2
    assert seen["filters"] == 1  # installed once, however many engines were built
