"""The model-based suite's shared parts: a plain model of who owns which memory, the operations a
machine draws (each predicts its result from the model and checks what the manager answered), the
invariants read straight from the stores, and the hosts' shapes that run the calls.

A memory belongs to a pair (user, agent) and a scope; the application is the caller's metadata
key "app_id". Every id is prefixed with the example's namespace, so examples share one manager
(and one engine) without meeting, and the stores are read for that namespace only.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import datetime
import itertools
import json
import logging
import os
import warnings
import re
import sqlite3
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from typing import Any

from doubles.em import embed_text
from integration_support import RELATION, owner_sources
from test_property_conditions import selects
from hypothesis import HealthCheck, Verbosity, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, RuleStrategy, run_state_machine_as_test
from vorn_inference.schema import Message
from vorn_memory.enums import MemoryScope
from vorn_memory.memory_maintenance import runtime

USER, ASSISTANT = MemoryScope.USER, MemoryScope.ASSISTANT
BOTH = frozenset({USER, ASSISTANT})
USERS = ("u0", "u1", "u2")
AGENTS = ("a0", "a1")
APPS = ("app-1", "app-2")
TOPICS = ("music", "work")
# Scope arguments as callers pass them; None is the operation's default.
SCOPE_CHOICES = (None, frozenset({USER}), frozenset({ASSISTANT}), BOTH)
DIMS = 64
# Words the texts are made of: few, so searches meet several memories. "X works at Y" sentences
# also give the knowledge graph a fact.
SUBJECTS = ("Alice", "Bruno", "Chen")
PLACES = ("Acme", "Initech", "Globex")
WORDS = ("chess", "tea", "hiking", "jazz", "Lisbon", "Oslo")
# Scores are rescored from the raw vectors; the slack covers rounding at a bound.
SCORE_SLACK = 0.03
# How long a search's retrieval time may take to be written.
TOUCH_WINDOW = 3.0

# ---- the settings: a fixed seed and a bounded budget in CI, random seeds in a soak --------------

SOAK = os.environ.get("VORN_STATEFUL_SOAK") == "1"
# Shrinking a failure of many slow steps can go on for many minutes without a word; past this
# bound the failure is reported as far as it was shrunk (the first failing steps are printed as
# they ran when it is found).
SHRINK_SECONDS = int(os.environ.get("VORN_STATEFUL_SHRINK_SECONDS", "90"))


def bound_shrinking(seconds: int) -> None:
    from hypothesis.internal.conjecture import engine

    assert hasattr(engine, "MAX_SHRINKING_SECONDS"), "Hypothesis no longer bounds shrinking there"
    engine.MAX_SHRINKING_SECONDS = seconds


def machine_settings(examples: int, steps: int) -> settings:
    bound_shrinking(SHRINK_SECONDS)
    common = dict(deadline=None, stateful_step_count=steps, print_blob=True,
                  suppress_health_check=list(HealthCheck),
                  verbosity=Verbosity.verbose if os.environ.get("VORN_STATEFUL_VERBOSE") == "1"
                  else Verbosity.normal)
    if SOAK:
        # A soak run is one random seed over each machine; scripts/soak repeats runs until its
        # time is up.
        scale = int(os.environ.get("VORN_STATEFUL_SOAK_SCALE", "3"))
        return settings(max_examples=examples * scale, database=None, derandomize=False, **common)
    return settings(max_examples=examples, database=None, derandomize=True, **common)


# ---- every rule runs: each example first works through the rules it has not run yet -----------

# The rules each machine class ran in its current run (a run binds a class of its own).
REACHED: dict[type, set[str]] = {}


class _PlannedRules(RuleStrategy):
    """Draws, while the example has rules it has not run yet that can run now (their bundles
    filled, their preconditions true), one of those; then draws as Hypothesis does. The choice is
    part of the example's draws, so a failure replays and shrinks as before."""

    def do_draw(self, data):
        not_run = self.machine._rules_not_run
        pending = [r for r in self.rules if r.function.__name__ in not_run and self.is_valid(r)]
        if not pending:
            rule, arguments = super().do_draw(data)
        else:
            rule = data.draw(st.sampled_from(pending))
            arguments = {k: data.draw(s) for k, s in rule.arguments_strategies.items()}
        not_run.discard(rule.function.__name__)
        REACHED.setdefault(type(self.machine), set()).add(rule.function.__name__)
        return rule, arguments


class PlannedMachine(RuleBasedStateMachine):
    """A machine whose examples each reach every rule that can run within their steps: with at
    least as many steps as rules, CI's small fixed budget runs every rule, whatever rules
    Hypothesis switches off for an example. `run_planned` fails when a rule never ran."""

    def __init__(self):
        super().__init__()
        self._rules_not_run = {r.function.__name__ for r in self.rules}
        self._rules_strategy = _PlannedRules(self)


def run_planned(machine: type, settings: settings) -> None:
    """Runs the machine as a test, then fails when one of its rules never ran: a rule the budget
    does not reach checks nothing, however many examples pass."""
    REACHED[machine] = set()
    try:
        run_state_machine_as_test(machine, settings=settings)
        rules = {r.function.__name__ for r in machine.setup_state().rules}
        never = sorted(rules - REACHED[machine])
        # CI's fixed seeds must reach every rule. A soak's random seed can end its examples before
        # a rule whose preconditions it never met: that says nothing of the library, so a soak
        # names it and goes on to its checks.
        if SOAK and never:
            warnings.warn(f"{machine.__name__}: rules this seed never ran: {never}")
        else:
            assert not never, f"{machine.__name__}: rules that never ran under this budget: {never}"
    finally:
        REACHED.pop(machine, None)


# ---- maintenance on the test's clock -------------------------------------------------------------

def shifted(value, days: int):
    """A stored time `days` earlier, in its own form; anything that is not a time as it was."""
    if not isinstance(value, str):
        return value
    try:
        when = datetime.datetime.fromisoformat(value)
    except ValueError:
        return value
    return (when - datetime.timedelta(days=days)).isoformat()


def runner_of(config, settings, wrap=lambda scanner: scanner):
    """One maintenance run of the configuration with `settings`, as its scheduler starts it;
    `wrap` may stand between the run and the store's scanner."""
    support = runtime._resolve_memory_maintenance_runtime_support(config)
    key = support.vector_scheduler_key
    inputs = runtime._MemoryMaintenanceRunnerInputs(
        api_key=None, instruction=None, host=None, config=support.config_snapshot,
        scheduler_key=key, vector_scheduler_key=key)
    return runtime._build_memory_maintenance_runner(
        inputs=inputs, settings=settings,
        scanner_builder=lambda: wrap(runtime._require_memory_maintenance_store_scanner(
            support.config_snapshot)))



def age(es, index: str, ids, days: int) -> None:
    """Moves every stored time of the memories `days` back, as if that many days had passed."""
    for memory_id in ids:
        meta = es.get(index=index, id=memory_id)["_source"]["metadata"]
        times = {k: shifted(meta[k], days) for k in ("created_at", "updated_at", "retrieved_at")
                 if meta.get(k) is not None}
        es.update(index=index, id=memory_id, doc={"metadata": times})
    es.indices.refresh(index=index)


# ---- the model ------------------------------------------------------------------------------------

@dataclasses.dataclass
class Mem:
    id: str
    user: str
    agent: str
    scope: MemoryScope
    text: str
    app: str | None
    topic: str | None
    important: bool
    deleted: bool = False
    touched_after: float | None = None  # a search returned it at this time (monotonic)
    # Days since it was last stored, changed or returned by a search, on the test's clock (None:
    # not known to the model).
    idle_days: int | None = 0

    def matches(self, metadata: dict | None) -> bool:
        """Whether the condition tree selects the memory. A condition may name the identifiers
        the memory is stored under, as well as its metadata: a user's memory under the user with
        the agent beside it, the agent's own under the agent with the user beside it."""
        own = {k: v for k, v in (("app_id", self.app), ("topic", self.topic)) if v is not None}
        mine = self.scope == USER
        own["user_id"], own["agent_id"] = (self.user, self.agent) if mine else (
            self.agent, self.user)
        return selects(metadata or {}, own)


class Model:
    def __init__(self, ns: str):
        self.ns = ns
        self.memories: dict[str, Mem] = {}
        self.counter = itertools.count(1)
        # Memories a call cut short touched: their graph records settle after their rows do.
        self.graph_unsure: set[str] = set()

    def uid(self, user: str) -> str:
        return f"{self.ns}-{user}"

    def token(self) -> str:
        return f"n{next(self.counter)}"

    def live(self) -> list[Mem]:
        return [m for m in self.memories.values() if not m.deleted]

    def in_scope(self, user, agent, scopes, metadata=None) -> list[Mem]:
        return [m for m in self.live() if m.user == user and m.agent == agent
                and m.scope in scopes and m.matches(metadata)]

    def owner_of(self, row_meta: dict) -> tuple[str, str, MemoryScope] | None:
        """The (user, agent, scope) of a stored row, from who said it to whom."""
        source, target = row_meta.get("source"), row_meta.get("target")
        users = {self.uid(u): u for u in USERS}
        agents = {self.uid(a): a for a in AGENTS}
        if source in users and target in agents:
            return users[source], agents[target], USER
        if source in agents and target in users:
            return users[target], agents[source], ASSISTANT
        return None


def sent_condition(model: "Model", metadata):
    """The condition as the call sends it: the identifiers it names are the example's own."""
    if isinstance(metadata, dict):
        return {k: model.uid(v) if k in ("user_id", "agent_id") and isinstance(v, str)
                else sent_condition(model, v) for k, v in metadata.items()}
    if isinstance(metadata, list):
        return [sent_condition(model, v) for v in metadata]
    return metadata


def cosine(a: str, b: str) -> float:
    x, y = embed_text(a, DIMS), embed_text(b, DIMS)
    return sum(p * q for p, q in zip(x, y))


def default_scopes(op: str, scopes) -> frozenset:
    if scopes is not None:
        return frozenset(scopes)
    return frozenset({USER}) if op in ("add", "search", "list") else BOTH


# ---- operations -----------------------------------------------------------------------------------

class Failed(Exception):
    """The operation reported failure (an error, or the empty answer of a contained failure)."""


@dataclasses.dataclass
class Outcome:
    result: Any = None
    error: BaseException | None = None
    started: float = 0.0
    finished: float = 0.0


def user_sentence(kind: int, token: str) -> str:
    kind %= len(SUBJECTS) * len(PLACES) + len(WORDS)
    if kind < len(SUBJECTS) * len(PLACES):
        return f"{SUBJECTS[kind // len(PLACES)]} works at {PLACES[kind % len(PLACES)]} {token}"
    return f"I like {WORDS[kind - len(SUBJECTS) * len(PLACES)]} {token}"


def query_text(h, about: str | None, word: str) -> str:
    """The text of the memory `about` (as it is now), or a word of the pool."""
    m = h.model.memories.get(about) if about else None
    return m.text if m is not None else word


class Op:
    """One call of the manager: `prepare` fixes what depends on the model (texts), `call` makes
    its coroutine, `check` verifies the answer against the model and applies it. `concurrent`
    relaxes what a read may expect while writes run beside it."""

    writes = True
    name = "op"

    def prepare(self, h: "Harness") -> None:
        pass

    def call(self, manager):  # pragma: no cover - abstract
        raise NotImplementedError

    def check(self, h: "Harness", outcome: Outcome, concurrent: bool = False) -> None:
        raise NotImplementedError

    def reported_failure(self, outcome: Outcome) -> bool:
        return outcome.error is not None


def _ids(chunks) -> list[str]:
    return [c.id for c in chunks]


def _raise(outcome: Outcome):
    if outcome.error is not None:
        raise outcome.error


LOGICAL = ("AND", "OR", "NOT")


def _refused_unchecked(h, metadata, outcome: Outcome) -> bool:
    """Whether the call was refused, as it must be, for a condition with logical parts on a
    client that checks the server's rows itself and cannot check those there."""
    nested = bool(metadata) and any(k in LOGICAL for k in metadata)
    if h.checks_logical_conditions or not nested:
        return False
    from vorn_memory.errors import MemoryInputError

    assert isinstance(outcome.error, MemoryInputError), (
        f"a condition the client cannot check answered {outcome.error or outcome.result!r}")
    assert "cannot check" in outcome.error.debug_info["constraint"], outcome.error.debug_info
    return True


@dataclasses.dataclass
class Add(Op):
    user: str
    agent: str
    scopes: frozenset | None
    infer: bool
    app: str | None
    topic: str | None
    important: bool
    user_kind: int
    assistant_kind: int
    user_text: str | None = None
    assistant_text: str | None = None
    name = "add"

    def prepare(self, h):
        if self.user_text is None:
            token = h.model.token()
            self.user_text = user_sentence(self.user_kind, token)
            self.assistant_text = f"I will mention {WORDS[self.assistant_kind % len(WORDS)]} {token}a"

    def metadata(self):
        meta = {}
        if self.app:
            meta["app_id"] = self.app
        if self.topic:
            meta["topic"] = self.topic
        return meta or None

    def call(self, h):
        m = h.model
        return h.manager.add(
            user_id=m.uid(self.user), agent_id=m.uid(self.agent),
            messages=[Message(role="user", contents=[self.user_text]),
                      Message(role="assistant", contents=[self.assistant_text])],
            scopes=None if self.scopes is None else set(self.scopes), metadata=self.metadata(),
            infer=self.infer, is_important=self.important)

    def expected(self, h) -> list[tuple[str, MemoryScope]]:
        """(text, scope) of each memory the add stores: the scope's own turn; on the server
        double, which files every message it is sent, each turn in each scope."""
        scopes = sorted(default_scopes("add", self.scopes), key=str)
        if h.every_turn_per_scope:
            return [(t, s) for s in scopes for t in (self.user_text, self.assistant_text)]
        return [(self.user_text if s == USER else self.assistant_text, s) for s in scopes]

    def reported_failure(self, outcome):
        # A memory whose insert outcome the library could not learn is reported UNKNOWN: an add
        # that reports nothing stored has reported no success.
        return outcome.error is not None or not [c for c in outcome.result or []
                                                 if not unknown_outcome(c)]

    def check(self, h, outcome, concurrent=False, partial=False):
        """`partial`: the store failed during the call, and a scope whose write failed is left
        out of the answer or reported with an unknown outcome (the others are stored and
        reported)."""
        _raise(outcome)
        expected = self.expected(h)
        unknown = [c for c in outcome.result if unknown_outcome(c)]
        assert partial or not unknown, f"add reported unknown outcomes with no fault: {unknown}"
        got = []
        for chunk in outcome.result:
            if unknown_outcome(chunk):
                continue
            owner = h.model.owner_of(dict(chunk.metadata))
            scope = owner[2] if owner else dict((t, s) for t, s in expected).get(chunk.content)
            got.append((chunk.content, scope, chunk))
        reported = sorted((t, str(s)) for t, s, _ in got)
        want = sorted((t, str(s)) for t, s in expected)
        assert (not set(reported) - set(want) and len(set(reported)) == len(reported)) if partial \
            else reported == want, (
            f"add reported {sorted(t for t, _, _ in got)}, expected {sorted(t for t, _ in expected)}")
        for text, scope, chunk in got:
            assert str(chunk.metadata.get("event")) in ("ADD", "MemoryOperationType.ADD"), chunk
            self.record(h, chunk.id, text, scope)

    def record(self, h, memory_id, text, scope):
        assert memory_id not in h.model.memories, f"add reported an id already used: {memory_id}"
        h.model.memories[memory_id] = Mem(memory_id, self.user, self.agent, scope, text, self.app,
                                          self.topic, self.important)
        h.added.add(memory_id)
        h.reported.add(memory_id)


def unknown_outcome(chunk) -> bool:
    return str(chunk.metadata.get("event")) in ("UNKNOWN", "MemoryOperationType.UNKNOWN")


def _check_reads(h, chunks, user, agent, scopes, metadata, concurrent, what):
    """Every memory a read returns is the caller's own, live, in the scopes and metadata asked,
    with its current text."""
    model = h.model
    for c in chunks:
        m = model.memories.get(c.id)
        if m is None:
            if h.is_graph_fact(c):
                _check_fact(h, c, user, agent, metadata, concurrent, what)
                continue
            if concurrent and h.claim_in_flight(c, user, agent, scopes, metadata, what):
                continue
            raise AssertionError(f"{what} returned a memory the model never saw: {c.id} {c.content!r}")
        assert (m.user, m.agent) == (user, agent), (
            f"{what} for ({user}, {agent}) returned {m.user}/{m.agent}'s memory {c.content!r}")
        assert m.scope in scopes, f"{what} in {sorted(scopes)} returned a {m.scope} memory"
        assert m.matches(metadata), f"{what} with metadata {metadata} returned {m}"
        if not concurrent:
            assert not m.deleted, f"{what} returned the deleted memory {m.text!r}"
            assert c.content == m.text, f"{what} returned {c.content!r} for {m.text!r}"


def _check_fact(h, chunk, user, agent, metadata, concurrent, what):
    """A graph fact a search serves belongs to the caller's pair and to live memories of it (of
    the caller's application, when one is given)."""
    model, meta = h.model, dict(chunk.metadata)
    # The record's own user and agent are its primary owner's; who else owns it is in the lists.
    assert meta.get("kg_user_id") in {model.uid(user), model.uid(agent)}, (
        f"{what} for ({user}, {agent}) served another user's fact {chunk.content!r}: "
        f"{meta.get('kg_user_id')}")
    owners = [str(s).removeprefix("kg-memory-row:") for s in meta.get("kg_owner_source_ids") or []]
    unknown = [o for o in owners if o not in model.memories]
    assert not unknown, f"{what} served a fact owned by memories never reported: {unknown}"
    # A fact several memories state is shared; the caller must own one of them (a live one).
    mine = [model.memories[o] for o in owners
            if (model.memories[o].user, model.memories[o].agent) == (user, agent)]
    assert mine, (f"{what} for ({user}, {agent}) served {chunk.content!r}, owned only by "
                  f"{sorted({(model.memories[o].user, model.memories[o].agent) for o in owners})}")
    if not concurrent:
        assert any(not m.deleted for m in mine), (
            f"{what} served {chunk.content!r} of the deleted memories {[m.text for m in mine]}")
    if metadata and "app_id" in json.dumps(metadata):
        # Served under a condition on the application: an owner's application (or the owner as a
        # whole) is one the condition selects.
        apps = {model.memories[o].app for o in owners}
        assert any(selects(metadata, {"app_id": model.memories[o].app} if model.memories[o].app
                           else {}) or model.memories[o].matches(metadata) for o in owners), (
            f"{what} for {metadata} served {chunk.content!r} owned only in {apps}")


@dataclasses.dataclass
class Search(Op):
    user: str
    agent: str
    scopes: frozenset | None
    about: str | None
    word: str
    metadata: dict | None
    include_important: bool
    rerank: bool
    writes = False
    name = "search"
    threshold: float = 0.3
    top_k: int = 10
    query: str = ""

    def prepare(self, h):
        self.query = query_text(h, self.about, self.word)

    def call(self, h):
        m = h.model
        return h.manager.search(
            query=self.query, user_id=m.uid(self.user), agent_id=m.uid(self.agent),
            scopes=None if self.scopes is None else set(self.scopes),
            metadata=sent_condition(m, self.metadata),
            include_important=self.include_important, rerank=self.rerank)

    def check(self, h, outcome, concurrent=False):
        if _refused_unchecked(h, self.metadata, outcome):
            return
        _raise(outcome)
        scopes = default_scopes("search", self.scopes)
        chunks = outcome.result
        _check_reads(h, chunks, self.user, self.agent, scopes, self.metadata, concurrent, "search")
        found = {c.id for c in chunks}
        for c in chunks:
            m = h.model.memories.get(c.id)
            if m is not None and not m.deleted:
                m.touched_after = outcome.started
                m.idle_days = 0
                h.touches.add(m.id)
        if concurrent:
            return
        candidates = h.model.in_scope(self.user, self.agent, scopes, self.metadata)
        exact = [m for m in candidates if m.text == self.query]
        for m in exact:
            assert m.id in found, f"search for the exact text {m.text!r} missed it"
        if self.include_important:
            for m in candidates:
                # The released server lists the first rows of a lane only, and the important
                # memories are read from that listing (the guide says so): past that window an
                # important memory may stay behind it.
                if m.important and not _past_the_server_window(h, self.user, self.agent,
                                                               {m.scope}):
                    assert m.id in found, f"search with important memories missed {m.text!r}"
        if h.embedded_scores:
            important = {m.id for m in candidates if m.important} if self.include_important else set()
            for c in chunks:
                m = h.model.memories.get(c.id)
                if m is None or m.id in important:
                    continue
                similarity = cosine(self.query, m.text)
                assert similarity >= self.threshold - SCORE_SLACK, (
                    f"search {self.query!r} returned {m.text!r}, cosine {similarity:.3f} under "
                    f"the threshold {self.threshold} (score {c.score})")
                # The graph's route blends its boosts into scores; a reranker has its own. The
                # engine blends in up to 0.5 for an entity the query names: (cos + boost) / 1.5.
                if h.graph is None and not self.rerank:
                    boosted = similarity / 1.5 - SCORE_SLACK <= c.score <= min(
                        1.0, (similarity + 0.5) / 1.5) + SCORE_SLACK
                    assert abs(c.score - similarity) <= SCORE_SLACK or boosted, (
                        f"search {self.query!r} scored {m.text!r} {c.score}, its cosine is "
                        f"{similarity:.3f}")
            close = [m for m in candidates if cosine(self.query, m.text) >= self.threshold + SCORE_SLACK]
            if len(close) <= self.top_k:
                for m in close:
                    assert m.id in found, f"search missed {m.text!r} (cosine {cosine(self.query, m.text):.3f})"

    def check_whole_scopes(self, h, outcome):
        """What the search answered of a scope is all of it: a scope's read that failed may be
        answered empty, never short (an answer some shards did not give to)."""
        scopes = default_scopes("search", self.scopes)
        found = {c.id for c in outcome.result}
        candidates = h.model.in_scope(self.user, self.agent, scopes, self.metadata)
        close = [m for m in candidates if cosine(self.query, m.text) >= self.threshold + SCORE_SLACK]
        if len(close) > self.top_k:
            return
        for scope in scopes:
            mine = [m for m in close if m.scope == scope]
            if any(m.id in found for m in candidates if m.scope == scope):
                missed = [m.text for m in mine if m.id not in found]
                assert not missed, f"search {self.query!r} answered {scope} short: missed {missed}"


@dataclasses.dataclass
class ListAll(Op):
    """Lists a scope page by page until a short page."""
    user: str
    agent: str
    scopes: frozenset | None
    metadata: dict | None
    page_size: int
    writes = False
    name = "list"

    def call(self, h):
        m = h.model

        async def walk():
            # Small pages too on a server that ignores paging (the client cuts them): the walk
            # until a short page meets every memory the listing reaches, none twice.
            rows, page = [], 1
            while True:
                got = await h.manager.list_memories(
                    user_id=m.uid(self.user), agent_id=m.uid(self.agent),
                    scopes=None if self.scopes is None else set(self.scopes),
                    metadata=sent_condition(m, self.metadata), page=page,
                    page_size=self.page_size)
                rows.extend(got)
                if len(got) < self.page_size or page > 200:
                    return rows
                page += 1

        return walk()

    def check(self, h, outcome, concurrent=False):
        if _refused_unchecked(h, self.metadata, outcome):
            return
        _raise(outcome)
        scopes = default_scopes("list", self.scopes)
        rows = outcome.result
        _check_reads(h, rows, self.user, self.agent, scopes, self.metadata, concurrent, "list")
        ids = _ids(rows)
        assert len(ids) == len(set(ids)), f"listing repeated a memory across pages: {ids}"
        if concurrent:
            return
        want = {m.id: m.text for m in h.model.in_scope(self.user, self.agent, scopes, self.metadata)}
        got = {c.id: c.content for c in rows}
        limit = h.server_list_limit
        if _past_the_server_window(h, self.user, self.agent, scopes):
            # The released server lists the first rows of the identifiers it is sent only (the
            # guide says so).
            assert got.items() <= want.items() and len(got) <= limit * len(scopes), (
                f"listing {sorted(scopes)} of {len(want)} memories on a server that lists "
                f"{limit} gave {len(got)}, extra {sorted(set(got.values()) - set(want.values()))}")
            return
        assert got == want, (f"listing {sorted(scopes)} {self.metadata} to the end (pages of "
                             f"{self.page_size}): missing {sorted(set(want.values()) - set(got.values()))}, "
                             f"extra {sorted(set(got.values()) - set(want.values()))}")
        if len(ids) < self.page_size:  # one page: the order of a page is the manager's
            flags = [h.model.memories[i].important for i in ids]
            assert flags == sorted(flags, reverse=True), "important memories do not come first"

    def check_whole_scopes(self, h, outcome):
        """What the listing answered of a scope is all of it: a scope's read that failed may be
        answered empty, never short (an answer some shards did not give to)."""
        got = {c.id for c in outcome.result}
        for scope in default_scopes("list", self.scopes):
            want = {m.id: m.text for m in h.model.in_scope(self.user, self.agent, {scope}, self.metadata)}
            if got & set(want):
                missed = sorted(t for i, t in want.items() if i not in got)
                assert not missed, f"listing answered {scope} short: missed {missed}"


@dataclasses.dataclass
class Update(Op):
    target: str  # a memory id (any owner, maybe deleted) or an unknown id
    user: str
    agent: str
    scopes: frozenset | None
    text: str | None
    topic: str | None
    important: bool | None
    name = "update"

    def call(self, h):
        m = h.model
        return h.manager.update(
            memory_id=self.target, new_content=self.text,
            metadata={"topic": self.topic} if self.topic else None,
            user_id=m.uid(self.user), agent_id=m.uid(self.agent),
            scopes=None if self.scopes is None else set(self.scopes), is_important=self.important)

    def target_mem(self, h):
        m = h.model.memories.get(self.target)
        scopes = default_scopes("update", self.scopes)
        if m and not m.deleted and (m.user, m.agent) == (self.user, self.agent) and m.scope in scopes:
            return m
        return None

    def reported_failure(self, outcome):
        # An update the store could not confirm is reported UNKNOWN.
        return outcome.error is not None or outcome.result is None or \
            unknown_outcome(outcome.result)

    def touches(self, h) -> list[str]:
        m = self.target_mem(h)
        return [m.id] if m else []

    def check(self, h, outcome, concurrent=False):
        _raise(outcome)
        m = self.target_mem(h)
        if m is None:
            assert outcome.result is None, (
                f"update of a memory outside the caller's scope answered {outcome.result}")
            return
        assert outcome.result is not None, f"update of the caller's own memory {m.text!r} found nothing"
        assert outcome.result.id == m.id
        if self.text is not None:
            m.text = self.text
        assert outcome.result.content == m.text, (outcome.result.content, m.text)
        if self.text is not None or self.topic:
            m.idle_days = 0
        elif self.important is not None:
            m.idle_days = None  # whether a change of importance alone counts as a change is open
        if self.topic:
            m.topic = self.topic
        if self.important is not None:
            m.important = self.important


def _past_the_server_window(h, user, agent, scopes) -> bool:
    """Whether a scope's lane on a server that lists a window of rows holds more than it shows.
    A lane is the rows of the identifiers it is sent: the user and the agent, in either scope
    (the pair's own rows, however many either has with others)."""
    if h.server_list_limit is None:
        return False
    lanes = [len([m for m in h.model.live() if m.scope == s and m.user == user
                  and m.agent == agent]) for s in scopes]
    return max(lanes) > h.server_list_limit


@dataclasses.dataclass
class Delete(Op):
    """Delete by ids, by scope, or by metadata (what is given decides)."""
    user: str
    agent: str
    scopes: frozenset | None
    ids: tuple | None
    metadata: dict | None
    name = "delete"

    def call(self, h):
        m = h.model
        return h.manager.delete(
            memory_ids=list(self.ids) if self.ids is not None else None,
            user_id=m.uid(self.user), agent_id=m.uid(self.agent),
            scopes=None if self.scopes is None else set(self.scopes),
            metadata=sent_condition(m, self.metadata))

    def expected(self, h) -> set[str]:
        scopes = default_scopes("delete", self.scopes)
        mine = {m.id for m in h.model.in_scope(self.user, self.agent, scopes, self.metadata)}
        return mine & set(self.ids) if self.ids is not None else mine

    def reported_failure(self, outcome):
        # A memory whose deletion the store could not confirm is reported UNKNOWN.
        return outcome.error is not None or (not outcome.result and bool(self.expected_ids)) or \
            any(unknown_outcome(c) for c in outcome.result or [])

    def touches(self, h) -> list[str]:
        return sorted(self.expected(h))

    expected_ids: frozenset = frozenset()

    def prepare(self, h):
        self.expected_ids = frozenset(self.expected(h))

    def check(self, h, outcome, concurrent=False):
        if _refused_unchecked(h, self.metadata, outcome):
            return
        _raise(outcome)
        want = self.expected(h)
        got = _ids(outcome.result)
        assert len(got) == len(set(got)), f"delete reported a memory twice: {got}"
        if self.ids is None and _past_the_server_window(h, self.user, self.agent,
                                                        default_scopes("delete", self.scopes)):
            # A delete by scope or condition finds its memories by listing: on the released
            # server, among the first rows of the pair only (the guide says so).
            assert set(got) <= want, (
                f"delete reported {sorted(h.model.memories[i].text for i in set(got) - want)} "
                "outside its scope or condition")
            want = set(got)
        assert set(got) == want, (
            f"delete reported {sorted(h.model.memories[i].text for i in got if i in h.model.memories)}, "
            f"expected {sorted(h.model.memories[i].text for i in want)}")
        for i in got:
            h.model.memories[i].deleted = True


@dataclasses.dataclass
class DeleteByQuery(Op):
    user: str
    agent: str
    scopes: frozenset | None
    about: str | None
    word: str
    name = "delete_by_user_query"
    threshold: float = 0.3
    top_k: int = 10
    query: str = ""

    def prepare(self, h):
        self.query = query_text(h, self.about, self.word)

    def touches(self, h) -> list[str]:
        return [m.id for m in h.model.in_scope(self.user, self.agent,
                                               default_scopes("delete", self.scopes))]

    def call(self, h):
        m = h.model
        return h.manager.delete_by_user_query(
            self.query, user_id=m.uid(self.user), agent_id=m.uid(self.agent),
            scopes=None if self.scopes is None else set(self.scopes))

    def check(self, h, outcome, concurrent=False):
        _raise(outcome)
        scopes = default_scopes("delete", self.scopes)
        got = _ids(outcome.result)
        mine = {m.id for m in h.model.in_scope(self.user, self.agent, scopes)}
        stray = [i for i in got if i not in mine]
        assert not stray, f"delete by query removed memories outside the caller's scope: {stray}"
        if h.embedded_scores:
            for i in got:
                similarity = cosine(self.query, h.model.memories[i].text)
                assert similarity >= self.threshold - SCORE_SLACK, (
                    f"delete by query {self.query!r} removed {h.model.memories[i].text!r} "
                    f"(cosine {similarity:.3f} under {self.threshold})")
            close = [m for m in h.model.in_scope(self.user, self.agent, scopes)
                     if cosine(self.query, m.text) >= self.threshold + SCORE_SLACK]
            if len(close) <= self.top_k:
                assert {m.id for m in close} <= set(got), "delete by query left a close match"
        for i in got:
            h.model.memories[i].deleted = True


# ---- the harness: a manager, its stores, and a host shape ----------------------------------------

class Driver:
    """How a host runs one call."""

    name = "loop"

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def idle(self, seconds: float):
        """Lets background work of the manager run (shielded or batched writes)."""
        self.run(asyncio.sleep(seconds))

    def close(self):
        self.loop.close()


class RunPerStep(Driver):
    """Each call in its own asyncio.run, as hosts do that serve one request per loop."""

    name = "run_per_step"

    def __init__(self):
        self.loop = None

    def run(self, coro):
        return asyncio.run(coro)

    def idle(self, seconds: float):
        time.sleep(seconds)

    def close(self):
        pass


class LoopPerCallClosedByHand(Driver):
    """Each call on a new loop, run until the call returns (or its caller gives up) and closed at
    once, as sync frameworks and older code do: no asyncio.run, so no cancel-all step before the
    loop closes."""

    name = "closed_by_hand"

    def __init__(self):
        self.loop = None

    def run(self, coro):
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(coro)
        finally:
            loop.close()

    def idle(self, seconds: float):
        time.sleep(seconds)

    def close(self):
        pass


# A worker of another process on the same stores: its own manager deletes what it is sent, one
# JSON line [user, agent, ids] in, the deleted ids out.
_OTHER_WORKER = r"""
import asyncio, json, sys
from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, public_config
from vorn_memory import MemoryManager
from vorn_memory.enums import MemoryScope
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

es_url, history, collection, neo4j = json.loads(sys.argv[1])
graph = None
if neo4j:
    graph = graph_section((neo4j[0], tuple(neo4j[1])), ScriptedLMInvoker(default=extract_graph))
config = public_config(es_url, history, collection=collection, rerank=True, knowledge_graph=graph)
manager = MemoryManager(config=config, maintenance_settings=MemoryMaintenanceSettings(
    retention_enabled=False, dedupe_enabled=False))
loop = asyncio.new_event_loop()
print("ready", flush=True)
for line in sys.stdin:
    user, agent, ids = json.loads(line)
    done = loop.run_until_complete(manager.delete(
        memory_ids=ids, user_id=user, agent_id=agent,
        scopes={MemoryScope.USER, MemoryScope.ASSISTANT}))
    print(json.dumps(sorted(c.id for c in done)), flush=True)
"""


class OtherWorker:
    """Another process's manager on the harness's index, history and graph."""

    def __init__(self, es_url: str, history: str, collection: str, neo4j_auth=None):
        here = Path(__file__).resolve().parent
        paths = [str(here), str(here.parent)] + [
            p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _OTHER_WORKER,
             json.dumps([es_url, history, collection, neo4j_auth])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
        assert self._answer() == "ready"

    def _answer(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                return line
            with contextlib.suppress(ValueError):
                return json.loads(line)
        raise AssertionError(f"the other worker ended ({self.proc.wait()})")

    def delete(self, user: str, agent: str, ids: list[str]) -> list[str]:
        self.proc.stdin.write(json.dumps([user, agent, ids]) + "\n")
        self.proc.stdin.flush()
        return self._answer()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


async def outcome_of(make) -> Outcome:
    out = Outcome(started=time.monotonic())
    try:
        out.result = await make()
    except Exception as error:  # noqa: BLE001 - a reported failure, judged by the caller
        out.error = error
    out.finished = time.monotonic()
    return out


TRACE = os.environ.get("VORN_STATEFUL_VERBOSE") == "1"
# The calls of the current example as they ran, printed when the first failure is found.
STEPS: list[str] = []


def trace(op: Op, outcome: Outcome, how: str = "") -> None:
    result = outcome.error if outcome.error is not None else (
        len(outcome.result) if isinstance(outcome.result, list) else outcome.result is not None)
    line = f"  {op.name:<22} {how:<8} {outcome.finished - outcome.started:6.3f}s -> {result!r:.80}"
    STEPS.append(f"{line}\n      {op!r:.400}")
    if TRACE:
        print(line)


class Harness:
    """One manager and the direct readers of its stores, shared by a test's examples; `model` is
    the current example's."""

    def __init__(self, manager, driver: Driver, *, store: "StoreReader", history: str | None,
                 graph: "GraphReader | None", embedded_scores: bool, touches_written: bool,
                 every_turn_per_scope: bool = False, user_scope_only: bool = False,
                 server_ignores_paging: bool = False, server_list_limit: int | None = None,
                 checks_logical_conditions: bool = True):
        self.manager = manager
        # False: the client refuses a condition with logical parts (it checks the server's rows
        # itself and cannot check those).
        self.checks_logical_conditions = checks_logical_conditions
        self.driver = driver
        self.store = store
        self.history = history
        self.graph = graph
        self.embedded_scores = embedded_scores
        self.touches_written = touches_written
        self.every_turn_per_scope = every_turn_per_scope
        self.user_scope_only = user_scope_only
        self.server_ignores_paging = server_ignores_paging
        # A server that ignores paging answers a listing with at most this many rows.
        self.server_list_limit = server_list_limit if server_ignores_paging else None
        self.model: Model | None = None
        self.added: set[str] = set()
        # Adds of a batch whose answers the model has not taken yet, and what reads beside them
        # returned of them (id -> text): each such add must report those memories.
        self.in_flight: list[Add] = []
        self.seen_in_flight: dict[str, str] = {}
        self.touches: set[str] = set()
        # Memories a failed call left in a state the model took from the store: their history
        # is not judged.
        self.unsure: set[str] = set()
        self.namespaces: list[str] = []
        self.failure_reported = False
        # Every memory a call of any example reported (the history file is the harness's), and
        # the history rows of calls whose outcome no one could know (the node acted, its answers
        # were lost).
        self.reported: set[str] = set()
        self.history_excused: set[str] = set()

    @contextlib.contextmanager
    def driven_by(self, driver: Driver):
        """Runs the calls of the block the way `driver` does."""
        saved, self.driver = self.driver, driver
        try:
            yield
        finally:
            self.driver = saved

    def report_first_failure(self, error: BaseException | None) -> bool:
        """Prints the calls of the first failing example as they ran, before Hypothesis shrinks
        it (which may not finish in time); True when `error` is a failure."""
        if error is None:
            return False
        if not self.failure_reported:
            self.failure_reported = True
            print(f"First failure, before shrinking ({type(error).__name__}: {error}); the calls "
                  f"as they ran:\n" + "\n".join(STEPS), file=sys.stderr, flush=True)
        return True

    def start_example(self) -> Model:
        STEPS.clear()
        self.model = Model(f"s{uuid.uuid4().hex[:10]}")
        self.namespaces.append(self.model.ns)
        self.added = set()
        self.touches = set()
        self.unsure = set()
        return self.model

    def is_graph_fact(self, chunk) -> bool:
        return self.graph is not None and ":" in str(chunk.id)

    def claim_in_flight(self, chunk, user, agent, scopes, metadata, what) -> bool:
        """A read beside an add may see the add's rows before its answer comes. Such a row is
        accepted when it is one the add is to store for the read's own pair, in a scope and with
        metadata the read asked for; the add's answer must then report it."""
        owner = self.model.owner_of(dict(chunk.metadata))
        if owner is None:
            return False
        for op in self.in_flight:
            if (op.user, op.agent) != owner[:2] or (chunk.content, owner[2]) not in op.expected(self):
                continue
            assert owner[:2] == (user, agent), (
                f"{what} for ({user}, {agent}) returned {owner[0]}/{owner[1]}'s memory "
                f"{chunk.content!r} of an add in flight")
            assert owner[2] in scopes, (
                f"{what} in {sorted(scopes)} returned the {owner[2]} memory {chunk.content!r} of an "
                "add in flight")
            fields = {k: v for k, v in (("app_id", op.app), ("topic", op.topic)) if v is not None}
            assert selects(metadata or {}, fields), (
                f"{what} with metadata {metadata} returned {chunk.content!r} of an add in flight "
                f"with {fields}")
            self.seen_in_flight[chunk.id] = chunk.content
            return True
        return False

    def check_concurrently(self, done: list[tuple[Op, Outcome]]) -> None:
        """Checks calls that ran at once in the order they completed; a read may have seen rows
        of an add that completed after it."""
        adds = [op for op, _ in done if isinstance(op, Add)]
        self.seen_in_flight = {}
        try:
            for op, outcome in done:
                self.in_flight = [a for a in adds if a is not op]
                op.check(self, outcome, concurrent=True)
                adds = [a for a in adds if a is not op]
        finally:
            self.in_flight = []
        unreported = sorted(t for i, t in self.seen_in_flight.items() if i not in self.model.memories)
        assert not unreported, f"reads beside an add returned memories no add reported: {unreported}"

    # -- running ------------------------------------------------------------------------------------
    def place(self, op: Op) -> None:
        """Fixes what the op's call depends on: the scopes this client may be asked for yet, and
        the texts of the model."""
        if self.user_scope_only and hasattr(op, "scopes"):
            op.scopes = frozenset({USER})
        op.prepare(self)

    def run(self, op: Op) -> Outcome:
        self.place(op)
        outcome = self.driver.run(outcome_of(lambda: op.call(self)))
        trace(op, outcome)
        return outcome

    def run_checked(self, op: Op) -> Outcome:
        outcome = self.run(op)
        op.check(self, outcome)
        return outcome

    def run_concurrently(self, ops: list[Op], threads: int = 1) -> list[tuple[Op, Outcome]]:
        """Runs the calls at once (tasks of one loop, or split over threads with a loop each) and
        returns them in the order they completed."""
        done: list[tuple[Op, Outcome]] = []
        lock = threading.Lock()
        for op in ops:
            self.place(op)

        async def one(op):
            out = await outcome_of(lambda: op.call(self))
            with lock:
                done.append((op, out))
            trace(op, out, "at once")

        async def batch(part):
            await asyncio.gather(*(one(op) for op in part))

        if threads == 1:
            self.driver.run(batch(ops))
        else:
            parts = [ops[i::threads] for i in range(threads)]
            errors: list[BaseException] = []

            def worker(part):
                try:
                    asyncio.run(batch(part))
                except BaseException as error:  # noqa: BLE001
                    errors.append(error)

            workers = [threading.Thread(target=worker, args=(p,)) for p in parts]
            for w in workers:
                w.start()
            for w in workers:
                w.join(120)
            assert not any(w.is_alive() for w in workers), "a thread's calls hung"
            assert not errors, errors
        return done

    # -- invariants ---------------------------------------------------------------------------------
    def check_store(self, exclude: set[str] = frozenset()) -> None:
        """The store holds exactly the live memories of the model, each with its owner, scope,
        text, metadata and importance."""
        model = self.model
        rows = self.store.rows(model)
        live = {m.id: m for m in model.live() if m.id not in exclude}
        rows = {i: r for i, r in rows.items() if i not in exclude}
        gone = sorted(model.memories[i].text for i in rows if i in model.memories
                      and model.memories[i].deleted)
        assert not gone, f"deleted memories are still stored: {gone}"
        unknown = sorted(r.get("data") or r.get("memory") for i, r in rows.items() if i not in model.memories)
        assert not unknown, f"the store holds memories no call reported: {unknown}"
        missing = sorted(m.text for i, m in live.items() if i not in rows)
        assert not missing, f"memories reported stored are not in the store: {missing}"
        for i, row in rows.items():
            m = live[i]
            meta = row["metadata"]
            assert model.owner_of(meta) == (m.user, m.agent, m.scope), (
                f"{m.text!r} stored for {model.owner_of(meta)}, expected {(m.user, m.agent, m.scope)}")
            assert row["text"] == m.text, (row["text"], m.text)
            assert meta.get("app_id") == m.app and meta.get("topic") == m.topic, (meta, m)
            assert bool(meta.get("is_important")) == m.important, (m.text, meta.get("is_important"))
            vector = row.get("vector")
            if vector is not None and self.embedded_scores:
                # A search ranks by the vector: it must be the embedding of the text stored with it.
                fit = sum(p * q for p, q in zip(vector, embed_text(m.text, DIMS)))
                assert fit > 0.999, f"{m.text!r} is stored with the vector of another text ({fit:.3f})"

    def check_history(self, exclude: set[str] = frozenset()) -> None:
        """The engine's history agrees with the store: an ADD for every memory reported added,
        a DELETE for every memory deleted and for no live one."""
        if self.history is None:
            return
        # Each history row belongs to a memory some call reported: a row of a write that failed
        # and was answered so must not be left.
        stray = [row for row in history_rows_all(self.history)
                 if row[0] not in self.reported and row[0] not in self.history_excused]
        assert not stray, f"history rows of memories no call reported: {stray[:5]}"
        events = history_events(self.history, list(self.model.memories))
        for m in self.model.memories.values():
            if m.id in exclude:
                continue
            seen = events.get(m.id, [])
            if m.id in self.added:
                assert "ADD" in seen, f"{m.text!r} was added without ADD history: {seen}"
            assert ("DELETE" in seen) == m.deleted, (
                f"history of {m.text!r} ({'deleted' if m.deleted else 'live'}): {seen}")

    def check_graph(self) -> None:
        """Nothing of a deleted memory is left in the graph; a live memory stating a relation
        owns a relationship there."""
        if self.graph is None:
            return
        judged = list(self.model.memories.values())
        deleted = [m.id for m in judged if m.deleted]
        stating = [m.id for m in judged if not m.deleted and RELATION.search(m.text)]
        mine = [f"memory:{self.model.ns}-"]  # the graph users of the example's own pairs
        # A call cut short finishes its graph step on its own after the store settled: its
        # memories' records may take a moment longer.
        deadline = time.monotonic() + 10
        while True:
            owners = self.graph.owners(deleted + stating, mine)
            named = self.graph.named_by(deleted, mine)
            # A graph step that failed (a busy Neo4j, the step's time bound) is kept in the retry
            # queue for the next graph call or pass: the library's answer for it, not a loss.
            kept = self.store.queued_graph_steps(deleted + stating)
            left = {i: owners[i] for i in deleted if i in owners and i not in kept}
            bare = [i for i in stating if i not in owners and i not in kept]
            named = [n for n in named if n.rsplit(" ", 1)[-1] not in kept]
            pending = set(left) | set(bare) | {n.rsplit(" ", 1)[-1] for n in named}
            if not pending or not pending <= self.model.graph_unsure or time.monotonic() > deadline:
                break
            self.driver.idle(0.1)
        self.model.graph_unsure -= set(deleted + stating) - pending
        assert not left, f"graph records owned by deleted memories remain: {left}"
        assert not bare, ("memories stating a relation have no graph record: "
                          f"{[self.model.memories[i].text for i in bare]}")
        assert not named, f"relationships still carry deleted memories' ids: {named}"

    def check_entities(self, exclude: set[str] = frozenset()) -> None:
        """No entry of the engine's entity index names a memory that is gone: a search naming
        the entity would boost a deleted memory's id. A clean-up the store failed (a fault on
        every request of the call) is excused only where the library said so."""
        told = ENTITY_CLEANUP_FAILURES.ids
        gone = {i for i, m in self.model.memories.items()
                if m.deleted and i not in exclude and i not in told}
        left = gone & self.store.entity_links() if gone else set()
        assert not left, ("entity entries name deleted memories: "
                          f"{sorted(self.model.memories[i].text for i in left)}")

    def check_touches(self) -> None:
        """A memory returned by a search gets its retrieval time within the touch window."""
        if not self.touches_written or not self.touches:
            return
        deadline = time.monotonic() + TOUCH_WINDOW
        while True:
            waiting = [i for i in self.touches if not self.model.memories[i].deleted]
            stamps = self.store.retrieved_at(waiting)
            late = [i for i in waiting if not stamps.get(i)]
            if not late:
                break
            if time.monotonic() > deadline:
                raise AssertionError("searched memories without a retrieval time after "
                                     f"{TOUCH_WINDOW}s: {[self.model.memories[i].text for i in late]}")
            self.driver.idle(0.05)
        self.touches.clear()

    # -- a call whose outcome is not known (cut short, or failed under a fault) -------------------
    def cut_short(self, op: Op, timeout: float) -> Outcome:
        """Runs the call in its own loop with the caller giving up after `timeout`: a call cut
        short must have changed its memories whole or not at all, any other outcome is checked."""
        self.place(op)

        async def call():
            return await asyncio.wait_for(op.call(self), timeout)

        outcome = self.driver.run(outcome_of(call))
        trace(op, outcome, f"cut {timeout}")
        if isinstance(outcome.error, TimeoutError):
            self.settle(op)
            self.adopt(op, whole=True)
        else:
            op.check(self, outcome)
        return outcome

    def settle(self, op: Op) -> None:
        """Waits until what the call started has stopped changing the store."""
        last, quiet_since = None, time.monotonic()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.driver.idle(0.1)
            now = {i: (r["text"], bool(r["metadata"].get("is_important")))
                   for i, r in self.store.rows(self.model).items()}
            if now != last:
                last, quiet_since = now, time.monotonic()
            elif time.monotonic() - quiet_since >= 0.5:
                return

    def adopt(self, op: Op, *, whole: bool) -> None:
        """Takes the store's word for what an unfinished call did, after checking that each memory
        it touched changed completely (store and history together) or not at all; `whole` also
        asks that the call as a whole did so."""
        rows = self.store.rows(self.model)
        model = self.model
        if isinstance(op, Add):
            expected = op.expected(self)
            found = []
            for memory_id, row in rows.items():
                if memory_id in model.memories:
                    continue
                owner = model.owner_of(row["metadata"])
                assert owner is not None and (owner[0], owner[1]) == (op.user, op.agent), (
                    f"an unfinished add stored {row['text']!r} for {owner}")
                assert (row["text"], owner[2]) in expected, f"an unfinished add stored {row['text']!r}"
                found.append((memory_id, row["text"], owner[2]))
            if whole:
                assert len(found) in (0, len(expected)), (
                    f"an unfinished add stored {len(found)} of its {len(expected)} memories")
            for memory_id, text, scope in found:
                op.record(self, memory_id, text, scope)
                model.graph_unsure.add(memory_id)
            return
        ids = op.touches(self)
        for memory_id in ids:
            m = model.memories[memory_id]
            if memory_id not in rows:
                m.deleted = True
                model.graph_unsure.add(memory_id)
            else:
                if m.text != rows[memory_id]["text"]:
                    model.graph_unsure.add(memory_id)
                m.text = rows[memory_id]["text"]
                meta = rows[memory_id]["metadata"]
                m.important = bool(meta.get("is_important"))
                m.topic = meta.get("topic")
        if whole and isinstance(op, Delete):
            gone = [i for i in ids if i not in rows]
            assert len(gone) in (0, len(ids)), (
                f"a delete cut short removed {len(gone)} of its {len(ids)} memories")

    def check_all(self) -> None:
        self.check_store()
        self.check_history(exclude=self.unsure)
        self.check_entities(exclude=self.unsure)
        self.check_graph()
        self.check_touches()


class _EntityCleanupFailures(logging.Handler):
    """The memories whose entity clean-up the library reported failed after their deletion."""

    PATTERN = re.compile(r"memory_store_deletion_mirror_failed memory_id=(\S+) step=entity_index")

    def __init__(self):
        super().__init__(logging.WARNING)
        self.ids: set[str] = set()

    def emit(self, record):
        if match := self.PATTERN.search(record.getMessage()):
            self.ids.add(match.group(1))


ENTITY_CLEANUP_FAILURES = _EntityCleanupFailures()
logging.getLogger("vorn_memory.clients.mem0.sdk.mem0_sdk_bulk_delete").addHandler(
    ENTITY_CLEANUP_FAILURES)


def history_events(path: str, ids: list[str]) -> dict[str, list[str]]:
    if not ids or not os.path.exists(path):
        return {}
    out: dict[str, list[str]] = {}
    with sqlite3.connect(path, timeout=30) as db:
        for start in range(0, len(ids), 500):
            chunk = ids[start:start + 500]
            marks = ",".join("?" * len(chunk))
            for memory_id, event in db.execute(
                    f"SELECT memory_id, event FROM history WHERE memory_id IN ({marks}) "
                    "ORDER BY rowid", chunk):
                out.setdefault(memory_id, []).append(event)
    return out


def history_rows_all(path: str) -> list[tuple[str, str, str | None]]:
    """(memory id, event, new text) of every history row."""
    if not os.path.exists(path):
        return []
    with sqlite3.connect(path, timeout=30) as db:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'history'").fetchone():
            return []
        return db.execute("SELECT memory_id, event, new_memory FROM history ORDER BY rowid").fetchall()


def excuse_history(h: "Harness") -> None:
    """Takes the history rows no call reported as the work of a call whose outcome is unknown."""
    if h.history is not None:
        h.history_excused |= {r[0] for r in history_rows_all(h.history)} - h.reported


def queued_graph_steps(es, collection: str, ids) -> set[str]:
    """Those of `ids` whose graph step waits in the collection's retry queue."""
    ids = list(ids)
    if not ids:
        return set()
    queue = collection + "-vorn-memory-maintenance-retry"
    es = es.options(ignore_status=404)  # no queue before the first kept step
    es.indices.refresh(index=queue)
    hits = es.search(index=queue, size=len(ids), query={"terms": {"memory_id": ids}})
    return {h["_source"]["memory_id"] for h in hits.get("hits", {}).get("hits", [])}


class StoreReader:
    def rows(self, model: Model) -> dict[str, dict]:
        """id -> {"text", "metadata"} of every stored memory of the example's namespace."""
        raise NotImplementedError

    def retrieved_at(self, ids: list[str]) -> dict[str, str | None]:
        return {}

    def entity_links(self) -> set[str]:
        """The memory ids the engine's entity index links to (none where it keeps none)."""
        return set()

    def queued_graph_steps(self, ids: list[str]) -> set[str]:
        """Those of `ids` whose graph step waits in the retry queue (none where none is kept)."""
        return set()


class ElasticsearchReader(StoreReader):
    def __init__(self, es, index: str):
        self.es = es
        self.index = index

    def rows(self, model):
        es = self.es.options(ignore_status=404)  # no index before the first write
        es.indices.refresh(index=self.index)
        answer = es.search(index=self.index, size=2000,
                           query={"prefix": {"metadata.source": model.ns}})
        hits = answer.get("hits", {}).get("hits", [])
        return {h["_id"]: {"text": h["_source"]["metadata"].get("data"),
                           "metadata": h["_source"]["metadata"],
                           "vector": h["_source"].get("vector")} for h in hits}

    def entity_links(self):
        es = self.es.options(ignore_status=404)  # no entity index before the first entity
        es.indices.refresh(index=self.index + "_entities")
        hits = es.search(index=self.index + "_entities", query={"match_all": {}}, size=10_000)
        return {m for h in hits.get("hits", {}).get("hits", [])
                for m in h["_source"].get("metadata", {}).get("linked_memory_ids") or []}

    def queued_graph_steps(self, ids):
        return queued_graph_steps(self.es, self.index, ids)

    def retrieved_at(self, ids):
        if not ids:
            return {}
        docs = self.es.mget(index=self.index, ids=ids, source_includes=["metadata.retrieved_at"])
        return {d["_id"]: (d.get("_source") or {}).get("metadata", {}).get("retrieved_at")
                for d in docs["docs"]}


class ServerReader(StoreReader):
    """The self-hosted server double's memories."""

    def __init__(self, server):
        self.server = server

    def rows(self, model):
        with self.server._lock:
            rows = list(self.server.memories.values())
        out = {}
        for r in rows:
            meta = dict(r.get("metadata") or {})
            if model.owner_of(meta) is None and not any(
                    str(r.get(k) or "").startswith(model.ns) for k in ("user_id", "agent_id")):
                continue
            out[r["id"]] = {"text": r["memory"], "metadata": meta}
        return out


class GraphReader:
    def __init__(self, uri: str, auth: tuple[str, str]):
        from neo4j import GraphDatabase

        self.driver = GraphDatabase.driver(uri, auth=auth)

    def owners(self, memory_ids: list[str], prefixes: list[str]) -> dict[str, list[str]]:
        """memory id -> the graph records (nodes and relationships) its row owns, among the nodes
        whose ids start with one of `prefixes` (the caller's own users): the read is an index seek,
        whatever else the database holds."""
        if not memory_ids:
            return {}
        rows = {f"kg-memory-row:{i}": i for i in memory_ids}
        out: dict[str, list[str]] = {}
        with self.driver.session() as session:
            for record in session.run(
                    "UNWIND $prefixes AS p MATCH (n:GraphNode) WHERE n.id STARTS WITH p "
                    "WITH n WHERE n.kg_owners IS NOT NULL "
                    "RETURN n.kg_owners AS owners, n.id AS what "
                    "UNION ALL UNWIND $prefixes AS p MATCH (a:GraphNode) WHERE a.id STARTS WITH p "
                    "MATCH (a)-[r]->(b) WHERE r.kg_owners IS NOT NULL "
                    "RETURN r.kg_owners AS owners, a.id + ' ' + type(r) + ' ' + b.id AS what",
                    prefixes=prefixes):
                for source in owner_sources(record["owners"]):
                    if source in rows:
                        out.setdefault(rows[source], []).append(record["what"])
        return out

    def named_by(self, memory_ids: list[str], prefixes: list[str]) -> list[str]:
        """Relationships among the nodes under `prefixes` whose enrichment still names one of the
        memories."""
        if not memory_ids:
            return []
        with self.driver.session() as session:
            return session.run(
                "UNWIND $prefixes AS p MATCH (a:GraphNode) WHERE a.id STARTS WITH p "
                "MATCH (a)-[r]->(b) WHERE r.memory_id IN $ids "
                "RETURN a.id + ' ' + type(r) + ' ' + b.id + ' ' + r.memory_id",
                ids=memory_ids, prefixes=prefixes).value()

    def owning_under(self, prefixes: list[str]) -> dict[str, set[tuple[str, str, str]]]:
        """memory id -> the relationships (source, type, target; names as stored, without their
        user) it owns, for every memory owning a record of the users whose node ids start with one
        of `prefixes` (a memory owning only nodes maps to an empty set)."""
        out: dict[str, set[tuple[str, str, str]]] = {}
        with self.driver.session() as session:
            for record in session.run(
                    "UNWIND $prefixes AS p MATCH (n:GraphNode) WHERE n.id STARTS WITH p "
                    "WITH n WHERE n.kg_owners IS NOT NULL "
                    "RETURN n.kg_owners AS owners, null AS edge "
                    "UNION ALL UNWIND $prefixes AS p MATCH (a:GraphNode) WHERE a.id STARTS WITH p "
                    "MATCH (a)-[r]->(b) WHERE r.kg_owners IS NOT NULL "
                    "RETURN r.kg_owners AS owners, [a.id, type(r), b.id] AS edge",
                    prefixes=prefixes):
                edge = record["edge"]
                for source in owner_sources(record["owners"]):
                    if not source.startswith("kg-memory-row:"):
                        continue
                    owned = out.setdefault(source.split(":", 1)[1], set())
                    if edge:
                        owned.add((edge[0].rsplit(":", 1)[-1], edge[1], edge[2].rsplit(":", 1)[-1]))
        return out

    def checked_without_facts(self, memory_ids: list[str]) -> set[str]:
        """The memories a reconciling pass marked as owning no fact (their text yields none)."""
        if not memory_ids:
            return set()
        rows = {f"kg-memory-row:{i}": i for i in memory_ids}
        with self.driver.session() as session:
            sources = session.run(
                # Read through the map: a graph no pass has marked yet has no such key, and a
                # property lookup of it draws the server's "property key does not exist" WARNING.
                "MATCH (o:GraphOwner) WHERE o.source_id IN $sources "
                "AND properties(o).kg_checked IS NOT NULL AND size(coalesce(o.records, [])) = 0 "
                "RETURN o.source_id", sources=list(rows)).value()
        return {rows[s] for s in sources}

    def remove(self, prefix: str) -> None:
        with self.driver.session() as session:
            session.run("MATCH (n) WHERE n.id STARTS WITH $p DETACH DELETE n", p=prefix)

    def close(self):
        self.driver.close()


