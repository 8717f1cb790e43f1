"""Any host text through the maintenance functions that read text: a lone surrogate (as JSON or
an undecodable environment value gives) and Unicode white space follow each function's own rule
instead of failing on the way into the library."""

import json

import pydantic
import pytest
from dedupe_support import Store, stored
from vorn_core import Chunk

from vorn_memory.dedupe.semantic import helpers
from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob
from vorn_memory.memory_maintenance import retention_utils, sqlite_history
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store import identity

LONE = json.loads('"\\ud800"')
ESCAPED = b"\xff".decode("utf-8", "surrogateescape")  # an undecodable byte of the environment
EM = "\u2003"
WEEKDAY_MESSAGE = "cron_day must be a valid weekday alias such as 'sat' or 'saturday'"


@pytest.mark.parametrize(
    "call, expected",
    [
        # Setting readers: unreadable text is the fallback (numbers) or false (yes/no words).
        (lambda: helpers._parse_int_env(LONE, 7), 7),
        (lambda: helpers._parse_int_env(f" 12{EM}", 7), 12),
        (lambda: helpers._parse_float_env(ESCAPED, 0.5), 0.5),
        (lambda: helpers._parse_float_env(f"{EM}0.8 ", 0.5), 0.8),
        (lambda: helpers._parse_bool_env(LONE, True), False),
        (lambda: helpers._parse_bool_env(f"{EM}yes{EM}", False), True),
        (lambda: helpers._normalize_weekday_alias(f"{EM}Sat "), "sat"),
        (lambda: MemoryMaintenanceSettings.from_env(
            {"MEMORY_RETENTION_DAYS": ESCAPED, "MEMORY_DEDUP_ENABLED": LONE}).retention_days, 90),
        (lambda: MemoryMaintenanceSettings.from_env(
            {"MEMORY_RETENTION_CRON_DAY": f"{EM}monday{EM}"}).cron_day, "mon"),
        # History paths: any text that is not blank and not ":memory:" names a file.
        (lambda: sqlite_history._is_persistent_path(LONE), True),
        (lambda: sqlite_history._is_persistent_path(EM), False),
        (lambda: sqlite_history.resolve_persistent_mem0_history_db_path(
            {"history_db_path": LONE}), LONE),
        (lambda: sqlite_history.build_sqlite_history_scheduler_key("/nowhere/" + ESCAPED),
         "sqlite-history:/nowhere/" + ESCAPED),
        # Store identity keeps the text it was given, trimmed the host's way.
        (lambda: identity._sanitize_identity_value(LONE), LONE),
        (lambda: identity._sanitize_identity_field("host", f"{EM}h{LONE} "), f"h{LONE}"),
        # Timestamps that do not read are absent, not errors.
        (lambda: retention_utils._parse_utc_timestamp(LONE), None),
        (lambda: helpers._parse_timestamp(LONE), None),
        (lambda: helpers._build_merged_content(
            Chunk(id=LONE, content=f"{EM}tea{LONE}"), [Chunk(id="b", content=f"TEA{LONE} ")]),
         f"tea{LONE}"),
        (lambda: helpers._find_conflicting_custom_metadata_keys(
            Chunk(id="a", content="", metadata={LONE: 1}),
            Chunk(id="b", content="", metadata={LONE: 2})), [LONE]),
    ],
)
def test_text_functions_follow_their_rule(call, expected):
    assert call() == expected


@pytest.mark.parametrize("value", [LONE, f"{EM}", "sat;"])
def test_an_unknown_weekday_is_the_weekday_error(value):
    with pytest.raises(ValueError, match="cron_day must be a valid weekday alias"):
        helpers._normalize_weekday_alias(value)
    with pytest.raises(pydantic.ValidationError, match="valid weekday alias"):
        MemoryMaintenanceSettings(cron_day=value)


def test_scheduler_keys_of_odd_text_are_stable_and_distinct():
    def key(host):
        return identity.build_memory_maintenance_scheduler_key_from_vector_store_config(
            {"provider": "elasticsearch", "config": {"host": host, "collection_name": "m"}})

    assert key("http://h" + LONE) == key(f"{EM}http://h{LONE} ")
    assert key("http://h" + LONE) != key("http://h" + ESCAPED)


@pytest.mark.asyncio
async def test_dedupe_takes_rows_whose_ids_and_texts_hold_lone_surrogates():
    store = Store(
        [
            stored("a" + LONE, "Likes tea" + LONE, updated_at="2025-01-02T00:00:00Z"),
            stored("b" + LONE, "likes TEA" + LONE),
        ],
        labels={"Likes tea" + LONE: "t", "likes TEA" + LONE: "t"},
    )
    job = SemanticMemoryDedupeJob(memory_client=store, scanner=store, retain_decisions=True)
    result = await job.run(lookback_days=0)
    assert set(store.rows) == {"a" + LONE}
    (decision,) = result.decisions
    assert decision.deleted_memory_ids == ["b" + LONE]
