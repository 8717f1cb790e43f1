"""The library's defaults on a real sentence-embedding model (all-MiniLM-L6-v2) and the real node.

Hashed test vectors score unrelated texts exactly 0 and paraphrases little; a sentence model
scores unrelated texts 0.1 to 0.35, and that is what the default thresholds of search (0.3), delete
by query (0.3) and deduplication (0.65) meet in an application."""

from __future__ import annotations

import pytest
import pytest_asyncio
from doubles.minilm import DIMENSIONS, MiniLMEMInvoker
from es_store_support import drop_memory_indexes
from integration_support import public_config, user_turns
from vorn_inference.schema import Message

from vorn_memory import MemoryManager
from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob
from vorn_memory.enums import MemoryScope
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store import factory

NO_MAINTENANCE = MemoryMaintenanceSettings(retention_enabled=False, dedupe_enabled=False)

# Memories of three users, as an assistant would keep them.
MEMORIES = {
    "ana": [
        "I am vegetarian and avoid fish.",
        "I work as a nurse at the city hospital.",
        "I live in Lisbon with my partner.",
        "I am allergic to penicillin.",
        "My favourite book is One Hundred Years of Solitude.",
        "I play tennis every Saturday morning.",
        "My daughter Sofia is seven years old.",
        "I drive a small electric car.",
        "I am learning to play the cello.",
        "I prefer tea to coffee.",
        "I want to visit Japan next spring.",
        "I run half marathons.",
        "My birthday is on the ninth of March.",
    ],
    "ben": [
        "I am a software engineer at a bank.",
        "I moved to Berlin two years ago.",
        "I have a golden retriever called Max.",
        "I am lactose intolerant.",
        "I support Liverpool football club.",
        "I enjoy cooking spicy Thai curries.",
        "I am saving money to buy a flat.",
        "My brother lives in Toronto.",
        "I go climbing at an indoor gym twice a week.",
        "I listen to jazz while working.",
        "I am afraid of flying.",
        "I speak German and Spanish.",
        "I collect vinyl records.",
    ],
    "cleo": [
        "I teach mathematics at a secondary school.",
        "I live in a village near Edinburgh.",
        "I have two cats named Pepper and Salt.",
        "I am training for my first triathlon.",
        "I cannot eat gluten because I have coeliac disease.",
        "I paint watercolour landscapes at weekends.",
        "My husband is a firefighter.",
        "I am reading a history of the Roman empire.",
        "I grow tomatoes and courgettes in my garden.",
        "I get migraines when I sleep badly.",
        "I play the piano in a local band.",
        "I am planning a trip to Iceland in winter.",
        "I drink my coffee black.",
        "I volunteer at an animal shelter on Sundays.",
    ],
}

# Questions a user asks about themselves, and the memories that answer them (the labels the
# measurement is made against).
QUERIES = [
    ("ana", "What should I not eat?", ["I am vegetarian and avoid fish."]),
    ("ana", "Where do I work?", ["I work as a nurse at the city hospital."]),
    ("ana", "Which medicines am I allergic to?", ["I am allergic to penicillin."]),
    ("ana", "What sports do I do?",
     ["I play tennis every Saturday morning.", "I run half marathons."]),
    ("ana", "How old is my daughter?", ["My daughter Sofia is seven years old."]),
    ("ana", "Which instrument am I learning?", ["I am learning to play the cello."]),
    ("ana", "Do I drink coffee?", ["I prefer tea to coffee."]),
    ("ana", "Where am I going on holiday?", ["I want to visit Japan next spring."]),
    ("ben", "What is my job?", ["I am a software engineer at a bank."]),
    ("ben", "What is my dog's name?", ["I have a golden retriever called Max."]),
    ("ben", "Which city do I live in?", ["I moved to Berlin two years ago."]),
    ("ben", "Can I drink milk?", ["I am lactose intolerant."]),
    ("ben", "Which football team do I support?", ["I support Liverpool football club."]),
    ("ben", "What music do I like?",
     ["I listen to jazz while working.", "I collect vinyl records."]),
    ("ben", "Which languages do I speak?", ["I speak German and Spanish."]),
    ("ben", "Where does my brother live?", ["My brother lives in Toronto."]),
    ("cleo", "What subject do I teach?", ["I teach mathematics at a secondary school."]),
    ("cleo", "What are my cats called?", ["I have two cats named Pepper and Salt."]),
    ("cleo", "Can I eat bread?", ["I cannot eat gluten because I have coeliac disease."]),
    ("cleo", "What do I grow in my garden?", ["I grow tomatoes and courgettes in my garden."]),
    ("cleo", "Where am I travelling this winter?", ["I am planning a trip to Iceland in winter."]),
    ("cleo", "What does my husband do for a living?", ["My husband is a firefighter."]),
    ("cleo", "What sport am I training for?", ["I am training for my first triathlon."]),
    ("cleo", "Which instrument do I play?", ["I play the piano in a local band."]),
]

# What each delete by query asks to forget, and the one memory it names.
FORGET = [
    ("ana", "Forget my allergy to penicillin.", "I am allergic to penicillin."),
    ("ana", "Delete what you know about my car.", "I drive a small electric car."),
    ("ana", "Forget my birthday.", "My birthday is on the ninth of March."),
    ("ana", "Forget that I want to visit Japan.", "I want to visit Japan next spring."),
    ("ben", "Forget about my dog Max.", "I have a golden retriever called Max."),
    ("ben", "Forget that I am afraid of flying.", "I am afraid of flying."),
    ("ben", "Forget where my brother lives.", "My brother lives in Toronto."),
    ("ben", "Forget that I am saving for a flat.", "I am saving money to buy a flat."),
    ("cleo", "Forget about my migraines.", "I get migraines when I sleep badly."),
    ("cleo", "Forget my Iceland trip.", "I am planning a trip to Iceland in winter."),
    ("cleo", "Forget that I volunteer at the shelter.",
     "I volunteer at an animal shelter on Sundays."),
]


@pytest.fixture(scope="module")
def model():
    return MiniLMEMInvoker()


def cosine(model, a: str, b: str) -> float:
    va, vb = model.embed([a, b])
    return float(va @ vb)


def test_the_model_gives_the_published_similarities(model):
    # sentence-transformers' own figures for this model: a forward pass that drifts (tokenizer,
    # activation, pooling) moves them.
    food = "A man is eating food."
    bread = "A man is eating a piece of bread."
    assert cosine(model, food, bread) == pytest.approx(0.755, abs=1e-3)
    assert cosine(model, food, "A man is riding a horse.") == pytest.approx(0.247, abs=1e-3)
    assert model.embed([food]).shape == (1, DIMENSIONS)


def config_for(es_url, history, model):
    config = public_config(es_url, history)
    config["memory_store"]["config"]["embedding_model_dims"] = DIMENSIONS
    config["embedding"]["config"] = {"em_invoker": model, "embedding_dims": DIMENSIONS}
    return config


@pytest_asyncio.fixture
async def manager(es_url, tmp_path, model):
    config = config_for(es_url, str(tmp_path / "history.db"), model)
    manager = MemoryManager(config=config, maintenance_settings=NO_MAINTENANCE)
    yield manager, config
    await manager.aclose()
    drop_memory_indexes(config)


async def store_verbatim(manager, memories=MEMORIES, **kw):
    ids = {}
    for user, texts in memories.items():
        for text in texts:
            (chunk,) = await manager.add(user, "agent", user_turns(text), infer=False, **kw)
            ids[(user, text)] = chunk.id
    return ids


@pytest.mark.asyncio
async def test_search_with_the_defaults_finds_what_answers_and_reports_the_cosine(manager, model):
    manager, _ = manager
    await store_verbatim(manager)
    hits = relevant = returned = 0
    for user, query, answers in QUERIES:
        found = await manager.search(query, user, "agent")
        contents = [c.content for c in found]
        # Never another user's memory, and the engine's order: best first.
        assert set(contents) <= set(MEMORIES[user]), query
        assert [c.score for c in found] == sorted((c.score for c in found), reverse=True)
        for c in found:
            # The score is the cosine the threshold was compared with.
            assert c.score == pytest.approx(cosine(model, query, c.content), abs=2e-3), c.content
            assert c.score >= 0.3 - 2e-3
        hits += len(set(contents) & set(answers))
        relevant += len(answers)
        returned += len(contents)
    precision, recall = hits / returned, hits / relevant
    # Measured on this set with the defaults: precision 0.86, recall 0.92 (at 0.25: 0.58 / 1.00;
    # at 0.35: 0.92 / 0.88).
    assert precision >= 0.85 and recall >= 0.9, (precision, recall)


@pytest.mark.asyncio
async def test_delete_by_query_with_the_defaults_removes_exactly_what_each_query_names(manager,
                                                                                      model):
    manager, _ = manager
    ids = await store_verbatim(manager)
    for user, query, named in FORGET:
        deleted = await manager.delete_by_user_query(query, user, "agent")
        assert [c.id for c in deleted] == [ids[(user, named)]], (
            query, [c.content for c in deleted])
    forgotten = {(user, named) for user, _, named in FORGET}
    for user, texts in MEMORIES.items():
        left = {c.content for c in await manager.list_memories(user, "agent")}
        assert left == {t for t in texts if (user, t) not in forgotten}, user
    # The threshold is all a delete knows of meaning: what is at least 0.3 similar goes too.
    query = "Forget that I play tennis."
    wider = {t for t in MEMORIES["ana"] if (("ana", t) not in forgotten
                                            and cosine(model, query, t) >= 0.3)}
    assert wider == {"I play tennis every Saturday morning.", "I run half marathons.",
                     "I am learning to play the cello."}
    deleted = await manager.delete_by_user_query(query, "ana", "agent")
    assert {c.content for c in deleted} == wider


@pytest.mark.asyncio
async def test_inferred_memories_report_the_cosine_in_the_engines_order(manager, model):
    # Extracted memories get entity links; a query naming an entity boosts the memories linked to
    # similar entities, and the engine divides every blended score by 1.5 once any row is
    # boosted. The reported score stays the cosine; the order stays the engine's.
    manager, _ = manager
    texts = ["I moved to Berlin two years ago.", "My brother lives in Toronto.",
             "I spent a summer in Paris as a student.", "I enjoy cooking spicy Thai curries.",
             "I support Liverpool football club."]
    for text in texts:
        await manager.add("ben", "agent", user_turns(text))
    for query in ("Which city in Germany does he live in?", "Tell me about Berlin.",
                  "Has he been to Paris?"):
        found = await manager.search(query, "ben", "agent")
        assert found, query
        for c in found:
            assert c.score == pytest.approx(cosine(model, query, c.content), abs=2e-3), (
                query, c.content, c.score)
            assert c.score >= 0.3 - 2e-3
        # The same choice as a delete by the same query makes.
        chosen = {c.id for c in found}
        deleted = await manager.delete_by_user_query(query, "ben", "agent")
        assert {c.id for c in deleted} == chosen
        for c in found:
            await manager.add("ben", "agent", user_turns(c.content))


@pytest.mark.asyncio
async def test_include_important_adds_important_memories_to_the_matches(manager, model):
    manager, _ = manager
    ids = await store_verbatim(manager, {"ana": MEMORIES["ana"][:6]})
    (important,) = await manager.add("ana", "agent", user_turns("My daughter Sofia is seven."),
                                     infer=False, is_important=True)
    query = "Where does she work?"
    plain = await manager.search(query, "ana", "agent")
    assert important.id not in {c.id for c in plain}
    found = await manager.search(query, "ana", "agent", include_important=True)
    assert found[0].id == important.id  # important memories come first
    assert {c.id for c in plain} <= {c.id for c in found}
    assert ids[("ana", "I work as a nurse at the city hospital.")] in {c.id for c in found}
    for c in found[1:]:
        assert c.score == pytest.approx(cosine(model, query, c.content), abs=2e-3)
    # Another user's important memory never joins.
    await manager.add("ben", "agent", user_turns("I work nights."), infer=False, is_important=True)
    again = await manager.search(query, "ana", "agent", include_important=True)
    assert {c.id for c in again} == {c.id for c in found}


# Paraphrase pairs (cosine 0.7 to 0.9) and near misses that must stay apart.
PARAPHRASES = [
    ("I am a vegetarian.", "I don't eat meat, I'm vegetarian."),
    ("I live in Lisbon.", "My home is in Lisbon."),
    ("My daughter is called Sofia.", "Sofia is the name of my daughter."),
]
DISTINCT = ["I play tennis every Saturday morning.", "I am allergic to penicillin.",
            "I work as a nurse at the city hospital."]


@pytest.mark.asyncio
async def test_deduplication_with_the_defaults_merges_paraphrases_within_a_partition(
        manager, model):
    manager, config = manager
    for a, b in PARAPHRASES:
        assert cosine(model, a, b) >= 0.65, (a, b)
    texts = [t for pair in PARAPHRASES for t in pair] + DISTINCT
    # The same texts for a second user and in the agent's own scope: never merged across.
    ids = {}
    for user in ("ana", "ben"):
        ids.update(await store_verbatim(manager, {user: texts}))
    agent_side = {}
    for text in texts[:2]:
        (chunk,) = await manager.add("ana", "agent", [Message(role="assistant", contents=[text])],
                                     scopes={MemoryScope.ASSISTANT}, infer=False)
        agent_side[text] = chunk.id
    scanner = factory.build_memory_maintenance_store_scanner_from_manager_config(config)
    try:
        job = SemanticMemoryDedupeJob(memory_client=manager._client, scanner=scanner)
        result = await job.run(lookback_days=0)
    finally:
        await scanner.close()
    # One merge per pair and partition: 3 pairs for each user, 1 in the agent's scope.
    assert result.merged_groups == 7, result
    assert result.deleted_memories == 7
    merged = result.merged_memory_ids
    assert sum(len(v) for v in merged.values()) == 7
    owner = {v: k for k, v in ids.items()}
    owner.update({v: ("ana-agent", t) for t, v in agent_side.items()})
    for canonical, gone in merged.items():
        for g in gone:
            assert owner[g][0] == owner[canonical][0], (owner[canonical], owner[g])
            pair = next(p for p in PARAPHRASES if owner[g][1] in p)
            assert owner[canonical][1] in pair
    for user in ("ana", "ben"):
        left = {c.id for c in await manager.list_memories(user, "agent")}
        for text in DISTINCT:
            assert ids[(user, text)] in left
        assert len(left) == len(PARAPHRASES) + len(DISTINCT)
