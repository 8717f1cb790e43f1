"""Set-up shared by the benchmarks: the test services, a library manager and an equally configured
engine on the same store, bulk seeding, interleaved timing and the printed table.

The library side is a MemoryManager over the in-process engine; the engine side is the AsyncMemory
that a second manager built from the same configuration (same store, same doubles), called
directly. Both live in one process and one event loop and are timed in alternating order.

The stock side, where a benchmark asks for it, is what a user would run instead of the library:
the engine's own AsyncMemory.from_config with the engine's own Elasticsearch vector store (memory
index and entity index) on an index of its own, and the same embedder and language-model doubles
through the library's inference provider (the stock engine has no provider that takes an invoker
object). The library's method patches of the engine class (custom extraction prompt, nested
filters) are process-wide while a manager lives, so the stock engine runs them too; both pass
through for the plain calls the benchmarks make.
"""

from __future__ import annotations

import asyncio
import hashlib
import math
import os
import statistics
import sys
import tempfile
import time
import uuid
from datetime import UTC, datetime, timedelta
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]
os.environ.setdefault("MEM0_TELEMETRY", "False")

from doubles.em import HashingEMInvoker, embed_text  # noqa: E402
from doubles.lm import ScriptedLMInvoker  # noqa: E402
from integration_support import DIMS, extract_memories, public_config  # noqa: E402

USER = "bench-user"
AGENT = "bench-agent"


class QuietEM(HashingEMInvoker):
    """The hashing embedder without its call record, which would grow for the whole run."""

    def invoke(self, content, hyperparameters=None, trace_attributes=None):
        result = self._embed(content)

        async def done():
            return result

        return done()


class QuietLM(ScriptedLMInvoker):
    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        answer = await super().invoke(input, *args, **kwargs)
        self.calls.clear()
        return answer


def es_url() -> str:
    url = os.environ.get("ELASTICSEARCH_URL")
    if not url:
        sys.exit("ELASTICSEARCH_URL is not set: start tests/services/up and source its env "
                 "(scripts/bench does both)")
    return url


def es_client():
    from elasticsearch import Elasticsearch

    return Elasticsearch(es_url(), basic_auth=("elastic", "secret"), request_timeout=120)


def no_maintenance():
    from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

    return MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)


def bench_config(collection: str, history: str) -> dict:
    config = public_config(es_url(), history, collection=collection)
    config["embedding"]["config"]["em_invoker"] = QuietEM(dimensions=DIMS)
    config["llm"]["config"]["lm_invoker"] = QuietLM(default=extract_memories)
    return config


def turns(text: str):
    from vorn_inference import Message

    return [Message(role="user", contents=[text])]


# The metadata the library writes on a memory, given to the stock engine's writes too.
STOCK_METADATA = {"source": USER, "target": AGENT, "role": "user", "is_important": False,
                  "mark_important_at": None}


def made_text(number: int) -> str:
    """A memory text with two names the engine links in its entity index: one every such memory
    shares (Alice), one of its own."""
    return f"Mover{number} met Alice today at Firm{number}"


# Thirty names: texts made of them bring the engine's shared spaCy vocabulary no new word once
# each has been seen, so what still grows over many writes is not the vocabulary.
NAMES = ("Alice", "Bruno", "Carla", "Dmitri", "Elena", "Farid", "Greta", "Hugo", "Ines", "Jonas",
         "Keiko", "Lars", "Mira", "Nils", "Olga", "Pavel", "Quinn", "Rosa", "Sven", "Tara", "Umar",
         "Vera", "Wanda", "Xavier", "Yara", "Zeno", "Anton", "Bianca", "Cyril", "Dora")


def named_text(number: int) -> str:
    """A text of its own for each number below 30**4 (810,000), every word drawn from NAMES and
    a few fixed words: a new memory for the engine, no new word for its vocabulary."""
    if not 0 <= number < len(NAMES) ** 4:
        raise ValueError(f"no named text for {number}")
    a, b, c, d = (NAMES[number // len(NAMES) ** k % len(NAMES)] for k in range(4))
    return f"{a} met {b} today at {c}'s house near {d}"


def lib_wrote(chunks, text: str):
    """The library's add answer, refused unless the add wrote (an add that answers [] wrote
    nothing, and a benchmark of writes must not count it)."""
    if not chunks:
        raise RuntimeError(f"the library's add wrote nothing for {text!r}")
    return chunks


def stock_wrote(answer, text: str):
    """The stock engine's add answer, refused unless the add wrote."""
    if not answer.get("results"):
        raise RuntimeError(f"the stock engine's add wrote nothing for {text!r}")
    return answer


async def lib_made(manager, number: int) -> str:
    """The id of a memory the library's `add` made (with its entity links)."""
    chunks = await manager.add(USER, AGENT, turns(made_text(number)))
    return chunks[0].id


async def stock_made(engine, number: int) -> str:
    """The id of a memory the stock engine's `add` made (with its entity links)."""
    answer = await engine.add([{"role": "user", "content": made_text(number)}], user_id=USER,
                              agent_id=AGENT, metadata=dict(STOCK_METADATA))
    return answer["results"][0]["id"]


STOCK_STORE_CLASS = "mem0.vector_stores.elasticsearch.ElasticsearchDB"


def stock_engine(collection: str, history: str):
    """The engine as a user would build it without the library: its own Elasticsearch store.

    The library's store replaces the engine's "elasticsearch" provider while a manager lives; the
    engine's own class is put back only while this engine and its entity store are built.
    """
    from mem0.memory.main import AsyncMemory
    from mem0.utils.factory import VectorStoreFactory

    host, port = es_url().rsplit(":", 1)
    config = {
        "vector_store": {"provider": "elasticsearch",
                         "config": {"host": host, "port": int(port), "user": "elastic",
                                    "password": "secret", "collection_name": collection,
                                    "embedding_model_dims": DIMS}},
        "embedder": {"provider": "vorn_inference",
                     "config": {"em_invoker": QuietEM(dimensions=DIMS), "embedding_dims": DIMS}},
        "llm": {"provider": "vorn_inference",
                "config": {"lm_invoker": QuietLM(default=extract_memories)}},
        "history_db_path": history,
    }
    registry = VectorStoreFactory.provider_to_class
    library_store = registry["elasticsearch"]
    registry["elasticsearch"] = STOCK_STORE_CLASS
    try:
        engine = AsyncMemory.from_config(config)
        engine.entity_store  # noqa: B018 - built lazily; built here, it gets the stock class
    finally:
        registry["elasticsearch"] = library_store
    for store in (engine.vector_store, engine.entity_store):
        kind = f"{type(store).__module__}.{type(store).__name__}"
        if kind != STOCK_STORE_CLASS:
            raise RuntimeError(f"the stock engine got the store {kind}")
    return engine


class Pair:
    """A library manager and an engine of the same configuration on one collection; with
    stock=True also the stock engine on a collection of its own."""

    def __init__(self, collection: str | None = None, *, stock: bool = False):
        self.collection = collection or "bench_" + uuid.uuid4().hex[:10]
        self.stock_collection = self.collection + "_stock" if stock else None
        self.tmp = tempfile.mkdtemp(prefix="vorn_bench_")
        self.lib_history = str(Path(self.tmp) / "lib.db")
        self.eng_history = str(Path(self.tmp) / "eng.db")
        self.lib_config = bench_config(self.collection, self.lib_history)
        self.eng_config = bench_config(self.collection, self.eng_history)
        self.manager = None
        self.engine = None
        self.stock = None
        self._baseline_manager = None

    async def start(self):
        from vorn_memory import MemoryManager

        self.manager = MemoryManager(config=self.lib_config, maintenance_settings=no_maintenance())
        self._baseline_manager = MemoryManager(config=self.eng_config,
                                               maintenance_settings=no_maintenance())
        # The first write builds each engine and creates the index.
        await self.manager.add(USER, AGENT, turns("Warm up works at Start"))
        await self._baseline_manager.add(USER, AGENT, turns("Warm up lives in Start"))
        self.engine = self._baseline_manager._client.client
        if self.stock_collection:
            self.stock = stock_engine(self.stock_collection, str(Path(self.tmp) / "stock.db"))
            await self.stock.add([{"role": "user", "content": "Warm up sits in Start"}],
                                 user_id=USER, agent_id=AGENT)
        return self

    async def close(self):
        for manager in (self.manager, self._baseline_manager):
            if manager is not None:
                await manager.aclose()
        # The engine keeps its entities in an index of its own beside the collection; left
        # behind, every finished benchmark would slow the node for the ones after it.
        indices = [self.collection, self.collection + "_entities"]
        if self.stock_collection:
            indices += [self.stock_collection, self.stock_collection + "_entities"]
        try:
            es_client().indices.delete(index=indices, ignore_unavailable=True)
        except Exception:  # noqa: BLE001 - clean-up of a benchmark index is best effort
            pass


def memory_source(text: str, *, user=USER, agent=AGENT, important=False, created_at=None):
    """A stored memory document as the engine and the library write it for the USER scope."""
    when = (created_at or datetime.now(UTC)).isoformat()
    return {
        "vector": embed_text(text, DIMS),
        "metadata": {
            "source": user, "target": agent, "is_important": important,
            "mark_important_at": when if important else None, "role": "user",
            "user_id": user, "agent_id": agent, "data": text,
            "text_lemmatized": text.lower(), "hash": hashlib.md5(text.encode()).hexdigest(),
            "created_at": when, "updated_at": when, "attributed_to": "user",
        },
    }


def seed(index: str, texts, *, important_every: int = 0, age_days: float = 0.0, **kw) -> list[str]:
    """Writes one document per text straight into the index in bulk, in the order a user's
    memories come (the first text oldest, a second apart); returns their ids."""
    from elasticsearch import helpers

    es = es_client()
    base = datetime.now(UTC) - timedelta(days=age_days)
    ids, actions = [], []
    for i, text in enumerate(texts):
        memory_id = str(uuid.uuid4())
        ids.append(memory_id)
        important = bool(important_every) and i % important_every == 0
        source = memory_source(text, important=important,
                               created_at=base - timedelta(seconds=len(texts) - 1 - i), **kw)
        actions.append({"_index": index, "_id": memory_id, "_source": source})
    for start in range(0, len(actions), 2000):
        helpers.bulk(es, actions[start:start + 2000], refresh=False)
    es.indices.refresh(index=index)
    return ids


def filler_texts(n: int, tag: str = "") -> list[str]:
    cities = ["Lisbon", "Porto", "Oslo", "Quito", "Lima", "Perth", "Bern", "Riga", "Turin", "Accra"]
    return [f"Person{tag}{i} lives in {cities[i % len(cities)]} and likes item{i % 97}"
            for i in range(n)]


# One numbering for every call of a run: no two calls, on either side, get the same number (and
# so the same memory to update or text to add).
CALL_NUMBERS = iter(range(10**9))


async def timed(call, index: int, prepare=None, after=None) -> float:
    """Seconds of one call; its preparation and clean-up stay outside the clock."""
    arg = await prepare(index) if prepare else index
    start = time.perf_counter()
    result = await call(arg)
    seconds = time.perf_counter() - start
    if after:
        await after(result)
    return seconds


async def interleaved(lib_call, eng_call, *, rounds: int, calls: int, prepare=None,
                      lib_after=None, eng_after=None):
    """Median per-call seconds of each side per round, the side that goes first alternating.

    A median, not a mean: a write's time is bimodal on both sides (most adds take 40-110 ms, about
    one in five waits 0.5-1.2 s for the engine's entity index to refresh), so the mean of a round
    measured how many slow calls it happened to catch rather than either side's work.
    """
    return tuple(await interleaved_sides(
        [(lib_call, prepare, lib_after), (eng_call, prepare, eng_after)],
        rounds=rounds, calls=calls))


async def interleaved_sides(sides, *, rounds: int, calls: int, first_round: int = 0):
    """interleaved() for any number of sides, each a (call, prepare, after); the order of the
    sides reverses every round (counted from `first_round`, so rounds added later go on
    alternating). Returns one list of per-round medians per side."""
    medians = [[] for _ in sides]
    counter = CALL_NUMBERS

    async def side(call, prepare, after):
        return statistics.median([await timed(call, next(counter), prepare, after)
                                  for _ in range(calls)])

    order = list(range(len(sides)))
    for r in range(first_round, first_round + rounds):
        for k in (order if r % 2 == 0 else order[::-1]):
            medians[k].append(await side(*sides[k]))
    return medians


# How sure a decided row is: the interval its verdict rests on holds the median of its rounds'
# population at least this often.
CONFIDENCE = 0.90


def median_interval(values) -> tuple[float, float, float]:
    """(low, high, coverage) of the rounds' values: the narrowest pair of order statistics that
    holds the population's median with at least CONFIDENCE whatever the distribution (sign-test
    interval). It narrows as rounds are added, unlike the rounds' own min..max; under 5 rounds no
    pair reaches CONFIDENCE and min..max is given with the coverage it has."""
    xs = sorted(values)
    n = len(xs)

    def coverage(k):  # of [xs[k], xs[n-1-k]]: 1 - 2 P(Binomial(n, 1/2) <= k)
        return 1.0 - 2.0 * sum(math.comb(n, i) for i in range(k + 1)) / 2**n

    k = 0
    while n - 1 - (k + 1) > k + 1 and coverage(k + 1) >= CONFIDENCE:
        k += 1
    return xs[k], xs[n - 1 - k], coverage(k)


class Decision:
    """A row's figure per round (a ratio of two sides timed in the same round, or a difference)
    against its goal: decided when the row's interval (median_interval) lies wholly on one side
    of the goal, undecided while it straddles the goal or has too few rounds for CONFIDENCE.
    `at_least` marks a goal the figure must reach (throughput) rather than stay under."""

    def __init__(self, values, goal: float, *, at_least: bool = False):
        self.values = list(values)
        self.goal = goal
        self.at_least = at_least
        self.low, self.high, self.coverage = median_interval(self.values)

    @property
    def rounds(self) -> int:
        return len(self.values)

    @property
    def min(self) -> float:
        return min(self.values)

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    @property
    def decided(self) -> bool:
        return self.verdict != "undecided"

    @property
    def verdict(self) -> str:
        """"ok", "OVER" (or "UNDER" for an at-least goal) or "undecided"."""
        if self.coverage < CONFIDENCE:
            return "undecided"
        if self.at_least:
            return "ok" if self.low >= self.goal else "UNDER" if self.high < self.goal \
                else "undecided"
        return "ok" if self.high <= self.goal else "OVER" if self.low > self.goal \
            else "undecided"

    def spread(self, fmt: str = ".2f") -> str:
        # A signed figure (an excess in ms) would read as a range of negatives with "-".
        sep = " .. " if fmt.startswith("+") or self.low < 0 else "-"
        return f"{self.low:{fmt}}{sep}{self.high:{fmt}}"

    def cell(self, fmt: str = ".2f") -> str:
        """min, median [interval] verdict (n rounds)."""
        return (f"{self.min:{fmt}}, {self.median:{fmt}} [{self.spread(fmt)}] {self.verdict} "
                f"({self.rounds})")


def ratio_values(num, den) -> list[float]:
    return [a / b for a, b in zip(num, den, strict=True)]


def excess_values(num, den, scale: float = 1e3) -> list[float]:
    """Per round, how far the first side is over the second (seconds as ms by default): the
    figure of a row whose goal is an allowance (library <= engine + 10 ms) rather than a ratio."""
    return [(a - b) * scale for a, b in zip(num, den, strict=True)]


async def until_decided(one_round, judge, *, rounds: int, max_rounds: int, step: int = 2):
    """Runs `one_round(r)` for r = 0 .. rounds-1, then `step` rounds more at a time while any of
    `judge()`'s Decisions is undecided, up to max_rounds in all. `one_round` keeps its own
    figures; `judge` builds the Decisions from them. Returns judge()'s last answer. `one_round` may
    be a plain function: a benchmark without a loop of its own runs this under asyncio.run."""
    done = 0
    while True:
        for r in range(done, min(rounds if done == 0 else done + step, max(max_rounds, rounds))):
            result = one_round(r)
            if asyncio.iscoroutine(result):
                await result
            done = r + 1
        decisions = judge()
        if all(d.decided for d in decisions) or done >= max(max_rounds, rounds):
            return decisions


async def decide_sides(sides, goals, *, rounds: int, max_rounds: int, calls: int,
                       figure=ratio_values):
    """interleaved_sides() until each goal is decided or max_rounds have run. `goals` is a list
    of (numerator side, denominator side, goal): by default the ratio of the two sides' medians
    per round (figure=excess_values: the first side's excess in ms). Returns (per-round medians
    per side, one Decision per goal)."""
    medians = [[] for _ in sides]

    async def one_round(r):
        for k, values in enumerate(await interleaved_sides(sides, rounds=1, calls=calls,
                                                           first_round=r)):
            medians[k] += values

    def judge():
        return [Decision(figure(medians[a], medians[b]), goal) for a, b, goal in goals]

    decisions = await until_decided(one_round, judge, rounds=rounds, max_rounds=max_rounds)
    return medians, decisions


def undecided_note(labels) -> str:
    """The closing line every benchmark prints: which rows its rounds could not decide."""
    labels = list(labels)
    if not labels:
        return (f"every row decided (its {CONFIDENCE:.0%} interval of the median round wholly "
                f"on one side of its goal)")
    return (f"undecided ({len(labels)}: the {CONFIDENCE:.0%} interval of the median round "
            f"straddles the goal, or too few rounds for it): " + "; ".join(labels))


def resident_mib() -> float:
    """This process's resident set, in MiB."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def held_mib() -> float:
    """Resident memory after a collection and after the allocator gave back its free pages: what
    the process holds, not what the allocator keeps free for later."""
    import ctypes
    import gc

    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return resident_mib()


def ratios(lib, eng):
    values = [a / b for a, b in zip(lib, eng, strict=True)]
    return min(values), statistics.median(values)


def verdict(value: float, goal: float) -> str:
    return "ok" if value <= goal else "OVER"


def rounds_arg(parser, default: int):
    parser.add_argument("--rounds", type=int, default=default,
                        help=f"interleaved rounds (default {default})")
    parser.add_argument("--max-rounds", type=int, default=None,
                        help="rounds at most while a row is undecided (default 3 x --rounds); "
                             "--max-rounds equal to --rounds runs no more")


def max_rounds(args) -> int:
    return max(args.rounds, args.max_rounds if args.max_rounds is not None else 3 * args.rounds)


def run(main):
    sys.exit(asyncio.run(main()) or 0)
