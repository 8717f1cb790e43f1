"""The library against an Elasticsearch node with security on, as production clusters run: HTTPS
with a certificate of the cluster's own CA and certificate checks on, by user/password and by API
key. Every operation, the maintenance scanner and its lease (the exit-time release's own client
too) and the shared scheduler; credentials revoked mid-session fail every operation alike, and
no secret reaches a log line."""

from __future__ import annotations

import asyncio
import datetime as dt
import logging
import os
import uuid

import pytest

from integration_support import public_config, stored_documents, user_turns
from secured_support import (assert_no_secret_piece, every_logger_at_debug, make_credentials,
                             revoke, secured_node)
from vorn_memory import MemoryManager
from vorn_memory.errors import Mem0AuthError
from vorn_memory.memory_maintenance import runtime, scheduler
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store import elasticsearch as maintenance

pytestmark = pytest.mark.secured

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


@pytest.fixture
def node():
    return secured_node()


@pytest.fixture
def creds(node):
    return make_credentials(node)


def secured_config(node, creds, kind, tmp_path, *, bare_host=False, collection=None):
    config = public_config(node.url, str(tmp_path / "history.db"), collection=collection)
    section = config["memory_store"]["config"]
    del section["user"], section["password"]
    section.update(creds.section(kind), ca_certs=node.ca, verify_certs=True)
    if bare_host:
        # One rule for every client of the store: a bare host takes its scheme from use_ssl.
        section.update(host="127.0.0.1", use_ssl=True)
    return config


async def every_operation(manager, owner):
    """add (and mark important), search, list, update, delete by id, by query and the rest."""
    (work,) = await manager.add(user_id=owner, agent_id="a",
                                messages=user_turns("Alice works at Acme"))
    (tea,) = await manager.add(user_id=owner, agent_id="a", is_important=True,
                               messages=user_turns("Alice drinks Sencha"))
    found = await manager.search(query="Alice works at Acme", user_id=owner, agent_id="a")
    assert work.id in {c.id for c in found}
    listed = await manager.list_memories(user_id=owner, agent_id="a")
    assert {c.id for c in listed} >= {work.id, tea.id}
    updated = await manager.update(memory_id=work.id, new_content="Alice works at Umbrella",
                                   user_id=owner, agent_id="a")
    assert updated is not None and updated.content == "Alice works at Umbrella"
    assert [c.id for c in await manager.delete_by_user_query(
        "Sencha", user_id=owner, agent_id="a", threshold=0.5)] == [tea.id]
    assert [c.id for c in await manager.delete(memory_ids=[work.id], user_id=owner,
                                               agent_id="a")] == [work.id]
    return work, tea


@pytest.mark.asyncio
@pytest.mark.parametrize("kind,bare_host", [("password", False), ("api_key", True),
                                            ("header", False)])
async def test_every_operation_and_maintenance_over_tls_with_a_private_ca(
        node, creds, tmp_path, kind, bare_host):
    config = secured_config(node, creds, kind, tmp_path, bare_host=bare_host)
    index = config["memory_store"]["config"]["collection_name"]
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    owner = f"alice-{uuid.uuid4().hex[:8]}"
    (kept,) = await manager.add(user_id=owner, agent_id="a",
                                messages=user_turns("Alice lives in Lisbon"))
    await every_operation(manager, owner)
    await manager.aclose()
    admin = node.admin()
    assert set(stored_documents(admin, index)) == {kept.id}

    # The maintenance scanner, its lease and the exit-time release connect the same way.
    scanner = maintenance.ElasticsearchMemoryMaintenanceScanner(vector_store=config["memory_store"])
    rows = await scanner.scan_page(page=1, page_size=10)
    assert [r.id for r in rows] == [kept.id]
    assert sum((await scanner.count_partition_sizes()).values()) == 1
    lease = scanner.create_maintenance_lease("secured-key")
    assert await lease.acquire() is True
    assert admin.exists(index=lease._lock_index, id=lease._resolve_lock_id())
    lease._release_bounded()
    assert not admin.exists(index=lease._lock_index, id=lease._resolve_lock_id())
    assert await lease.acquire() is True
    await lease.release()
    await scanner.close()
    admin.close()


def operations(target, owner, memory_id):
    return {
        "add": lambda: target.add(user_id=owner, agent_id="a",
                                  messages=user_turns("Bob lives in Oslo")),
        "add important": lambda: target.add(user_id=owner, agent_id="a", is_important=True,
                                            messages=user_turns("Bob drinks tea")),
        "search": lambda: target.search(query="Bob", user_id=owner, agent_id="a"),
        "list": lambda: target.list_memories(user_id=owner, agent_id="a"),
        "update": lambda: target.update(memory_id=memory_id, new_content="Bob works at X",
                                        user_id=owner, agent_id="a"),
        "delete": lambda: target.delete(memory_ids=[memory_id], user_id=owner, agent_id="a"),
        "delete all": lambda: target.delete(user_id=owner, agent_id="a"),
        "delete by query": lambda: target.delete_by_user_query("Bob", user_id=owner, agent_id="a"),
    }


def assert_names_the_settings(message, secrets):
    assert "'user' and 'password'" in message and "'api_key'" in message, message
    assert not any(s in message for s in secrets), message


@pytest.mark.asyncio
async def test_revoked_credentials_fail_every_operation_alike(node, tmp_path, caplog):
    creds = make_credentials(node)
    managers = {}
    for kind in ("password", "api_key"):
        (tmp_path / kind).mkdir()
        managers[kind] = MemoryManager(config=secured_config(node, creds, kind, tmp_path / kind),
                                       maintenance_settings=NO_MAINTENANCE)
    owner = f"bob-{uuid.uuid4().hex[:8]}"
    ids = {}
    for kind, manager in managers.items():
        (row,) = await manager.add(user_id=owner, agent_id="a",
                                   messages=user_turns("Bob works at Acme"))
        ids[kind] = row.id
    revoke(node, creds)

    for kind, manager in managers.items():
        # The engine client: the library's authentication error, naming what to check.
        for name, call in operations(manager._client, owner, ids[kind]).items():
            with pytest.raises(Mem0AuthError) as caught:
                await call()
            assert_names_the_settings(str(caught.value), creds.secrets())
        # Through the facade too: refused credentials are never an empty result.
        for name, call in operations(manager, owner, ids[kind]).items():
            caplog.clear()
            with caplog.at_level(logging.ERROR), pytest.raises(Mem0AuthError) as caught:
                await call()
            assert_names_the_settings(str(caught.value), creds.secrets())
            rejected = [r.getMessage() for r in caplog.records
                        if "memory_store_credentials_rejected" in r.getMessage()]
            assert rejected, (kind, name)
            assert_names_the_settings(rejected[0], creds.secrets())
        await manager.aclose()


@pytest.mark.asyncio
async def test_a_manager_with_wrong_credentials_names_the_settings(node, creds, tmp_path):
    config = secured_config(node, creds, "password", tmp_path)
    config["memory_store"]["config"]["password"] = "not-the-password"
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    with pytest.raises(Mem0AuthError) as caught:
        await manager._client.list_memories(user_id="x", agent_id="a")
    assert_names_the_settings(str(caught.value), ["not-the-password"])
    await manager.aclose()


def test_certificate_checks_stay_on_without_the_ca(node, creds, tmp_path):
    # The node's certificate is signed by its own CA: without "ca_certs" the client refuses it.
    config = secured_config(node, creds, "password", tmp_path)
    del config["memory_store"]["config"]["ca_certs"]
    scanner = maintenance.ElasticsearchMemoryMaintenanceScanner(vector_store=config["memory_store"])
    from elastic_transport import TlsError

    with pytest.raises(TlsError):
        scanner._client.info()


def managers_on_one_scheduler(node, tmp_path):
    """Two managers of one collection, one with a password and one with an API key, sharing the
    scheduler; never due during a test (its runs are started by hand)."""
    old, new = make_credentials(node), make_credentials(node)
    collection = f"sched-{uuid.uuid4().hex[:10]}"
    (tmp_path / "h").mkdir()
    later = (dt.datetime.now().astimezone() + dt.timedelta(days=3)).replace(second=0,
                                                                            microsecond=0)
    settings = MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=False,
        cron_day=later.strftime("%a").lower(), cron_hour=later.hour, cron_minute=later.minute)
    first_config = secured_config(node, old, "password", tmp_path / "h", collection=collection)
    first = MemoryManager(config=first_config, maintenance_settings=settings)
    second = MemoryManager(
        config=secured_config(node, new, "api_key", tmp_path / "h", collection=collection),
        maintenance_settings=settings)
    key = runtime._resolve_memory_maintenance_runtime_support(first_config).vector_scheduler_key
    return old, new, later, first, second, key


@pytest.mark.asyncio
async def test_the_shared_scheduler_takes_an_open_managers_credentials(node, tmp_path):
    old, _, _, first, second, key = managers_on_one_scheduler(node, tmp_path)
    registration = scheduler._SCHEDULERS[key]
    assert registration.ref_count == 2
    await second.add(user_id="carol", agent_id="a", messages=user_turns("Carol works at Acme"))

    # The old credentials stop working and their manager closes: the scheduler's next run uses the
    # open manager's.
    revoke(node, old)
    await first.aclose()
    result = await registration.scheduler._runner()
    assert not result.has_failures, result
    await second.aclose()
    assert key not in scheduler._SCHEDULERS


@pytest.mark.asyncio
async def test_no_secret_reaches_a_log_line_at_debug(node, tmp_path, caplog, capfd):
    import base64

    creds = make_credentials(node)
    capfd.readouterr()  # the test's own setup is not the library's lines
    caplog.clear()
    logged = []

    def collect():
        out, err = capfd.readouterr()
        logged.append(caplog.text + out + err)
        caplog.clear()

    with every_logger_at_debug(), caplog.at_level(logging.DEBUG):
        for kind in ("password", "api_key", "header"):
            (tmp_path / kind).mkdir()
            manager = MemoryManager(config=secured_config(node, creds, kind, tmp_path / kind),
                                    maintenance_settings=NO_MAINTENANCE)
            await every_operation(manager, f"dora-{uuid.uuid4().hex[:8]}")
            await manager.aclose()
        collect()
        revoke(node, creds)  # the test's own admin calls are not the library's lines
        capfd.readouterr()
        caplog.clear()
        manager = MemoryManager(config=secured_config(node, creds, "api_key", tmp_path / "api_key"),
                                maintenance_settings=NO_MAINTENANCE)
        with pytest.raises(Mem0AuthError):  # refused credentials are never an empty result
            await manager.list_memories(user_id="dora", agent_id="a")
        await manager.aclose()
        collect()
    text = "".join(logged)
    # The capture saw the requests and the library's own lines.
    assert "memory_store_credentials_rejected" in text and "_search" in text
    basic = base64.b64encode(f"{creds.user}:{creds.password}".encode()).decode()
    assert_no_secret_piece(text, creds.secrets() + [basic])


@pytest.mark.asyncio
async def test_the_shared_scheduler_leaves_refused_credentials_for_an_open_managers(node, tmp_path):
    old, _, later, first, second, key = managers_on_one_scheduler(node, tmp_path)
    sched = scheduler._SCHEDULERS[key].scheduler
    await second.add(user_id="carol", agent_id="a", messages=user_turns("Carol works at Acme"))
    first_runner = sched._runner

    # The registering manager stays open while its credentials stop working.
    revoke(node, old)

    def due_cycle():
        loop = asyncio.new_event_loop()
        try:
            return sched.run_due_cycle(loop=loop, current_time=later)
        finally:
            loop.close()

    assert await asyncio.to_thread(due_cycle) is True
    assert sched._runner is not first_runner
    assert sched._completed_run_token is not None  # the week's pass is done, not failed
    await first.aclose()
    await second.aclose()


def transport_port_forms():
    """The five ways a section can name the node's transport port in place of its HTTP port."""
    return [
        pytest.param(lambda p: {"host": "https://127.0.0.1", "port": p}, id="host and port"),
        pytest.param(lambda p: {"host": f"https://127.0.0.1:{p}"}, id="port in the URL"),
        pytest.param(lambda p: {"host": "127.0.0.1", "port": p, "use_ssl": True},
                     id="bare host, port and use_ssl"),
        pytest.param(lambda p: {"host": f"127.0.0.1:{p}", "use_ssl": True},
                     id="bare host with its port and use_ssl"),
        pytest.param(lambda p: {"host": "https://localhost", "port": str(p)},
                     id="host name and port as text"),
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize("form", transport_port_forms())
async def test_the_nodes_transport_port_is_named_as_the_wrong_port(node, creds, tmp_path, caplog,
                                                                   form):
    """The real node's transport port refuses a client without a certificate with
    bad_certificate; the port is what is wrong, not the TLS settings."""
    from test_maint_store_refusals import pass_by_hand
    from vorn_memory.errors import Mem0UnavailableError

    transport = os.environ.get("ELASTICSEARCH_SECURED_TRANSPORT_PORT")
    if not transport:
        pytest.fail("the secured node's env names no ELASTICSEARCH_SECURED_TRANSPORT_PORT")
    config = secured_config(node, creds, "password", tmp_path)
    section = config["memory_store"]["config"]
    del section["host"], section["port"]
    section.update(form(int(transport)))

    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    with caplog.at_level(logging.DEBUG):
        assert await manager.add(user_id="u", agent_id="a",
                                 messages=user_turns("Alice works at Acme")) == []
        await manager.aclose()
    named = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING
             and "memory_store_unreachable" in r.getMessage()]
    assert len(named) == 1, named
    assert f":{transport} reason=not_http:" in named[0], named[0]
    assert "'port'" in named[0] and "9300" in named[0] and "9200" in named[0]
    assert "'ca_certs'" not in named[0]

    # The maintenance scanner, its lease and a pass by hand name it alike.
    said = await pass_by_hand(config, caplog, Mem0UnavailableError)
    assert len(said) == 1, [r.getMessage() for r in said]
    line = said[0].getMessage()
    assert "memory_maintenance_store_unreachable" in line and "reason=not_http:" in line, line
    assert "'port'" in line and "'ca_certs'" not in line


@pytest.mark.asyncio
async def test_a_revoked_key_is_named_once_a_window_while_it_keeps_failing(node, tmp_path, caplog):
    """The only open manager's key is revoked before its weekly run: the run is tried again every
    minute of its window. The refusal is named once a window, the tries after it at DEBUG."""
    creds = make_credentials(node)
    later = (dt.datetime.now().astimezone() + dt.timedelta(days=3)).replace(second=0,
                                                                            microsecond=0)
    settings = MemoryMaintenanceSettings(
        retention_enabled=True, retention_days=30, dedupe_enabled=False,
        cron_day=later.strftime("%a").lower(), cron_hour=later.hour, cron_minute=later.minute)
    config = secured_config(node, creds, "api_key", tmp_path,
                            collection=f"revoked-{uuid.uuid4().hex[:10]}")
    manager = MemoryManager(config=config, maintenance_settings=settings)
    await manager.add(user_id="erin", agent_id="a", messages=user_turns("Erin works at Acme"))
    key = runtime._resolve_memory_maintenance_runtime_support(config).vector_scheduler_key
    sched = scheduler._SCHEDULERS[key].scheduler
    revoke(node, creds)

    def due_cycle(at):
        loop = asyncio.new_event_loop()
        try:
            return sched.run_due_cycle(loop=loop, current_time=at)
        finally:
            loop.close()

    # Three tries a minute apart in this week's window, and the first of next week's.
    times = [later + dt.timedelta(minutes=m) for m in range(3)] + [later + dt.timedelta(days=7)]
    tries = []
    try:
        for at in times:
            caplog.clear()
            with caplog.at_level(logging.DEBUG):
                assert await asyncio.to_thread(due_cycle, at) is True
            tries.append([r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING])
            assert sched._completed_run_token is None  # not done: tried again
    finally:
        await manager.aclose()
    assert [len(t) for t in tries] == [1, 0, 0, 1], tries
    for line in (tries[0][0], tries[3][0]):
        assert line.startswith("memory_maintenance_store_credentials_rejected address="), line
        assert_names_the_settings(line, creds.secrets())
