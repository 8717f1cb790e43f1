"""What the library does at interpreter exit reaches only its own threads and calls: a native
thread of another extension, calling into Python every 10 ms and joined when that extension is
freed at exit, ends as the interpreter ends it, so the host's exit ends; a thread in the middle of
a library call at the same exit still parks there instead of unwinding the library's frames."""

from __future__ import annotations

import asyncio
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from integration_support import public_config
from services_fixtures import unique_name
from vorn_memory import MemoryManager

TESTS = Path(__file__).resolve().parents[1]

# A module like many extensions that own a native thread: the thread takes the GIL every 10 ms
# to call a Python function, and the module joins it when the interpreter frees the module.
TICKER_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

static pthread_t ticker;
static int started;
static atomic_int running;
static atomic_long ticks;
static PyObject *callback;

static void *tick(void *unused) {
  (void)unused;
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (atomic_load(&running)) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *result = PyObject_CallNoArgs(callback);
    if (result) Py_DECREF(result); else PyErr_Clear();
    atomic_fetch_add(&ticks, 1);
    PyGILState_Release(gil);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static PyObject *start(PyObject *module, PyObject *function) {
  (void)module;
  if (started) Py_RETURN_NONE;
  Py_INCREF(function);
  callback = function;
  atomic_store(&running, 1);
  if (pthread_create(&ticker, NULL, tick, NULL) != 0) {
    return PyErr_Format(PyExc_OSError, "pthread_create failed");
  }
  started = 1;
  Py_RETURN_NONE;
}

static PyObject *count(PyObject *module, PyObject *unused) {
  (void)module;
  (void)unused;
  return PyLong_FromLong(atomic_load(&ticks));
}

static void module_free(void *module) {
  (void)module;
  if (!started) return;
  atomic_store(&running, 0);
  pthread_join(ticker, NULL);
  started = 0;
  static const char joined[] = "TICKER JOINED\n";
  (void)!write(2, joined, sizeof joined - 1);
}

static PyMethodDef methods[] = {
    {"start", start, METH_O, NULL},
    {"ticks", count, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "foreign_ticker", NULL, 0, methods, NULL, NULL, NULL, module_free,
};

PyMODINIT_FUNC PyInit_foreign_ticker(void) { return PyModuleDef_Init(&definition); }
"""

HOST = textwrap.dedent("""
    import asyncio, logging, sys, threading, time, uuid
    sys.path[:0] = [{tests!r}, {python_tests!r}, {extension_dir!r}]
    import foreign_ticker
    from integration_support import public_config, user_turns
    from vorn_memory import MemoryManager
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    logging.basicConfig(level=logging.CRITICAL)
    foreign_ticker.start(time.monotonic)
    quiet = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
    config = public_config({es_url!r}, sys.argv[1], collection={collection!r})
    manager = MemoryManager(config=config, maintenance_settings=quiet)
    owner = "u" + uuid.uuid4().hex[:8]

    async def use():
        # A node starved by a busy machine may let an add time out (it answers nothing and says
        # so): the add is asked again, and the memory must be found once.
        for _ in range(3):
            if await manager.add(owner, "a1", user_turns("Dora works at Acme")):
                break
        return await manager.search("Acme", user_id=owner, agent_id="a1")

    assert [m.content for m in asyncio.run(use())] == ["Dora works at Acme"]

    # A host thread that is inside library calls when the interpreter exits.
    searching = threading.Event()

    async def search_on():
        while True:
            await manager.search("Acme", user_id=owner, agent_id="a1")
            searching.set()

    threading.Thread(target=asyncio.run, args=(search_on(),), daemon=True).start()
    assert searching.wait(300)
    while not foreign_ticker.ticks():
        time.sleep(0.01)
    # The thread left in its call holds these globals past the exit: the module must be freed
    # there, as an extension no one else holds is.
    del foreign_ticker
    print("READY", flush=True)
""")

KERNEL_HOST = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {extension_dir!r})
    import _vorn_kernel_probe as probe
    import foreign_ticker

    inside = threading.Event()
    threading.Thread(target=probe.take_gil_every_10ms, args=(inside.set,), daemon=True).start()
    foreign_ticker.start(time.monotonic)
    assert inside.wait(300)
    while not foreign_ticker.ticks():
        time.sleep(0.01)
    del foreign_ticker  # freed at exit, as an extension no one else holds is
    print("READY", flush=True)
""")

# An exit still running this long after the host said it was done has hung: it takes seconds.
HUNG_EXIT_SECONDS = 120


def build_ticker(directory: Path) -> None:
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    if not shutil.which(compiler[0]):
        compiler = [shutil.which("cc") or shutil.which("gcc") or ""]
    if not compiler[0]:
        pytest.skip("no C compiler on this machine")
    source = directory / "foreign_ticker.c"
    source.write_text(TICKER_SOURCE)
    target = directory / ("foreign_ticker" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([*compiler, "-shared", "-fPIC", "-O1", "-pthread",
                    "-I" + sysconfig.get_paths()["include"], str(source), "-o", str(target)],
                   check=True, capture_output=True, text=True)


def exit_twenty_times(script: Path, env: dict[str, str]) -> list[subprocess.CompletedProcess]:
    """Runs the host script 20 times, several at once, each with its own history file; a run
    still going HUNG_EXIT_SECONDS after its READY line is killed and reported as "hung"."""

    def exit_once(n):
        directory = script.parent
        with open(directory / f"stderr{n}", "w+") as errors, subprocess.Popen(
                [sys.executable, str(script), str(directory / f"history{n}.db")], cwd=directory,
                env=env, stdout=subprocess.PIPE, stderr=errors, text=True) as proc:
            # Its start and its calls take what the machine gives them; its exit is timed from
            # the line it prints when it is done.
            said = ""
            while line := proc.stdout.readline():
                said += line
                if line.startswith("READY"):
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

    at_once = 3 if "LD_PRELOAD" in os.environ else 10
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        return list(pool.map(exit_once, range(20)))


def assert_every_exit_sound(done: list[subprocess.CompletedProcess]) -> None:
    # Ended with its own status, the other extension's thread joined at the module's free, and no
    # library frame unwound by the interpreter's end of a thread.
    unsound = [(p.returncode, p.stdout[-300:], p.stderr[-1500:]) for p in done
               if p.returncode != 0 or p.stdout.strip() != "READY"
               or "TICKER JOINED" not in p.stderr or "UNWOUND" in p.stderr
               or "Fatal Python error" in p.stderr]
    assert not unsound, ([code for code, *_ in unsound], unsound[:3])


def test_thread_in_a_library_call_parks_while_another_extensions_thread_ends(tmp_path):
    build_ticker(tmp_path)
    script = tmp_path / "host.py"
    script.write_text(KERNEL_HOST.format(extension_dir=str(tmp_path)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    assert_every_exit_sound(exit_twenty_times(script, env))


@pytest.mark.timeout(1200)  # the children's starts on a loaded machine, and room to report a hang
def test_another_extensions_thread_joined_at_its_unload_lets_the_host_exit(es_url, tmp_path):
    build_ticker(tmp_path)
    collection = unique_name("exit_foreign")
    # Made once here, so the children do not all race to create it.
    seed = MemoryManager(config=public_config(es_url, str(tmp_path / "seed.db"),
                                              collection=collection))
    asyncio.run(seed.list_memories(user_id="nobody", agent_id="nobody"))
    asyncio.run(seed.aclose())
    script = tmp_path / "host.py"
    script.write_text(HOST.format(tests=str(TESTS), python_tests=str(TESTS / "python"),
                                  extension_dir=str(tmp_path), es_url=es_url,
                                  collection=collection))
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONFAULTHANDLER": "1"}
    assert_every_exit_sound(exit_twenty_times(script, env))
