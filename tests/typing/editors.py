"""What an editor shows for the installed package: completion, signature and hover text of
`MemoryManager.search` and of a builder section, read through Jedi, pyright's language server
and mypy, each from the environment of the interpreter that runs this file.

    python tests/typing/editors.py

Exits non-zero with what each tool showed when one of them lacks the signature or the docstring.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

SOURCE = """\
from vorn_memory import MemoryManager, MemoryManagerConfig

MemoryManager.sea
MemoryManagerConfig.builder().memory_store.ela
manager = MemoryManager(config=MemoryManagerConfig.builder().build())
manager.search
reveal_type(MemoryManager.search)
"""
LINES = SOURCE.splitlines()
# 0-based (line, column) of the places an editor asks about.
SEARCH_COMPLETION = (2, len(LINES[2]))
BUILDER_COMPLETION = (3, len(LINES[3]))
SEARCH_HOVER = (5, len("manager.sea"))

# What each answer must hold: the parameters in order with their types and defaults, the
# result, and the docstring.
SEARCH_SIGNATURE = ["search(", "query: str", "user_id: str | None", "threshold: float | None",
                    "0.3", "top_k: int | None", "10", "include_important: bool", "rerank: bool"]
SEARCH_DOC = "Return the memories that match the query."
BUILDER_SIGNATURE = ["elasticsearch(", "host: str", "port: int", "collection_name: str",
                     "embedding_model_dims: int"]
BUILDER_DOC = "Elasticsearch"

problems: list[str] = []


def expect(tool: str, what: str, text: str, needles: list[str]) -> None:
    """Every needle in the text, in the order given (a signature's parameters keep theirs)."""
    at = 0
    for needle in needles:
        found = text.find(needle, at)
        if found < 0:
            where = "at all" if needle not in text else "in order"
            problems.append(f"{tool}: {what} lacks {needle!r} {where}; it shows:\n{text}")
            return
        at = found + len(needle)


def check_jedi() -> None:
    import jedi

    script = jedi.Script(SOURCE, path=Path.cwd() / "editor_probe.py",
                         environment=jedi.InterpreterEnvironment())
    for (line, col), name, signature, doc in [
        (SEARCH_COMPLETION, "search", SEARCH_SIGNATURE, SEARCH_DOC),
        (BUILDER_COMPLETION, "elasticsearch", BUILDER_SIGNATURE, BUILDER_DOC),
    ]:
        found = [c for c in script.complete(line + 1, col) if c.name == name]
        if not found:
            problems.append(f"jedi: no completion {name!r} at line {line + 1}")
            continue
        completion = found[0]
        expect("jedi", f"completion {name!r}", completion.docstring(), signature + [doc])
        signatures = [s.to_string() for s in completion.get_signatures()]
        expect("jedi", f"signature of {name!r}", "\n".join(signatures), signature)
    line, col = SEARCH_HOVER
    hover = "\n".join(n.docstring() for n in script.help(line + 1, col))
    expect("jedi", "hover on manager.search", hover, SEARCH_SIGNATURE + [SEARCH_DOC])


class LanguageServer:
    """A minimal LSP client over the server's standard streams."""

    def __init__(self, command: list[str], settings: dict[str, Any]) -> None:
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.settings = settings
        self.next_id = 0

    def send(self, message: dict[str, Any]) -> None:
        body = json.dumps({"jsonrpc": "2.0", **message}).encode()
        assert self.proc.stdin is not None
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def receive(self) -> dict[str, Any]:
        assert self.proc.stdout is not None
        length = 0
        while True:
            header = self.proc.stdout.readline()
            if not header:
                raise RuntimeError("the language server closed its output")
            if header in (b"\r\n", b"\n"):
                break
            name, _, value = header.decode().partition(":")
            if name.lower() == "content-length":
                length = int(value)
        return json.loads(self.proc.stdout.read(length))

    def request(self, method: str, params: Any) -> Any:
        self.next_id += 1
        mine = self.next_id
        self.send({"id": mine, "method": method, "params": params})
        while True:
            message = self.receive()
            if message.get("id") == mine and "method" not in message:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result")
            if "method" in message and "id" in message:  # a request of the server's own
                self.answer(message)

    def answer(self, message: dict[str, Any]) -> None:
        result: Any = None
        if message["method"] == "workspace/configuration":
            result = [self.settings.get(item.get("section", ""), {})
                      for item in message["params"]["items"]]
        self.send({"id": message["id"], "result": result})

    def close(self) -> None:
        try:
            self.request("shutdown", None)
            self.send({"method": "exit"})
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


def markup(value: Any) -> str:
    if isinstance(value, dict):
        return str(value.get("value", ""))
    if isinstance(value, list):
        return "\n".join(markup(v) for v in value)
    return str(value or "")


def check_pyright(workspace: Path) -> None:
    server_bin = Path(sys.executable).parent / "pyright-langserver"
    probe = workspace / "editor_probe.py"
    probe.write_text(SOURCE, encoding="utf-8")
    uri = probe.as_uri()
    server = LanguageServer(
        [str(server_bin), "--stdio"],
        {"python": {"pythonPath": sys.executable}, "python.analysis": {}})
    try:
        server.request("initialize", {
            "processId": os.getpid(), "rootUri": workspace.as_uri(),
            "workspaceFolders": [{"uri": workspace.as_uri(), "name": "probe"}],
            "capabilities": {
                "workspace": {"configuration": True},
                "textDocument": {
                    "completion": {"completionItem": {
                        "documentationFormat": ["markdown", "plaintext"],
                        "resolveSupport": {"properties": ["documentation", "detail"]}}},
                    "hover": {"contentFormat": ["markdown", "plaintext"]}}}})
        server.send({"method": "initialized", "params": {}})
        server.send({"method": "textDocument/didOpen", "params": {"textDocument": {
            "uri": uri, "languageId": "python", "version": 1, "text": SOURCE}}})
        for (line, col), name, signature, doc in [
            (SEARCH_COMPLETION, "search", SEARCH_SIGNATURE, SEARCH_DOC),
            (BUILDER_COMPLETION, "elasticsearch", BUILDER_SIGNATURE, BUILDER_DOC),
        ]:
            listed = server.request("textDocument/completion", {
                "textDocument": {"uri": uri}, "position": {"line": line, "character": col}})
            items = listed.get("items", []) if isinstance(listed, dict) else (listed or [])
            found = [i for i in items if i.get("label") == name]
            if not found:
                problems.append(f"pyright: no completion {name!r} at line {line + 1}; "
                                f"got {[i.get('label') for i in items][:20]}")
                continue
            item = server.request("completionItem/resolve", found[0])
            shown = "\n".join([str(item.get("detail", "")), markup(item.get("documentation"))])
            expect("pyright", f"completion {name!r}", shown, signature + [doc])
        line, col = SEARCH_HOVER
        hover = server.request("textDocument/hover", {
            "textDocument": {"uri": uri}, "position": {"line": line, "character": col}})
        expect("pyright", "hover on manager.search", markup((hover or {}).get("contents")),
               SEARCH_SIGNATURE + [SEARCH_DOC])
    finally:
        server.close()


def check_mypy(workspace: Path) -> None:
    # mypy shows no docstrings: its editor-facing answer is the revealed signature.
    probe = workspace / "mypy_probe.py"
    probe.write_text("\n".join(LINES[:1] + LINES[-1:]) + "\n", encoding="utf-8")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-color-output",
                          "--cache-dir", str(workspace / "mypy-cache"), str(probe)],
                         cwd=workspace, capture_output=True, text=True, timeout=600)
    revealed = run.stdout
    expect("mypy", "reveal_type(MemoryManager.search)", revealed,
           ["Revealed type is \"def (self: vorn_memory.memory_manager.MemoryManager, query: str",
            "threshold: float | None =", "rerank: bool =",
            "Coroutine[Any, Any, list[vorn_core"])
    if run.returncode != 0:
        problems.append(f"mypy: exit {run.returncode}\n{run.stdout}{run.stderr}")


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        workspace = Path(tmp)
        os.chdir(workspace)  # nothing resolves against a source tree
        check_jedi()
        check_pyright(workspace)
        check_mypy(workspace)
    if problems:
        print("\n\n".join(problems), file=sys.stderr)
        return 1
    print("editors: jedi, pyright and mypy show the signature and docstring")
    return 0


if __name__ == "__main__":
    sys.exit(main())
