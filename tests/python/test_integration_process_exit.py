"""A process that used a MemoryManager ends cleanly: the background inference loop and the
maintenance scheduler threads are still alive when the script returns (no aclose), and the exit
hooks stop them without a hang, a traceback or a crash."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from integration_support import public_config
from services_fixtures import unique_name
from vorn_memory import MemoryManager

TESTS = Path(__file__).resolve().parents[1]

SCRIPT = textwrap.dedent("""
    import asyncio, datetime as dt, sys, threading
    sys.path[:0] = [{tests!r}, {python_tests!r}]
    from integration_support import public_config, user_turns
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance import scheduler
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    now = dt.datetime.now().astimezone()
    due = {due!r}
    settings = MemoryMaintenanceSettings(
        retention_enabled=True, dedupe_enabled=True, cron_day=now.strftime("%a").lower(),
        cron_hour=now.hour if due else (now.hour + 12) % 24, cron_minute=now.minute)
    manager = MemoryManager(config=public_config({es_url!r}, {history!r}),
                            maintenance_settings=settings)

    async def use():
        await manager.add("u1", "a1", user_turns("Alice works at Acme"))
        return await manager.search("Acme", user_id="u1", agent_id="a1")

    found = asyncio.run(use())
    assert [c.content for c in found] == ["Alice works at Acme"], found
    names = {{t.name for t in threading.enumerate() if t.is_alive()}}
    assert "vorn-memory-mem0-runtime-loop" in names, names
    assert sum(n.startswith("memory-maintenance-") for n in names) == 2, names
    assert len(scheduler._SCHEDULERS) == 2
    print("READY", flush=True)
    # No aclose: the manager is still referenced when the interpreter shuts down.
""")


@pytest.mark.parametrize("due", [False, True], ids=["idle-schedulers", "run-due-at-exit"])
def test_process_exits_cleanly_with_background_threads_alive(es_url, tmp_path, due):
    script = tmp_path / "use_manager.py"
    script.write_text(SCRIPT.format(tests=str(TESTS), python_tests=str(TESTS / "python"),
                                    es_url=es_url, history=str(tmp_path / "history.db"), due=due))
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONFAULTHANDLER": "1"}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip().endswith("READY"), done.stdout
    # asyncio.run may still report the retrieval-time flush it re-created while cancelling;
    # that is a warning line, not a failure of the exit.
    for sign in ("Traceback", "Fatal Python error", "Exception ignored", "Error in atexit"):
        assert sign not in done.stderr, done.stderr[-4000:]


BLOCKED_RUN = textwrap.dedent("""
    import asyncio, logging, threading
    logging.basicConfig(level=logging.WARNING)
    from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as runtime

    never, inside = threading.Event(), threading.Event()

    def never_returns():
        inside.set()
        never.wait()

    def blocked():
        try:  # the library's own loop runs a call that never returns, in a worker thread
            runtime.run_awaitable_on_background_loop(asyncio.to_thread(never_returns))
        except RuntimeError:
            pass  # the loop was stopped at exit

    threading.Thread(target=blocked, daemon=True).start()
    assert inside.wait(60)
    print("READY", flush=True)
""")


def test_exit_is_bounded_with_a_run_blocked_in_a_worker_thread(tmp_path):
    script = tmp_path / "blocked_run.py"
    script.write_text(BLOCKED_RUN)
    env = {**os.environ, "MEM0_TELEMETRY": "False"}
    # The host joins every worker thread at exit: without a bound this never returns.
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == "READY"
    assert "worker_thread_left_running" in done.stderr, done.stderr[-4000:]
    for sign in ("Traceback", "Fatal Python error", "Exception ignored"):
        assert sign not in done.stderr, done.stderr[-4000:]


GIVEN_UP_ADDS = textwrap.dedent("""
    import asyncio, logging, sys, uuid
    sys.path[:0] = [{tests!r}, {python_tests!r}]
    from doubles.lm import ScriptedLMInvoker
    from fault_proxy import Fault, FaultProxy
    from integration_support import extract_graph, graph_section, public_config, user_turns
    from services_fixtures import elasticsearch_url, neo4j_settings, unique_name
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    logging.basicConfig(level=logging.ERROR)
    quiet = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
    proxy = FaultProxy(elasticsearch_url())
    collection = unique_name("exit_given_up")
    graph = (graph_section(neo4j_settings(), ScriptedLMInvoker(default=extract_graph))
             if {graph!r} else None)
    config = public_config(proxy.url, {history!r}, collection=collection, knowledge_graph=graph)
    owner = "u" + uuid.uuid4().hex[:6]

    async def add(text, give_up_after=None):
        # A manager per run, never closed: its start-up work may still be running at exit.
        manager = MemoryManager(config=config, maintenance_settings=quiet)
        call = manager.add(owner, "agent", user_turns(text))
        try:
            await (call if give_up_after is None else asyncio.wait_for(call, give_up_after))
        except Exception as error:
            print("gave up:", type(error).__name__, flush=True)

    asyncio.run(add("Ivan works at Acme"))
    for path in ("_bulk", "_search", "_mget"):
        for delay in (0.01, 0.05, 0.1, 0.2):
            proxy.clear()
            proxy.inject(None, path, Fault.status(500))
            asyncio.run(add(f"Ivan lives in Town{{path[1:]}}{{int(delay * 100)}}", delay))
    proxy.close()
    print("READY", flush=True)
""")


@pytest.mark.parametrize("graph", [False, True], ids=["vectors-only", "with-graph"])
def test_exit_after_given_up_adds_on_failing_store_does_not_crash(tmp_path, graph):
    # Each run leaves a manager whose start-up work runs on in the background, and an add given
    # up on while the store fails; the interpreter then exits with that work still under way.
    script = tmp_path / "given_up_adds.py"
    script.write_text(GIVEN_UP_ADDS.format(tests=str(TESTS), python_tests=str(TESTS / "python"),
                                           history=str(tmp_path / "history.db"), graph=graph))
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONFAULTHANDLER": "1"}
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith("READY"), done.stdout + done.stderr
    assert "Fatal Python error" not in done.stderr, done.stderr


# A host thread in the middle of every kind of call when the interpreter exits: searches, adds,
# updates and deletes run side by side on one manager (with a maintenance pass due), and the main
# thread exits as soon as each kind has answered once, so all of them are mid-call.
MID_CALL_EXIT = textwrap.dedent("""
    import asyncio, datetime as dt, logging, sys, threading, time, uuid
    sys.path[:0] = [{tests!r}, {python_tests!r}]
    from doubles.lm import ScriptedLMInvoker
    from integration_support import extract_graph, graph_section, public_config, user_turns
    from services_fixtures import elasticsearch_url, neo4j_settings
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    logging.basicConfig(level=logging.CRITICAL)
    driver, aclose, graph = {driver!r}, {aclose!r}, {graph!r}
    due = dt.datetime.now().astimezone() - dt.timedelta(minutes=2)
    settings = MemoryMaintenanceSettings(
        retention_enabled=True, dedupe_enabled=True,
        cron_day=["mon", "tue", "wed", "thu", "fri", "sat", "sun"][due.weekday()],
        cron_hour=due.hour, cron_minute=due.minute)
    section = graph_section(neo4j_settings(), ScriptedLMInvoker(default=extract_graph)) if graph else None
    # The shape's children share its collection, each with its own user and history file.
    manager = MemoryManager(config=public_config(elasticsearch_url(), sys.argv[1],
                                                 collection={collection!r}, knowledge_graph=section),
                            maintenance_settings=settings)
    owner, agent = "u" + uuid.uuid4().hex[:8], "a1"
    answered, errors = {{}}, {{}}
    every_kind = threading.Event()

    async def seed():
        found = []
        for i in range(6):
            found += await manager.add(owner, agent, user_turns(f"Bob{{i}} works at Acme{{i}}"))
        return [m.id for m in found]

    ids = asyncio.run(seed())

    async def calls(kind):
        i = 0
        while True:
            i += 1
            try:
                await call(kind, i)
            except Exception as error:
                errors[kind] = repr(error)[:200]
                await asyncio.sleep(0.01)  # the exit may have begun: the host goes on calling
                continue
            answered[kind] = answered.get(kind, 0) + 1
            if len(answered) == 4:
                every_kind.set()

    async def call(kind, i):
        if kind == "search":
            await manager.search("Acme", user_id=owner, agent_id=agent)
        elif kind == "add":
            await manager.add(owner, agent, user_turns(f"Ann{{i}} lives in Town{{i}}"))
        elif kind == "update":
            await manager.update(ids[i % 3], new_content=f"Bob{{i}} works at Corp{{i}}",
                                 user_id=owner, agent_id=agent)
        else:
            await manager.delete(memory_ids=[ids[3 + i % 3]], user_id=owner, agent_id=agent)

    async def all_calls():
        await asyncio.gather(*(calls(k) for k in ("search", "add", "update", "delete")))

    def report():
        print("MID-CALL", sorted(answered), flush=True)

    if driver == "daemon":
        threading.Thread(target=asyncio.run, args=(all_calls(),), daemon=True).start()
        assert every_kind.wait(400), (answered, errors)
        report()
        if aclose:
            asyncio.run(manager.aclose())
        sys.exit(0)

    async def main():
        busy = asyncio.ensure_future(all_calls())
        while not every_kind.is_set():
            assert not busy.done(), busy
            await asyncio.sleep(0.01)
        report()
        if aclose:
            await manager.aclose()
        sys.exit(0)

    asyncio.run(main())
""")

# Each value of each setting in at least 20 exits: the host's daemon thread mid-call (as reported)
# and its own loop (the main thread's, exiting with its tasks mid-call), with and without
# aclose(), a graph and the step processes on and off.
EXIT_SHAPES = [
    pytest.param("daemon", False, False, "off", id="daemon-thread"),
    pytest.param("daemon", True, True, "on", id="daemon-thread-aclose-graph-steps"),
    pytest.param("loop", False, True, "off", id="own-loop-graph"),
]


# An exit still running this long after its interpreter said every kind of call had answered has
# hung: it takes seconds, and under the sanitizer on a loaded machine well under a minute.
HUNG_EXIT_SECONDS = 180


@pytest.mark.timeout(1200)  # the children's starts on a loaded machine, and room to report a hang
@pytest.mark.parametrize("driver,aclose,graph,steps", EXIT_SHAPES)
def test_exit_with_every_kind_of_call_in_flight_ends_with_its_own_status(es_url, tmp_path, driver,
                                                                         aclose, graph, steps):
    collection = unique_name("exit_mid_call")
    script = tmp_path / "mid_call_exit.py"
    script.write_text(MID_CALL_EXIT.format(
        tests=str(TESTS), python_tests=str(TESTS / "python"), driver=driver, aclose=aclose,
        graph=graph, collection=collection))
    # Made once here, so the children do not all race to create it on a busy node.
    seed = MemoryManager(config=public_config(es_url, str(tmp_path / "seed.db"),
                                              collection=collection))
    asyncio.run(seed.list_memories(user_id="nobody", agent_id="nobody"))
    asyncio.run(seed.aclose())
    env = {**os.environ, "MEM0_TELEMETRY": "False", "VORN_MEMORY_STEP_PROCESSES": steps}

    def exit_once(n):
        history = str(tmp_path / f"history{n}.db")
        with open(tmp_path / f"stderr{n}", "w+") as errors, subprocess.Popen(
                [sys.executable, str(script), history], cwd=tmp_path, env=env,
                stdout=subprocess.PIPE, stderr=errors, text=True) as proc:
            # Its start and its calls take what the machine gives them; its exit is timed from
            # the line it prints once every kind of call has answered.
            said = ""
            while line := proc.stdout.readline():
                said += line
                if line.startswith("MID-CALL"):
                    break
            try:
                out, _ = proc.communicate(timeout=HUNG_EXIT_SECONDS)
                status = proc.returncode
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
                status = "hung"
            errors.seek(0)
            return subprocess.CompletedProcess(proc.args, status, said + out, errors.read())

    # Children side by side (fewer with step processes, each starting its own, and under the
    # sanitizer): an exit's outcome depends on timing, not on the machine being idle.
    at_once = 10 if steps == "off" else 4
    if "LD_PRELOAD" in os.environ:
        at_once = max(2, at_once // 3)
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        done = list(pool.map(exit_once, range(20)))
    failed = [(p.returncode, p.stdout[-300:], p.stderr[-1500:]) for p in done
              if p.returncode != 0]
    assert not failed, ([code for code, *_ in failed], failed[:3])
    # Every child was inside all four kinds of call when it exited.
    assert all(p.stdout.strip().splitlines()[-1:] ==
               ["MID-CALL ['add', 'delete', 'search', 'update']"] for p in done), \
        [p.stdout[-300:] for p in done]
