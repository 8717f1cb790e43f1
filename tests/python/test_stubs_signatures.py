"""The installed stubs say what the module says: every function and method written to a stub has
the parameters, defaults, annotations and async-ness that the live function reports.

The live side is read in a fresh interpreter, as the stub writer reads it at build time: the
engine's runtime patches, once installed by other tests, wrap some store methods."""

import ast
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

# The stub-only package beside the extension module.
STUB_ROOT = Path(sysconfig.get_paths()["platlib"]) / "vorn_memory-stubs"


def stub_files():
    if not (STUB_ROOT / "__init__.pyi").exists():
        pytest.fail(f"no stubs installed under {STUB_ROOT}: the wheel build writes them")
    return sorted(STUB_ROOT.rglob("*.pyi"))


def module_name(path: Path) -> str:
    parts = ["vorn_memory", *path.relative_to(STUB_ROOT).with_suffix("").parts]
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def stub_functions():
    """(module, qualname, ast def) for every def in every stub, classes included."""
    for path in stub_files():
        name = module_name(path)
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                yield name, node.name, node
            elif isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        if any(isinstance(d, ast.Name) and d.id == "property"
                               for d in item.decorator_list):
                            continue
                        yield name, f"{node.name}.{item.name}", item


def stub_params(node: ast.FunctionDef | ast.AsyncFunctionDef):
    a = node.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, arg in enumerate(positional):
        kind = "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, arg.annotation, defaults[i]))
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", a.vararg.annotation, None))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "KEYWORD_ONLY", arg.annotation, default))
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", a.kwarg.annotation, None))
    return [(n, k, ast.unparse(ann) if ann else None, ast.unparse(d) if d else None)
            for n, k, ann, d in out]


def normalized(text: str | None) -> str | None:
    return None if text is None else ast.unparse(ast.parse(text, mode="eval"))


CASES = [(m, q, n) for m, q, n in stub_functions()]

LIVE_READER = r"""
import importlib, inspect, json, re, sys
import vorn_memory
import vorn_memory.chat_history_manager  # lazy: build it so its stub can be checked

def text(annotation, module):
    if annotation is inspect.Parameter.empty or not isinstance(annotation, str):
        return None  # none, or a class object the stub names its own way
    # The stub spells its own module's names without the module prefix.
    return re.sub(rf"\b{re.escape(module)}\.([A-Za-z_]\w*)\b(?!\.)", r"\1", annotation)

def default(value):
    if value is inspect.Parameter.empty:
        return None
    if value is None or (isinstance(value, (bool, int, float)) and not hasattr(value, "name")):
        return repr(value)
    return "<value>"

out = {}
for key in json.load(sys.stdin):
    module, qualname = key.split(":")
    owner = importlib.import_module(module)
    *path, last = qualname.split(".")
    for part in path:
        owner = getattr(owner, part)
    fn = inspect.getattr_static(owner, last)
    fn = fn.__func__ if isinstance(fn, (staticmethod, classmethod)) else fn
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        out[key] = None
        continue
    out[key] = {
        "params": [(p.name, p.kind.name, text(p.annotation, module), default(p.default))
                   for p in sig.parameters.values()],
        "returns": text(sig.return_annotation, module),
        "is_async": inspect.iscoroutinefunction(fn),
    }
json.dump(out, sys.stdout)
"""


@pytest.fixture(scope="module")
def live():
    run = subprocess.run([sys.executable, "-c", LIVE_READER],
                         input=json.dumps([f"{m}:{q}" for m, q, _ in CASES]),
                         env=dict(os.environ, MEM0_TELEMETRY="False"),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout)


def test_stubs_cover_the_public_entry_points():
    written = {f"{m}:{q}" for m, q, _ in CASES}
    for name in ["vorn_memory.memory_manager:MemoryManager.search",
                 "vorn_memory.memory_manager:MemoryManager.__init__",
                 "vorn_memory.builder.memory_manager.config:MemoryManagerConfigBuilder.build",
                 "vorn_memory.builder.memory_manager.sections:MemoryManagerStoreBuilder.elasticsearch",
                 "vorn_memory.guardrails.memory_input_guardrail:allow_memory_add",
                 "vorn_memory.memory_maintenance.job:MemoryMaintenanceJob.run",
                 "vorn_memory.chat_history_manager.chat_history_manager:ChatHistoryManager.retrieve",
                 "vorn_memory.builder.build_memory_client:build_from_env"]:
        assert name in written


@pytest.mark.parametrize("module,qualname,node", CASES, ids=[f"{m}:{q}" for m, q, _ in CASES])
def test_stub_signature_matches_the_live_function(module, qualname, node, live):
    found = live[f"{module}:{qualname}"]
    if found is None:
        pytest.skip("the live function reports no signature")
    params = [tuple(p) for p in found["params"]]
    stub = stub_params(node)
    assert [(n, k) for n, k, _, _ in stub] == [(n, k) for n, k, _, _ in params]
    for (name, _, stub_ann, stub_default), (_, _, live_ann, live_default) in zip(stub, params):
        if live_ann is not None:
            assert normalized(stub_ann) == normalized(live_ann), name
        assert (stub_default is None) == (live_default is None), name
        if live_default not in (None, "<value>"):
            assert stub_default == live_default, name
    if found["returns"] is not None:
        assert node.returns is not None
        assert normalized(ast.unparse(node.returns)) == normalized(found["returns"])
    assert isinstance(node, ast.AsyncFunctionDef) == found["is_async"]


def test_memory_manager_search_stub_reads_as_an_editor_shows_it():
    text = (STUB_ROOT / "memory_manager.pyi").read_text(encoding="utf-8")
    assert ("async def search(self, query: str, user_id: str | None = None, "
            "agent_id: str | None = None, scopes: set[vorn_memory.enums.MemoryScope] | None = None, "
            "metadata: collections.abc.Mapping[str, typing.Any] | None = None, "
            "threshold: float | None = 0.3, top_k: int | None = 10, "
            "include_important: bool = False, rerank: bool = False) -> list[vorn_core.Chunk]:"
            ) in text
