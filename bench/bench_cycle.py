"""The make/use/close cycle of a manager against the stock engine's, and what many such cycles
leave behind on one long-lived loop.

A cycle builds a manager (or the stock engine), adds one memory, searches for it and releases it:
`aclose()` then dropped for the library, `close()` then dropped for the stock engine, as an async
web app building one per tenant or per configuration would. Every cycle gets a history file of
its own; both sides write to one collection each, made before the clock starts. The two sides run
in interleaved rounds on one loop; each round's median cycle is taken, and the library's ratio
over the stock engine's is printed as min, median and the interval its verdict rests on
(_support.Decision); goal: at most 2x, more rounds while the interval straddles it.

Then --flat cycles on one loop for each side, each in a fresh process of its own (so neither
inherits the other's heap): file descriptors and resident memory after warm-up and at every
quarter, and their growth per 1,000 cycles over the first and the second half (a second half near
zero is a plateau). Resident memory is read after a collection and malloc_trim(0), so it counts
what the process holds, not what the allocator keeps free for later. Every cycle adds a text no
cycle added before (the engine infers its memory from it) and fails unless the add wrote. By
default each text brings new words, which the shared spaCy pipeline's vocabulary and caches keep
(see docs/performance.md); --words fixed makes each new text of 30 fixed names, so what still
grows is not the vocabulary. Needs the test services:

    .venv/bin/python bench/bench_cycle.py [--rounds 5] [--cycles 6] [--flat 1000] [--warmup 20]
        [--words fixed]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from _support import (AGENT, USER, Decision, bench_config, es_client, held_mib, lib_wrote,
                      max_rounds, named_text, no_maintenance, ratio_values, rounds_arg, run,
                      stock_engine, stock_wrote, turns, undecided_note, until_decided)

GOAL = 2.0


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def flat_sides(cycles: int, words: str, warmup: int) -> None:
    """Each side's --flat line from a fresh process of its own."""
    for side in ("library", "stock"):
        done = subprocess.run([sys.executable, __file__, "--flat", str(cycles), "--flat-side", side,
                               "--words", words, "--warmup", str(warmup)],
                              stdout=subprocess.PIPE, text=True, check=False)
        print(done.stdout, end="", flush=True)
        if done.returncode:
            raise RuntimeError(f"the {side} side's cycles failed ({done.returncode})")


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--cycles", type=int, default=6, help="cycles per side per round")
    parser.add_argument("--flat", type=int, default=1000,
                        help="cycles per side for the descriptor and memory lines (0: skip)")
    parser.add_argument("--warmup", type=int, default=20,
                        help="of the --flat cycles, those before the first reading")
    parser.add_argument("--flat-side", choices=["library", "stock"],
                        help="run only this side's --flat cycles (the parent starts one per side)")
    parser.add_argument("--words", choices=["new", "fixed"], default="new",
                        help="new words every cycle, or new texts made of 30 fixed names")
    parser.add_argument("--check", action="store_true", help="exit 1 unless decided within the goal")
    args = parser.parse_args()

    from vorn_memory import MemoryManager

    tmp = Path(tempfile.mkdtemp(prefix="vorn_bench_cycle_"))
    lib_index = "bench_cycle_" + uuid.uuid4().hex[:8]
    stock_index = lib_index + "_stock"
    numbers = iter(range(10**9))

    def text(n: int) -> str:
        if args.words == "fixed":
            return named_text(n)
        return f"Mover{n} met Alice today at Firm{n}"

    async def lib_cycle() -> None:
        n = next(numbers)
        manager = MemoryManager(config=bench_config(lib_index, str(tmp / f"lib{n}.db")),
                                maintenance_settings=no_maintenance())
        lib_wrote(await manager.add(USER, AGENT, turns(text(n))), text(n))
        if not await manager.search(text(n), user_id=USER, agent_id=AGENT):
            raise RuntimeError("the library's search found nothing")
        await manager.aclose()
        del manager
        gc.collect()

    async def stock_cycle() -> None:
        n = next(numbers)
        engine = stock_engine(stock_index, str(tmp / f"stock{n}.db"))
        stock_wrote(await engine.add([{"role": "user", "content": text(n)}], user_id=USER,
                                     agent_id=AGENT), text(n))
        # The stock store does not refresh after its write, so this search may not see it yet.
        await engine.search(text(n), filters={"user_id": USER, "agent_id": AGENT})
        engine.close()
        del engine
        gc.collect()

    async def side(cycle) -> float:
        seconds = []
        for _ in range(args.cycles):
            start = time.perf_counter()
            await cycle()
            seconds.append(time.perf_counter() - start)
        return statistics.median(seconds)

    async def flat(side: str) -> None:
        cycle = lib_cycle if side == "library" else stock_cycle
        warm = min(args.warmup, args.flat)
        for _ in range(warm):
            await cycle()
        quarter = max(1, (args.flat - warm) // 4)
        fd0, mem0 = open_descriptors(), held_mib()
        fd_peak, marks = fd0, [(0, mem0)]
        for done in range(1, args.flat - warm + 1):
            await cycle()
            fd_peak = max(fd_peak, open_descriptors())
            if done % quarter == 0:
                marks.append((done, held_mib()))
        fd1 = open_descriptors()
        quarters = ", ".join(f"{mib:.1f}" for _, mib in marks)
        half = len(marks) // 2
        (c0, m0), (ch, mh), (c1, m1) = marks[0], marks[half], marks[-1]
        first = (mh - m0) * 1000 / max(1, ch - c0)
        second = (m1 - mh) * 1000 / max(1, c1 - ch)
        print(f"{side:<8} {args.flat} cycles on one loop (after {warm} warm-up): descriptors {fd0} "
              f"-> {fd1} (peak {fd_peak}); held memory by quarter {quarters} MiB; per 1,000 "
              f"cycles {first:+.2f} MiB (first half), {second:+.2f} MiB (second half)", flush=True)

    try:
        # Warm-up: imports, the engine patches, both indexes made.
        await lib_cycle()
        await stock_cycle()
        if args.flat_side:
            await flat(args.flat_side)
            return 0
        lib, stock = [], []

        async def one_round(r):
            order = [(lib_cycle, lib), (stock_cycle, stock)]
            for cycle, into in (order if r % 2 == 0 else order[::-1]):
                into.append(await side(cycle))

        decision, = await until_decided(
            one_round, lambda: [Decision(ratio_values(lib, stock), GOAL)], rounds=args.rounds,
            max_rounds=max_rounds(args))
        print(f"{'row':<44}{'library':>10}{'stock':>10}  ratio: min, median [interval] "
              f"(goal <= {GOAL:.1f}x)")
        print(f"{'make/add/search/close cycle, s (median)':<44}{statistics.median(lib):>10.3f}"
              f"{statistics.median(stock):>10.3f}  {decision.cell()}", flush=True)
        print(undecided_note([] if decision.decided else [f"cycle ({decision.spread()})"]))

        if args.flat:
            flat_sides(args.flat, args.words, args.warmup)
    finally:
        try:
            es_client().indices.delete(
                index=[lib_index, lib_index + "_entities", stock_index, stock_index + "_entities"],
                ignore_unavailable=True)
        except Exception:  # noqa: BLE001 - clean-up of a benchmark index is best effort
            pass
    return 1 if args.check and decision.verdict != "ok" else 0


if __name__ == "__main__":
    run(main)
