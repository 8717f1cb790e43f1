"""Every page under docs/ runs: its ```python blocks, joined in page order, run as one program in a
fresh interpreter, offline, with the model doubles of tests/doubles and the test services."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def program(page: Path) -> str:
    return "\n".join(BLOCK.findall(page.read_text(encoding="utf-8")))


def test_the_guide_has_its_pages_and_the_readme_links_them():
    names = {p.name for p in PAGES}
    assert {"user-guide.md", "configuration.md", "operations.md", "maintenance.md"} <= names
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for name in names:
        assert f"(docs/{name})" in readme, name


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_page_examples_run(page, tmp_path, es_url, neo4j_auth):
    code = program(page)
    assert code.strip(), f"{page.name} has no python example"
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests"), MEM0_TELEMETRY="False")
    # The examples read their settings as an application would: from the environment.
    env.pop("MEMORY_INPUT_GUARDRAIL_PROVIDER", None)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"{page.name}:\n{run.stdout[-3000:]}\n{run.stderr[-5000:]}"
