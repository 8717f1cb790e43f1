"""An add and a search with the knowledge graph on (real Neo4j), against the same calls of the
library without the graph and of the engine, 1,000 memories of one user.

Three sides on one collection, timed in interleaved rounds: a MemoryManager with a
`knowledge_graph` section (the test services' Neo4j, the scripted text-to-graph double of the
tests), a MemoryManager without one, and the engine on the library's store (see _support). A
graph add extracts the memory's triples and writes them to Neo4j after the memory; a graph search
asks the graph model for the query's seeds, walks the graph from them and merges the facts into
the memory hits. The graph's 100 people are added through the graph manager before the rounds,
and the benchmark checks that a search returns graph facts (a search that found none would time
no graph work).

There is no stock-engine column: mem0 2.0.5 has no graph store (no `graph_store` section, no
`mem0.graphs`), so the stock engine cannot do the same. There is no goal either: the ratios give
what the graph costs a call. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_graph.py [--rounds 5] [--calls 8]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import logging
import uuid

from _support import (AGENT, USER, Pair, QuietLM, bench_config, es_client, filler_texts,
                      interleaved_sides, no_maintenance, ratios, rounds_arg, run, seed, turns)
from bench_ops import ROLE_FILTER
from integration_support import extract_graph
from services_fixtures import neo4j_settings

PEOPLE = 100
# The graph store's driver warns of property keys the empty graph lacks yet.
logging.getLogger("neo4j.notifications").setLevel(logging.ERROR)


def person(k: int) -> str:
    """A name of letters only: the graph double seeds a question with its capitalised words."""
    return "Mem" + chr(97 + k // 26 % 26) + chr(97 + k % 26)


async def clear_graph(owner: str) -> None:
    """Every graph record of the owner; graph records outlive the benchmark's indices."""
    from vorn_datastore.graph_data_store import Neo4jGraphDataStore

    uri, (user, password) = neo4j_settings()
    store = Neo4jGraphDataStore(uri=uri, user=user, password=password)
    try:
        await store.query("MATCH (n) WHERE n.id STARTS WITH $p DETACH DELETE n",
                          {"p": f"memory:{owner}:"})
    finally:
        await store.close()


def graph_manager(pair: Pair):
    from vorn_memory import MemoryManager

    uri, (user, password) = neo4j_settings()
    config = bench_config(pair.collection, pair.lib_history + ".graph")
    config["knowledge_graph"] = {
        "text_to_graph": {"lm_invoker": QuietLM(default=extract_graph)},
        "graph_data_store": {"config": {"uri": uri, "user": user, "password": password}},
    }
    return MemoryManager(config=config, maintenance_settings=no_maintenance())


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--calls", type=int, default=8, help="calls per side and round")
    parser.add_argument("--memories", type=int, default=1000)
    parser.add_argument("--check", action="store_true", help="accepted; there is no goal")
    args = parser.parse_args()

    await clear_graph(USER)
    pair = await Pair("bench_graph_" + uuid.uuid4().hex[:8]).start()
    graph = graph_manager(pair)
    es = es_client()
    try:
        seed(pair.collection, filler_texts(args.memories - PEOPLE))
        people = await asyncio.gather(*(
            graph.add(USER, AGENT, turns(f"{person(k)} works at Company{k % 10}"))
            for k in range(PEOPLE)))
        if sum(len(chunks) for chunks in people) < PEOPLE:
            raise RuntimeError("the graph manager stored fewer memories than it was given")
        probe = await graph.search(f"Where does {person(3)} work?", user_id=USER, agent_id=AGENT)
        if not any("WORKS_AT" in (c.content or "") for c in probe):
            raise RuntimeError("a graph search returned no graph fact")

        manager, engine, index = pair.manager, pair.engine, pair.collection

        def drop(ids):
            from elasticsearch import helpers

            actions = [{"_op_type": "delete", "_index": index, "_id": m} for m in ids]
            if actions:
                helpers.bulk(es, actions, refresh=True, raise_on_error=False)

        async def lib_added(chunks):
            drop(c.id for c in chunks)

        async def graph_added(chunks):
            # Through the manager, so the memory's graph records go with it.
            await graph.delete([c.id for c in chunks], user_id=USER, agent_id=AGENT)

        async def eng_added(answer):
            drop(r["id"] for r in answer.get("results", []))

        def add_text(i):
            return f"Adder{i} works at Firm{i}"

        def query(i):
            return f"Where does {person(i % PEOPLE)} work?"

        operations = {
            "add": [
                (lambda i: graph.add(USER, AGENT, turns(add_text(i))), None, graph_added),
                (lambda i: manager.add(USER, AGENT, turns(add_text(i))), None, lib_added),
                (lambda i: engine.add([{"role": "user", "content": add_text(i)}], user_id=USER,
                                      agent_id=AGENT,
                                      metadata={"source": USER, "target": AGENT,
                                                "is_important": False,
                                                "mark_important_at": None, "role": "user"}),
                 None, eng_added),
            ],
            "search": [
                (lambda i: graph.search(query(i), user_id=USER, agent_id=AGENT), None, None),
                (lambda i: manager.search(query(i), user_id=USER, agent_id=AGENT), None, None),
                (lambda i: engine.search(query(i), filters=dict(ROLE_FILTER), top_k=10,
                                         threshold=0.3), None, None),
            ],
        }
        rows = []
        for name, sides in operations.items():
            await interleaved_sides(sides, rounds=1, calls=1)  # first-use costs
            timed = await interleaved_sides(sides, rounds=args.rounds, calls=args.calls)
            rows.append((name, *timed))
            g, lib, eng = (statistics.median(side) for side in timed)
            print(f"  {name}: graph {g * 1e3:.1f} ms, library {lib * 1e3:.1f} ms, engine "
                  f"{eng * 1e3:.1f} ms", file=sys.stderr, flush=True)
    finally:
        await graph.aclose()
        await pair.close()
        await clear_graph(USER)

    print(f"knowledge graph on / off, median call of a round, {args.rounds} interleaved rounds of "
          f"{args.calls} calls, {args.memories} memories, {PEOPLE} people in the graph; no goal; "
          f"no stock column (mem0 2.0.5 has no graph store)")
    print(f"{'operation':11}{'graph ms':>10}{'library ms':>12}{'engine ms':>11}"
          f"{'/library min':>13}{'median':>8}{'/engine min':>12}{'median':>8}")
    for name, g, lib, eng in rows:
        to_lib, to_eng = ratios(g, lib), ratios(g, eng)
        print(f"{name:11}{statistics.median(g) * 1e3:>10.1f}{statistics.median(lib) * 1e3:>12.1f}"
              f"{statistics.median(eng) * 1e3:>11.1f}{to_lib[0]:>13.2f}{to_lib[1]:>8.2f}"
              f"{to_eng[0]:>12.2f}{to_eng[1]:>8.2f}")
    return 0


if __name__ == "__main__":
    run(main)
