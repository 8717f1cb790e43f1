"""The engine's compute-only steps (entity extraction, lemmatising) of a library call run in worker
processes of the call's lane when VORN_MEMORY_STEP_PROCESSES asks for them, so a burst of writes'
steps does not take the interpreter lock a read's steps wait for; they answer as the steps would
here, a killed or stopped process costs a call at most the step's limit, they import nothing from
the host's working folder, and they end with the host's process however it ends."""

import asyncio
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SCOPE = {"user_id": "u1", "agent_id": "a1"}
SERVE = "_serve_cpu_steps"
SETTING = "VORN_MEMORY_STEP_PROCESSES"
# How long a step may go unanswered before it runs here instead (as the library states it).
STEP_LIMIT = 2.0
# A step process imports the engine and loads two pipelines: seconds, more on a busy machine.
START_BOUND = 120.0


def alive(pid):
    """True while `pid` runs (an ended child not yet reaped reads as ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def step_processes(parent=None):
    """Pids of the processes serving steps whose parent is `parent` (this process by default)."""
    parent = os.getpid() if parent is None else parent
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == parent and SERVE.encode() in cmdline:
            found.append(int(entry.name))
    return sorted(found)


@pytest.fixture
def lane_steps_here(monkeypatch):
    """Names of the library's lane threads that ran a spaCy pipeline in this process."""
    from mem0.utils import spacy_models

    ran = []
    for name in ("get_nlp_full", "get_nlp_lemma"):
        original = getattr(spacy_models, name)

        def counted(*args, _original=original, **kwargs):
            thread = threading.current_thread().name
            if thread.startswith(("vorn-memory-read", "vorn-memory-write")):
                ran.append(thread)
            return _original(*args, **kwargs)

        monkeypatch.setattr(spacy_models, name, counted)
    return ran


@pytest.fixture
def client(es_url, tmp_path, direct, monkeypatch):
    monkeypatch.setenv(SETTING, "on")
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    texts = ["Alice drinks tea at Acme", "Bob likes coffee in Paris", "Carol brews tea at home"]

    async def seed():
        await asyncio.gather(*(client.add(messages=turns(("user", t)), **SCOPE) for t in texts))
    asyncio.run(seed())
    index = config["vector_store"]["config"]["collection_name"]
    yield client
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


def found(chunks):
    return sorted((c.id, round(c.score, 6)) for c in chunks)


def search(client, query="who drinks tea at Acme"):
    return found(asyncio.run(client.search(query, **SCOPE)))


def searched_here(client, ran, query="who drinks tea at Acme"):
    """The search with its steps run in this process (the engine's names made other callables)."""
    import mem0.memory.main as engine

    with pytest.MonkeyPatch.context() as patch:
        for name in ("extract_entities", "lemmatize_for_bm25"):
            original = getattr(engine, name)
            patch.setattr(engine, name, lambda *a, _original=original, **k: _original(*a, **k))
        ran.clear()
        answer = search(client, query)
    assert ran, "the steps did not run here"
    ran.clear()
    return answer


def wait_until_steps_leave(client, ran, *, writes: bool):
    """Calls (one asyncio.run each) until a search (and an add) runs no spaCy step here."""
    deadline = time.monotonic() + START_BOUND
    n = 0
    while True:
        ran.clear()
        search(client)
        if writes:
            asyncio.run(client.add(messages=turns(("user", f"Dan{n} drinks tea at Firm{n}")),
                                   **SCOPE))
        if not ran:
            return
        assert time.monotonic() < deadline, (f"steps still ran here: {ran}", step_processes())
        n += 1
        time.sleep(0.5)


def test_reads_and_writes_steps_leave_the_process_and_answer_as_here(client, lane_steps_here):
    # The first calls run their steps here while the processes start.
    assert search(client)
    wait_until_steps_leave(client, lane_steps_here, writes=True)
    here = searched_here(client, lane_steps_here)
    assert here and search(client) == here

    async def burst():
        adds = [client.add(messages=turns(("user", f"Eve{i} drinks tea at Shop{i}")), **SCOPE)
                for i in range(16)]
        reads = [client.search("who drinks tea at Acme", **SCOPE) for _ in range(4)]
        lists = [client.list_memories(**SCOPE) for _ in range(2)]
        return await asyncio.gather(*adds, *reads, *lists)

    lane_steps_here.clear()
    results = asyncio.run(burst())
    assert not lane_steps_here, lane_steps_here
    assert all(results[:16]), "an add stored nothing"
    # A second thread's own loop uses the same processes.
    out = []
    worker = threading.Thread(target=lambda: out.append(search(client)))
    worker.start()
    worker.join(60)
    assert out and out[0] and not lane_steps_here, lane_steps_here
    # The memories the burst made are found with their entity links.
    eve = search(client, "Eve3 drinks tea at Shop3")
    assert eve and not lane_steps_here
    assert eve == searched_here(client, lane_steps_here, "Eve3 drinks tea at Shop3")


def test_a_killed_step_process_costs_no_call_and_is_replaced(client, lane_steps_here):
    wait_until_steps_leave(client, lane_steps_here, writes=True)
    first = search(client)
    killed = step_processes()
    assert len(killed) >= 2, killed
    for pid in killed:
        os.kill(pid, signal.SIGKILL)
    # Calls made while the processes are gone still answer, the same.
    assert search(client) == first
    asyncio.run(client.add(messages=turns(("user", "Fay drinks tea at Mill")), **SCOPE))
    wait_until_steps_leave(client, lane_steps_here, writes=True)
    assert search(client) == searched_here(client, lane_steps_here)
    assert not set(step_processes()) & set(killed)


def test_a_caller_that_gives_up_leaves_the_process_serving_others(client, lane_steps_here):
    wait_until_steps_leave(client, lane_steps_here, writes=False)
    first = search(client)

    async def give_up():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(client.search("who drinks tea at Acme", **SCOPE), 0.001)
        # Two concurrent reads after it, on the lane's one process.
        return await asyncio.gather(client.search("who drinks tea at Acme", **SCOPE),
                                    client.search("who drinks tea at Acme", **SCOPE))

    a, b = asyncio.run(give_up())
    assert found(a) == found(b) == first
    assert not lane_steps_here


EXIT_SCRIPT = textwrap.dedent("""
    import asyncio, os, sys, threading, time
    sys.path[:0] = sys.argv[3:]
    from sdk_engine import engine_config, turns
    from test_sdk_step_processes import step_processes
    from pathlib import Path
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    client = Mem0SDKClient(config=engine_config(sys.argv[1], Path(sys.argv[2])))
    scope = {"user_id": "u1", "agent_id": "a1"}

    def first_calls(n):
        asyncio.run(client.add(messages=turns(("user", f"Gil{n} drinks tea at Dock")), **scope))
        asyncio.run(client.search("who drinks tea", **scope))

    # Two threads' first calls at once start one process per lane.
    threads = [threading.Thread(target=first_calls, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    deadline = time.monotonic() + 120
    while len(step_processes()) < 2 and time.monotonic() < deadline:
        asyncio.run(client.search("who drinks tea", **scope))
        time.sleep(0.5)
    time.sleep(2)
    print(" ".join(map(str, step_processes())), flush=True)
""")


def test_the_processes_end_with_the_host_process(es_url, tmp_path):
    here = Path(__file__).resolve().parent
    paths = [str(here), str(here.parent)]
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, es_url, str(tmp_path), *paths],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, **{SETTING: "on"}))
    assert done.returncode == 0, done.stderr[-3000:]
    pids = [int(p) for p in done.stdout.split()]
    # Both lanes' processes, one each, were up when the host left without closing the client.
    assert len(pids) == 2, (pids, done.stderr[-2000:])
    deadline = time.monotonic() + 60
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not [p for p in pids if alive(p)], pids
    assert time.monotonic() - start < 280


def test_a_step_process_whose_host_is_gone_ends_quietly():
    """A host ended by a signal closes neither pipe first: the step it was answering finds nobody
    reading, and the process ends then without a traceback on the error stream it shares."""
    import functools
    import pickle

    server = subprocess.Popen(
        [sys.executable, "-c", f"import vorn_memory; vorn_memory.{SERVE}()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        # A step that answers after its reader is gone, with more than a pipe holds to send.
        step = pickle.dumps(functools.partial(
            eval, "__import__('time').sleep(1.0) or 'x' * (1 << 20)"), protocol=4)
        server.stdin.write(len(step).to_bytes(8, "little") + step)
        server.stdin.flush()
        server.stdout.close()
        assert server.wait(timeout=START_BOUND) == 0
        errors = server.stderr.read().decode()
        assert "Traceback" not in errors and "Exception ignored" not in errors, errors
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()


@pytest.mark.serial
def test_a_stopped_step_process_costs_a_call_its_limit_and_is_replaced(client, lane_steps_here,
                                                                      caplog):
    wait_until_steps_leave(client, lane_steps_here, writes=True)
    first = search(client)
    stopped = step_processes()
    assert len(stopped) == 2, stopped
    answers, took = {}, {}

    def calls():
        start = time.monotonic()
        answers["search"] = search(client)
        took["search"] = time.monotonic() - start
        start = time.monotonic()
        answers["add"] = asyncio.run(
            client.add(messages=turns(("user", "Hal drinks tea at Quay")), **SCOPE))
        took["add"] = time.monotonic() - start

    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        worker = threading.Thread(target=calls, daemon=True)
        with caplog.at_level(logging.WARNING, logger="vorn_memory.step_processes"):
            worker.start()
            worker.join(60)
        assert not worker.is_alive(), "a call waited on a stopped step process"
    finally:
        for pid in stopped:
            if alive(pid):
                os.kill(pid, signal.SIGCONT)
    assert answers["search"] == first
    assert answers["add"], "the add stored nothing"
    # One step waits out its limit; the lane then stops counting the process: each stopped
    # process is given up on once, and no call waits a limit for each of its steps.
    given_up = sorted(int(r.getMessage().split("pid=")[1].split()[0]) for r in caplog.records
                      if r.getMessage().startswith("step_process_unresponsive"))
    assert given_up == sorted(stopped), [r.getMessage() for r in caplog.records]
    slack = 10.0  # the call's own work on a busy machine
    assert took["search"] < STEP_LIMIT + slack and took["add"] < STEP_LIMIT + slack, took
    deadline = time.monotonic() + 60
    while any(alive(p) for p in stopped) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not [p for p in stopped if alive(p)], "a stopped process was left running"
    # Replaced: new processes take the steps again, and answer the same.
    wait_until_steps_leave(client, lane_steps_here, writes=False)
    assert search(client) == searched_here(client, lane_steps_here)
    assert len(step_processes()) == 2 and not set(step_processes()) & set(stopped)


FOLDER_HOST = textwrap.dedent("""
    import asyncio, sys, time
    sys.path[:0] = sys.argv[3:]
    from pathlib import Path
    from sdk_engine import engine_config, turns
    from test_sdk_step_processes import step_processes
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    client = Mem0SDKClient(config=engine_config(sys.argv[1], Path(sys.argv[2])))
    scope = {"user_id": "u1", "agent_id": "a1"}
    asyncio.run(client.add(messages=turns(("user", "Ivy drinks tea at Kiln")), **scope))
    deadline = time.monotonic() + 120
    while len(step_processes()) < 2 and time.monotonic() < deadline:
        asyncio.run(client.search("who drinks tea", **scope))
        time.sleep(0.5)
    assert asyncio.run(client.search("who drinks tea", **scope))
    print(" ".join(map(str, step_processes())), flush=True)
""")


def test_step_processes_import_nothing_from_the_hosts_working_folder(es_url, tmp_path):
    here = Path(__file__).resolve().parent
    work, host = tmp_path / "work", tmp_path / "host"
    work.mkdir()
    host.mkdir()
    marker = tmp_path / "imported"
    (work / "spacy.py").write_text(
        f"import os, sys\nopen({str(marker)!r}, 'a').write(f'{{os.getpid()}} {{sys.argv}}\\n')\n")
    script = host / "app.py"
    script.write_text(FOLDER_HOST)
    done = subprocess.run(
        [sys.executable, str(script), es_url, str(tmp_path), str(here), str(here.parent)],
        cwd=work, capture_output=True, text=True, timeout=300,
        env=dict(os.environ, **{SETTING: "on"}))
    assert done.returncode == 0, done.stderr[-3000:]
    assert not marker.exists(), marker.read_text()
    # The processes still came up, with the real pipelines.
    assert len(done.stdout.split()) == 2, (done.stdout, done.stderr[-2000:])


PRE_FORK_APP = textwrap.dedent("""
    import asyncio, os, sys, time
    sys.path[:0] = sys.argv[3:]
    from pathlib import Path
    from sdk_engine import engine_config, turns
    from test_sdk_step_processes import step_processes
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    config = engine_config(sys.argv[1], Path(sys.argv[2]))
    scope = {"user_id": "u1", "agent_id": "a1"}

    def serve(role):
        client = Mem0SDKClient(config=config)
        asyncio.run(client.add(messages=turns(("user", f"{role} drinks tea")), **scope))
        deadline = time.monotonic() + 150
        while len(step_processes()) < 2 and time.monotonic() < deadline:
            asyncio.run(client.search("who drinks tea", **scope))
            time.sleep(0.5)
        # One write per line: the workers share the master's output.
        os.write(1, (" ".join(map(str, [role, os.getpid(), *step_processes()])) + "\\n").encode())
        return client

    master = serve("master")
    for n in range(4):
        if os.fork() == 0:
            serve(f"worker{n}")
            time.sleep(600)
            os._exit(0)
    time.sleep(600)
""")


@pytest.mark.serial
def test_step_processes_end_with_their_host_in_a_pre_fork_app(es_url, tmp_path):
    """A master that started step processes, then forked four workers that started their own: the
    workers must not keep the master's processes alive past its end, and each worker's end by a
    signal ends its own."""
    here = Path(__file__).resolve().parent
    app = subprocess.Popen(
        [sys.executable, "-c", PRE_FORK_APP, es_url, str(tmp_path), str(here), str(here.parent)],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ, **{SETTING: "on"}))
    rows = {}
    try:
        while len(rows) < 5:
            line = app.stdout.readline()
            assert line, f"the app ended early: {rows}"
            role, pid, *steps = line.split()
            rows[role] = (int(pid), [int(p) for p in steps])
        assert all(len(steps) == 2 for _, steps in rows.values()), rows

        def ended_soon(pids):
            deadline = time.monotonic() + 60
            while any(alive(p) for p in pids) and time.monotonic() < deadline:
                time.sleep(0.1)
            return [p for p in pids if alive(p)]

        os.kill(rows["master"][0], signal.SIGKILL)
        app.wait(10)
        left = ended_soon(rows["master"][1])
        assert not left, [Path(f"/proc/{p}/status").read_text()[:600] for p in left]
        workers = [rows[f"worker{n}"] for n in range(4)]
        for pid, _ in workers:
            os.kill(pid, signal.SIGTERM)
        assert not ended_soon([p for _, steps in workers for p in steps])
    finally:
        for pid, steps in rows.values():
            for p in [pid, *steps]:
                if alive(p):
                    os.kill(p, signal.SIGKILL)
        if app.poll() is None:
            app.kill()
        app.wait()


# Serial: it waits for up to four interpreters to start and load their pipelines, which on a
# machine busy with the parallel group took longer than its bound.
@pytest.mark.serial
@pytest.mark.parametrize("value, per_lane", [(None, 0), ("off", 0), ("0", 0), (" On ", 1),
                                             ("2", 2)])
def test_the_setting_chooses_how_many_step_processes_each_lane_runs(
        es_url, tmp_path, direct, monkeypatch, value, per_lane):
    if value is None:
        monkeypatch.delenv(SETTING, raising=False)
    else:
        monkeypatch.setenv(SETTING, value)
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    try:
        asyncio.run(client.add(messages=turns(("user", "Jo drinks tea at Yard")), **SCOPE))

        def settled():
            starting = [t for t in threading.enumerate() if "steps-start" in t.name]
            return len(step_processes()) == 2 * per_lane and (per_lane or not starting)

        # Calls go on meanwhile: with the setting off none of them starts a process (one a
        # previous setting was starting ends once it is up).
        deadline = time.monotonic() + START_BOUND
        while not settled() and time.monotonic() < deadline:
            assert search(client)
            asyncio.run(client.add(messages=turns(("user", "Kim drinks tea at Yard")), **SCOPE))
            time.sleep(0.5)
        assert search(client)
        assert settled(), step_processes()
    finally:
        index = config["vector_store"]["config"]["collection_name"]
        direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


@pytest.mark.parametrize("value", ["many", "9", "-1", "1.5", "on2"])
def test_a_step_process_setting_outside_its_values_is_refused_by_name(
        es_url, tmp_path, monkeypatch, value):
    from vorn_memory.errors import MemoryConfigurationError

    monkeypatch.setenv(SETTING, value)
    with pytest.raises(MemoryConfigurationError) as refused:
        Mem0SDKClient(config=engine_config(es_url, tmp_path))
    assert SETTING in str(refused.value) and value not in str(refused.value)
    assert refused.value.debug_info["invalid_fields"] == [SETTING]
