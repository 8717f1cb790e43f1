"""Editors see the installed stubs: Jedi and pyright's language server complete
`MemoryManager.search` and a builder section with their signatures and docstrings, hover shows
them, and mypy reveals the same signature (tests/typing/editors.py; scripts/check-wheel runs it
again in a new environment)."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PLATLIB = Path(sysconfig.get_paths()["platlib"])


def test_jedi_pyright_and_mypy_show_signature_and_docstring():
    run = subprocess.run([sys.executable, str(ROOT / "tests" / "typing" / "editors.py")],
                         env=dict(os.environ, MEM0_TELEMETRY="False"),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def test_no_stub_folder_shadows_the_module():
    # A vorn_memory/ folder of stubs beside the extension is what Jedi passes over; the stubs
    # live only in the stub-only package.
    assert (PLATLIB / "vorn_memory-stubs" / "__init__.pyi").is_file()
    assert not (PLATLIB / "vorn_memory").exists()
