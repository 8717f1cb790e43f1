"""Every page under docs/ runs as written: its ```python blocks, joined in page order, run as one
program in a fresh interpreter from the repository root with the command the pages give
(`PYTHONPATH=tests`, for the model doubles of tests/doubles), offline, against the test services."""

import ast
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
