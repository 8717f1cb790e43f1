"""Closing a manager while the host's calls go on never crashes the host: adds and updates keep
running on it through `aclose()` and after, on the host's loop and on another thread's loop, with
and without a graph. The engine a close lets go is closed only once no call holds it; a call that
begins during or after the close finishes on that engine or builds a new one, and every answered
write is stored whole."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from integration_support import public_config, remove_graph
from services_fixtures import unique_name
from vorn_memory import MemoryManager

TESTS = Path(__file__).resolve().parents[1]

# One child: cycles of one manager each. Four tasks add new texts and one updates a memory in a
# loop; once an add has answered the manager is closed, the tasks go on until a call begun after
# the close has answered too, then they are cancelled. The cycles alternate a graph on and off
# and where the calls run: the host's loop, another thread's loop (the close there too), or the
# adds on the host's loop and the updates on the other thread's (the close on the host's).
CHILD = textwrap.dedent("""
    import asyncio, json, logging, random, sqlite3, sys, threading, uuid
    sys.path[:0] = [{tests!r}, {python_tests!r}]
    from doubles.lm import ScriptedLMInvoker
    from integration_support import (es_client, extract_graph, graph_section, public_config,
                                     user_turns)
    from services_fixtures import elasticsearch_url, neo4j_settings
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    logging.basicConfig(level=logging.WARNING)
    history, collection, cycles, seed = sys.argv[1], {collection!r}, int(sys.argv[2]), sys.argv[3]
    every_shape = sys.argv[4] == "every-shape"
    rng = random.Random(seed)
    quiet = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
    owner, agent = "u" + uuid.uuid4().hex[:8], "a1"
    print("OWNER", owner, flush=True)
    added, updated, tried = [], {{}}, {{}}  # (id, text); id -> answered texts; id -> tried texts

    other = asyncio.new_event_loop()
    runner = threading.Thread(target=other.run_forever, name="other-loop", daemon=True)
    runner.start()

    def on(loop, coro):
        if loop is other:
            return asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coro, other))
        return asyncio.ensure_future(coro)

    async def cycle(c, graph, where):
        section = (graph_section(neo4j_settings(), ScriptedLMInvoker(default=extract_graph))
                   if graph else None)
        manager = MemoryManager(config=public_config(elasticsearch_url(), history,
                                                     collection=collection,
                                                     knowledge_graph=section),
                                maintenance_settings=quiet)
        first = await manager.add(owner, agent, user_turns(f"Seed{{c}} works at Base{{c}}"))
        target = first[0].id
        here = asyncio.get_running_loop()
        adds_on = other if where == "other" else here
        updates_on = here if where == "host" else other
        closing = threading.Event()
        answered = threading.Event()
        after_close = threading.Event()

        async def adder(k):
            i = 0
            while True:
                i += 1
                begun_after = closing.is_set()
                text = f"Pat{{c}}k{{k}}n{{i}} lives in Town{{c}}k{{k}}n{{i}}"
                for chunk in await manager.add(owner, agent, user_turns(text)):
                    added.append((chunk.id, chunk.content))
                answered.set()
                if begun_after:
                    after_close.set()

        async def updater():
            i = 0
            while True:
                i += 1
                text = f"Seed{{c}} works at Corp{{c}}n{{i}}"
                tried.setdefault(target, []).append(text)
                if await manager.update(target, new_content=text, user_id=owner,
                                        agent_id=agent) is not None:
                    updated.setdefault(target, []).append(text)

        tasks = [on(adds_on, adder(k)) for k in range(4)] + [on(updates_on, updater())]
        while not answered.is_set():
            await asyncio.sleep(0.01)
        await asyncio.sleep(rng.uniform(0, 0.3))
        closing.set()
        if where == "other":
            await on(other, manager.aclose())
        else:
            await manager.aclose()
        # The calls go on until one begun after the close has answered, a little longer, then
        # their callers give up on them.
        while not after_close.is_set():
            assert not any(t.done() for t in tasks), [t for t in tasks if t.done()]
            await asyncio.sleep(0.01)
        await asyncio.sleep(rng.uniform(0, 0.3))
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    async def main():
        for c in range(cycles):
            if every_shape:
                await cycle(c, graph=c % 2 == 1, where=("host", "other", "both")[c // 2 % 3])
            else:  # the shape first seen crashing: the host's loop, no graph
                await cycle(c, graph=False, where="host")
        print("CYCLES", cycles, flush=True)

    asyncio.run(main())
    other.call_soon_threadsafe(other.stop)
    runner.join()
    other.close()

    # What was answered is stored: each added memory with its ADD row, each answered update as an
    # UPDATE row, and each updated memory's text is the last answered or one tried after it.
    es = es_client(elasticsearch_url())
    es.indices.refresh(index=collection)
    ids = sorted({{m for m, _ in added}} | set(updated))
    docs = {{}}
    for at in range(0, len(ids), 500):
        for d in es.mget(index=collection, ids=ids[at:at + 500])["docs"]:
            if d.get("found"):
                docs[d["_id"]] = d["_source"]
    with sqlite3.connect(history) as db:
        rows = db.execute("SELECT memory_id, new_memory, event FROM history").fetchall()
    events = {{(m, e) for m, _, e in rows}}
    texts = {{(m, t, e) for m, t, e in rows}}
    missing = [a for a in added if a[0] not in docs or (a[0], "ADD") not in events]
    wrong = [a for a in added if a[0] in docs and docs[a[0]]["metadata"]["data"] != a[1]
             and a[0] not in updated]
    unrecorded = [(m, t) for m, ts in updated.items() for t in ts if (m, t, "UPDATE") not in texts]
    stale = []
    for m, ts in updated.items():
        later = tried[m][tried[m].index(ts[-1]):]
        if m not in docs or docs[m]["metadata"]["data"] not in later:
            stale.append((m, docs.get(m, {{}}).get("metadata", {{}}).get("data"), ts[-1]))
    print("RESULT", json.dumps({{"added": len(added), "updated": sum(map(len, updated.values())),
                                "missing": missing[:5], "wrong": wrong[:5],
                                "unrecorded": unrecorded[:5], "stale": stale[:5]}}), flush=True)
""")

CHILDREN, CYCLES = 5, 40
# Under the sanitizer (scripts/sanitize) one shape, fewer cycles and children at a time: a
# sanitized child runs several times slower.
SANITIZED = "LD_PRELOAD" in os.environ


@pytest.mark.timeout(1500)  # five children of forty cycles each on a loaded 2-CPU machine
def test_aclose_while_calls_go_on_never_crashes_and_keeps_every_answered_write(
        es_url, neo4j_auth, tmp_path):
    collection = unique_name("close_race")
    script = tmp_path / "close_race.py"
    script.write_text(CHILD.format(tests=str(TESTS), python_tests=str(TESTS / "python"),
                                   collection=collection))
    # Made once here, so the children do not all race to create it.
    seed = MemoryManager(config=public_config(es_url, str(tmp_path / "seed.db"),
                                              collection=collection))
    asyncio.run(seed.list_memories(user_id="nobody", agent_id="nobody"))
    asyncio.run(seed.aclose())
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONFAULTHANDLER": "1"}
    cycles = 10 if SANITIZED else CYCLES
    shapes = "host-loop" if SANITIZED else "every-shape"

    def child(n):
        return subprocess.run(
            [sys.executable, str(script), str(tmp_path / f"history{n}.db"), str(cycles),
             f"{n}", shapes], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=1400)

    at_once = 2 if SANITIZED else CHILDREN
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        done = list(pool.map(child, range(CHILDREN)))
    try:
        # 0 ended by a signal (nor by any other failure), and no call met a closed connection
        # pool (the store's or the retry store's) or a closed graph connection.
        failed = [(p.returncode, p.stdout[-500:], p.stderr[-3000:]) for p in done
                  if p.returncode != 0]
        assert not failed, ([code for code, *_ in failed], failed[:2])
        for sign in ("Pool is closed", "closed connection", "Exception ignored"):
            met = [p.stderr[max(0, p.stderr.index(sign) - 1500):][:3000] for p in done
                   if sign in p.stderr]
            assert not met, (sign, met[:2])
        for p in done:
            assert f"CYCLES {cycles}" in p.stdout, p.stdout[-500:]
            result = json.loads(p.stdout.split("RESULT ", 1)[1])
            assert result["added"] > 0 and result["updated"] > 0, result
            assert not (result["missing"] or result["wrong"] or result["unrecorded"]
                        or result["stale"]), result
    finally:
        for p in done:
            for line in p.stdout.splitlines():
                if line.startswith("OWNER "):
                    remove_graph(neo4j_auth, line.split()[1])
