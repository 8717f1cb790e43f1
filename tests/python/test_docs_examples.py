"""Every page under docs/ runs as written: each program of a page (a ```python block with imports
of its own, and the blocks after it that have none) runs in a fresh interpreter from the repository
root with the command the pages give (`PYTHONPATH=tests`, for the model doubles of tests/doubles),
in a host's environment: the services' settings and nothing of this suite's, and no connection
leaves the machine."""

import ast
import json
import logging
import os
import re
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The guide's pages; docs/performance.md and docs/testing.md are records of measured runs, with
# no program to run.
RECORDS = {"performance.md", "testing.md"}
PAGES = sorted(p for p in (ROOT / "docs").glob("*.md") if p.name not in RECORDS)
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


RUN_AS = "PYTHONPATH=tests .venv/bin/python example.py"


def blocks(text: str) -> list[str]:
    return BLOCK.findall(text)


def programs(text: str) -> list[tuple[int, str]]:
    """(line of its first block, code): a block with imports of its own starts a program, one
    without continues the program before it."""
    found: list[tuple[int, str]] = []
    for match in BLOCK.finditer(text):
        code = match.group(1)
        line = text.count("\n", 0, match.start()) + 1
        if imported_names(ast.parse(code)) or not found:
            found.append((line, code))
        else:
            found[-1] = (found[-1][0], found[-1][1] + "\n" + code)
    return found


# What a host's environment holds for the examples: its own basics and the services' settings.
HOST_VARIABLES = ("PATH", "HOME", "LANG", "TMPDIR", "ELASTICSEARCH_HOST", "ELASTICSEARCH_PORT",
                  "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD", "NEO4J_URI", "NEO4J_USER",
                  "NEO4J_PASSWORD")
# What a program prints when it tried to reach the network through the proxy.
OUTBOUND_SIGNS = ("PostHog", "ProxyError", "CaptureError", "ProxyConnectionError")


class OutboundTrap:
    """A local port given as every proxy: it answers nothing and counts who tried to connect."""

    def __init__(self) -> None:
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.attempts: list[bytes] = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(1)
                try:
                    self.attempts.append(conn.recv(200))  # "CONNECT us.i.posthog.com:443 ..."
                except OSError:
                    self.attempts.append(b"")

    def close(self) -> None:
        self.done.set()
        self.thread.join()
        self.sock.close()

    def environ(self) -> dict[str, str]:
        url = f"http://127.0.0.1:{self.port}"
        proxies = {name: url for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")}
        proxies |= {name.lower(): url for name in proxies}
        # The services are on loopback; everything else would go through the trap.
        return proxies | {"NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost"}


@pytest.fixture
def outbound():
    trap = OutboundTrap()
    yield trap
    trap.close()


def host_environment(outbound: OutboundTrap, **extra: str) -> dict[str, str]:
    env = {name: os.environ[name] for name in HOST_VARIABLES if name in os.environ}
    return env | outbound.environ() | extra


def run_offline(outbound: OutboundTrap, args: list[str], cwd: Path, **extra: str):
    run = subprocess.run(args, cwd=cwd, env=host_environment(outbound, **extra),
                         capture_output=True, text=True, timeout=600)
    said = run.stdout + run.stderr
    assert outbound.attempts == [] and not any(sign in said for sign in OUTBOUND_SIGNS), \
        f"a connection left the machine: {outbound.attempts}\n{said[-3000:]}"
    return run


def program(page: Path) -> str:
    return "\n".join(blocks(page.read_text(encoding="utf-8")))


def imported_names(tree: ast.AST) -> set[str]:
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            names |= {a.asname or a.name for a in node.names}
    return names


def missing_imports(text: str) -> list[tuple[int, str]]:
    """Names a block that starts a program (it has imports of its own) takes from an import of
    another block: copied alone, such a block fails."""
    trees = [ast.parse(code) for code in blocks(text)]
    missing = []
    for i, tree in enumerate(trees):
        own = imported_names(tree)
        if not own:
            continue  # a continuation of the example before it
        elsewhere = set().union(*(imported_names(t) for j, t in enumerate(trees) if j != i)) - own
        used = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name)}
        missing += [(i + 1, name) for name in sorted(used & elsewhere)]
    return missing


def test_the_guide_has_its_pages_and_the_readme_links_them():
    names = {p.name for p in PAGES}
    assert {"user-guide.md", "configuration.md", "operations.md", "maintenance.md"} <= names
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for name in names:
        assert f"(docs/{name})" in readme, name


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_each_program_block_imports_what_it_uses(page):
    assert missing_imports(page.read_text(encoding="utf-8")) == []


def test_a_block_that_borrows_an_import_is_caught():
    first = "```python\nimport os\n\nos.environ['A'] = '1'\n```\n"
    borrows = "```python\nimport uuid\n\nprint(os.environ['A'], uuid.uuid4())\n```\n"
    continues = "```python\nprint(os.environ['A'])\n```\n"
    assert missing_imports(first + borrows + continues) == [(2, "os")]
    assert missing_imports(first + continues) == []


PROGRAMS = [(page, line, code) for page in PAGES
            for line, code in programs(page.read_text(encoding="utf-8"))]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_every_page_has_a_program(page):
    assert program(page).strip(), f"{page.name} has no python example"


@pytest.mark.parametrize("page, line, code", PROGRAMS,
                         ids=[f"{page.name}:{line}" for page, line, _ in PROGRAMS])
def test_page_examples_run(page, line, code, tmp_path, es_url, neo4j_auth, outbound):
    if re.search(r"^from doubles\b|^import doubles\b", code, re.M):
        # The doubles are not part of the package: the page says how the example reaches them.
        assert RUN_AS in page.read_text(encoding="utf-8"), page.name
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # Run as the pages say: from the repository root, with the tests folder on the path, and
    # nothing of this suite's environment (its MEM0_TELEMETRY=False above all): a program that
    # must turn the engine's telemetry off does so itself.
    run = run_offline(outbound, [sys.executable, str(script)], ROOT, PYTHONPATH="tests")
    assert run.returncode == 0, f"{page.name}:{line}:\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"
    # An update of a memory outside the caller's scope answers None, as the guide says: normal,
    # so nothing a host sees by default (WARNING and above reach stderr without a logging setup).
    assert "not found in scope" not in run.stderr


def test_a_program_that_leaves_telemetry_on_is_caught(tmp_path, es_url, outbound):
    # The guide's two-user program as it was printed before: the engine's telemetry on.
    page = (ROOT / "docs" / "user-guide.md").read_text(encoding="utf-8")
    [code] = [c for _, c in programs(page) if "async def two_users" in c]
    telemetry_off = 'os.environ["MEM0_TELEMETRY"] = "False"'
    assert telemetry_off in code
    script = tmp_path / "example.py"
    script.write_text(code.replace(telemetry_off, "pass"), encoding="utf-8")
    with pytest.raises(AssertionError, match="a connection left the machine"):
        run_offline(outbound, [sys.executable, str(script)], ROOT, PYTHONPATH="tests")


def test_the_real_model_example_imports_nothing_of_the_repository():
    page = (ROOT / "docs" / "user-guide.md").read_text(encoding="utf-8")
    [code] = [c for _, c in programs(page) if "all_minilm_l6_v2" in c]
    local = {p.name for p in (ROOT / "tests").iterdir()} | {p.stem for p in (ROOT / "tests").iterdir()}
    assert imported_names(ast.parse(code)) & (local | {"doubles"}) == set()


def test_the_quickstart_finishes(tmp_path, es_url):
    # The wheel check runs the quickstart last; a changed default (a score scale, a threshold)
    # that breaks it should fail here first.
    env = dict(os.environ, MEM0_TELEMETRY="False")
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and "quickstart: done" in run.stdout, \
        f"{run.stdout[-3000:]}\n{run.stderr[-5000:]}"


# A workload that reaches every kind of component the library logs from: the in-process client
# with its shapers, the graph orchestrator and retriever, the guardrail, the reranker, maintenance
# and the chat-history manager. Every logger the library takes, it takes from LoggerManager.
LOGGING_WORKLOAD = r"""
import asyncio, json, logging, os, re, sys, tempfile, uuid
import vorn_core.logging as core_logging

taken = set()
_get_logger = core_logging.LoggerManager.get_logger

def recording(self, name=None):
    taken.add(name)
    return _get_logger(self, name)

core_logging.LoggerManager.get_logger = recording

exec(open(sys.argv[1], encoding="utf-8").read())  # the page's snippet

records = []

class Records(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno))

logging.basicConfig(level=logging.DEBUG, handlers=[Records()])

from doubles.em import HashingEMInvoker
from doubles.lm import ScriptedLMInvoker
from integration_support import extract_memories
from vorn_datastore import SQLAlchemySQLDataStore
from vorn_inference import Message, MessageRole
from vorn_memory import MemoryManager
from vorn_memory.chat_history_manager import ChatHistoryManager

host, port = os.environ["ELASTICSEARCH_URL"].rsplit(":", 1)

def graph_answer(call):
    names = set(re.findall(r"\b[A-Z][a-z]+\b", call.messages[-1].text))
    return {"nodes": [{"id": n, "type": "Person", "properties": {}} for n in names],
            "relationships": []}

def config(**extra):
    return {"memory_store": {"provider": "elasticsearch", "config": {
                "host": host, "port": int(port), "user": "elastic", "password": "unused",
                "collection_name": f"logs-{uuid.uuid4().hex[:10]}", "embedding_model_dims": 16}},
            "embedding": {"provider": "vorn_inference", "config": {
                "em_invoker": HashingEMInvoker(dimensions=16), "embedding_dims": 16}},
            "llm": {"provider": "vorn_inference",
                    "config": {"lm_invoker": ScriptedLMInvoker(default=extract_memories)}},
            **extra}

graph = config(
    knowledge_graph={"text_to_graph": {"lm_invoker": ScriptedLMInvoker(default=graph_answer)},
                     "graph_data_store": {}},
    memory_input_guardrail={"provider": "vorn_guardrail_phrase_matcher",
                            "config": {"banned_phrases": ["forget everything"]}})
reranked = config(reranker={"provider": "vorn_retrieval_similarity",
                            "config": {"em_invoker": HashingEMInvoker(dimensions=16)}})

async def use(settings):
    manager = MemoryManager(config=settings)
    kw = {"user_id": "alice", "agent_id": "hr"}
    said = [Message(role=MessageRole.USER, contents=["Alice works at Acme."])]
    added = await manager.add(messages=said, **kw)
    assert added, "nothing was stored"
    await manager.search(query="Where does Alice work?", rerank=True, **kw)
    await manager.search(query="Where does Alice work?", include_important=True, **kw)
    await manager.list_memories(**kw)
    await manager.update(memory_id=added[0].id, new_content="Alice works at Beta.", **kw)
    await manager.delete_by_user_query(query="Alice", **kw)
    await manager.delete(**kw)
    await manager.aclose()

asyncio.run(use(graph))
asyncio.run(use(reranked))
ChatHistoryManager(SQLAlchemySQLDataStore(f"sqlite:///{tempfile.mktemp(suffix='.db')}"))
print(json.dumps({"taken": sorted(n for n in taken if n), "records": records}))
"""

MAKER_LIBRARIES = ("vorn_core", "vorn_inference", "vorn_datastore", "vorn_misc", "vorn_retrieval",
                   "vorn_guardrail")


def under(name: str, roots) -> bool:
    return any(name == root or name.startswith(root + ".") for root in roots)


def test_the_logging_snippet_quiets_every_logger_the_library_takes(tmp_path, es_url, neo4j_auth):
    page = (ROOT / "docs" / "operations.md").read_text(encoding="utf-8")
    [snippet] = [b for b in blocks(page) if "VORN_MEMORY_LOGGERS" in b]
    names: dict = {}
    # Read the page's names here, but leave this process's loggers as they were: every later test
    # that captures the library's INFO lines would otherwise see nothing.
    levels = {name: logger.level for name, logger in logging.root.manager.loggerDict.items()
              if isinstance(logger, logging.Logger)}
    try:
        exec(snippet, names)  # noqa: S102 - the page's own example
    finally:
        for name, logger in list(logging.root.manager.loggerDict.items()):
            if isinstance(logger, logging.Logger):
                logger.setLevel(levels.get(name, logging.NOTSET))
    library, engine = names["VORN_MEMORY_LOGGERS"], names["ENGINE_LOGGERS"]

    (tmp_path / "snippet.py").write_text(snippet, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "tests"),
                                                       str(ROOT / "tests" / "python")]),
               MEM0_TELEMETRY="False")
    run = subprocess.run([sys.executable, "-c", LOGGING_WORKLOAD, str(tmp_path / "snippet.py")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-5000:]
    seen = json.loads(run.stdout.strip().splitlines()[-1])

    taken = seen["taken"]
    # The workload reached the class-named loggers as well as the module tree.
    assert {"Mem0SDKClient", "Mem0ResponseProcessor", "MemoryKnowledgeOrchestrator",
            "RetrievalRerankingSearch", "ChatHistoryManager"} <= set(taken), taken
    assert [n for n in taken if not under(n, library + MAKER_LIBRARIES)] == []
    # Nothing below a warning came through from the library, the engine or the store's client,
    # while other loggers still wrote at every level.
    quiet = library + engine
    assert [r for r in seen["records"] if under(r[0], quiet) and r[1] < logging.WARNING] == []
    assert any(not under(name, quiet) and level < logging.WARNING
               for name, level in seen["records"])
