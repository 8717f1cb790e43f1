"""Resident memory per 1,000 add+search cycles after warm-up, through MemoryManager, through the
engine on the library's store and through the stock engine on its own store, each side in a
process of its own.

Every cycle's add is a write that writes: the engine infers the memory (infer=True) from a text no
cycle added before, made of 30 fixed names (so the engine's shared vocabulary stops growing once
each name was seen), and the benchmark fails unless every add wrote. Each side runs in a fresh
process of its own (so no side inherits the heap another side left, as one shared process did:
the side measured after the others grew least, whatever it was), all three at once, each on a
collection of its own that keeps every memory: after the warm-up, blocks of --cycles add+search
cycles, the store growing by each, as a long-lived host's does; --rounds blocks make
--rounds x --cycles adds. The memory a process holds (after a collection and malloc_trim(0)) is
read before and after each block. A round's figure is the library's growth per 1,000 cycles in its
block minus each baseline's in its block of the same number: the engine's own calls on the
library's store (built by a second manager, see _support), and the stock engine with its own
Elasticsearch store. Goal: the library grows at most 1 MiB more than each per 1,000 cycles;
blocks are added while a row's interval straddles it (_support.Decision), up to --max-rounds.
Needs the test services:

    .venv/bin/python bench/bench_memory.py [--cycles 1000] [--rounds 5] [--warmup 300]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import subprocess
import sys
import uuid

from _support import (AGENT, USER, Decision, Pair, excess_values, filler_texts, held_mib,
                      lib_wrote, max_rounds, named_text, rounds_arg, run, seed, stock_wrote, turns,
                      undecided_note)

GOAL_MIB = 1.0
SIDES = ("library", "engine", "stock")


async def side_main(args) -> int:
    """One side's process: warm-up, then a block at a time, each block's growth a line on stdout,
    as long as the parent answers "more" on stdin."""
    pair = await Pair("bench_mem_" + uuid.uuid4().hex[:8], stock=args.side == "stock").start()
    # The sides' numbers never meet: no add repeats a text any side added before.
    numbers = iter(range(args.first, 10**9))

    if args.side == "library":
        manager = pair.manager

        async def cycle():
            text = named_text(next(numbers))
            lib_wrote(await manager.add(USER, AGENT, turns(text)), text)
            await manager.search(text, user_id=USER, agent_id=AGENT)
    else:
        memory = pair.stock if args.side == "stock" else pair.engine

        # The stock store maps source/target as analysed text, so its search filters on the
        # keyword identifiers only (the engine on the library's store is asked alike).
        async def cycle():
            text = named_text(next(numbers))
            stock_wrote(await memory.add([{"role": "user", "content": text}], user_id=USER,
                                         agent_id=AGENT, metadata={"source": USER, "target": AGENT,
                                                                   "role": "user"}), text)
            await memory.search(text, filters={"user_id": USER, "agent_id": AGENT}, top_k=10,
                                threshold=0.3)

    try:
        seed(pair.stock_collection or pair.collection, filler_texts(200))
        for _ in range(args.warmup):
            await cycle()
        while sys.stdin.readline().strip() == "more":
            before = held_mib()
            for _ in range(args.cycles):
                await cycle()
            print(json.dumps((held_mib() - before) * 1000 / args.cycles), flush=True)
    finally:
        await pair.close()
    return 0


def start_side(side: str, first: int, args) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, __file__, "--side", side, "--first", str(first), "--cycles",
         str(args.cycles), "--warmup", str(args.warmup)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000, help="add+search cycles per block")
    rounds_arg(parser, 5)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within the goal")
    parser.add_argument("--side", choices=SIDES, help=argparse.SUPPRESS)
    parser.add_argument("--first", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        return await side_main(args)

    span = args.warmup + args.cycles * max_rounds(args)
    procs = {side: start_side(side, i * span, args) for i, side in enumerate(SIDES)}
    growth = {side: [] for side in SIDES}

    def block(r):
        for proc in procs.values():
            proc.stdin.write("more\n")
            proc.stdin.flush()
        for side, proc in procs.items():
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"the {side} side's process ended ({proc.wait()})")
            growth[side].append(json.loads(line))
        print(f"  round {r}: " + ", ".join(f"{side} {growth[side][-1]:+.2f}" for side in SIDES)
              + " MiB", file=sys.stderr, flush=True)

    def judge():
        lib = growth["library"]
        return [Decision(excess_values(lib, growth["engine"], scale=1.0), GOAL_MIB),
                Decision(excess_values(lib, growth["stock"], scale=1.0), GOAL_MIB)]

    try:
        r, decisions = 0, None
        while True:
            block(r)
            r += 1
            if r < args.rounds:
                continue
            decisions = judge()
            if all(d.decided for d in decisions) or r >= max_rounds(args):
                break
    finally:
        for proc in procs.values():
            if proc.poll() is None:
                proc.stdin.close()
        failed = [side for side, proc in procs.items() if proc.wait() != 0]
    if failed:
        raise RuntimeError(f"side processes failed: {', '.join(failed)}")
    rounds = len(growth["library"])
    print(f"held memory growth per 1,000 add+search cycles (every add a new text that wrote), each "
          f"side in a process of its own on a store of its own that keeps every memory: "
          f"{args.warmup} warm-up cycles, then {rounds} blocks of {args.cycles} "
          f"({rounds * args.cycles} adds); goal: library <= each baseline + {GOAL_MIB:.0f} MiB")
    print(f"{'side':10}{'median':>9}      blocks")
    for side in SIDES:
        values = growth[side]
        print(f"{side:10}{statistics.median(values):>+9.2f} MiB  "
              f"{' '.join(f'{v:+.2f}' for v in values)}")
    print(f"{'excess over':23}library - baseline, MiB: min, median [interval] verdict (rounds)")
    undecided = []
    for name, decision in zip(("the engine", "the stock engine"), decisions, strict=True):
        print(f"{name:23}{decision.cell('+.2f')}")
        if not decision.decided:
            undecided.append(f"over {name} ({decision.spread('+.2f')})")
    print("(engine: the engine's own calls on the library's store; stock engine: with its own "
          "Elasticsearch store)")
    print(undecided_note(undecided))
    return 1 if args.check and any(d.verdict != "ok" for d in decisions) else 0


if __name__ == "__main__":
    run(main)
