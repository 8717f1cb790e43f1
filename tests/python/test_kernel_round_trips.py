"""Shared round trips: concurrent callers' requests go together while one is in flight, each caller
gets its own answer or its own error, and a shared request that fails or leaves an item out sends
those items alone. With a patience, a caller queued behind a slow request is sent beside it. A child made by fork while a request was in flight is not held by it."""

import os
import threading
import time

import pytest

import _vorn_kernel_probe as probe

CALLERS = 16


class Owner:
    pass


class Node:
    """A request target. The first lone request waits until `callers` callers have come (so they
    queue behind it), then `first_wait` seconds more, or until `release` is set when one is
    given; `in_flight` says it is under way, `held_done` that it has ended."""

    def __init__(self, first_wait=0.3, fail_many=False, skip=(), fail_one=(), callers=0,
                 release=None):
        self.alone, self.together = [], []
        self.first_wait, self.fail_many, self.skip, self.fail_one = (first_wait, fail_many,
                                                                     set(skip), set(fail_one))
        self.release, self.in_flight, self.held_done = release, threading.Event(), False
        self.expected, self.came = callers, 0
        self._came = threading.Condition()
        self._lock = threading.Lock()

    def coming(self):
        """Said by each caller right before its call."""
        with self._came:
            self.came += 1
            self._came.notify_all()

    def send_one(self, item):
        with self._lock:
            self.alone.append(item)
            first, self.first_wait = self.first_wait, None
        if first is not None:
            self.in_flight.set()
            with self._came:
                self._came.wait_for(lambda: self.came >= self.expected, 30)
            if self.release is not None:
                self.release.wait(60)
            else:
                time.sleep(first)
            self.held_done = True
        if item in self.fail_one:
            raise LookupError(f"no {item}")
        return ("alone", item)

    def send_many(self, items):
        with self._lock:
            self.together.append(list(items))
        if self.fail_many:
            raise ConnectionError("shared request dropped")
        return [NotImplemented if i in self.skip else ("together", i) for i in items]


def burst(owner, node, items):
    answers = {}

    def call(item):
        node.coming()
        try:
            answers[item] = probe.share_round_trip(owner, "_reads", item, node.send_one,
                                                   node.send_many)
        except LookupError as e:
            answers[item] = e

    threads = [threading.Thread(target=call, args=(i,)) for i in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    return answers


@pytest.mark.parametrize("node, alone_expected", [
    (Node(callers=CALLERS), set()),
    (Node(skip={3, 7}, callers=CALLERS), {3, 7}),
    (Node(fail_many=True, callers=CALLERS), "every one"),
], ids=["answered together", "some left out", "shared request fails"])
def test_each_caller_gets_its_own_answer(node, alone_expected):
    answers = burst(Owner(), node, range(CALLERS))
    assert node.together, "no request was shared"
    assert max(len(b) for b in node.together) > 1
    sent_together = {i for b in node.together for i in b}
    for item, answer in answers.items():
        if alone_expected == "every one" or item in alone_expected or item not in sent_together:
            assert answer == ("alone", item)
        else:
            assert answer == ("together", item)
    # Every item went in one request that answered it, or alone.
    assert len(node.alone) + sum(len(b) for b in node.together) >= CALLERS
    if alone_expected == set():
        assert len(node.alone) + len(node.together) < CALLERS


def test_a_callers_own_error_is_its_own():
    node = Node(fail_many=True, fail_one={5}, callers=CALLERS)
    answers = burst(Owner(), node, range(CALLERS))
    assert isinstance(answers[5], LookupError) and str(answers[5]) == "no 5"
    assert all(answers[i] == ("alone", i) for i in range(CALLERS) if i != 5)


def test_a_caller_alone_sends_at_once_and_owners_do_not_mix():
    first, second = Owner(), Owner()
    node = Node(first_wait=0)
    assert probe.share_round_trip(first, "_reads", "a", node.send_one, node.send_many) == \
        ("alone", "a")
    assert node.together == []
    # A request in flight for one owner holds no caller of another: the held one ends only after
    # the other's answer (or after a minute, were that answer waiting for it).
    release = threading.Event()
    slow = Node(release=release)
    held = threading.Thread(target=probe.share_round_trip,
                            args=(first, "_reads", "x", slow.send_one, slow.send_many))
    held.start()
    try:
        assert slow.in_flight.wait(30)
        assert probe.share_round_trip(second, "_reads", "y", node.send_one, node.send_many) == \
            ("alone", "y")
        assert not slow.held_done
    finally:
        release.set()
        held.join(30)


@pytest.mark.parametrize("patience_ms", [-1, 50], ids=["no patience", "patience"])
def test_callers_queued_behind_a_slow_request_wait_only_with_no_patience(patience_ms):
    release = threading.Event()
    owner, node = Owner(), Node(callers=CALLERS + 1, release=release)
    after_held = {}

    def call(item):
        node.coming()
        probe.share_round_trip(owner, "_reads", item, node.send_one, node.send_many,
                               patience_ms=patience_ms)
        after_held[item] = node.held_done

    held = threading.Thread(target=call, args=("held",))
    held.start()
    assert node.in_flight.wait(30)
    queued = [threading.Thread(target=call, args=(i,)) for i in range(CALLERS)]
    try:
        for t in queued:
            t.start()
        if patience_ms < 0:
            # Queued behind the held request: none comes back while it is held (given a
            # moment to, were it to go beside it).
            time.sleep(0.5)
        else:
            # Sent beside it: each comes back while it is still held.
            deadline = time.monotonic() + 60
            for t in queued:
                t.join(max(0.0, deadline - time.monotonic()))
    finally:
        release.set()
    for t in queued + [held]:
        t.join(30)
    assert len(after_held) == CALLERS + 1
    waited = [after_held[i] for i in range(CALLERS)]
    if patience_ms < 0:
        # A resource that serves one request at a time: they go together after it.
        assert waited == [True] * CALLERS
        assert node.together and max(len(b) for b in node.together) > 1
    else:
        # Sent beside the slow request, together where they queued together.
        assert waited == [False] * CALLERS
        assert len(node.alone) + len(node.together) < CALLERS + 1


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_a_request_is_in_flight_is_not_held_by_it():
    owner, release = Owner(), threading.Event()
    slow = Node(release=release)
    held = threading.Thread(target=probe.share_round_trip,
                            args=(owner, "_reads", "x", slow.send_one, slow.send_many))
    held.start()
    assert slow.in_flight.wait(30)
    pid = os.fork()
    if pid == 0:
        node = Node(first_wait=0)
        code = 0 if probe.share_round_trip(owner, "_reads", "y", node.send_one,
                                           node.send_many) == ("alone", "y") else 1
        os._exit(code)
    # The parent's request stays in flight the while; a child held by it would wait for good.
    deadline = time.perf_counter() + 60.0
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.perf_counter() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    release.set()
    held.join()
    assert done[0] == pid, "the child waited for its parent's request"
    assert os.waitstatus_to_exitcode(done[1]) == 0
