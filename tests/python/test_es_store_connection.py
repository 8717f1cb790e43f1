"""The store section's connection settings are checked when the manager is built: a form the
engine's configuration model refuses, a setting the client cannot honour or a misspelt key is
refused by name, and its value reaches no error, debug information or log line (the engine's own
validation would log the value on every call)."""

from __future__ import annotations

import logging

import pytest

from integration_support import public_config
from secured_support import assert_no_secret_piece, every_logger_at_debug
from vorn_memory import MemoryManager
from vorn_memory.errors import MemoryConfigurationError
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

SECRET = "s3cr3t-Value-9d7f"
NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


@pytest.mark.parametrize("change,key", [
    # Forms the Elasticsearch client takes but the engine's configuration model refuses.
    ({"api_key": ("key-id", SECRET)}, "api_key"),
    ({"basic_auth": ("elastic", SECRET)}, "basic_auth"),
    ({"pasword": SECRET}, "pasword"),
    ({"headers": {"Authorization": ("ApiKey", SECRET)}}, "headers"),
    ({"password": None, "api_key": None, "token": SECRET}, "token"),
    # Settings the client cannot honour together, or at all.
    ({"api_key": SECRET}, "api_key"),
    ({"password": None}, "password"),
    ({"user": None, "password": SECRET}, "user"),
    ({"ca_certs": f"/nonexistent/{SECRET}.pem"}, "ca_certs"),
    ({"verify_certs": SECRET}, "verify_certs"),
    # The client sends one Authorization header: an entry of "headers" is credentials of its own.
    ({"headers": {"Authorization": f"ApiKey {SECRET}"}}, "headers"),
    ({"user": None, "password": None, "api_key": SECRET,
      "headers": {"authorization": f"Basic {SECRET}"}}, "headers"),
    ({"user": None, "password": None, "headers": {"Authorization": " "}}, "headers"),
    ({"use_ssl": SECRET}, "use_ssl"),
])
def test_a_store_section_the_store_cannot_take_is_refused_by_name(
        tmp_path, caplog, capfd, change, key):
    config = public_config("http://127.0.0.1:9", str(tmp_path / "h.db"))
    section = config["memory_store"]["config"]
    section["password"] = SECRET
    for name, value in change.items():
        if value is None:
            section.pop(name, None)
        else:
            section[name] = value
    with every_logger_at_debug(), caplog.at_level(logging.DEBUG):
        with pytest.raises(MemoryConfigurationError) as caught:
            MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    error = caught.value
    assert f"'{key}'" in str(error)
    assert error.debug_info["invalid_fields"] == [key]
    out, err = capfd.readouterr()
    for text in (str(error), repr(error), str(error.debug_info), caplog.text, out, err):
        assert SECRET not in text


@pytest.mark.asyncio
@pytest.mark.parametrize("form", [
    {"host": "http://127.0.0.1", "port": 9},
    {"host": None, "port": None, "cloud_id": "deployment:dGVzdC5sb2NhbCRhYmMkZGVm"},
])
async def test_the_engines_refusal_logs_no_piece_of_a_header(tmp_path, caplog, capfd, form):
    # No credentials the engine knows, a secret in another header: the engine refuses the section
    # at the first call and logs its refusal, which echoes the section's values.
    config = public_config("http://127.0.0.1:9", str(tmp_path / "h.db"))
    section = config["memory_store"]["config"]
    del section["user"], section["password"]
    section.update(form, headers={"X-Tenant-Token": SECRET})
    for key in [k for k, v in section.items() if v is None]:
        del section[key]
    capfd.readouterr()
    with every_logger_at_debug(), caplog.at_level(logging.DEBUG):
        manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
        with pytest.raises(MemoryConfigurationError) as caught:
            await manager._client.list_memories(user_id="x", agent_id="a")
        await manager.aclose()
    out, err = capfd.readouterr()
    logged = caplog.text + out + err
    assert "Configuration validation error" in logged and "api_key" in str(caught.value)
    assert_no_secret_piece(logged + str(caught.value) + str(caught.value.debug_info), [SECRET])


def test_a_misspelt_key_gets_a_suggestion(tmp_path):
    config = public_config("http://127.0.0.1:9", str(tmp_path / "h.db"))
    config["memory_store"]["config"]["ca_cert"] = "/etc/ca.pem"
    with pytest.raises(MemoryConfigurationError, match="Did you mean 'ca_certs'"):
        MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)


def test_the_engine_native_form_is_checked_too(tmp_path):
    # A configuration in the engine's own shape goes through the same check.
    from vorn_memory.clients.mem0.sdk import Mem0SDKClient

    native = {"vector_store": {"provider": "elasticsearch",
                               "config": {"host": "http://127.0.0.1", "port": 9,
                                          "collection_name": "c", "api_key": ("id", SECRET)}}}
    with pytest.raises(MemoryConfigurationError, match="'api_key'") as caught:
        Mem0SDKClient(config=native)
    assert SECRET not in str(caught.value)


@pytest.mark.asyncio
@pytest.mark.parametrize("path,status,error", [
    # The node's answers measured on 8.19: a health wait that runs out is HTTP 408 (the health
    # body with "timed_out": true, status red); rejected credentials are 401, missing rights 403.
    (r"^/_cluster/health", 408, "Mem0TimeoutError"),
    (r"", 401, "Mem0AuthError"),
    (r"", 403, "Mem0AuthError"),
])
async def test_the_nodes_refusals_are_the_librarys_provider_errors(
        fault_proxy, direct, tmp_path, path, status, error):
    from fault_proxy import Fault
    from services_fixtures import unique_name
    from vorn_memory import errors

    config = public_config(fault_proxy.url, str(tmp_path / "h.db"), collection=unique_name("ref"))
    # An index that is there already: opening it asks the node about its primaries.
    direct.indices.create(index=config["memory_store"]["config"]["collection_name"])
    fault_proxy.inject(None, path, Fault.status(status))
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    with pytest.raises(getattr(errors, error)):
        await manager._client.list_memories(user_id="x", agent_id="a")
    await manager.aclose()
