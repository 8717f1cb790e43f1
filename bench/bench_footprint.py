"""What the library adds to a host beside the stock engine: memory of the host plus every process
it started, at 1 and 4 managers and in a 4-worker pre-fork app, the cost of each extra manager,
and the first answered add and search in a fresh process.

Every figure comes from a fresh interpreter started for it; the library and the stock engine
(the engine's own AsyncMemory with its own Elasticsearch store, see _support) alternate, the
order reversing every round. A row with a goal takes its figure per round (the library's over the
stock engine's in that round, or the extra manager's MiB) and is decided when its interval lies
on one side of the goal (_support.Decision); rounds are added while one straddles it, up to
--max-rounds. Rows without a goal show the min and the median. Memory is read from
/proc/<pid>/smaps_rollup of the process and all its descendants once every manager has answered
an add and a search: RSS summed (pages shared between processes counted in each) and PSS summed
(each shared page split between its sharers, so the sum is what the processes really hold).
Times are wall seconds from the moment the parent starts the interpreter to the answer.

A manager is a MemoryManager with the library's default settings (scheduled maintenance off, as
the stock engine has none) on the benchmark's doubles; the stock side builds one AsyncMemory per
manager. Managers of one process share one index. In the pre-fork app the parent imports the
library (or the engine) and, on the library's side, makes its manager, then forks 4 workers; each
worker builds what it lacks and serves adds and searches as a process of the other rows does.

The library runs once per value of VORN_MEMORY_STEP_PROCESSES given in --steps (default "0 on"),
so both settings of the engine's step processes show. The value "unstartable" instead empties
sys.executable in the process, which keeps any step process from starting on a library that
does not read the setting. A row's "procs" column counts the processes measured (host
included), which shows whether step processes ran.

Goals (library / stock per round; --check holds the first --steps value to them): 1 manager
<= 1.3x (PSS), 4 managers <= 1.5x, each extra manager <= 5 MiB, first answered add <= 1.5x. Needs
the test services:

    .venv/bin/python bench/bench_footprint.py [--rounds 5] [--max-rounds 15] [--steps 0 on]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from _support import (AGENT, USER, Decision, es_client, max_rounds, ratio_values, rounds_arg,
                      undecided_note, until_decided)

GOALS = {"pss1": 1.3, "pss4": 1.5, "extra_mib": 5.0, "first_add": 1.5}
STEPS_ENV = "VORN_MEMORY_STEP_PROCESSES"
UNSTARTABLE_ENV = "VORN_BENCH_NO_EXECUTABLE"
WORKERS = 4
# Step processes start in the background on first use; a measurement taken before they are up
# would leave them out.
SETTLE_SECONDS = 3.0
WARM_CALLS = 4  # adds and searches per manager after the first ones
INFERENCE_PROVIDER: list = []  # installed once per process on the stock side


# ---- measuring ---------------------------------------------------------------------------------

def descendants(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


def tree_memory(root: int) -> dict:
    """RSS and PSS in MiB of `root` and every process below it."""
    rss = pss = host_pss = 0
    pids = descendants(root)
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
                        if pid == root:
                            host_pss = int(line.split()[1])
        except OSError:
            pass  # ended meanwhile
    return {"rss": rss / 1024, "pss": pss / 1024, "host_pss": host_pss / 1024,
            "procs": len(pids)}


# ---- one fresh process (the child side) --------------------------------------------------------

def turns(text):
    from vorn_inference import Message

    return [Message(role="user", contents=[text])]


async def make_side(side: str, collection: str, tmp: str, number: int):
    """A manager (library) or an engine (stock) of the benchmark's configuration."""
    history = str(Path(tmp) / f"{side}{number}.db")
    if side == "lib":
        from _support import bench_config, no_maintenance
        from vorn_memory import MemoryManager

        return MemoryManager(config=bench_config(collection, history),
                             maintenance_settings=no_maintenance())
    from _support import stock_engine
    from vorn_memory.clients.mem0.sdk import mem0_sdk_patches

    # Only the provider that takes the doubles' invoker objects: none of the library's patches
    # of the engine (a manager installs them all).
    if not INFERENCE_PROVIDER:
        INFERENCE_PROVIDER.append(mem0_sdk_patches._install_vorn_inference_patches())
    return stock_engine(collection, history)


async def add(side: str, made, text: str):
    if side == "lib":
        answer = await made.add(USER, AGENT, turns(text))
        return len(answer)
    answer = await made.add([{"role": "user", "content": text}], user_id=USER, agent_id=AGENT)
    return len(answer["results"])


async def search(side: str, made, text: str):
    if side == "lib":
        return len(await made.search(text, user_id=USER, agent_id=AGENT))
    answer = await made.search(text, filters={"user_id": USER, "agent_id": AGENT}, top_k=10)
    return len(answer["results"])


async def close(side: str, made):
    if side == "lib":
        await made.aclose()


async def serve(side: str, made: list, t0: float) -> dict:
    """Each of `made` answers an add and a search; the times of the first ones. Then, once helper
    processes have had time to start, a few more calls each, as a running app makes."""
    times = {}
    # Texts of their own per process: a text already stored is no new memory.
    tag = f"{os.getpid()}x"
    for i, one in enumerate(made):
        stored = await add(side, one, f"Person{tag}{i} lives in Lisbon and likes tea")
        times.setdefault("first_add", time.time() - t0)
        await search(side, one, "who likes tea")
        times.setdefault("first_search", time.time() - t0)
        if not stored:
            raise RuntimeError(f"{side}: an add stored nothing")
    await asyncio.sleep(SETTLE_SECONDS)
    for i, one in enumerate(made):
        for k in range(WARM_CALLS):
            await add(side, one, f"Person{tag}{i} visited Porto on day {k} with Carol")
            await search(side, one, f"where did Person{tag}{i} go")
    return times


def settled_memory(root: int) -> dict:
    """The tree's memory once it stops changing (helpers finish loading in the background)."""
    last = tree_memory(root)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = tree_memory(root)
        if now["procs"] == last["procs"] and abs(now["pss"] - last["pss"]) < 2.0:
            return now
        last = now
    return last


def child_main(side: str, managers: int, t0: float, collection: str) -> None:
    tmp = tempfile.mkdtemp(prefix="vorn_footprint_")

    async def run():
        made = [await make_side(side, collection, tmp, n) for n in range(managers)]
        times = await serve(side, made, t0)
        gc.collect()
        times.update(await asyncio.to_thread(settled_memory, os.getpid()))
        for one in made:
            await close(side, one)
        return times

    print(json.dumps(asyncio.run(run())), flush=True)


def prefork_main(side: str, t0: float, collection: str) -> None:
    """The parent of a pre-fork app: preloads, forks the workers, measures the tree while every
    worker has served and waits."""
    tmp = tempfile.mkdtemp(prefix="vorn_footprint_")
    preloaded = asyncio.run(make_side(side, collection, tmp, 0))
    if side == "stock":
        # The stock engine made its index as it was built (the workers' own would race to make
        # it); its connections stay unused in the workers, which build engines of their own.
        preloaded = None
    pipes = []
    for worker in range(WORKERS):
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(ready_r)
            os.close(go_w)

            async def work():
                made = preloaded or await make_side(side, collection, tmp, 100 + worker)
                await serve(side, [made], t0)
                return made

            code = 0
            try:
                made = asyncio.run(work())
            except BaseException as error:  # noqa: BLE001 - reported through the exit code
                print(f"worker {worker}: {error!r}", file=sys.stderr, flush=True)
                code = 1
            os.write(ready_w, b"x")
            os.read(go_r, 1)
            if code == 0:
                asyncio.run(close(side, made))
            os._exit(code)
        os.close(ready_w)
        os.close(go_r)
        pipes.append((pid, ready_r, go_w))
    for _, ready_r, _ in pipes:
        os.read(ready_r, 1)
    result = settled_memory(os.getpid())
    failed = 0
    for pid, _, go_w in pipes:
        os.write(go_w, b"x")
    for pid, _, _ in pipes:
        _, status = os.waitpid(pid, 0)
        failed += os.waitstatus_to_exitcode(status) != 0
    result["failed_workers"] = failed
    result["wall"] = time.time() - t0
    print(json.dumps(result), flush=True)


# ---- the parent: fresh processes, interleaved --------------------------------------------------

def run_fresh(side: str, mode: str, managers: int, steps: str | None) -> dict:
    env = dict(os.environ, MEM0_TELEMETRY="False")
    env.pop(STEPS_ENV, None)
    env.pop(UNSTARTABLE_ENV, None)
    if steps == "unstartable":
        env[UNSTARTABLE_ENV] = "1"
    elif steps is not None:
        env[STEPS_ENV] = steps
    collection = "bench_fp_" + uuid.uuid4().hex[:10]
    t0 = time.time()
    try:
        out = subprocess.run(
            [sys.executable, __file__, "--child", side, mode, str(managers), repr(t0), collection],
            env=env, capture_output=True, text=True, timeout=600)
    finally:
        es_client().indices.delete(index=[collection, collection + "_entities"],
                                   ignore_unavailable=True)
    if out.returncode != 0:
        raise RuntimeError(f"{side} {mode} {managers}: exit {out.returncode}\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def lo_med(values):
    return min(values), statistics.median(values)


def fmt(values, unit=""):
    low, med = lo_med(values)
    return f"{low:>8.1f}{med:>8.1f}{unit}"


# The rows with a goal: (goal name, figure key, mode, managers, title).
GOAL_ROWS = [("pss1", "pss", "one", 1, "PSS, 1 manager"),
             ("pss4", "pss", "one", 4, "PSS, 4 managers"),
             ("first_add", "first_add", "one", 1, "first answered add"),
             ("extra_mib", None, None, None, "each extra manager")]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--steps", nargs="+", default=["0", "on"],
                        help=f"values of {STEPS_ENV} for the library's runs")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row of the first --steps value is decided "
                             "within its goal")
    args = parser.parse_args()

    sides = [("stock", None)] + [("lib", s) for s in args.steps]
    runs = [("one", 1), ("one", 4), ("prefork", WORKERS)]
    results: dict = {}

    def one_round(r):
        order = sides if r % 2 == 0 else sides[::-1]
        for mode, managers in runs:
            for side, steps in order:
                try:
                    got = run_fresh(side, mode, managers, steps)
                except RuntimeError as error:  # a busy shared node timing out, say: once more
                    print(f"  retried: {str(error)[:300]}", file=sys.stderr, flush=True)
                    got = run_fresh(side, mode, managers, steps)
                results.setdefault((side, steps, mode, managers), []).append(got)
                print(f"  round {r} {side}{'' if steps is None else ' steps=' + steps} {mode} "
                      f"{managers}: {got}", file=sys.stderr, flush=True)

    def series(side, steps, mode, managers, key):
        return [g[key] for g in results[(side, steps, mode, managers)]]

    def extra(side, steps):
        """MiB of each manager past the first, per round."""
        one = series(side, steps, "one", 1, "pss")
        four = series(side, steps, "one", 4, "pss")
        return [(b - a) / 3 for a, b in zip(one, four, strict=True)]

    def decision(steps, goal, key, mode, managers):
        if goal == "extra_mib":
            return Decision(extra("lib", steps), GOALS[goal])
        return Decision(ratio_values(series("lib", steps, mode, managers, key),
                                     series("stock", None, mode, managers, key)), GOALS[goal])

    def judge():
        return [decision(steps, *row[:4]) for steps in args.steps for row in GOAL_ROWS]

    asyncio.run(until_decided(one_round, judge, rounds=args.rounds, max_rounds=max_rounds(args)))
    done = len(results[sides[0] + runs[0]])

    load = os.getloadavg()
    print(f"footprint beside the stock engine, {done} interleaved rounds of fresh processes "
          f"({args.rounds} to {max_rounds(args)}); min and median; load average {load[0]:.1f} "
          f"{load[1]:.1f} {load[2]:.1f}")
    print(f"{'row':34}{'min':>8}{'median':>8}   {'procs':>5}  ratio to stock: min, median (no "
          f"goal)")
    for side, steps in sides:
        label = "stock" if side == "stock" else (
            "library, sys.executable emptied" if steps == "unstartable"
            else f"library {STEPS_ENV}={steps}")
        print(f"-- {label}")
        for key, mode, managers, title in (
                ("pss", "one", 1, "PSS, 1 manager (MiB)"),
                ("rss", "one", 1, "RSS, 1 manager (MiB)"),
                ("pss", "one", 4, "PSS, 4 managers (MiB)"),
                ("rss", "one", 4, "RSS, 4 managers (MiB)"),
                ("pss", "prefork", WORKERS, f"PSS, pre-fork {WORKERS} workers (MiB)"),
                ("first_add", "one", 1, "first answered add (s)"),
                ("first_search", "one", 1, "first answered search (s)")):
            values = series(side, steps, mode, managers, key)
            procs = statistics.median(series(side, steps, mode, managers, "procs"))
            row = f"{title:34}{fmt(values)}   {procs:>5.0f}"
            if side != "stock":
                low, med = lo_med(ratio_values(values, series("stock", None, mode, managers, key)))
                row += f"  {low:.2f} {med:.2f}"
            print(row)
        print(f"{'each extra manager, PSS (MiB)':34}{fmt(extra(side, steps))}")

    print()
    print(f"goals, per round: library / stock engine (each extra manager: its MiB); min, median "
          f"[interval] verdict (rounds)")
    failed, undecided = False, []
    for steps in args.steps:
        for goal, key, mode, managers, title in GOAL_ROWS:
            made = decision(steps, goal, key, mode, managers)
            label = f"{title}, {STEPS_ENV}={steps}"
            fmt_goal = ".1f" if goal == "extra_mib" else ".2f"
            print(f"{label:52}<= {GOALS[goal]:<5g}{made.cell(fmt_goal)}")
            if not made.decided:
                undecided.append(f"{label} ({made.spread(fmt_goal)})")
            failed |= steps == args.steps[0] and made.verdict != "ok"
    for side, steps in sides:
        bad = sum(g["failed_workers"] for g in results[(side, steps, "prefork", WORKERS)])
        if bad:
            print(f"   {side}{'' if steps is None else ' steps=' + steps}: {bad} pre-fork "
                  f"worker(s) failed")
            failed = True
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if os.environ.get(UNSTARTABLE_ENV) == "1":
            sys.executable = ""
        _, _, side_arg, mode_arg, managers_arg, t0_arg, collection_arg = sys.argv
        if mode_arg == "prefork":
            prefork_main(side_arg, float(t0_arg), collection_arg)
        else:
            child_main(side_arg, int(managers_arg), float(t0_arg), collection_arg)
    else:
        sys.exit(main())
