"""Each memory operation through MemoryManager against the same engine calls made directly, at
100, 1,000 and 10,000 memories of one user.

Every row has two baselines, both timed in the same interleaved rounds and both with the goal:
- engine: the engine on the library's store (built by a second manager), called directly: what
  the manager adds over the engine;
- stock: the engine as a user would run it without the library, with its own Elasticsearch store
  on an index of its own seeded with the same memories (see _support): what the library's store
  layer costs too. Its calls filter on user_id and agent_id, the fields its store maps as
  keywords. Its updates and deletes are followed by one `indices.refresh` of its index, the
  "visible when the call returns" guarantee the library gives (the library's store gives it on
  the engine side by itself); so are its adds, which a search finds as soon as the library's
  return.

Reads run on memories seeded straight into Elasticsearch in bulk; every update and delete acts on a
memory its own side's `add` made just before (outside the clock), with its entity links, so it
pays the entity clean-up a user's memory costs. The "48 at once" rows start 48 such writes
together on each side and time the burst; the stock engine's 48 writes are gathered and its index
refreshed once after the last, the fastest way it gives the same visibility. Every row prints the
per-call time of each side (the median call of a round, median over the rounds) and, per
baseline, the ratio library/baseline: min, median and the interval the verdict rests on (see
_support.Decision); a row whose interval straddles 1.10 runs more rounds, up to --max-rounds, and
is reported undecided if it still does. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_ops.py [--sizes 100 1000 10000] [--rounds 5] [--max-rounds 15]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import uuid

from _support import (AGENT, DIMS, USER, Pair, decide_sides, embed_text, es_client,
                      filler_texts, interleaved_sides, lib_made, made_text, max_rounds,
                      rounds_arg, run, seed, stock_made, turns, undecided_note)

GOAL = 1.10
# Calls per side per round: enough that one slow store answer does not decide a round's median,
# so a 10 % goal can be decided (an add's time swings with the refresh it forces, 50-250 ms).
CALLS = {"search": 10, "search+important": 10, "list": 10, "add": 8}
DEFAULT_CALLS = 8
# Writes made together: each side's 48 calls start at once and the row times the last to return,
# the memories made by that side's `add` just before (outside the clock); one burst a round.
TOGETHER = 48
CALLS.update({f"update {TOGETHER} at once": 1, f"delete {TOGETHER} at once": 1})
# Numbers of memories made for those bursts, apart from the single calls' numbers.
TOGETHER_NUMBERS = iter(range(10**8, 2 * 10**8))


def embeddable(number: int) -> bool:
    """Whether every run of words of the texts a burst's memory number `number` gets embeds to a
    vector the node accepts: the 64-dimension hashing double gives the zero vector when a phrase's
    words cancel, which cosine similarity refuses (1 number in 35 over a burst's entity names)."""
    for text in (made_text(number), f"Person{number} moved to Town{number}"):
        words = text.split()
        for a in range(len(words)):
            for b in range(a + 1, len(words) + 1):
                if not any(embed_text(" ".join(words[a:b]), DIMS)):
                    return False
    return True


def burst_numbers() -> list[int]:
    return [n for n, _ in zip(filter(embeddable, TOGETHER_NUMBERS), range(TOGETHER))]
ROLE_FILTER = {"user_id": USER, "agent_id": AGENT, "role": "user", "source": USER, "target": AGENT}


# The stock engine's own store maps metadata it does not know (source, target, role) as analysed
# text, where a term filter on "bench-user" never matches: a user of the stock engine filters on
# the identifiers it maps as keywords.
STOCK_FILTER = {"user_id": USER, "agent_id": AGENT}


# (memories, library requests per search, of which retrieval-time writes, stock requests).
SEARCH_REQUESTS = []

# [misses, calls] of the stock engine's delete by query.
STOCK_MISSES = [0, 0]


def stock_misses_note() -> str:
    missed, calls = STOCK_MISSES
    return (f"stock engine's delete by query: its search missed the memory in {missed} of "
            f"{calls} calls (a missed call deletes nothing)")


async def read_own(engine, memory_id, user_id, strict=True):
    """What a caller of the engine reads before it changes a memory by id, to be given what the
    library's update and delete give: the library's change only the caller's own memory, and
    answer with it; the engine's `update` and `delete` change any id and answer a message. The
    benchmarks change only their own memories: strict, any other answer would time a call that
    changes nothing; else it is None (a memory another call of the run deleted meanwhile)."""
    row = await engine.get(memory_id)
    if row is not None and row.get("user_id") == user_id:
        return row
    if strict:
        raise RuntimeError(f"memory {memory_id} is not {user_id}'s: {row!r}")
    return None


async def delete_found(engine, memory_id):
    """The engine's delete of a memory a search found; under concurrent calls another call may
    have found and deleted it first, which a caller of the engine would take as done."""
    from elasticsearch import NotFoundError

    try:
        await engine.delete(memory_id)
    except NotFoundError:
        pass


class _SearchesAsTheLibrarys:
    """A store client whose searches give what the library's give: a listing in the library's
    order (a constant score first, the only lead under which the node loses no row; then last
    updated, last made; scoring and counting nothing the order does not read), a kNN search's
    scores exact (rescored from the stored vectors, as the library's are on a quantised index,
    oversampled by its candidates over k) rather than the quantised estimate."""

    def __init__(self, client, order):
        self._client, self._order = client, order

    def search(self, **kw):
        body = dict(kw.pop("body"))
        knn = body.get("knn")
        if knn is not None:
            oversample = max(1.0, knn["num_candidates"] / knn["k"])
            body["knn"] = {**knn, "rescore_vector": {"oversample": oversample}}
        else:
            body.update(query={"constant_score": {"filter": body["query"]}},
                        sort=[{"_score": "desc"}, *self._order], track_total_hits=False)
        return self._client.search(body=body, **kw)

    def __getattr__(self, name):
        return getattr(self._client, name)


def as_the_librarys(stock):
    """The stock engine with its store's reads giving the library's guarantees: its list the
    newest memories of the scope (its own returns any of them, in no order), its search's scores
    the exact similarity its threshold is held to (its own, the quantised estimate). The fastest
    ways it has to give them."""
    import copy

    from vorn_memory.clients.mem0.sdk import mem0_sdk_elasticsearch_config as cfg
    guaranteed = copy.copy(stock)
    guaranteed.vector_store = copy.copy(stock.vector_store)
    guaranteed.vector_store.client = _SearchesAsTheLibrarys(stock.vector_store.client,
                                                            cfg.DEFAULT_MEMORIES_SORT)
    return guaranteed


def ops(pair: Pair, ids: list[str], stock_ids: list[str] | None = None):
    """(name, library call, engine call, stock engine call or None, hooks) per operation."""
    from elasticsearch import helpers
    from vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch import (
        _DEFERRED_REFRESH as DEFERRED_REFRESH)
    from vorn_memory.enums import MemoryScope

    manager, engine, index = pair.manager, pair.engine, pair.collection
    stock, stock_index = pair.stock, pair.stock_collection
    user_scope = {MemoryScope.USER}
    stock_as_ours = as_the_librarys(stock) if stock is not None else None
    texts = filler_texts(len(ids))
    es = es_client()

    def drop(memory_ids, into=index):
        actions = [{"_op_type": "delete", "_index": into, "_id": m} for m in memory_ids]
        if actions:
            helpers.bulk(es, actions, refresh=True, raise_on_error=False)

    async def lib_added(chunks):
        drop(c.id for c in chunks)

    async def eng_added(answer):
        drop(r["id"] for r in answer.get("results", []))

    async def stock_added(answer):
        drop((r["id"] for r in answer.get("results", [])), stock_index)

    # Each write acts on a memory its side's `add` made (with its entity links).
    async def one_marked(i):
        return await lib_made(manager, i)

    # Delete by query finds its memory by a seeded marker text: the stock engine's search of a
    # text its `add` stored missed it at 0.95 in every call tried.
    async def one_marker_text(i, into=index):
        seed(into, [f"zq{i}a zq{i}b zq{i}c"])
        return f"zq{i}a zq{i}b zq{i}c"

    async def stock_marked(i):
        return await stock_made(stock, i)

    async def stock_marker_text(i):
        return await one_marker_text(i, stock_index)

    async def lib_target(i):
        return await one_marked(i), i

    async def stock_target(i):
        return await stock_marked(i), i

    async def lib_targets(i):
        numbers = burst_numbers()
        return list(zip(await asyncio.gather(*(one_marked(n) for n in numbers)), numbers))

    async def stock_targets(i):
        numbers = burst_numbers()
        return list(zip(await asyncio.gather(*(stock_marked(n) for n in numbers)), numbers))

    def lib_update(target):
        return manager.update(target[0], f"Person{target[1]} moved to Town{target[1]}",
                              user_id=USER, agent_id=AGENT, scopes=user_scope)

    def lib_delete(memory_id):
        return manager.delete([memory_id], user_id=USER, agent_id=AGENT, scopes=user_scope)

    def together(call):
        return lambda targets: asyncio.gather(*(call(t) for t in targets))

    def ids_of(prepare):
        async def ids(i):
            return [memory_id for memory_id, _ in await prepare(i)]
        return ids

    async def stock_search(query, **kw):
        return await stock.search(query, filters=dict(STOCK_FILTER), top_k=10, threshold=0.3,
                                  **kw)

    async def stock_search_important(query):
        return await asyncio.gather(
            stock_search(query),
            stock.get_all(filters={**STOCK_FILTER, "is_important": True}, top_k=100))

    async def stock_update(target):
        memory_id, i = target
        await read_own(stock, memory_id, USER)
        return await stock.update(memory_id, f"Person{i} moved to Town{i}",
                                  metadata={"source": USER, "target": AGENT, "role": "user"})

    async def stock_delete_by_query(query):
        found = await stock.search(query, filters=dict(STOCK_FILTER), top_k=1, threshold=0.95)
        # Its kNN asks each shard for 2 x top_k candidates, so it can miss the memory; a miss
        # is a cheaper call, counted and printed beside the table.
        STOCK_MISSES[0] += not found["results"]
        STOCK_MISSES[1] += 1
        for row in found["results"]:
            await delete_found(stock, row["id"])

    def stock_visible(call):
        """The stock engine's write (or burst of writes), then one refresh of its index: visible
        on return, the fastest way the stock engine has."""
        async def visible(arg):
            result = await call(arg)
            await asyncio.to_thread(es.indices.refresh, index=stock_index)
            return result
        return visible

    def engine_visible(call):
        """The engine's write (or burst) on the library's store, run as the library runs it: the
        store's refresh deferral open around the call, so its writes wait for no periodic
        refresh (each alone would wait up to a second), then one refresh of the index."""
        async def visible(arg):
            token = DEFERRED_REFRESH.set({})
            try:
                result = await call(arg)
            finally:
                DEFERRED_REFRESH.reset(token)
            await asyncio.to_thread(es.indices.refresh, index=index)
            return result
        return visible

    async def engine_search(query, **kw):
        return await engine.search(query, filters=dict(ROLE_FILTER), top_k=10, threshold=0.3, **kw)

    async def engine_search_important(query):
        return await asyncio.gather(
            engine_search(query),
            engine.get_all(filters={**ROLE_FILTER, "is_important": True}, top_k=100))

    async def engine_update(target):
        memory_id, i = target
        await read_own(engine, memory_id, USER)
        return await engine.update(memory_id, f"Person{i} moved to Town{i}",
                                   metadata={"source": USER, "target": AGENT, "role": "user"})

    async def engine_delete_by_query(query):
        found = await engine.search(query, filters=dict(ROLE_FILTER), top_k=1, threshold=0.95)
        for row in found["results"]:
            await delete_found(engine, row["id"])

    async def engine_delete(memory_id):
        await read_own(engine, memory_id, USER)
        await engine.delete(memory_id)

    async def stock_delete(memory_id):
        await read_own(stock, memory_id, USER)
        await stock.delete(memory_id)

    # The library and the engine on its store act on memories the library's `add` made; the
    # stock engine on memories its own `add` made in its own index.
    # The stock engine's single writes without their refresh too, for bench_growth.
    writes = {"prepare": lib_target, "stock_prepare": stock_target,
              "stock_unrefreshed": stock_update}
    def stock_add(i):
        return stock.add([{"role": "user", "content": f"Adder{i} works at Firm{i}"}],
                         user_id=USER, agent_id=AGENT,
                         metadata={"source": USER, "target": AGENT, "is_important": False,
                                   "mark_important_at": None, "role": "user"})

    return [
        # The library's add is found by a search as soon as it returns: each baseline is made
        # visible on return too.
        ("add",
         lambda i: manager.add(USER, AGENT, turns(f"Adder{i} works at Firm{i}")),
         engine_visible(lambda i: engine.add(
             [{"role": "user", "content": f"Adder{i} works at Firm{i}"}],
             user_id=USER, agent_id=AGENT,
             metadata={"source": USER, "target": AGENT, "is_important": False,
                       "mark_important_at": None, "role": "user"})),
         stock_visible(stock_add),
         {"lib_after": lib_added, "eng_after": eng_added, "stock_after": stock_added,
          "stock_unrefreshed": stock_add}),
        ("search",
         lambda i: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT),
         lambda i: engine_search(texts[i % len(texts)]),
         lambda i: stock_search(texts[i % len(texts)]),
         {"stock_guaranteed": lambda i: stock_as_ours.search(
             texts[i % len(texts)], filters=dict(STOCK_FILTER), top_k=10, threshold=0.3)}),
        ("search+important",
         lambda i: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT,
                                  include_important=True),
         lambda i: engine_search_important(texts[i % len(texts)]),
         lambda i: stock_search_important(texts[i % len(texts)]), {}),
        ("list",
         lambda i: manager.list_memories(user_id=USER, agent_id=AGENT),
         lambda i: engine.get_all(filters={"user_id": USER, "source": USER, "target": AGENT},
                                  top_k=100),
         lambda i: stock.get_all(filters=dict(STOCK_FILTER), top_k=100),
         {"stock_guaranteed": lambda i: stock_as_ours.get_all(filters=dict(STOCK_FILTER),
                                                              top_k=100)}),
        # Writes: each baseline made visible on return, as the library's writes are.
        ("get/update one id",
         lib_update, engine_visible(engine_update), stock_visible(stock_update), writes),
        ("delete one id",
         lib_delete, engine_visible(engine_delete), stock_visible(stock_delete),
         {"prepare": one_marked, "stock_prepare": stock_marked,
          "stock_unrefreshed": stock_delete}),
        (f"update {TOGETHER} at once",
         together(lib_update), engine_visible(together(engine_update)),
         stock_visible(together(stock_update)),
         {"prepare": lib_targets, "stock_prepare": stock_targets}),
        (f"delete {TOGETHER} at once",
         together(lib_delete), engine_visible(together(engine_delete)),
         stock_visible(together(stock_delete)),
         {"prepare": ids_of(lib_targets), "stock_prepare": ids_of(stock_targets)}),
        ("delete by query",
         lambda text: manager.delete_by_user_query(text, user_id=USER, agent_id=AGENT,
                                                   scopes=user_scope, threshold=0.95, top_k=1),
         engine_visible(engine_delete_by_query), stock_visible(stock_delete_by_query),
         {"prepare": one_marker_text, "stock_prepare": stock_marker_text}),
    ]


def sides(lib_call, eng_call, stock_call, hooks):
    """The (call, prepare, after) of each side: library, engine, stock engine."""
    return [(lib_call, hooks.get("prepare"), hooks.get("lib_after")),
            (eng_call, hooks.get("prepare"), hooks.get("eng_after")),
            (stock_call, hooks.get("stock_prepare", hooks.get("prepare")),
             hooks.get("stock_after"))]


async def seed_both(pair: Pair, size: int):
    """The same memories in the library's collection and in the stock engine's own; checks that
    the stock engine's filters find them (a filter that matched nothing would time nothing)."""
    ids = seed(pair.collection, filler_texts(size - 2), important_every=10)
    stock_ids = seed(pair.stock_collection, filler_texts(size - 2), important_every=10)
    found = await pair.stock.search(filler_texts(1)[0], filters=dict(STOCK_FILTER), top_k=10,
                                    threshold=0.3)
    listed = await pair.stock.get_all(filters={**STOCK_FILTER, "is_important": True}, top_k=100)
    if not found["results"] or not listed["results"]:
        raise RuntimeError("the stock engine's filters found none of the seeded memories")
    return ids, stock_ids


async def search_requests(pair: Pair, calls: int = 10) -> tuple[float, float, float]:
    """Requests per search sent by the library (its writes of the memories' retrieval time, a
    scripted `_bulk` the search hands to a batcher, included: the batch is awaited) and by the
    stock engine: (library requests, of which writes, stock requests) per call. A memory a
    search touched within the batcher's interval is not written again: the count is taken after
    the timed rounds, with query texts of its own (rows the timed searches returned may recur)."""
    import elastic_transport

    perform = elastic_transport.Transport.perform_request
    sent = []

    def counted(transport, method, target, *args, **kwargs):
        sent.append(target.split("?")[0])
        return perform(transport, method, target, *args, **kwargs)

    texts = filler_texts(calls, tag="counted")
    counts = []
    elastic_transport.Transport.perform_request = counted
    try:
        for search in (lambda t: pair.manager.search(t, user_id=USER, agent_id=AGENT),
                       lambda t: pair.stock.search(t, filters=dict(STOCK_FILTER), top_k=10,
                                                   threshold=0.3)):
            sent.clear()
            for text in texts:
                await search(text)
            await asyncio.sleep(1.0)  # the batcher's write goes out after the call
            counts.append((len(sent) / calls, sum(p.endswith("/_bulk") for p in sent) / calls))
    finally:
        elastic_transport.Transport.perform_request = perform
    return counts[0][0], counts[0][1], counts[1][0]


async def measure_size(size: int, args) -> list[tuple]:
    pair = await Pair("bench_ops_" + uuid.uuid4().hex[:8], stock=True).start()
    try:
        ids, stock_ids = await seed_both(pair, size)
        rows = []
        for name, lib_call, eng_call, stock_call, hooks in ops(pair, ids, stock_ids):
            if args.only and name not in args.only:
                continue
            timed_sides = sides(lib_call, eng_call, stock_call, hooks)
            # One untimed call each: first-use costs are not the operation's. A side that takes
            # longer than the cap is reported, not timed: its rounds would not end in minutes.
            first = await interleaved_sides(timed_sides, rounds=2, calls=1)
            if max(max(side) for side in first) > args.cap:
                rows.append((name, size, *(max(side) for side in first), None, None))
                continue
            calls = args.calls or CALLS.get(name, DEFAULT_CALLS)
            (lib, eng, stock), (to_eng, to_stock) = await decide_sides(
                timed_sides, [(0, 1, GOAL), (0, 2, GOAL)], rounds=args.rounds,
                max_rounds=max_rounds(args), calls=calls)
            rows.append((name, size, statistics.median(lib), statistics.median(eng),
                         statistics.median(stock), to_eng, to_stock))
            if name == "search":
                SEARCH_REQUESTS.append((size, *await search_requests(pair)))
            print(f"  {name:18}{size:>7}  {rows[-1][2] * 1e3:8.2f} {rows[-1][3] * 1e3:8.2f} "
                  f"{rows[-1][4] * 1e3:8.2f}  {to_eng.cell()}  {to_stock.cell()}",
                  file=sys.stderr, flush=True)
        return rows
    finally:
        await pair.close()


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 10000])
    rounds_arg(parser, 5)
    parser.add_argument("--calls", type=int, default=None,
                        help="calls per side per round (default: 10 for reads, 8 for add, "
                             f"{DEFAULT_CALLS} for the rest)")
    parser.add_argument("--only", nargs="*", help="operation names to run")
    parser.add_argument("--cap", type=float, default=15.0,
                        help="seconds a first call may take before the row is not timed")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a row is over its goal or undecided")
    args = parser.parse_args()
    rows = []
    for size in args.sizes:
        rows += await measure_size(size, args)
    calls = args.calls or "1-10"
    print(f"library vs two baselines, median call of a round; {args.rounds} to "
          f"{max_rounds(args)} interleaved rounds of {calls} calls; engine = the engine on the "
          f"library's store; stock = the engine with its own Elasticsearch store, its adds, updates "
          f"and deletes followed by one indices.refresh (a burst's: one for all 48); goal: "
          f"library/baseline <= {GOAL:.2f} for both; cells: min, median [interval] verdict "
          f"(rounds)")
    print(f"{'operation':20}{'memories':>9}{'library ms':>12}{'engine ms':>11}{'stock ms':>10}"
          f"  {'library/engine':40}library/stock")
    failed, undecided = False, []
    for name, size, lib, eng, stock, to_eng, to_stock in rows:
        if to_eng is None:
            print(f"{name:20}{size:>9}{lib * 1e3:>12.0f}{eng * 1e3:>11.0f}{stock * 1e3:>10.0f}"
                  f"  not timed: one call took over {args.cap:.0f} s  OVER")
            failed = True
            continue
        print(f"{name:20}{size:>9}{lib * 1e3:>12.2f}{eng * 1e3:>11.2f}{stock * 1e3:>10.2f}"
              f"  {to_eng.cell():40}{to_stock.cell()}")
        for base, decision in (("engine", to_eng), ("stock", to_stock)):
            failed |= decision.verdict != "ok"
            if not decision.decided:
                undecided.append(f"{name} at {size} / {base} ({decision.spread()})")
    print(stock_misses_note())
    for size, lib, writes, stock in SEARCH_REQUESTS:
        print(f"search at {size} memories: {lib:.1f} requests per call by the library, "
              f"{writes:.1f} of them its scripted _bulk write of the returned memories' "
              f"retrieved_at (a write per read, in the search row's cost when the batch goes out "
              f"within the calls timed); {stock:.1f} by the stock engine")
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
