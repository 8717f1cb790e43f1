"""An add whose text names an entity already stored against one whose entities are all new, on
the library and on the engine (same store, interleaved rounds).

The engine keeps its entities in an index of its own, "<collection>_entities": a known entity is
updated there, a new one inserted. Goal: on the library, an add naming a known entity takes at
most 1.10 times one naming new entities, rounds added while the ratio's interval straddles it
(see _support.Decision). Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_entities.py [--rounds 5] [--max-rounds 15] [--calls 10]
"""

from __future__ import annotations

import argparse
import statistics
import uuid

from _support import (AGENT, USER, Decision, Pair, decide_sides, max_rounds, ratio_values,
                      rounds_arg, run, turns, undecided_note)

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
        (lib_known, lib_new), (decision,) = await decide_sides(
            [(known, None, None), (new, None, None)], [(0, 1, GOAL)], rounds=args.rounds,
            max_rounds=max_rounds(args), calls=args.calls)
        # The engine's own ratio, for comparison: as many rounds as the library's took.
        (eng_known, eng_new), _ = await decide_sides(
            [(engine_known, None, None), (engine_new, None, None)], [], rounds=decision.rounds,
            max_rounds=decision.rounds, calls=args.calls)
    finally:
        await pair.close()

    print(f"add naming a known entity / add naming new entities, interleaved rounds of "
          f"{args.calls} adds (median per round); goal <= {GOAL:.2f} on the library; cells: min, "
          f"median [interval] verdict (rounds)")
    print(f"{'side':10}{'known ms':>10}{'new ms':>10}  ratio")
    engine = Decision(ratio_values(eng_known, eng_new), GOAL)
    for side, a, b, d in (("library", lib_known, lib_new, decision),
                          ("engine", eng_known, eng_new, engine)):
        cell = d.cell() if side == "library" else f"{d.min:.2f}, {d.median:.2f} (no goal)"
        print(f"{side:10}{statistics.median(a) * 1e3:>10.1f}{statistics.median(b) * 1e3:>10.1f}"
              f"  {cell}")
    print(undecided_note([] if decision.decided else [f"library ({decision.spread()})"]))
    return 1 if args.check and decision.verdict != "ok" else 0


if __name__ == "__main__":
    run(main)
