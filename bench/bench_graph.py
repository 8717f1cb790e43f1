"""An add and a search with the knowledge graph on (real Neo4j), against the same calls without the
graph and against a bare-Cypher floor, with 0, 20,000 and 100,000 other nodes in the database.

Three sides on one collection, timed in interleaved rounds: a MemoryManager with a
`knowledge_graph` section (the test services' Neo4j, the scripted text-to-graph double of the
tests), the same MemoryManager call without one, and the floor: that call without the graph
followed by one bare Cypher statement doing the graph's part by hand (for an add, one MERGE of
the same fact; for a search, one read of the seed by its name and what lies two relationships
from it). A graph add extracts the memory's triples and writes them to Neo4j after the memory; a
graph search asks the graph model for the query's seeds, walks the graph from them and merges the
facts into the memory hits. The graph's 100 people are added through the graph manager before the
rounds, and the benchmark checks that a search returns graph facts (a search that found none would
time no graph work).

Other users' graphs are written between the sizes (groups of ten people who know the first of
their group, each with an owner entry), so the same calls are timed on a database that grows;
they are removed at the end. Goals: graph add at most 1.3 times the add without the graph, graph
search at most 1.2 times the search without it, at every size (min, median and the interval the
verdict rests on, _support.Decision; more rounds while it straddles the goal, up to --max-rounds),
and each graph call at 100,000 other nodes within 1.1 times its time at 0 (one figure from
different rounds, not decided). Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_graph.py [--rounds 3] [--calls 8] [--sizes 0 20000 100000]
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import statistics
import sys
import uuid

import neo4j

from _support import (AGENT, USER, Pair, QuietLM, bench_config, decide_sides, es_client,
                      filler_texts, interleaved_sides, max_rounds, no_maintenance, ratio_values,
                      rounds_arg, run, seed, turns, undecided_note, verdict)
from integration_support import extract_graph
from services_fixtures import neo4j_settings

PEOPLE = 100
GOALS = {"add": 1.3, "search": 1.2}
SIZE_GOAL = 1.1
OTHERS = "memory:otherbench"
# A graph store that warns of property keys it lacks would flood the output; none is expected.
logging.getLogger("neo4j.notifications").setLevel(logging.ERROR)


def person(k: int) -> str:
    """A name of letters only: the graph double seeds a question with its capitalised words."""
    return "Mem" + chr(97 + k // 26 % 26) + chr(97 + k % 26)


def sync_driver():
    uri, auth = neo4j_settings()
    return neo4j.GraphDatabase.driver(uri, auth=auth)


def clear_graph(owner: str) -> None:
    """Every graph record of the owner, and the other users' graphs of an earlier run."""
    with sync_driver() as driver, driver.session() as session:
        for prefix in (f"memory:{owner}:", f"memory:{owner}-floor:", OTHERS):
            session.run("MATCH (n:GraphNode) WHERE n.id STARTS WITH $p "
                        "CALL (n) { DETACH DELETE n } IN TRANSACTIONS OF 5000 ROWS", p=prefix).consume()


def grow_graph(have: int, want: int) -> None:
    """Other users' nodes up to `want`: groups of ten people, nine of whom know the first."""
    with sync_driver() as driver, driver.session() as session:
        for start in range(have // 10, want // 10, 1000):
            session.run(
                "UNWIND range($start, $end - 1) AS g "
                "CREATE (h:GraphNode:Person {id: $p + g + ':person:h' + g, name: 'Other' + g, "
                "  graph_namespace: 'memory', kg_user_id: 'other' + g, kg_source_id: 'o' + g, "
                "  kg_owners: ['{\"source_id\":\"o' + g + '\",\"app_id\":null,\"user_id\":\"other' + g + '\"}']}) "
                "WITH h, g UNWIND range(1, 9) AS k "
                "CREATE (m:GraphNode:Person {id: $p + g + ':person:m' + k, name: 'Other' + g + 'x' + k, "
                "  graph_namespace: 'memory', kg_user_id: 'other' + g, kg_source_id: 'o' + g, "
                "  kg_owners: ['{\"source_id\":\"o' + g + '\",\"app_id\":null,\"user_id\":\"other' + g + '\"}']})"
                "-[:KNOWS {graph_namespace: 'memory', kg_source_id: 'o' + g}]->(h)",
                start=start, end=min(start + 1000, want // 10), p=OTHERS).consume()
        total = session.run("MATCH (n:GraphNode) RETURN count(n) AS n").single()["n"]
    print(f"  graph: {want} other nodes written ({total} nodes in the database)", file=sys.stderr,
          flush=True)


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
    rounds_arg(parser, 3)
    parser.add_argument("--calls", type=int, default=8, help="calls per side and round")
    parser.add_argument("--memories", type=int, default=1000)
    parser.add_argument("--sizes", type=int, nargs="+", default=[0, 20000, 100000],
                        help="other nodes in the database, ascending")
    parser.add_argument("--check", action="store_true", help="exit non-zero when a goal is missed")
    args = parser.parse_args()

    clear_graph(USER)
    pair = await Pair("bench_graph_" + uuid.uuid4().hex[:8]).start()
    graph = graph_manager(pair)
    es = es_client()
    uri, auth = neo4j_settings()
    floor_driver = neo4j.AsyncGraphDatabase.driver(uri, auth=auth)
    floor_user = f"{USER}-floor"
    rows = []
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
        # The floor's graph: the same people, written by hand.
        await floor_driver.execute_query(
            "UNWIND range(0, size($names) - 1) AS k "
            "MERGE (a:GraphNode {id: $p + 'person:' + toLower($names[k])}) SET a.name = $names[k] "
            "MERGE (b:GraphNode {id: $p + 'company:company' + (k % 10)}) SET b.name = 'Company' + (k % 10) "
            "MERGE (a)-[:WORKS_AT]->(b)",
            names=[person(k) for k in range(PEOPLE)], p=f"memory:{floor_user}:")

        manager, index = pair.manager, pair.collection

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

        async def floor_added(result):
            chunks, name = result
            drop(c.id for c in chunks)
            await floor_driver.execute_query(
                "MATCH (n:GraphNode) WHERE n.id IN $ids DETACH DELETE n",
                ids=[f"memory:{floor_user}:person:{name.lower()}",
                     f"memory:{floor_user}:company:{name.lower()}firm"])

        def add_text(i):
            return f"Adder{i} works at Firm{i}"

        def query(i):
            return f"Where does {person(i % PEOPLE)} work?"

        async def floor_add(i):
            chunks = await manager.add(USER, AGENT, turns(add_text(i)))
            name = f"Adder{i}"
            await floor_driver.execute_query(
                "MERGE (a:GraphNode {id: $a}) SET a.name = $an, a.graph_namespace = 'memory' "
                "MERGE (b:GraphNode {id: $b}) SET b.name = $bn, b.graph_namespace = 'memory' "
                "MERGE (a)-[r:WORKS_AT]->(b) SET r.graph_namespace = 'memory'",
                a=f"memory:{floor_user}:person:{name.lower()}", an=name,
                b=f"memory:{floor_user}:company:{name.lower()}firm", bn=f"Firm{i}")
            return chunks, name

        async def floor_search(i):
            found = await manager.search(query(i), user_id=USER, agent_id=AGENT)
            await floor_driver.execute_query(
                "MATCH (s:GraphNode {name: $name}) WHERE s.id STARTS WITH $p "
                "OPTIONAL MATCH p = (s)-[*1..2]-() RETURN s, p",
                name=person(i % PEOPLE), p=f"memory:{floor_user}:")
            return found

        operations = {
            "add": [
                (lambda i: graph.add(USER, AGENT, turns(add_text(i))), None, graph_added),
                (lambda i: manager.add(USER, AGENT, turns(add_text(i))), None, lib_added),
                (floor_add, None, floor_added),
            ],
            "search": [
                (lambda i: graph.search(query(i), user_id=USER, agent_id=AGENT), None, None),
                (lambda i: manager.search(query(i), user_id=USER, agent_id=AGENT), None, None),
                (floor_search, None, None),
            ],
        }
        have = 0
        for size in sorted(args.sizes):
            grow_graph(have, size)
            have = size
            # Neo4j plans a statement again once the database's statistics have moved and the plan
            # is older than its re-plan interval (10 s): waited out here, those plans are made
            # during the warm-up calls instead of inside a timed call.
            await asyncio.sleep(11)
            for name, sides in operations.items():
                await interleaved_sides(sides, rounds=1, calls=1)  # first-use costs, new plans
                timed, (decision,) = await decide_sides(
                    sides, [(0, 1, GOALS[name])], rounds=args.rounds,
                    max_rounds=max_rounds(args), calls=args.calls)
                rows.append((size, name, *timed, decision))
                g, lib, floor = (statistics.median(side) for side in timed)
                print(f"  {size} others, {name}: graph {g * 1e3:.1f} ms, library {lib * 1e3:.1f} ms, "
                      f"floor {floor * 1e3:.1f} ms", file=sys.stderr, flush=True)
    finally:
        await graph.aclose()
        await pair.close()
        await floor_driver.close()
        clear_graph(USER)

    print(f"knowledge graph on / off / floor, median call of a round, {args.rounds} to "
          f"{max_rounds(args)} interleaved rounds of {args.calls} calls, {args.memories} memories, "
          f"{PEOPLE} people in the graph")
    print(f"{'others':>8} {'operation':9}{'graph ms':>10}{'library ms':>12}{'floor ms':>10}"
          f"{'/floor min':>11}{'median':>8}{'goal':>6}  /library: min, median [interval] verdict "
          f"(rounds)")
    missed, undecided = False, []
    for size, name, g, lib, floor, decision in rows:
        to_floor = ratio_values(g, floor)
        missed = missed or decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{name} beside {size} others ({decision.spread()})")
        print(f"{size:>8} {name:9}{statistics.median(g) * 1e3:>10.1f}"
              f"{statistics.median(lib) * 1e3:>12.1f}{statistics.median(floor) * 1e3:>10.1f}"
              f"{min(to_floor):>11.2f}{statistics.median(to_floor):>8.2f}"
              f"{GOALS[name]:>6.2f}  {decision.cell()}")
    print(undecided_note(undecided))
    smallest, largest = min(r[0] for r in rows), max(r[0] for r in rows)
    for name in GOALS:
        at = {size: statistics.median(g) for size, op, g, *_ in rows if op == name}
        if smallest == largest:
            continue
        grown = at[largest] / at[smallest]
        ok = verdict(grown, SIZE_GOAL)
        missed = missed or ok != "ok"
        print(f"graph {name} at {largest} other nodes / at {smallest}: {grown:.2f} "
              f"(goal {SIZE_GOAL:.2f}) {ok}")
    return 1 if (missed and args.check) else 0


if __name__ == "__main__":
    run(main)
