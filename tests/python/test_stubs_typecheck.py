"""mypy --strict against the installed stubs: the quickstart and a typed usage file pass, and each
deliberate misuse is rejected with the error it should get."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"


def mypy(*files: Path) -> subprocess.CompletedProcess[str]:
    # The quickstart imports the offline model doubles from tests/.
    env = dict(os.environ, MYPYPATH=str(ROOT / "tests"))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--show-error-codes",
         "--cache-dir", str(ROOT / "build" / "mypy-cache"), *map(str, files)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )


@pytest.mark.parametrize("path", [ROOT / "examples" / "quickstart.py", TYPING / "usage.py"],
                         ids=lambda p: p.name)
def test_typed_use_passes_strict_checking(path):
    run = mypy(path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_each_misuse_is_rejected_with_its_error_code():
    path = TYPING / "misuse.py"
    expected = {
        (number, match.group(1))
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1)
        if (match := re.search(r"# expect: ([a-z-]+)", line))
    }
    assert expected, "the misuse file marks no line"
    run = mypy(path)
    reported = {
        (int(m.group(1)), m.group(2))
        for m in re.finditer(r"misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", run.stdout, re.M)
    }
    assert run.returncode == 1, run.stdout + run.stderr
    assert reported == expected, run.stdout
