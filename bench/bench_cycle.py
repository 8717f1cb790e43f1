"""The make/use/close cycle of a manager against the stock engine's, and what many such cycles
leave behind on one long-lived loop.

A cycle builds a manager (or the stock engine), adds one memory, searches for it and releases it:
`aclose()` then dropped for the library, `close()` then dropped for the stock engine, as an async
web app building one per tenant or per configuration would. Every cycle gets a history file of
its own; both sides write to one collection each, made before the clock starts. The two sides run
in interleaved rounds on one loop; each round's median cycle is taken, and the library's ratio
over the stock engine's is printed as min, median and the interval its verdict rests on
(_support.Decision); goal: at most 2x, more rounds while the interval straddles it.

Then --flat cycles of the library alone on the same loop: file descriptors and resident memory
after warm-up and at the end, and their growth per 1,000 cycles. Needs the test services:

    .venv/bin/python bench/bench_cycle.py [--rounds 5] [--cycles 6] [--flat 1000]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import tempfile
import time
import uuid
from pathlib import Path

from _support import (AGENT, USER, Decision, bench_config, es_client, max_rounds, no_maintenance,
                      ratio_values, resident_mib, rounds_arg, run, stock_engine, turns,
                      undecided_note, until_decided)

GOAL = 2.0


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--cycles", type=int, default=6, help="cycles per side per round")
    parser.add_argument("--flat", type=int, default=1000,
                        help="library cycles for the descriptor and memory line (0: skip)")
    parser.add_argument("--check", action="store_true", help="exit 1 unless decided within the goal")
    args = parser.parse_args()

    from vorn_memory import MemoryManager

    tmp = Path(tempfile.mkdtemp(prefix="vorn_bench_cycle_"))
    lib_index = "bench_cycle_" + uuid.uuid4().hex[:8]
    stock_index = lib_index + "_stock"
    numbers = iter(range(10**9))

    def text(n: int) -> str:
        return f"Mover{n} met Alice today at Firm{n}"

    async def lib_cycle() -> None:
        n = next(numbers)
        manager = MemoryManager(config=bench_config(lib_index, str(tmp / f"lib{n}.db")),
                                maintenance_settings=no_maintenance())
        await manager.add(USER, AGENT, turns(text(n)))
        if not await manager.search(text(n), user_id=USER, agent_id=AGENT):
            raise RuntimeError("the library's search found nothing")
        await manager.aclose()
        del manager
        gc.collect()

    async def stock_cycle() -> None:
        n = next(numbers)
        engine = stock_engine(stock_index, str(tmp / f"stock{n}.db"))
        await engine.add([{"role": "user", "content": text(n)}], user_id=USER, agent_id=AGENT)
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

    try:
        # Warm-up: imports, the engine patches, both indexes made.
        await lib_cycle()
        await stock_cycle()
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
            warm = min(20, args.flat)
            for _ in range(warm):
                await lib_cycle()
            fd0, rss0 = open_descriptors(), resident_mib()
            fd_peak = fd0
            for done in range(1, args.flat - warm + 1):
                await lib_cycle()
                fd_peak = max(fd_peak, open_descriptors())
                if done % 250 == 0:
                    print(f"  after {warm + done} cycles: descriptors {open_descriptors()}, "
                          f"resident {resident_mib():.1f} MiB", flush=True)
            fd1, rss1 = open_descriptors(), resident_mib()
            per_k = 1000 / max(1, args.flat - warm)
            print(f"{args.flat} cycles on one loop (after {warm} warm-up): descriptors {fd0} -> "
                  f"{fd1} (peak {fd_peak}, {(fd1 - fd0) * per_k:+.1f} per 1,000), resident "
                  f"{rss0:.1f} -> {rss1:.1f} MiB ({(rss1 - rss0) * per_k:+.2f} MiB per 1,000)")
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
