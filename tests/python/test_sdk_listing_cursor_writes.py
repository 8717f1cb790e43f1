"""A listing read page by page keeps its place across the process's writes that cannot add rows
to it (another user's, an update, a delete), and never skips or repeats a row across them."""

import asyncio
import collections
import threading
import time

import elastic_transport
import pytest
import pytest_asyncio

from sdk_engine import engine_config, turns
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

pytestmark = pytest.mark.asyncio

ROWS = 14
SIZE = 4


class Requests:
    """The requests sent to the node, as (method, path) and search body."""

    def __init__(self):
        self.sent = []

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        self.sent.append((method, target.split("?")[0], kwargs.get("body")))
        return perform(transport, method, target, *args, **kwargs)

    def kinds(self):
        out = collections.Counter()
        for method, path, body in self.sent:
            if path.endswith("/_pit"):
                out["close" if method == "DELETE" else "open"] += 1
            elif "/_stats" in path:
                out["stats"] += 1
            elif path.endswith("_search"):
                body = body or {}
                if "pit" in body:
                    out["page"] += 1
                else:  # a first page, or a check of a page's rows against the live index
                    out["check" if body.get("_source") is False else "first"] += 1
            else:
                out[f"{method} {path}"] += 1
        return out


@pytest.fixture
def requests(monkeypatch):
    watch = Requests()
    perform = elastic_transport.Transport.perform_request
    monkeypatch.setattr(elastic_transport.Transport, "perform_request",
                        lambda transport, method, target, *a, **k:
                        watch(perform, transport, method, target, *a, **k))
    return watch


@pytest_asyncio.fixture
async def client(es_url, tmp_path, direct):
    config = engine_config(es_url, tmp_path)
    client = Mem0SDKClient(config=config)
    for user in ("u1", "u2"):
        await client.add(messages=turns(*[("user", f"{user} drinks tea number {i}")
                                          for i in range(ROWS)]),
                         infer=False, user_id=user, agent_id="a1")
    yield client
    index = config["vector_store"]["config"]["collection_name"]
    direct.options(ignore_status=404).indices.delete(index=[index, index + "_entities"])


async def page(client, n, user="u1"):
    return await client.list_memories(user_id=user, agent_id="a1", page=n, page_size=SIZE)


async def ids_of(client, user):
    return [c.id for c in await client.list_memories(user_id=user, agent_id="a1", page=1,
                                                     page_size=100)]


async def another_users_add(client, u1, u2):
    await client.add(messages=turns(("user", "u2 drinks coffee")), infer=False, user_id="u2",
                     agent_id="a1")
    return u1[SIZE * 2:], {}


async def another_users_update(client, u1, u2):
    assert await client.update(memory_id=u2[9], new_content="u2 drinks water", user_id="u2",
                               agent_id="a1")
    return u1[SIZE * 2:], {}


async def another_users_delete(client, u1, u2):
    await client.delete(memory_ids=[u2[9]], user_id="u2", agent_id="a1")
    return u1[SIZE * 2:], {}


async def an_update_of_a_row_ahead(client, u1, u2):
    # Served in its place, as it is now (the update moves it first in a fresh listing).
    assert await client.update(memory_id=u1[9], new_content="u1 drinks water", user_id="u1",
                               agent_id="a1")
    return u1[SIZE * 2:], {u1[9]: "u1 drinks water"}


async def a_delete_of_a_row_ahead(client, u1, u2):
    await client.delete(memory_ids=[u1[9]], user_id="u1", agent_id="a1")
    return [i for i in u1[SIZE * 2:] if i != u1[9]], {}


@pytest.mark.parametrize("write", [another_users_add, another_users_update, another_users_delete,
                                   an_update_of_a_row_ahead, a_delete_of_a_row_ahead])
async def test_a_write_that_adds_no_row_keeps_the_place_and_skips_or_repeats_none(
        client, requests, write):
    u1, u2 = await ids_of(client, "u1"), await ids_of(client, "u2")
    assert len(u1) == len(u2) == ROWS
    first_two = [c.id for c in await page(client, 1) + await page(client, 2)]
    assert first_two == u1[:SIZE * 2]
    rest, rewritten = await write(client, u1, u2)

    requests.sent.clear()
    third = await page(client, 3)
    on_third = requests.kinds()
    requests.sent.clear()
    fourth = await page(client, 4)
    on_fourth = requests.kinds()

    listed = first_two + [c.id for c in third + fourth]
    assert listed[SIZE * 2:] == rest
    assert len(listed) == len(set(listed))
    for c in third + fourth:
        assert c.content == rewritten.get(c.id, c.content)
        assert c.content.startswith("u1 ")
    # Both pages go on through the point in time page 2 opened: no new one, no pass over the
    # rows before them.
    assert on_third["open"] == on_fourth["open"] == 0
    assert all("from" not in (b or {}) for _, _, b in requests.sent)
    # The index moved since page 2: page 3 learns it from the index's counters and checks its
    # rows against the live index; page 4 keeps that answer and checks without asking again.
    assert on_third["stats"] == 1 and on_third["check"] >= 1
    assert on_fourth["stats"] == 0 and on_fourth["check"] >= 1


class Held(Requests):
    """Holds every search through a point in time for `delay` seconds; fails the first one that
    goes on after a row when `fail_ahead`."""

    def __init__(self, delay=0.0, fail_ahead=False):
        super().__init__()
        self.delay, self.fail_ahead = delay, fail_ahead
        self.pages = []  # (when sent, the row it goes on after) of each search through the pit

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        body = kwargs.get("body") or {}
        if "pit" in body:
            self.pages.append((time.perf_counter(), repr(body.get("search_after"))))
            # Rows asked ahead are asked on the library's own threads, a page's own on others.
            ahead = threading.current_thread().name.startswith("vorn-memory-refresh")
            if self.fail_ahead and ahead and "search_after" in body:
                self.fail_ahead = False
                raise elastic_transport.ConnectionError("the node went away")
            time.sleep(self.delay)
        return super().__call__(perform, transport, method, target, *args, **kwargs)


@pytest.fixture
def held(monkeypatch):
    perform = elastic_transport.Transport.perform_request
    watch = Held()
    monkeypatch.setattr(elastic_transport.Transport, "perform_request",
                        lambda transport, method, target, *a, **k:
                        watch(perform, transport, method, target, *a, **k))
    return watch


async def test_the_next_pages_rows_are_asked_while_the_caller_reads_this_one(client, held):
    u1 = await ids_of(client, "u1")
    held.delay = 0.6
    listed = [c.id for c in await page(client, 1) + await page(client, 2)]
    # The caller's own work on page 2 lasts until page 3's rows have been asked for.
    deadline = time.monotonic() + 30
    while len(held.pages) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    asked = time.perf_counter()
    listed += [c.id for c in await page(client, 3)]
    answered = time.perf_counter()
    listed += [c.id for c in await page(client, 4)]
    assert listed == u1
    # Page 3's rows were asked while the caller read page 2, before page 3 was: page 2's own
    # search and the one ahead went out first, and page 3 did not ask for the same rows again.
    before = [after for sent, after in held.pages if sent < asked]
    during = [after for sent, after in held.pages if asked <= sent < answered]
    assert len(before) == 2, held.pages
    assert before[-1] not in during, held.pages
    kinds = held.kinds()
    assert kinds["open"] == 1 and kinds["check"] == 0  # page 2 opened it; nothing was written


async def test_rows_asked_ahead_that_failed_are_asked_again(client, held):
    u1 = await ids_of(client, "u1")
    held.fail_ahead = True
    listed = []
    for n in (1, 2, 3, 4):
        listed += [c.id for c in await page(client, n)]
        if n == 2:
            # The caller reads page 2 while page 3's rows are asked ahead; on a busy machine the
            # library's thread may take a moment to send them (unsent, the page asks for itself).
            deadline = time.monotonic() + 10
            while held.fail_ahead and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert not held.fail_ahead  # the failure was met
    assert listed == u1


async def test_an_insert_of_the_listed_user_ends_the_place(client, requests):
    # The new row may belong to the listing: a later page is read from a new point in time, and a
    # walk from the start lists it once beside every other row.
    await page(client, 1)
    await page(client, 2)
    await client.add(messages=turns(("user", "u1 drinks coffee")), infer=False, user_id="u1",
                     agent_id="a1")
    requests.sent.clear()
    await page(client, 3)
    assert requests.kinds()["open"] == 1
    walked, n = [], 1
    while rows := await page(client, n):
        walked += [c.id for c in rows]
        n += 1
    assert sorted(walked) == sorted(await ids_of(client, "u1")) and len(walked) == ROWS + 1


class Timed(Requests):
    """Records when each request was sent and answered; with `hold`, holds each check of a page's
    rows against the live index until rows are asked ahead (or for 30 s)."""

    def __init__(self):
        super().__init__()
        self.hold, self.times, self.asked_ahead = False, [], threading.Event()

    def __call__(self, perform, transport, method, target, *args, **kwargs):
        body = kwargs.get("body") or {}
        check = target.split("?")[0].endswith("_search") and "pit" not in body and \
            body.get("_source") is False
        ahead = threading.current_thread().name.startswith("vorn-memory-refresh")
        entry = ["check" if check else "page" if "pit" in body else "other", target, body,
                 time.perf_counter(), None, ahead]
        self.times.append(entry)
        if ahead and "pit" in body:
            self.asked_ahead.set()
        if check and self.hold:
            self.asked_ahead.wait(30)
        try:
            return super().__call__(perform, transport, method, target, *args, **kwargs)
        finally:
            entry[4] = time.perf_counter()


async def test_a_checked_page_asks_for_the_next_pages_rows_before_its_check_is_answered(
        client, monkeypatch):
    watch = Timed()
    perform = elastic_transport.Transport.perform_request
    monkeypatch.setattr(elastic_transport.Transport, "perform_request",
                        lambda transport, method, target, *a, **k:
                        watch(perform, transport, method, target, *a, **k))
    u1, u2 = await ids_of(client, "u1"), await ids_of(client, "u2")
    listed = [c.id for c in await page(client, 1) + await page(client, 2)]
    await another_users_update(client, u1, u2)  # the index moved: page 3 is checked
    # Page 3's rows, asked ahead, are in.
    deadline = time.monotonic() + 30
    while not any(t[0] == "page" and t[5] and t[4] is not None for t in watch.times):
        assert time.monotonic() < deadline, watch.times
        await asyncio.sleep(0.01)
    watch.asked_ahead.clear()
    watch.hold, watch.times = True, []
    listed += [c.id for c in await page(client, 3)]
    checks = [t for t in watch.times if t[0] == "check"]
    ahead = [t for t in watch.times if t[0] == "page" and "search_after" in t[2]]
    assert len(checks) == 1 and len(ahead) == 1
    # Page 4's rows were asked while page 3's check was held, not after it.
    assert ahead[0][3] < checks[0][4]
    # The check's answer carries the rows' ids and versions only.
    assert "filter_path=" in checks[0][1]
    listed += [c.id for c in await page(client, 4)]
    assert listed == u1


async def test_a_page_whose_rows_are_all_gone_goes_on_with_the_rows_after_them(client, requests):
    u1 = await ids_of(client, "u1")
    listed = [c.id for c in await page(client, 1) + await page(client, 2)]
    await client.delete(memory_ids=u1[SIZE * 2:SIZE * 3], user_id="u1", agent_id="a1")
    requests.sent.clear()
    listed += [c.id for c in await page(client, 3)]
    # The check found none of page 3's rows (an answer without hits).
    assert requests.kinds()["check"] >= 1 and requests.kinds()["open"] == 0
    assert await page(client, 4) == []
    assert listed == u1[:SIZE * 2] + u1[SIZE * 3:]


async def test_a_replaced_store_listing_is_called_and_lists_what_the_stores_own_does(client):
    store = client.client.vector_store
    own = [(c.id, c.content, c.metadata, c.score)
           for n in (1, 2, 3, 4) for c in await page(client, n)]
    calls = []
    original = store.list

    def replaced(*args, **kwargs):
        calls.append(kwargs)
        return original(*args, **kwargs)

    store.list = replaced
    try:
        through = [(c.id, c.content, c.metadata, c.score)
                   for n in (1, 2, 3, 4) for c in await page(client, n)]
    finally:
        del store.list
    assert len(calls) == 4
    assert through == own and len(own) == ROWS
