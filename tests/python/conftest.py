import os

# The engine reads this once, at its first import: set it before anything can import mem0, so a
# bare `pytest` run sends nothing off this machine.
os.environ["MEM0_TELEMETRY"] = "False"

import pytest

# --- test services (tests/services) -----------------------------------------------------------
from services_fixtures import elasticsearch_url, neo4j_settings


@pytest.fixture
def es_url() -> str:
    return elasticsearch_url()


@pytest.fixture
def neo4j_auth() -> tuple[str, tuple[str, str]]:
    return neo4j_settings()


@pytest.fixture
def direct(es_url):
    """A client straight to the Elasticsearch test node, for setting up and checking what is
    stored while a test's own clients go through the fault proxy."""
    from elasticsearch import Elasticsearch

    client = Elasticsearch(es_url, request_timeout=60)
    yield client
    client.close()


@pytest.fixture
def fault_proxy(es_url):
    """A loopback proxy in front of the Elasticsearch test node that injects the failures a test
    names (fault_proxy.py); closed, with any held request let go, after the test."""
    from fault_proxy import FaultProxy

    proxy = FaultProxy(es_url)
    yield proxy
    proxy.close()


@pytest.fixture
def steps_unbounded():
    """A call's graph steps (and their wait for one of its slots) may hold it only so long, then
    wait in the retry queue; each graph statement, and setting up a connection to Neo4j, has a
    bound of its own past which the graph counts as gone. On a busy machine a starved Neo4j passes
    them. Tests that check what the graph holds right after a call, or what it was sent, not the
    bounds, lift them."""
    from integration_support import graph_bounds_lifted
    with graph_bounds_lifted():
        yield


# --- parallel workers (pytest-xdist) ----------------------------------------------------------
def _sendable(value):
    """`value` with every text the channel to the controller can carry: tests feed lone
    surrogates through the library on purpose, and a report holding one (in its captured log or
    its failure text) would otherwise end the worker and the run."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            return value.encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, dict):
        return {_sendable(k): _sendable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_sendable(v) for v in value)
    return value


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config, report):
    return _sendable((yield))


# The modules that hold the suite's longest tests (each 15 s or more in a parallel run), longest
# first. On several workers each worker starts with its share of them, so no worker is left with
# one of them at the end while the others wait; a module missing here only costs time.
RUN_FIRST = (
    "test_stateful_memory.py", "test_stateful_graph.py", "test_cut_short_writes.py",
    "test_knowledge_concurrent_managers.py", "test_entity_index_follows_memories.py",
    "test_stateful_cut_short.py", "test_maint_runtime_scheduler.py", "test_property_conditions.py",
    "test_knowledge_store_statements.py", "test_manager_loops_and_threads.py",
    "test_integration_maintenance_workers.py", "test_patches_engine_warning.py",
    "test_sdk_faults.py", "test_facade_import_cost.py", "test_knowledge_applications.py",
    "test_docs_examples.py", "test_knowledge_graph_recovery.py", "test_knowledge_graph_kill.py",
    "test_unsettled_write_outcomes.py",
)


def pytest_collection_modifyitems(config, items):
    workers = getattr(config, "workerinput", {}).get("workercount")
    if not workers or workers < 2:
        return
    rank = {name: i for i, name in enumerate(RUN_FIRST)}
    long_ones = sorted((i for i in items if i.path.name in rank), key=lambda i: rank[i.path.name])
    others = iter([i for i in items if i.path.name not in rank])
    # `--dist worksteal` first hands worker k the k-th of `workers` consecutive slices of this
    # order, sized as below; each slice starts with every `workers`-th long test. (Every worker
    # orders the same collection the same way, as xdist requires.)
    sizes, left = [], len(items)
    for k in range(workers):
        sizes.append(left // (workers - k))
        left -= sizes[-1]
    shares = [long_ones[k::workers] for k in range(workers)]
    if any(len(share) > size for share, size in zip(shares, sizes)):
        items.sort(key=lambda i: rank.get(i.path.name, len(RUN_FIRST)))
        return
    items[:] = [item for share, size in zip(shares, sizes)
                for item in share + [next(others) for _ in range(size - len(share))]]
