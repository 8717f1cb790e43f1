"""Resident memory per 1,000 add/search cycles after warm-up, through MemoryManager, through the
engine on the library's store and through the stock engine on its own store, in one process.

Every cycle's add is a write that writes: the engine infers the memory (infer=True) from a text no
cycle added before, made of 30 fixed names (so the engine's shared vocabulary stops growing once
each name was seen), and the benchmark fails unless every add wrote. Each round runs one block of
add+search cycles per side, the sides' order reversing every round; the memory the process holds
(after a collection and malloc_trim(0)) is read before and after each block, and the memories a
block added are removed from the store between blocks so the store stays small. A round's figure is the
library's growth per 1,000 cycles minus each baseline's in the same round: the engine's own
calls on the library's store (built by a second manager, see _support), and the stock engine
with its own Elasticsearch store. Goal: the library grows at most 1 MiB more than each per 1,000
cycles; rounds are added while a row's interval straddles it (_support.Decision), up to
--max-rounds. Needs the test services:

    .venv/bin/python bench/bench_memory.py [--cycles 1000] [--rounds 5] [--warmup 300]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import uuid

from _support import (AGENT, USER, Decision, Pair, es_client, excess_values, filler_texts, held_mib,
                      lib_wrote, max_rounds, named_text, rounds_arg, run, seed, stock_wrote, turns,
                      undecided_note, until_decided)

GOAL_MIB = 1.0


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1000, help="add+search cycles per block")
    rounds_arg(parser, 5)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within the goal")
    args = parser.parse_args()

    from elasticsearch import helpers

    pair = await Pair("bench_mem_" + uuid.uuid4().hex[:8], stock=True).start()
    manager, engine, stock, index = pair.manager, pair.engine, pair.stock, pair.collection
    es = es_client()
    # One numbering for every side and block: no add repeats a text any side added before.
    numbers = iter(range(10**9))

    async def lib_cycle():
        text = named_text(next(numbers))
        added = lib_wrote(await manager.add(USER, AGENT, turns(text)), text)
        await manager.search(text, user_id=USER, agent_id=AGENT)
        return [c.id for c in added]

    def engine_cycle(memory):
        # The stock store maps source/target as analysed text, so its search filters on the
        # keyword identifiers only (the engine on the library's store is asked alike).
        async def cycle():
            text = named_text(next(numbers))
            added = stock_wrote(await memory.add([{"role": "user", "content": text}],
                                                 user_id=USER, agent_id=AGENT,
                                                 metadata={"source": USER, "target": AGENT,
                                                           "role": "user"}), text)
            await memory.search(text, filters={"user_id": USER, "agent_id": AGENT}, top_k=10,
                                threshold=0.3)
            return [r["id"] for r in added["results"]]
        return cycle

    eng_cycle, stock_cycle = engine_cycle(engine), engine_cycle(stock)

    async def block(cycle, n, into=index):
        ids = []
        before = held_mib()
        for _ in range(n):
            ids += await cycle()
        after = held_mib()
        helpers.bulk(es, [{"_op_type": "delete", "_index": into, "_id": m} for m in ids],
                     refresh=True, raise_on_error=False)
        return (after - before) * 1000 / n

    lib, eng, stocked = [], [], []

    async def one_round(r):
        sides = [(lib, lib_cycle, index), (eng, eng_cycle, index),
                 (stocked, stock_cycle, pair.stock_collection)]
        for into, cycle, collection in (sides if r % 2 == 0 else sides[::-1]):
            into.append(await block(cycle, args.cycles, collection))
        print(f"  round {r}: library {lib[-1]:+.2f}, engine {eng[-1]:+.2f}, stock "
              f"{stocked[-1]:+.2f} MiB", file=sys.stderr, flush=True)

    def judge():
        return [Decision(excess_values(lib, eng, scale=1.0), GOAL_MIB),
                Decision(excess_values(lib, stocked, scale=1.0), GOAL_MIB)]

    try:
        seed(index, filler_texts(200))
        seed(pair.stock_collection, filler_texts(200))
        await block(lib_cycle, args.warmup)
        await block(eng_cycle, args.warmup)
        await block(stock_cycle, args.warmup, pair.stock_collection)
        decisions = await until_decided(one_round, judge, rounds=args.rounds,
                                        max_rounds=max_rounds(args))
    finally:
        await pair.close()
        es.close()
    print(f"held memory growth per 1,000 add+search cycles (every add a new text that wrote) "
          f"after {args.warmup} warm-up cycles, {args.rounds} to {max_rounds(args)} interleaved "
          f"rounds of a block of {args.cycles} per side; goal: library <= each baseline + "
          f"{GOAL_MIB:.0f} MiB")
    print(f"{'side':10}{'median':>9}      rounds")
    for name, values in (("library", lib), ("engine", eng), ("stock", stocked)):
        print(f"{name:10}{statistics.median(values):>+9.2f} MiB  "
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
