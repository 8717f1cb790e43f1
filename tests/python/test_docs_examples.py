"""Every page under docs/ runs as written: its ```python blocks, joined in page order, run as one
program in a fresh interpreter from the repository root with the command the pages give
(`PYTHONPATH=tests`, for the model doubles of tests/doubles), offline, against the test services."""

import ast
import json
import logging
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


RUN_AS = "PYTHONPATH=tests .venv/bin/python example.py"


def blocks(text: str) -> list[str]:
    return BLOCK.findall(text)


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


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_examples_run(page, tmp_path, es_url, neo4j_auth):
    code = program(page)
    assert code.strip(), f"{page.name} has no python example"
    if re.search(r"^from doubles\b|^import doubles\b", code, re.M):
        # The doubles are not part of the package: the page says how the example reaches them.
        assert RUN_AS in page.read_text(encoding="utf-8"), page.name
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # Run as the pages say: from the repository root, with the tests folder on the path.
    env = dict(os.environ, PYTHONPATH="tests", MEM0_TELEMETRY="False")
    # The examples read their settings as an application would: from the environment.
    env.pop("MEMORY_INPUT_GUARDRAIL_PROVIDER", None)
    run = subprocess.run([sys.executable, str(script)], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"{page.name}:\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"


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
