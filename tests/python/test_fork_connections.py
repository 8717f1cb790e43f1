"""A manager made and used before os.fork() serves each process only its own answers: the
connections a process inherits (to the store, the graph, the history file, the models) are let go
of in the child, which opens its own, so no answer of one process reaches the other."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from integration_support import es_client, stored_documents
from services_fixtures import unique_name

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

SCRIPT = Path(__file__).resolve().parent / "fork_users.py"
ROUNDS = 30


def run_forking_host(tmp_path, es_url, mode, graph=None) -> tuple[str, dict[str, dict], str]:
    collection = unique_name("fork")
    settings = {"es_url": es_url, "history": str(tmp_path / "history.db"),
                "collection": collection, "mode": mode, "rounds": ROUNDS, "graph": graph}
    env = {**os.environ, "MEM0_TELEMETRY": "False", "PYTHONFAULTHANDLER": "1"}
    done = subprocess.run([sys.executable, str(SCRIPT), json.dumps(settings)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stderr[-4000:]
    reports = {}
    for line in done.stdout.splitlines():
        if line.startswith("{"):
            report = json.loads(line)
            reports[report["label"]] = report
    return collection, reports, done.stderr


def assert_own_answers_only(es_url, collection, reports, labels, stderr):
    for label in labels:
        assert label in reports, stderr[-4000:]  # a process that ended without its report
        report = reports[label]
        assert "crash" not in report, report
        assert report["errors"] == [], report
        assert report["foreign_count"] == 0, report
        assert report["unreported_adds"] == [], report
        assert report["searches"] == ROUNDS, report
    exits = {k: v["status"] for k, v in reports.items() if k.startswith("exit-")}
    assert exits and set(exits.values()) == {0}, exits
    # Every add of every process is stored, once, under its own user.
    es = es_client(es_url)
    try:
        docs = list(stored_documents(es, collection).values())
    finally:
        es.close()
    for label in labels:
        user = f"{collection}-{label}"
        mine = [f"Marker{label} works at Firm{label} note {i}" for i in range(ROUNDS)]
        texts = [d["metadata"]["data"] for d in docs]
        assert sorted(t for t in texts if t in mine) == sorted(mine), label
        owners = {d["metadata"].get("user_id", user) for d in docs
                  if d["metadata"]["data"] in mine}
        assert owners == {user}, (label, owners)


@pytest.mark.parametrize("with_graph", [False, True], ids=["store", "store-and-graph"])
def test_a_thread_mid_call_at_the_fork_crosses_no_answers(es_url, neo4j_auth, tmp_path,
                                                          with_graph):
    graph = None
    if with_graph:
        uri, (user, password) = neo4j_auth
        graph = {"uri": uri, "user": user, "password": password}
    collection, reports, stderr = run_forking_host(tmp_path, es_url, "thread", graph)
    assert_own_answers_only(es_url, collection, reports, ["child", "parent"], stderr)
    # The parent's second thread went on through the fork and after it.
    assert reports["parent-thread"]["searches"] > 0
    assert reports["parent-thread"]["foreign_count"] == 0, reports["parent-thread"]


# Five hosts with their step processes at once: a few GB, more than a shared machine spares.
@pytest.mark.serial
def test_four_workers_forked_from_a_preloaded_manager_cross_no_answers(es_url, tmp_path):
    collection, reports, stderr = run_forking_host(tmp_path, es_url, "prefork")
    assert_own_answers_only(es_url, collection, reports, [f"worker{n}" for n in range(4)],
                            stderr)


def test_a_history_write_under_way_at_the_fork_leaves_the_child_a_history_it_can_write(
        tmp_path, es_url):
    # SQLite keeps a file's locks once per process: a transaction under way at the fork would
    # leave the child's own connection to the file locked out for good.
    collection, reports, stderr = run_forking_host(tmp_path, es_url, "history")
    assert_own_answers_only(es_url, collection, reports, ["child", "parent"], stderr)

