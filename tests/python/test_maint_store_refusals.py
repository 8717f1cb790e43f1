"""A pass run by hand (the maintenance guide's program) against a store that cannot be reached or
refuses the credentials: the scanner and its lease raise the library's errors, never the client's,
and the store is named once at WARNING; the client's retry notices and tracebacks stay at DEBUG."""

from __future__ import annotations

import asyncio
import logging
import secrets

import pytest

from fault_proxy import Fault
from integration_support import public_config
from secured_support import assert_no_secret_piece, make_credentials, secured_node
from test_maint_store_support import live_scanner, new_memory_index
from test_store_unreachable import (OTHER_SERVERS, certificates, other_server,  # noqa: F401
                                    refused_port, tls_port)
from vorn_memory.builder import build_from_env
from vorn_memory.errors import Mem0AuthError, Mem0UnavailableError, MemoryConfigurationError
from vorn_memory.memory_maintenance import MemoryMaintenanceJob
from vorn_memory.memory_maintenance.store.factory import (
    build_memory_maintenance_scheduler_key_from_manager_config,
    build_memory_maintenance_store_scanner_from_manager_config)

pytestmark = pytest.mark.asyncio

STORE_LOG = "vorn_memory.memory_maintenance.store.elasticsearch"


async def pass_by_hand(config, caplog, error):
    """The lease's three calls and the job's two store phases, each raising or recording
    `error`; what the maintenance store logged above DEBUG."""
    scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
    lease = scanner.create_maintenance_lease(
        build_memory_maintenance_scheduler_key_from_manager_config(config))
    caplog.clear()
    try:
        with caplog.at_level(logging.DEBUG):
            for call in (lease.acquire, lease.renew, lease.release):
                with pytest.raises(error):
                    await call()
            result = await MemoryMaintenanceJob(
                memory_client=build_from_env(config=config), scanner=scanner).run(
                retention_enabled=True, retention_days=30, dedupe_enabled=True)
    finally:
        await scanner.close()
    assert result.has_failures
    assert (result.retention_error, result.dedupe_error) == (error.__name__, error.__name__)
    # A phase after them names the library's error too, never the client's.
    assert "elasticsearch" not in str(result.vector_error or "").lower()
    assert not any(name in str(result.vector_error or "")
                   for name in ("UnsupportedProductError", "NotFoundError", "ApiError"))
    # The client's notices, tracebacks and all, are there for DEBUG readers only.
    loud = [r for r in caplog.records if r.levelno > logging.DEBUG and
            (r.name.startswith(("elastic_transport", "urllib3")) or r.exc_info)]
    assert not loud, [(r.name, r.getMessage()) for r in loud]
    return [r for r in caplog.records if r.name == STORE_LOG and r.levelno > logging.DEBUG]


async def test_a_store_that_cannot_be_reached_is_named_once_and_raises_the_librarys_error(
        tmp_path, caplog):
    url = f"http://127.0.0.1:{refused_port()}"
    said = await pass_by_hand(public_config(url, str(tmp_path / "h.db")), caplog,
                              Mem0UnavailableError)
    assert [r.levelno for r in said] == [logging.WARNING], [r.getMessage() for r in said]
    assert said[0].getMessage().startswith(
        f"memory_maintenance_store_unreachable address={url} reason=refused:")
    assert "secret" not in caplog.text  # the section's password
    assert any(r.name.startswith("elastic_transport") and r.exc_info for r in caplog.records
               if r.levelno == logging.DEBUG)


async def test_a_certificate_for_another_host_is_named_once(tmp_path, caplog, tls_port,
                                                            certificates):
    """An IP address the certificate does not carry: urllib3 matches it itself and warned
    "Certificate did not match" on every attempt of every call, beside the store's own line."""
    url = f"https://127.0.0.1:{tls_port('elsewhere.crt')}"
    config = public_config(url, str(tmp_path / "h.db"))
    config["memory_store"]["config"]["ca_certs"] = str(certificates / "ca.crt")
    # As in a process that has not loaded the engine, whose import silences urllib3 whole.
    urllib3_log = logging.getLogger("urllib3")
    level = urllib3_log.level
    urllib3_log.setLevel(logging.NOTSET)
    try:
        said = await pass_by_hand(config, caplog, Mem0UnavailableError)
    finally:
        urllib3_log.setLevel(level)
    loud = [r for r in caplog.records if r.levelno >= logging.WARNING
            and r.name.startswith(("urllib3", "elastic_transport", "elasticsearch"))]
    assert not loud, [(r.name, r.getMessage()) for r in loud]
    assert [r.levelno for r in said] == [logging.WARNING], [r.getMessage() for r in said]
    assert "reason=tls_host_name:" in said[0].getMessage()


@pytest.mark.parametrize("other_server", OTHER_SERVERS, indirect=True)
async def test_an_http_server_that_is_not_the_store_is_named_once_with_host_and_port(
        tmp_path, caplog, other_server):
    said = await pass_by_hand(public_config(other_server, str(tmp_path / "h.db")), caplog,
                              MemoryConfigurationError)
    assert [r.levelno for r in said] == [logging.WARNING], [r.getMessage() for r in said]
    line = said[0].getMessage()
    assert line.startswith(f"memory_maintenance_store_unreachable address={other_server} "
                           "reason=not_elasticsearch:"), line
    assert "'host' and 'port'" in line
    assert not any("<html>" in r.getMessage() for r in caplog.records if r.levelno > logging.DEBUG)


@pytest.mark.secured
async def test_a_store_refusing_the_credentials_is_named_once_and_raises_mem0_auth_error(
        tmp_path, caplog):
    node = secured_node()
    creds = make_credentials(node)
    config = public_config(node.url, str(tmp_path / "h.db"))
    wrong = secrets.token_urlsafe(24)
    config["memory_store"]["config"].update(user=creds.user, password=wrong, ca_certs=node.ca,
                                            verify_certs=True)
    said = await pass_by_hand(config, caplog, Mem0AuthError)
    assert [r.levelno for r in said] == [logging.WARNING], [r.getMessage() for r in said]
    line = said[0].getMessage()
    assert line.startswith(f"memory_maintenance_store_credentials_rejected address={node.url}: ")
    assert "'user' and 'password'" in line
    assert_no_secret_piece(caplog.text, [wrong, *creds.secrets()])


async def test_calls_at_once_name_one_outage_once_and_the_next_outage_again(es_url, fault_proxy,
                                                                         caplog):
    client, index = new_memory_index(es_url, {})
    scanner = live_scanner(fault_proxy.url, index)
    lease = scanner.create_maintenance_lease("memory-maintenance:" + "ef" * 32)
    try:
        with caplog.at_level(logging.DEBUG):
            for _ in range(2):
                fault_proxy.inject(None, r".*", Fault.status(500))
                failed = await asyncio.gather(
                    lease.acquire(), scanner.count_partition_sizes(),
                    scanner.scan_page(page=1, page_size=2), return_exceptions=True)
                assert [type(e) for e in failed] == [Mem0UnavailableError] * 3, failed
                fault_proxy.clear()
                assert await scanner.count_partition_sizes() == {}  # the store is back
    finally:
        await scanner.close()
        client.options(ignore_status=404).indices.delete(
            index=f"{index},{index}-vorn-memory-maintenance-lock")
    said = [r.getMessage() for r in caplog.records if r.name == STORE_LOG
            and r.levelno > logging.DEBUG]
    assert len(said) == 2, said
    assert all(m.startswith(f"memory_maintenance_store_failed address={fault_proxy.url} "
                            "error_type=ApiError: ") for m in said), said
