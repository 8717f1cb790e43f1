"""Maintenance registration from a manager configuration, and its wiring into MemoryManager."""

import gc
import os

import pytest

import vorn_memory.memory_manager as mm_module
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.memory_maintenance import runtime
from vorn_memory.memory_maintenance import scheduler as sched
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

VKEY = "memory-maintenance:" + "d" * 64
ON = MemoryMaintenanceSettings(retention_enabled=True, cron_day="mon", cron_hour=0, cron_minute=0)


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    sched._shutdown_all_memory_maintenance_schedulers()


@pytest.fixture
def store(monkeypatch):
    """A vector store the maintenance factory supports when the section names 'elasticsearch'."""

    def provider(config):
        section = (config.to_dict() if isinstance(config, MemoryManagerConfig) else config).get(
            "memory_store") or {}
        return section.get("provider")

    monkeypatch.setattr(runtime, "build_memory_maintenance_scheduler_key_from_manager_config",
                        lambda c: f"  {VKEY} " if provider(c) else None, raising=False)
    monkeypatch.setattr(runtime, "supports_memory_maintenance_store_scanner_from_manager_config",
                        lambda c: provider(c) == "elasticsearch", raising=False)
    monkeypatch.setattr(runtime, "build_memory_maintenance_store_scanner_from_manager_config",
                        lambda c: None, raising=False)


@pytest.fixture
def bad_env(monkeypatch):
    monkeypatch.setenv("MEMORY_RETENTION_CRON_HOUR", "99")


def register(config, settings=ON):
    return runtime.register_memory_maintenance_scheduler(
        api_key="k", instruction="i", host="h", config=config, settings=settings)


def test_nothing_maintainable_reads_no_environment(store, bad_env, tmp_path):
    assert runtime.register_memory_maintenance_scheduler(
        api_key=None, instruction=None, host=None, config=None) is None
    for config in ({"memory_store": {"provider": "qdrant"}},
                   {"memory_store": {"provider": "qdrant"}, "history_db_path": ":memory:"},
                   {"memory_store": {"provider": "qdrant"}, "history_db_path": "  "}):
        assert runtime.register_memory_maintenance_scheduler(
            api_key=None, instruction=None, host=None, config=config) is None
    assert sched._SCHEDULERS == {}


def test_invalid_environment_fails_a_maintainable_registration(store, bad_env):
    with pytest.raises(ValueError):
        runtime.register_memory_maintenance_scheduler(
            api_key=None, instruction=None, host=None,
            config={"memory_store": {"provider": "elasticsearch"}})


def test_disabled_settings_register_nothing(store):
    off = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)
    assert register({"memory_store": {"provider": "elasticsearch"}}, off) is None
    assert sched._SCHEDULERS == {}


def test_key_shapes(store, tmp_path, monkeypatch):
    built = []
    real = runtime._build_memory_maintenance_runner

    def spy(*, inputs, settings, scanner_builder):
        built.append((inputs, scanner_builder))
        return real(inputs=inputs, settings=settings, scanner_builder=scanner_builder)

    monkeypatch.setattr(runtime, "_build_memory_maintenance_runner", spy)
    history = str(tmp_path / "history.db")
    hkey = "sqlite-history:" + os.path.realpath(history)

    assert register({"memory_store": {"provider": "elasticsearch"}}) == VKEY
    assert register({"memory_store": {"provider": "qdrant"}, "history_db_path": history}) == hkey
    both = register({"memory_store": {"provider": "elasticsearch"}, "history_db_path": history})
    assert both == (VKEY, hkey) and isinstance(both, tuple)
    assert sched._SCHEDULERS[VKEY].ref_count == 2 and sched._SCHEDULERS[hkey].ref_count == 2

    vector_inputs, vector_builder = built[0]
    assert (vector_inputs.scheduler_key, vector_inputs.vector_scheduler_key) == (VKEY, VKEY)
    assert vector_inputs.sqlite_history_enabled is False and callable(vector_builder)
    with pytest.raises(ValueError,
                       match="Memory maintenance requires a supported vector-store configuration."):
        vector_builder()
    history_inputs, history_builder = built[-1]
    assert history_inputs.scheduler_key == hkey and history_inputs.vector_scheduler_key is None
    assert history_inputs.sqlite_history_enabled is True and history_builder is None
    # Both runners of one registration share one snapshot.
    assert built[2][0].config is built[3][0].config


def test_snapshot_is_a_private_copy(store):
    mapping = {"memory_store": {"provider": "elasticsearch", "x": [1]}}
    support = runtime._resolve_memory_maintenance_runtime_support(mapping)
    assert support.vector_scheduler_key == VKEY and support.vector_maintenance_supported is True
    assert support.config_snapshot == mapping
    mapping["memory_store"]["x"].append(2)
    assert support.config_snapshot["memory_store"]["x"] == [1]

    config = MemoryManagerConfig({"memory_store": {"provider": "elasticsearch"}},
                                 backend_options={"history_db_path": ":memory:"})
    snapshot = runtime._clone_memory_maintenance_runtime_config(config)
    assert type(snapshot) is MemoryManagerConfig and snapshot is not config
    assert snapshot.to_dict() == config.to_dict()
    assert snapshot.get_backend_options() == config.get_backend_options()


@pytest.mark.parametrize("value, key", [(None, None), (3, None), ("", None), (" \t\n", None),
                                        (" a:b ", "a:b")])
def test_normalize_scheduler_key(value, key):
    assert runtime._normalize_scheduler_key(value) == key


def test_collapse_and_release_shapes(store, tmp_path):
    assert runtime._collapse_scheduler_keys(()) is None
    assert runtime._collapse_scheduler_keys(("a",)) == "a"
    assert runtime._collapse_scheduler_keys(("a", "b")) == ("a", "b")
    history = str(tmp_path / "h.db")
    shared = register({"memory_store": {"provider": "elasticsearch"}})
    both = register({"memory_store": {"provider": "elasticsearch"}, "history_db_path": history})
    # The vector key is still shared, the history key is not: both released, result True.
    assert runtime.release_memory_maintenance_scheduler(both) is True
    assert list(sched._SCHEDULERS) == [VKEY] and sched._SCHEDULERS[VKEY].ref_count == 1
    assert runtime.release_memory_maintenance_scheduler(shared) is True
    for nothing in (None, (), [], "memory-maintenance:unknown"):
        assert runtime.release_memory_maintenance_scheduler(nothing) is False


def test_key_comes_back_when_the_thread_cannot_start(store, monkeypatch):
    class Unstartable(sched._MemoryMaintenanceScheduler):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(sched, "_MemoryMaintenanceScheduler", Unstartable)
    assert register({"memory_store": {"provider": "elasticsearch"}}) == VKEY
    assert runtime.release_memory_maintenance_scheduler(VKEY) is False


# --- the facade -----------------------------------------------------------------------------------

class FakeClient:
    pass


@pytest.fixture
def managers(monkeypatch, store):
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a: FakeClient())
    releases = []
    real = runtime.release_memory_maintenance_scheduler

    def release(keys):
        releases.append(keys)
        return real(keys)

    monkeypatch.setattr(runtime, "release_memory_maintenance_scheduler", release)
    return releases


@pytest.mark.asyncio
async def test_managers_share_one_scheduler_and_each_releases_once(managers):
    config = {"memory_store": {"provider": "elasticsearch"}}
    first = MemoryManager(config=config, maintenance_settings=ON)
    second = MemoryManager(config=config, maintenance_settings=ON)
    assert sched._SCHEDULERS[VKEY].ref_count == 2
    running = sched._SCHEDULERS[VKEY].scheduler
    assert running._thread.is_alive()

    await first.aclose()
    await first.aclose()
    assert managers == [VKEY] and sched._SCHEDULERS[VKEY].ref_count == 1
    assert first._memory_maintenance_scheduler_finalizer.alive is False

    del second
    gc.collect()
    assert managers == [VKEY, VKEY] and sched._SCHEDULERS == {}
    assert not running._thread.is_alive()
    del first
    gc.collect()
    assert managers == [VKEY, VKEY]


def test_unmaintainable_manager_has_no_finalizer(managers):
    manager = MemoryManager(config={"memory_store": {"provider": "qdrant"}},
                            maintenance_settings=ON)
    assert manager._memory_maintenance_scheduler_finalizer is None


def test_invalid_maintenance_environment_fails_construction(managers, bad_env):
    with pytest.raises(ValueError):
        MemoryManager(config={"memory_store": {"provider": "elasticsearch"}})
    assert sched._SCHEDULERS == {}
    manager = MemoryManager(config={"memory_store": {"provider": "elasticsearch"}},
                            maintenance_settings=ON)
    assert manager._memory_maintenance_scheduler_finalizer.alive


@pytest.mark.asyncio
async def test_a_closing_owner_hands_the_shared_scheduler_to_an_open_one(managers, monkeypatch):
    # Each manager's runner carries its own settings (credentials among them): the scheduler runs
    # with an open owner's, whichever order they close in.
    built = []

    def tagged(*, inputs, settings, scanner_builder):
        async def run():
            return inputs

        built.append(run)
        return run

    monkeypatch.setattr(runtime, "_build_memory_maintenance_runner", tagged)
    owners = [MemoryManager(config={"memory_store": {"provider": "elasticsearch",
                                                     "config": {"password": f"p{i}"}}},
                            maintenance_settings=ON) for i in range(3)]
    running = sched._SCHEDULERS[VKEY].scheduler
    assert running._runner is built[0]
    await owners[1].aclose()
    assert running._runner is built[0]
    await owners[0].aclose()
    assert running._runner is built[2]
    assert (await running._runner()).config["memory_store"]["config"]["password"] == "p2"
    await owners[2].aclose()
    assert sched._SCHEDULERS == {}
