"""Engine surface checks, the patch manifest and the module's records and state."""

import dataclasses
import os
import subprocess
import sys
import types

import mem0.configs.base as configs_base
import mem0.memory.main as memory_main
import pytest

import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches
from patches_support import installed_version  # noqa: F401 (fixture)

ADD = ("self", "messages", "user_id", "agent_id", "run_id", "metadata", "infer", "memory_type", "prompt")


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    yield
    patches.uninstall_sdk_compat_patches()


def test_installed_engine_passes():
    assert patches.assert_mem0_sdk_patch_compatibility() is None


@pytest.mark.parametrize("version", ["0.1.117", "0.1.117rc1", "1.0.0", "2.0.1", "2.99.99"])
def test_supported_versions(installed_version, version):
    installed_version(version)
    patches.assert_mem0_sdk_patch_compatibility()


@pytest.mark.parametrize("version", ["0.1.116", "3.0.0", "3.0", "3.0.0rc1", "nightly"])
def test_unsupported_versions_refused_before_anything_changes(installed_version, version):
    installed_version(version)
    with pytest.raises(RuntimeError) as info:
        patches.install_sdk_compat_patches({"vector_store": {"provider": "elasticsearch"}})
    assert str(info.value) == (
        f"Unsupported mem0ai version for vorn-memory SDK patches: {version}. "
        "Expected >=0.1.117,<3.0.0; validated with 2.0.1.")
    assert patches._stash is None
    assert not patches._patch_lock.locked()


def test_missing_engine_package(installed_version):
    installed_version(None)
    with pytest.raises(RuntimeError, match="^mem0ai is required for Mem0 SDK compatibility patches$"):
        patches.assert_mem0_sdk_patch_compatibility()


class _ListRegistry:
    provider_to_class = ["x"]


class _ProxyRegistry:
    provider_to_class = types.MappingProxyType({})


class _NoRegistry:
    pass


class _DictSubclassRegistry:
    provider_to_class = type("Registry", (dict,), {})()


@pytest.mark.parametrize("fake", [_ListRegistry, _ProxyRegistry, _NoRegistry])
@pytest.mark.parametrize("name", ["VectorStoreFactory", "LlmFactory", "EmbedderFactory"])
def test_factory_without_plain_mapping_refused(monkeypatch, fake, name):
    monkeypatch.setattr(patches, name, fake)
    with pytest.raises(RuntimeError) as info:
        patches.assert_mem0_sdk_patch_compatibility()
    assert str(info.value) == f"Incompatible Mem0 SDK: {name}.provider_to_class must be a dict"


def test_factory_failures_reported_in_order_and_dict_subclass_accepted(monkeypatch):
    patches._assert_factory_provider_mapping(_DictSubclassRegistry, "X")
    monkeypatch.setattr(patches, "LlmFactory", _NoRegistry)
    monkeypatch.setattr(patches, "EmbedderFactory", _NoRegistry)
    with pytest.raises(RuntimeError, match="LlmFactory.provider_to_class"):
        patches.assert_mem0_sdk_patch_compatibility()


def _method(*names):
    ns = {}
    exec(f"def f({', '.join(names)}): pass", ns)
    return ns["f"]


def test_changed_add_signature_refused(monkeypatch):
    monkeypatch.setattr(memory_main.Memory, "add", _method(*ADD, "extra"))
    with pytest.raises(RuntimeError) as info:
        patches.assert_mem0_sdk_patch_compatibility()
    assert str(info.value) == (
        "Incompatible Mem0 SDK: Memory.add signature changed. Expected parameters "
        f"{ADD!r}, got {ADD + ('extra',)!r}.")


def test_async_add_with_or_without_llm(monkeypatch):
    monkeypatch.setattr(memory_main.AsyncMemory, "add", _method(*ADD))
    patches.assert_mem0_sdk_patch_compatibility()
    moved = ADD[:2] + ("llm",) + ADD[2:]
    monkeypatch.setattr(memory_main.AsyncMemory, "add", _method(*moved))
    with pytest.raises(RuntimeError) as info:
        patches.assert_mem0_sdk_patch_compatibility()
    assert f"Expected parameters {ADD + ('llm',)!r}, got {moved!r}." in str(info.value)


def test_wrapped_callables_judged_by_what_they_wrap(monkeypatch):
    import functools

    original = memory_main.Memory.add

    @functools.wraps(original)
    def wrapper(*args, **kwargs):
        return original(*args, **kwargs)

    monkeypatch.setattr(memory_main.Memory, "add", wrapper)
    patches.assert_mem0_sdk_patch_compatibility()


@pytest.mark.parametrize("cls_name", ["Memory", "AsyncMemory"])
def test_changed_metadata_filter_signature_refused(monkeypatch, cls_name):
    monkeypatch.setattr(getattr(memory_main, cls_name), "_process_metadata_filters",
                        _method("self", "filters"))
    with pytest.raises(RuntimeError, match=f"^Incompatible Mem0 SDK: {cls_name}._process_metadata_filters "
                                           r"signature changed\. Expected parameters \('self', 'metadata_filters'\), "
                                           r"got \('self', 'filters'\)\.$"):
        patches.assert_mem0_sdk_patch_compatibility()


def test_embedder_create_read_without_class_parameter(monkeypatch):
    class Factory:
        provider_to_class = {}

        @classmethod
        def create(cls, provider_name, config, vector_config):
            pass

    monkeypatch.setattr(patches, "EmbedderFactory", Factory)
    patches.assert_mem0_sdk_patch_compatibility()
    Factory.create = classmethod(_method("cls", "provider_name", "config"))
    with pytest.raises(RuntimeError, match="EmbedderFactory.create signature changed"):
        patches.assert_mem0_sdk_patch_compatibility()


@pytest.mark.parametrize("fields", [{"llm": None}, None, "llm embedder"])
def test_memory_config_without_both_fields_refused(monkeypatch, fields):
    fake = type("MemoryConfig", (), {} if fields is None else {"model_fields": fields})
    monkeypatch.setattr(configs_base, "MemoryConfig", fake)
    with pytest.raises(RuntimeError) as info:
        patches.assert_mem0_sdk_patch_compatibility()
    assert str(info.value) == ("Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and "
                               "'embedder' model fields")


def test_signature_helper_renders_single_names():
    with pytest.raises(RuntimeError) as info:
        patches._assert_signature_params("f", _method(), ("llm",))
    assert str(info.value) == ("Incompatible Mem0 SDK: f signature changed. "
                               "Expected parameters ('llm',), got ().")


def test_manifest_rows():
    manifest = patches.get_mem0_sdk_patch_manifest()
    assert manifest is patches.get_mem0_sdk_patch_manifest() is patches._MEM0_SDK_PATCHES
    assert [row.patch_id for row in manifest] == [
        "elasticsearch-vector-factory", "vorn-inference-factories", "vorn-inference-memory-config",
        "vorn-inference-embedder-create", "custom-fact-extraction-prompt", "nested-metadata-filters"]
    note = "Supported for mem0ai >=0.1.117,<3.0.0; validated with 2.0.1. "
    assert all(row.compatibility.startswith(note) for row in manifest)
    assert manifest[5].compatibility == patches._compatibility_note(
        "Requires _process_metadata_filters(self, metadata_filters) on sync and async Memory classes.")
    assert [f.name for f in dataclasses.fields(manifest[0])] == [
        "patch_id", "purpose", "patched_surface", "install_condition", "compatibility", "upstream_path"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        manifest[0].purpose = "x"
    with pytest.raises(TypeError):
        manifest[0] = None
    with pytest.raises(TypeError):
        patches.Mem0SDKPatchDocumentation("only", "five", "of", "six", "fields")


def test_module_loads_lazily_with_a_clean_state():
    code = (
        "import sys, vorn_memory\n"
        "name = 'vorn_memory.clients.mem0.sdk.mem0_sdk_patches'\n"
        "assert name not in sys.modules\n"
        "import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as p\n"
        "assert p._stash is None\n"
        "assert p._patch_lock.acquire(blocking=False)\n"
        "print('ok')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "MEM0_TELEMETRY": "False"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_records():
    assert [f.name for f in dataclasses.fields(patches._SDKCompatPatchStash)] == [
        "elasticsearch_provider", "embedder_provider", "embedder_create", "llm_provider",
        "memory_config", "mem0_main"]
    stash = patches._Mem0MainPatchStash()
    assert (stash.sync_add, stash.async_add, stash.sync_process_metadata_filters,
            stash.async_process_metadata_filters) == (None, None, None, None)
    assert patches._EXPECTED_ASYNC_MEMORY_ADD_PARAMS == ADD + ("llm",)
    assert dict(patches._METADATA_FILTER_OPERATOR_MAP) == {
        op: op for op in ("eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains")}
    assert patches._COMPAT_METADATA_TOP_LEVEL_HANDLERS["OR"] is patches._merge_compat_metadata_or
    assert patches.VectorStoreFactory is __import__("mem0.utils.factory").utils.factory.VectorStoreFactory
