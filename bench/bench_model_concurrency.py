"""Model calls of concurrent requests: adds/s and searches/s at 1, 8 and 64 concurrent calls with a
200 ms language model and a 50 ms embedder.

Two engines on the same Elasticsearch, in one process, interleaved:
- "library": MemoryManager over the in-process engine; the models are asynchronous invokers that
  the engine reaches through the library's adapters and its background loop;
- "engine": the engine's own AsyncMemory, built the same way, called directly, with plain
  synchronous models of the same latency (the engine driven without the library).
Prints the throughput of each and the ratio engine/library: min, median and the interval its
verdict rests on (_support.Decision); goal: at most 1.10, more rounds while the interval straddles
it, up to --max-rounds. Needs the test services:

    tests/services/up build/services && set -a && . build/services/env && set +a
    .venv/bin/python bench/bench_model_concurrency.py [--rounds 5] [--levels 1 8 64]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]
os.environ.setdefault("MEM0_TELEMETRY", "False")

from doubles.em import HashingEMInvoker, embed_text  # noqa: E402
from doubles.lm import ScriptedLMInvoker  # noqa: E402
from integration_support import DIMS, extract_memories, public_config  # noqa: E402
from mem0.embeddings.base import EmbeddingBase  # noqa: E402
from mem0.llms.base import LLMBase  # noqa: E402
from vorn_inference import Message  # noqa: E402

from _support import (Decision, max_rounds, ratio_values, rounds_arg,  # noqa: E402
                      undecided_note, until_decided)
from vorn_memory import MemoryManager  # noqa: E402

GOAL = 1.10
LM_SECONDS = 0.2
EM_SECONDS = 0.05
MIN_CALLS_PER_ROUND = 6


def calls_per_round(level: int) -> int:
    """Calls per side and round: at 8 in flight, three waves, so that one add that waits for the
    entity index's refresh (up to a second, on either side) does not decide the round alone."""
    return max(MIN_CALLS_PER_ROUND, level, min(3 * level, 24))


# Model calls made by each side, to check that both do the same work per operation.
CALLS = {"lib": {"lm": 0, "em": 0}, "eng": {"lm": 0, "em": 0}}


class SlowLM(ScriptedLMInvoker):
    async def invoke(self, input=None, *args, **kwargs):  # noqa: A002
        CALLS["lib"]["lm"] += 1
        await asyncio.sleep(LM_SECONDS)
        answer = await super().invoke(input, *args, **kwargs)
        self.calls.clear()  # the double's call record would grow for the whole run
        return answer


class SlowEM(HashingEMInvoker):
    def invoke(self, content, hyperparameters=None, trace_attributes=None):
        CALLS["lib"]["em"] += 1
        vectors = self._embed(content)

        async def later():
            await asyncio.sleep(EM_SECONDS)
            return vectors

        return later()


class _Call:
    """The shape extract_memories reads: the last message's text."""

    def __init__(self, text):
        self.messages = [type("M", (), {"text": text})()]


class PlainLLM(LLMBase):
    """The engine's own kind of model: synchronous, called in the engine's worker threads."""

    def __init__(self):
        super().__init__(None)

    def generate_response(self, messages, response_format=None, tools=None, tool_choice="auto", **kw):
        CALLS["eng"]["lm"] += 1
        time.sleep(LM_SECONDS)
        import json

        return json.dumps(extract_memories(_Call(messages[-1]["content"])))


class PlainEmbedder(EmbeddingBase):
    def __init__(self):
        super().__init__(None)

    def embed(self, text, memory_action=None):
        CALLS["eng"]["em"] += 1
        time.sleep(EM_SECONDS)
        return embed_text(text, DIMS)


COLLECTIONS: list[str] = []


def config(es_url: str, history: str) -> dict:
    COLLECTIONS.append("bench_" + uuid.uuid4().hex[:10])
    cfg = public_config(es_url, history, collection=COLLECTIONS[-1])
    cfg["llm"]["config"]["lm_invoker"] = SlowLM(default=extract_memories)
    cfg["embedding"]["config"]["em_invoker"] = SlowEM(dimensions=DIMS)
    return cfg


AGENT = "bench-agent"


async def library_add(manager, user, text):
    await manager.add(user, AGENT, [Message(role="user", contents=[text])])


async def library_search(manager, user, text):
    await manager.search(text, user_id=user, agent_id=AGENT)


# The engine side makes the very calls the library makes of the engine for the operations above
# (same identity, metadata, filters, result count and threshold), so both store and read the same
# rows and the comparison measures the library, not a different query.
async def engine_add(engine, user, text):
    await engine.add([{"role": "user", "content": text}], user_id=user, agent_id=AGENT,
                     metadata={"source": user, "target": AGENT, "is_important": False,
                               "mark_important_at": None, "role": "user"},
                     infer=True)


async def engine_search(engine, user, text):
    await engine.search(text, filters={"user_id": user, "agent_id": AGENT,
                                       "AND": [{"role": "user"}, {"source": user},
                                               {"target": AGENT}]},
                        top_k=10, threshold=0.3, rerank=False)


async def burst(op, target, texts, level):
    """Throughput with `level` calls in flight until every text is done."""
    pending = list(reversed(texts))

    async def caller():
        while pending:
            await op(target, "bench-user", pending.pop())

    start = time.perf_counter()
    await asyncio.gather(*(caller() for _ in range(level)))
    return len(texts) / (time.perf_counter() - start)


def engine_of(manager):
    client = manager._client
    return client.client


async def main(args) -> int:
    es_url = os.environ.get("ELASTICSEARCH_URL")
    if not es_url:
        print("ELASTICSEARCH_URL is not set: start tests/services/up and source its env", file=sys.stderr)
        return 2
    tmp = tempfile.mkdtemp(prefix="bench_model_")
    library = MemoryManager(config=config(es_url, str(Path(tmp) / "lib.db")))
    baseline = MemoryManager(config=config(es_url, str(Path(tmp) / "eng.db")))
    user = "bench-user"
    await library_add(library, user, "Warm works at Up")
    await library_add(baseline, user, "Warm works at Up")  # builds the second engine
    engine = engine_of(baseline)
    engine.llm = PlainLLM()
    engine.embedding_model = PlainEmbedder()
    await engine_add(engine, user, "Warm works at Up")
    await library_search(library, user, "Warm works at Up")
    await engine_search(engine, user, "Warm works at Up")

    rows = []
    for name, lib_op, eng_op in (("add", library_add, engine_add),
                                 ("search", library_search, engine_search)):
        for level in args.levels:
            lib_rates, eng_rates = [], []
            before = {side: dict(calls) for side, calls in CALLS.items()}

            async def one_round(r, name=name, level=level, lib_op=lib_op, eng_op=eng_op,
                                lib_rates=lib_rates, eng_rates=eng_rates):
                # Both sides get texts of the same shape (the engine's entity extraction, and
                # with it the number of embedding calls, depends on them), in alternating order;
                # searches get the very same texts. Every added text names entities of its own:
                # the two engines share the entity index, and an entity stored before is
                # updated, which waits up to a second for the index refresh, so shared names
                # made the side that went second wait for the refresh clock, not its models.
                # Low levels make several calls per round: one store hiccup in a single call
                # would otherwise decide the round.
                count = calls_per_round(level)
                order = [("lib", lib_op, library), ("eng", eng_op, engine)]
                if r % 2:
                    order.reverse()
                rates = {}
                for key, op, target in order:
                    tag = f"{key[0].upper() if name == 'add' else ''}{name}{level}r{r}x"
                    texts = [f"Person{tag}{i} works at Acme{tag}{i}" for i in range(count)]
                    rates[key] = await burst(op, target, texts, level)
                lib_rates.append(rates["lib"])
                eng_rates.append(rates["eng"])

            decision, = await until_decided(
                one_round, lambda lib=lib_rates, eng=eng_rates: [
                    Decision(ratio_values(eng, lib), GOAL)],
                rounds=args.rounds, max_rounds=max_rounds(args))
            ops = decision.rounds * calls_per_round(level)
            per_op = {side: "/".join(f"{(CALLS[side][k] - before[side][k]) / ops:.1f}"
                                     for k in ("lm", "em")) for side in CALLS}
            rows.append((name, level, statistics.median(lib_rates), statistics.median(eng_rates),
                         decision, per_op))
    print(f"model {LM_SECONDS * 1000:.0f} ms, embedder {EM_SECONDS * 1000:.0f} ms, "
          f"{args.rounds} to {max_rounds(args)} rounds; ratio = engine/library throughput (goal "
          f"<= {GOAL:.2f}); calls = model/embedder calls per operation, library | engine")
    print(f"{'op':8}{'calls':>6}{'library/s':>12}{'engine/s':>11}  "
          f"{'ratio: min, median [interval] verdict (rounds)':48}model calls")
    failed, undecided = False, []
    for name, level, lib, eng, decision, per_op in rows:
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{name} at {level} ({decision.spread()})")
        print(f"{name:8}{level:>6}{lib:>12.1f}{eng:>11.1f}  {decision.cell():48}"
              f"{per_op['lib']} | {per_op['eng']}")
    print(undecided_note(undecided))
    await library.aclose()
    await baseline.aclose()
    drop_indices(es_url)
    return 1 if args.check and failed else 0


def drop_indices(es_url: str) -> None:
    """The collections and the engine's entity indices beside them: the benchmarks that follow
    should not search a node that still holds these."""
    from elasticsearch import Elasticsearch

    names = COLLECTIONS + [c + "_entities" for c in COLLECTIONS]
    try:
        Elasticsearch(es_url, basic_auth=("elastic", "secret")).indices.delete(
            index=names, ignore_unavailable=True)
    except Exception:  # noqa: BLE001 - clean-up of benchmark indices is best effort
        pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 5)
    parser.add_argument("--levels", type=int, nargs="+", default=[1, 8, 64])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within the goal")
    sys.exit(asyncio.run(main(parser.parse_args())))
