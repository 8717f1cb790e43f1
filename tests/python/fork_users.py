"""Run as a script by test_fork_connections.py (never imported by pytest, so the pytest worker
itself never forks): a manager made and used in this process, then forked, and every process
adds and searches for its own user only. Prints one JSON line per process: what it got that
belongs to another user, and which of its adds were not reported or not stored.

    fork_users.py SETTINGS_JSON

SETTINGS_JSON: es_url, history, collection, mode ("thread": one child while a second thread of
the parent is mid-call; "prefork": 4 children, the parent only waits), rounds, graph (neo4j
uri/user/password or null).
"""

from __future__ import annotations

import asyncio
import faulthandler
import json
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent), str(HERE)]

from doubles.lm import ScriptedLMInvoker  # noqa: E402
from integration_support import extract_graph, extract_memories, public_config  # noqa: E402
from integration_support import user_turns  # noqa: E402
from vorn_memory import MemoryManager  # noqa: E402
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings  # noqa: E402

settings = json.loads(sys.argv[1])
AGENT = "fork-agent"
STUCK_AFTER = 300


def build() -> MemoryManager:
    graph = settings["graph"]
    kg = None
    if graph:
        kg = {"text_to_graph": {"lm_invoker": ScriptedLMInvoker(default=extract_graph)},
              "graph_data_store": {"config": graph}}
    config = public_config(settings["es_url"], settings["history"],
                           collection=settings["collection"], knowledge_graph=kg)
    config["llm"]["config"]["lm_invoker"] = ScriptedLMInvoker(default=extract_memories)
    return MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
        retention_enabled=False, dedupe_enabled=False))


manager = build()


def user_of(label: str) -> str:
    return f"{settings['collection']}-{label}"


def note(label: str, i: int) -> str:
    # Every word the graph keeps of it (lower-cased) still names the user it belongs to.
    return f"Marker{label} works at Firm{label} note {i}"


async def one_round(label: str, i: int, report: dict) -> None:
    user = user_of(label)
    text = note(label, i)
    added = await manager.add(user, AGENT, user_turns(text))
    if text not in [m.content for m in added]:
        report["unreported_adds"].append([text, [m.content for m in added]])
    found = await manager.search(f"Marker{label} Firm{label}", user_id=user, agent_id=AGENT)
    report["searches"] += 1
    for chunk in found:
        if label not in chunk.content.lower():
            report["foreign"].append(chunk.content)


def run_rounds(label: str, rounds: int) -> dict:
    report = {"label": label, "pid": os.getpid(), "searches": 0, "foreign": [],
              "unreported_adds": [], "errors": []}
    for i in range(rounds):
        # A round stuck on what the process inherited ends it with every thread's stack; the
        # limit is per round, far past what a slow machine takes for one add and one search.
        faulthandler.dump_traceback_later(STUCK_AFTER, exit=True)
        try:
            asyncio.run(one_round(label, i, report))
        except Exception as error:  # noqa: BLE001 - every failure is part of the report
            report["errors"].append(f"{type(error).__name__}: {error}"[:300])
    faulthandler.cancel_dump_traceback_later()
    return report


def emit(report: dict, out) -> None:
    # A few samples and the count keep every line well under a pipe's buffer.
    if "foreign" in report:
        report["foreign_count"] = len(report["foreign"])
        report["foreign"] = report["foreign"][:5]
    out.write(json.dumps(report) + "\n")
    out.flush()


def busy(label: str, stop: threading.Event, calls: list) -> None:
    """A second thread of the parent: adds and searches without pause, so a fork finds it
    mid-call."""
    i = 1000
    while not stop.is_set():
        report = {"searches": 0, "foreign": [], "unreported_adds": []}
        try:
            asyncio.run(one_round(label, i, report))
        except Exception:  # noqa: BLE001 - the main rounds report what matters
            pass
        calls.append(report)
        i += 1


def hold_history(started: threading.Event) -> None:
    """A second thread of the parent inside a history transaction, as the engine's writes are,
    when the main thread forks."""
    async def inside() -> None:
        await manager.search("anything", user_id=user_of("holder"), agent_id=AGENT)
        database = manager._client.client.db  # held by this loop while it runs
        with database._lock:
            database.connection.execute("BEGIN IMMEDIATE")
            started.set()
            time.sleep(1.0)
            database.connection.execute("COMMIT")

    asyncio.run(inside())


def main() -> None:
    rounds = settings["rounds"]
    # Used before the fork: connections to the store (and the graph) are open and idle.
    warm = run_rounds("warm", 2)
    assert not warm["errors"], warm
    read_end, write_end = os.pipe()
    out = os.fdopen(write_end, "w")
    if settings["mode"] == "thread":
        stop, calls = threading.Event(), []
        thread = threading.Thread(target=busy, args=("parent", stop, calls), daemon=True)
        thread.start()
        while len(calls) < 2:
            time.sleep(0.01)
        time.sleep(0.05)
        labels = ["child"]
    elif settings["mode"] == "history":
        started = threading.Event()
        threading.Thread(target=hold_history, args=(started,), daemon=True).start()
        assert started.wait(30)
        labels = ["child"]
    else:
        labels = [f"worker{n}" for n in range(4)]
    children = []
    for label in labels:
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            code = 0
            try:
                emit(run_rounds(label, rounds), out)
            except BaseException as error:  # noqa: BLE001
                emit({"label": label, "crash": repr(error)}, out)
                code = 1
            finally:
                os._exit(code)
        children.append(pid)
    out_parent = out
    if settings["mode"] == "history":
        emit(run_rounds("parent", rounds), out_parent)
    if settings["mode"] == "thread":
        emit(run_rounds("parent", rounds), out_parent)
        stop.set()
        thread.join(60)
        foreign = [c for r in calls for c in r["foreign"]]
        emit({"label": "parent-thread", "pid": os.getpid(), "searches": sum(
            r["searches"] for r in calls), "foreign": foreign, "unreported_adds": [],
              "errors": []}, out_parent)
    for pid in children:
        _, status = os.waitpid(pid, 0)
        emit({"label": f"exit-{pid}", "status": status}, out_parent)
    out_parent.close()
    with os.fdopen(read_end) as lines:
        sys.stdout.write(lines.read())
    sys.stdout.flush()
    asyncio.run(manager.aclose())


if __name__ == "__main__":
    main()
