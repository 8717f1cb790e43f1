"""Conversation-store path validation, including write permission as an unprivileged user."""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

from vorn_memory.builder.memory_manager import shared

NOBODY = 65534


@pytest.mark.parametrize(
    ("raw", "message"),
    [
        ("", "conversation_store_path must be a non-empty string"),
        ("   ", "conversation_store_path must be a non-empty string"),
        (None, "conversation_store_path must be a non-empty string"),
        (42, "conversation_store_path must be a non-empty string"),
        ("state/../h.db", "conversation_store_path must not contain path traversal segments"),
        ("~/../h.db", "conversation_store_path must not contain path traversal segments"),
    ],
)
def test_refused_paths(raw, message):
    with pytest.raises(ValueError) as err:
        shared.validate_conversation_store_path(raw)
    assert str(err.value) == message


def test_accepted_paths(tmp_path, monkeypatch):
    assert shared.validate_conversation_store_path("  :memory:  ") == ":memory:"
    assert shared.validate_conversation_store_path(f" {tmp_path}/.../h.db ") == f"{tmp_path}/.../h.db"
    assert shared.validate_conversation_store_path(f"{tmp_path}/a/b/h.db") == f"{tmp_path}/a/b/h.db"
    assert not (tmp_path / "a").exists()
    monkeypatch.setenv("HOME", str(tmp_path))
    assert shared.validate_conversation_store_path("~/h.db") == f"{tmp_path}/h.db"


def test_parent_must_be_a_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    for raw in (f"{tmp_path}/file/h.db", f"{tmp_path}/file/missing/h.db"):
        with pytest.raises(ValueError, match="^conversation_store_path parent must be a directory$"):
            shared.validate_conversation_store_path(raw)
    assert shared.find_existing_parent_directory(tmp_path / "x" / "y") == tmp_path
    assert isinstance(shared.find_existing_parent_directory(str(tmp_path)), Path)
    with pytest.raises(ValueError, match="^conversation_store_path parent must be a directory$"):
        shared.find_existing_parent_directory(tmp_path / "file" / "x")


def validate_all(paths):
    out = {}
    for p in paths:
        try:
            out[p] = shared.validate_conversation_store_path(p)
        except ValueError as e:
            out[p] = f"error: {e}"
    return out


def validate_unprivileged(paths):
    """Validates each path as an unprivileged user: root passes every write check, so as root the
    real and effective ids drop to nobody for the checks (the saved id keeps the way back; no fork,
    since forking this threaded process could deadlock the child)."""
    if os.geteuid() != 0:
        return validate_all(paths)
    os.setresgid(NOBODY, NOBODY, 0)
    os.setresuid(NOBODY, NOBODY, 0)
    try:
        return validate_all(paths)
    finally:
        os.setresuid(0, 0, 0)
        os.setresgid(0, 0, 0)


def test_write_permission_is_checked_for_the_user():
    root = Path(tempfile.mkdtemp(prefix="vorn-config-paths-", dir="/tmp"))
    try:
        root.chmod(0o755)
        (root / "ro").mkdir(mode=0o555)
        (root / "ro").chmod(0o555)
        (root / "rw").mkdir()
        (root / "rw").chmod(0o777)
        paths = [f"{root}/ro/h.db", f"{root}/ro/missing/h.db", f"{root}/rw/h.db", f"{root}/rw/missing/h.db"]
        got = validate_unprivileged(paths)
        assert got == {
            paths[0]: "error: conversation_store_path parent directory is not writable",
            paths[1]: "error: conversation_store_path parent directory is not creatable",
            paths[2]: paths[2],
            paths[3]: paths[3],
        }
    finally:
        shutil.rmtree(root)
