"""The kernel's loop threads across the process's life: a forked child lets go of the parent's loop
threads (it never wakes or joins them)."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_script(script, timeout=90):
    env = dict(os.environ, MEM0_TELEMETRY="False")
    return subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", script],
                          capture_output=True, text=True, timeout=timeout, env=env)


FORK_SCRIPT = textwrap.dedent(
    """
    import os, signal, time
    from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_runtime as loop_runtime

    async def answer():
        return 42

    assert loop_runtime.run_awaitable_on_background_loop(answer()) == 42
    loop = loop_runtime._PERSISTENT_BACKGROUND_LOOP_RUNNER._ensure_worker()
    woken = []
    # Every wake-up byte that reaches the parent's loop from now on.
    loop._process_self_data = woken.append
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child that waits on a thread it does not have is ended, not hung
        print("child", loop_runtime.run_awaitable_on_background_loop(answer()), flush=True)
        raise SystemExit(0)  # an ordinary exit: the exit hooks run in the child
    _, status = os.waitpid(pid, 0)
    time.sleep(0.3)
    print("parent", os.waitstatus_to_exitcode(status), len(woken), flush=True)
    print("parent", loop_runtime.run_awaitable_on_background_loop(answer()), flush=True)
    """
)


def test_a_forked_child_neither_wakes_nor_joins_the_parents_loop_thread():
    proc = run_script(FORK_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    # The child ran on a loop thread of its own and, exiting, wrote nothing into the loop of the
    # parent (with which it shares the loop's wake-up socket); the parent's loop still serves.
    assert proc.stdout.splitlines() == ["child 42", "parent 0 0", "parent 42"], (
        proc.stdout + proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr


ATTEMPT_AT_EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys, threading, time
    import _vorn_kernel_probe as probe

    class Owner:
        pass

    marker, stuck = sys.argv[1], sys.argv[2] == "stuck"
    gave_up = threading.Event()

    def build():
        if stuck:
            threading.Event().wait()
        gave_up.wait(60)  # still under way when the caller has given up
        time.sleep(0.5)  # and, most likely, when the exit begins
        with open(marker, "w") as f:
            f.write("built")
        return "built"

    async def give_up():
        try:
            await asyncio.wait_for(probe.shared_start(Owner(), "engine", build), 0.05)
        except TimeoutError:
            print("gave up", flush=True)
            gave_up.set()

    asyncio.run(give_up())
    """
)


@pytest.mark.parametrize("stuck", [False, True], ids=["finishing", "stuck-in-a-call"])
def test_start_up_attempt_under_way_at_exit(tmp_path, stuck):
    # The caller gave up and the interpreter exits while the attempt runs: a finishing attempt
    # finishes whole before the interpreter finalizes; one stuck in a call does not hold the exit.
    marker = tmp_path / "built"
    env = dict(os.environ, MEM0_TELEMETRY="False")
    proc = subprocess.run(
        [sys.executable, "-c", ATTEMPT_AT_EXIT_SCRIPT, str(marker), "stuck" if stuck else "-"],
        capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["gave up"], proc.stdout + proc.stderr
    assert marker.exists() is not stuck, proc.stderr
    assert "Fatal Python error" not in proc.stderr, proc.stderr
