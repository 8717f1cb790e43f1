"""The private engine names the in-process client uses are checked before any patch goes in, and
the one it can do without has a local stand-in."""

import json

import mem0.configs.base as configs_base
import mem0.memory.main as memory_main
import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from patches_support import installed_version  # noqa: F401 (fixture)
from sdk_fakes import FakeEngine, client_on, row


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    yield
    patches.uninstall_sdk_compat_patches()


def _method(*names):
    ns = {}
    exec(f"async def f({', '.join(names)}): pass", ns)
    return ns["f"]


class _ItemWithoutHash(configs_base.BaseModel):
    id: str
    memory: str


BROKEN_SURFACES = [
    (lambda mp: mp.delattr(memory_main.AsyncMemory, "_remove_memory_from_entity_store"),
     "Incompatible Mem0 SDK: AsyncMemory._remove_memory_from_entity_store is missing"),
    (lambda mp: mp.setattr(memory_main.AsyncMemory, "_remove_memory_from_entity_store",
                           _method("self", "memory_id")),
     "Incompatible Mem0 SDK: AsyncMemory._remove_memory_from_entity_store signature changed. "
     "Expected parameters ('self', 'memory_id', 'filters'), got ('self', 'memory_id')."),
    (lambda mp: mp.delattr(configs_base, "MemoryItem"),
     "Incompatible Mem0 SDK: mem0.configs.base.MemoryItem is missing"),
    (lambda mp: mp.setattr(configs_base, "MemoryItem", _ItemWithoutHash),
     "Incompatible Mem0 SDK: MemoryItem must expose 'id', 'memory', 'hash', 'created_at' and "
     "'updated_at' model fields"),
]


@pytest.mark.parametrize("breakage, message", BROKEN_SURFACES)
def test_a_missing_or_changed_private_surface_refuses_the_engine(monkeypatch, breakage, message):
    breakage(monkeypatch)
    with pytest.raises(RuntimeError) as info:
        patches.install_sdk_compat_patches({"vector_store": {"provider": "elasticsearch"}})
    assert str(info.value) == message
    assert patches._stash is None


def test_engines_before_the_entity_store_do_not_need_its_clean_up(monkeypatch, installed_version):
    installed_version("1.0.3")
    monkeypatch.delattr(memory_main.AsyncMemory, "_remove_memory_from_entity_store")
    patches.assert_mem0_sdk_patch_compatibility()
    installed_version("2.0.0")
    with pytest.raises(RuntimeError, match="_remove_memory_from_entity_store is missing"):
        patches.assert_mem0_sdk_patch_compatibility()


NORMALISED = [
    None, "", "2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00",
    "2024-05-01T12:00:00.123456-05:30", "not a time", json.loads('"\\ud800"'),
]


@pytest.mark.parametrize("value", NORMALISED)
def test_local_timestamp_rule_is_the_engines(value):
    assert patches._normalize_iso_timestamp_to_utc(value) == memory_main._normalize_iso_timestamp_to_utc(value)


@pytest.mark.asyncio
async def test_listing_without_the_engines_normaliser_uses_the_local_one(monkeypatch):
    monkeypatch.delattr(memory_main, "_normalize_iso_timestamp_to_utc")
    engine = FakeEngine([row("m1", data="tea", user_id="U", role="user",
                             created_at="2024-05-01T12:00:00+02:00")])
    [chunk] = await client_on(engine).list_memories(user_id="U")
    assert chunk.id == "m1" and chunk.content == "tea"
    assert chunk.metadata["created_at"] == "2024-05-01T10:00:00+00:00"
