"""Resident memory per 1,000 add/search cycles after warm-up, through MemoryManager and through
the engine's own calls, in one process.

Each side runs blocks of add+search cycles in turn; the process's resident set is read before and
after each block, and the memories a block added are removed from the store between blocks so the
store stays small. Prints the growth per 1,000 cycles of each side (median over blocks); goal: the
library grows at most 1 MiB more than the engine per 1,000 cycles. A second baseline, the stock
engine with its own Elasticsearch store (see _support), runs the same blocks in the same process;
the library's excess over it is reported with no goal. Needs the test services:

    .venv/bin/python bench/bench_memory.py [--cycles 250] [--blocks 2] [--warmup 150]
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import uuid

from _support import (AGENT, USER, Pair, es_client, filler_texts, resident_mib, run, seed,
                      turns)

GOAL_MIB = 1.0


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=250, help="add+search cycles per block")
    parser.add_argument("--blocks", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=150)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when over the goal")
    args = parser.parse_args()

    from elasticsearch import helpers

    pair = await Pair("bench_mem_" + uuid.uuid4().hex[:8], stock=True).start()
    manager, engine, stock, index = pair.manager, pair.engine, pair.stock, pair.collection
    es = es_client()
    seed(index, filler_texts(200))
    seed(pair.stock_collection, filler_texts(200))
    texts = filler_texts(args.cycles, tag="c")

    async def lib_cycle(i):
        added = await manager.add(USER, AGENT, turns(texts[i]), infer=False)
        await manager.search(texts[(i * 7) % len(texts)], user_id=USER, agent_id=AGENT)
        return [c.id for c in added]

    async def eng_cycle(i):
        added = await engine.add([{"role": "user", "content": texts[i]}], user_id=USER,
                                 agent_id=AGENT, infer=False,
                                 metadata={"source": USER, "target": AGENT, "role": "user"})
        await engine.search(texts[(i * 7) % len(texts)],
                            filters={"user_id": USER, "agent_id": AGENT}, top_k=10, threshold=0.3)
        return [r["id"] for r in added["results"]]

    # The stock store maps source/target as analysed text, so its search filters on the keyword
    # identifiers only (as the engine side above does too).
    async def stock_cycle(i):
        added = await stock.add([{"role": "user", "content": texts[i]}], user_id=USER,
                                agent_id=AGENT, infer=False,
                                metadata={"source": USER, "target": AGENT, "role": "user"})
        await stock.search(texts[(i * 7) % len(texts)],
                           filters={"user_id": USER, "agent_id": AGENT}, top_k=10, threshold=0.3)
        return [r["id"] for r in added["results"]]

    async def block(cycle, n, into=index):
        ids = []
        gc.collect()
        before = resident_mib()
        for i in range(n):
            ids += await cycle(i)
        gc.collect()
        after = resident_mib()
        helpers.bulk(es, [{"_op_type": "delete", "_index": into, "_id": m} for m in ids],
                     refresh=True, raise_on_error=False)
        return (after - before) * 1000 / n

    try:
        await block(lib_cycle, args.warmup)
        await block(eng_cycle, args.warmup)
        await block(stock_cycle, args.warmup, pair.stock_collection)
        lib, eng, stocked = [], [], []
        for r in range(args.blocks):
            sides = [(lib, lib_cycle, index), (eng, eng_cycle, index),
                     (stocked, stock_cycle, pair.stock_collection)]
            for into, cycle, collection in (sides if r % 2 == 0 else sides[::-1]):
                into.append(await block(cycle, args.cycles, collection))
                print(f"  block {r}: {into[-1]:+.2f} MiB", file=sys.stderr, flush=True)
    finally:
        await pair.close()
    lib_mib, eng_mib = statistics.median(lib), statistics.median(eng)
    stock_mib = statistics.median(stocked)
    excess = lib_mib - eng_mib
    print(f"resident memory growth per 1,000 add+search cycles after {args.warmup} warm-up "
          f"cycles, median of {args.blocks} blocks of {args.cycles}; goal: library <= engine + "
          f"{GOAL_MIB:.0f} MiB")
    print(f"{'library':10}{lib_mib:>+9.2f} MiB   blocks: {' '.join(f'{v:+.2f}' for v in lib)}")
    print(f"{'engine':10}{eng_mib:>+9.2f} MiB   blocks: {' '.join(f'{v:+.2f}' for v in eng)}")
    print(f"{'stock':10}{stock_mib:>+9.2f} MiB   blocks: {' '.join(f'{v:+.2f}' for v in stocked)}"
          "   (the engine with its own Elasticsearch store)")
    print(f"{'excess':10}{excess:>+9.2f} MiB   {'ok' if excess <= GOAL_MIB else 'OVER'}")
    print(f"{'over stock':10}{lib_mib - stock_mib:>+9.2f} MiB   (reported, no goal)")
    return 1 if args.check and excess > GOAL_MIB else 0


if __name__ == "__main__":
    run(main)
