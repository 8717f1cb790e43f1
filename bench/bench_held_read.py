"""Other users' calls while one user's request is held by the node, through MemoryManager: do they
wait behind the held request they would have shared?

Each round, per operation (update, delete of a memory `add` made, outside the clock): five other
users' calls at once, alone; then the same with one user's call started first, whose first request
to the node is held --hold seconds (in the client, before it is sent), the others started once it
is held. The two halves alternate which goes first. The row gives the others' slowest call of
each half (median over the rounds) and the excess, paired round by round: min, median and the
interval its verdict rests on (_support.Decision), more rounds while that interval straddles the
goal, up to --max-rounds. Goal: the excess at most 50 ms, the most a caller of a shared request may lose to another's (a read still queued after 25 ms
is sent beside the request in flight; waking under a busy interpreter lock adds the rest). Needs
the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_held_read.py [--rounds 5] [--max-rounds 15] [--hold 3]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import tempfile
import threading
import time
import uuid
from pathlib import Path

from _support import (AGENT, Decision, bench_config, es_client, excess_values, max_rounds,
                      no_maintenance, rounds_arg, run, turns, undecided_note, until_decided)

BOUND_MS = 50.0
OTHERS = 5


class Holder:
    """Holds the first request the client sends after `arm`, in the thread that sends it."""

    def __init__(self):
        self.armed = False
        self.seconds = 3.0
        self.holding = threading.Event()
        self.paths = []  # the path of each request held
        self._lock = threading.Lock()

    def arm(self, seconds: float):
        self.seconds = seconds
        self.holding.clear()
        with self._lock:
            self.armed = True

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        with self._lock:
            held, self.armed = self.armed, False
        if held:
            self.paths.append(f"{method} {target.split('?')[0].rsplit('/', 1)[-1]}")
            self.holding.set()
            time.sleep(self.seconds)
        return perform(transport, method, target, *args, **kwargs)


def install(holder: Holder):
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    elastic_transport.Transport.perform_request = (
        lambda transport, *a, **kw: holder(perform, transport, *a, **kw))


async def main() -> int:
    from vorn_memory import MemoryManager
    from vorn_memory.enums import MemoryScope

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--hold", type=float, default=3.0, help="seconds the request is held")
    parser.add_argument("--check", action="store_true", help="exit 1 unless every row is decided within the goal")
    args = parser.parse_args()

    collection = "bench_held_" + uuid.uuid4().hex[:8]
    tmp = tempfile.mkdtemp(prefix="vorn_bench_held_")
    manager = MemoryManager(config=bench_config(collection, str(Path(tmp) / "lib.db")),
                            maintenance_settings=no_maintenance())
    scopes = {MemoryScope.USER}
    holder = Holder()
    install(holder)
    users = [f"held-user-{k}" for k in range(OTHERS + 1)]
    numbers = iter(range(10**9))

    async def made(user):
        n = next(numbers)
        chunks = await manager.add(user, AGENT, turns(f"Mover{n} met Alice today at Firm{n}"))
        return chunks[0].id

    def call(op, user, memory_id):
        if op == "update":
            n = next(numbers)
            return manager.update(memory_id, f"Mover{n} moved with Alice to Town{n}",
                                  user_id=user, agent_id=AGENT, scopes=scopes)
        return manager.delete([memory_id], user_id=user, agent_id=AGENT, scopes=scopes)

    async def timed(awaitable):
        start = time.perf_counter()
        await awaitable
        return time.perf_counter() - start

    async def others(op, ids):
        return max(await asyncio.gather(*(timed(call(op, u, m))
                                          for u, m in zip(users[1:], ids, strict=True))))

    async def beside_held(op, held_id, ids):
        holder.arm(args.hold)
        held = asyncio.ensure_future(timed(call(op, users[0], held_id)))
        if not await asyncio.to_thread(holder.holding.wait, 30):
            raise RuntimeError("the held call sent no request")
        slowest = await others(op, ids)
        if held.done():
            raise RuntimeError("the other calls did not run beside the held request")
        held_seconds = await held
        if held_seconds < args.hold:
            raise RuntimeError("the held call did not wait for its held request")
        return slowest

    rows = []
    try:
        for op in ("update", "delete"):
            await call(op, users[0], await made(users[0]))  # first use, untimed
            alone, beside = [], []

            async def one_round(r, op=op, alone=alone, beside=beside):
                for half in (("alone", "held") if r % 2 == 0 else ("held", "alone")):
                    ids = [await made(u) for u in users[1:]]
                    if half == "alone":
                        alone.append(await others(op, ids))
                    else:
                        beside.append(await beside_held(op, await made(users[0]), ids))

            decision, = await until_decided(
                one_round, lambda alone=alone, beside=beside: [
                    Decision(excess_values(beside, alone), BOUND_MS)],
                rounds=args.rounds, max_rounds=max_rounds(args))
            rows.append((op, statistics.median(alone), statistics.median(beside), decision,
                         ", ".join(sorted(set(holder.paths)))))
            holder.paths.clear()
    finally:
        await manager.aclose()
        es = es_client()
        es.indices.delete(index=[collection, collection + "_entities"], ignore_unavailable=True)
        es.close()

    print(f"{OTHERS} other users' calls at once, alone and while one user's first request is held "
          f"{args.hold:g} s; slowest of the {OTHERS}, median over the rounds; excess paired by "
          f"round; goal: excess <= {BOUND_MS:.0f} ms")
    print(f"{'operation':10}{'alone ms':>9}{'beside ms':>10}  excess ms: min, median [interval] "
          f"verdict (rounds)  held request")
    failed, undecided = False, []
    for op, alone, beside, decision, held in rows:
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{op} ({decision.spread('+.1f')} ms)")
        print(f"{op:10}{alone * 1e3:>9.1f}{beside * 1e3:>10.1f}  {decision.cell('+.1f')}  {held}")
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
