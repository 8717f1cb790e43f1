"""An add whose text names an entity already stored against one whose entities are all new, on
the library and on the engine (same store, interleaved rounds).

The engine keeps its entities in an index of its own, "<collection>_entities": a known entity is
updated there, a new one inserted. Goal: on the library, an add naming a known entity takes at
most 1.10 times one naming new entities. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_entities.py [--rounds 5] [--calls 10]
"""

from __future__ import annotations

import argparse
import statistics
import uuid

from _support import AGENT, USER, Pair, interleaved, ratios, rounds_arg, run, turns, verdict

GOAL = 1.10


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--calls", type=int, default=10, help="adds per side and round")
    parser.add_argument("--check", action="store_true", help="exit 1 when over the goal")
    args = parser.parse_args()

    pair = await Pair("bench_ent_" + uuid.uuid4().hex[:8]).start()
    try:
        async def known(i):
            return await pair.manager.add(USER, AGENT, turns(f"Person{i} works at Acme Robotics"))

        async def new(i):
            return await pair.manager.add(USER, AGENT, turns(f"Person{i} works at Firm{i} Labs"))

        async def engine_known(i):
            return await pair.engine.add(f"Person{i} works at Acme Robotics", user_id=USER,
                                         agent_id=AGENT)

        async def engine_new(i):
            return await pair.engine.add(f"Person{i} works at Firm{i} Labs", user_id=USER,
                                         agent_id=AGENT)

        await known(-1)  # the entity is stored from here on
        await engine_known(-2)
        lib_known, lib_new = await interleaved(known, new, rounds=args.rounds, calls=args.calls)
        eng_known, eng_new = await interleaved(engine_known, engine_new, rounds=args.rounds,
                                               calls=args.calls)
    finally:
        await pair.close()

    print(f"add naming a known entity / add naming new entities, {args.rounds} interleaved "
          f"rounds of {args.calls} adds (median per round); goal <= {GOAL:.2f} on the library")
    print(f"{'side':10}{'known ms':>10}{'new ms':>10}{'min':>7}{'median':>8}  goal")
    over = False
    for side, a, b in (("library", lib_known, lib_new), ("engine", eng_known, eng_new)):
        low, med = ratios(a, b)
        mark = verdict(med, GOAL) if side == "library" else "-"
        over |= side == "library" and med > GOAL
        print(f"{side:10}{statistics.median(a) * 1e3:>10.1f}{statistics.median(b) * 1e3:>10.1f}"
              f"{low:>7.2f}{med:>8.2f}  {mark}")
    return 1 if args.check and over else 0


if __name__ == "__main__":
    run(main)
