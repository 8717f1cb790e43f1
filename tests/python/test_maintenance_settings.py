"""Maintenance settings: validation, environment reading and the weekly schedule."""

import datetime as dt
import time

import pydantic
import pytest

from vorn_memory.memory_maintenance import MemoryMaintenanceSettings
from vorn_memory.memory_maintenance import settings as settings_module

WEEKDAY_MESSAGE = "cron_day must be a valid weekday alias such as 'sat' or 'saturday'"


def test_defaults_keep_maintenance_off():
    s = MemoryMaintenanceSettings()
    assert (s.retention_enabled, s.dedupe_enabled, s.enabled) == (False, False, False)
    assert (s.cron_day, s.cron_hour, s.cron_minute) == ("sat", 1, 0)
    assert (s.similarity_threshold, s.max_candidates_per_anchor) == (0.65, 100)
    assert (s.max_target_memories, s.lookback_days, s.retention_days) == (5000, 7, 90)
    assert settings_module.DEFAULT_MEMORY_RETENTION_DAYS == 90
    assert settings_module.MEMORY_RETENTION_CRON_DAY_ENV == "MEMORY_RETENTION_CRON_DAY"
    assert MemoryMaintenanceSettings(retention_enabled=True).enabled is True
    assert MemoryMaintenanceSettings(dedupe_enabled=True).enabled is True


@pytest.mark.parametrize(
    "given,stored", [(" Saturday ", "sat"), ("THURS", "thu"), ("tues", "tue"), ("sun", "sun")]
)
def test_weekday_forms_are_stored_as_aliases(given, stored):
    assert MemoryMaintenanceSettings(cron_day=given).cron_day == stored


@pytest.mark.parametrize(
    "kwargs",
    [
        {"cron_day": "sa"},
        {"cron_hour": 24},
        {"cron_minute": -1},
        {"similarity_threshold": 1.5},
        {"retention_days": 0},
        {"retention_days": True},
        {"retention_days": 1.5},
        {"max_candidates_per_anchor": 0},
        {"max_target_memories": -1},
        {"lookback_days": -1},
        {"unknown_field": 1},
    ],
)
def test_out_of_bounds_values_fail_validation(kwargs):
    with pytest.raises(pydantic.ValidationError) as info:
        MemoryMaintenanceSettings(**kwargs)
    if "cron_day" in kwargs:
        assert WEEKDAY_MESSAGE in str(info.value)


def test_field_errors_come_before_the_weekday_check():
    with pytest.raises(pydantic.ValidationError) as info:
        MemoryMaintenanceSettings(cron_day="sa", cron_hour=99)
    assert "cron_hour" in str(info.value)
    assert WEEKDAY_MESSAGE not in str(info.value)


def test_records_are_frozen():
    s = MemoryMaintenanceSettings()
    with pytest.raises(pydantic.ValidationError):
        s.cron_hour = 2


@pytest.mark.parametrize(
    "env,field,expected",
    [
        ({"MEMORY_RETENTION_ENABLED": " Yes "}, "retention_enabled", True),
        ({"MEMORY_RETENTION_ENABLED": "2"}, "retention_enabled", False),
        ({"MEMORY_RETENTION_ENABLED": ""}, "retention_enabled", False),
        ({"MEMORY_RETENTION_CRON_HOUR": " 3 "}, "cron_hour", 3),
        ({"MEMORY_RETENTION_CRON_HOUR": "3.0"}, "cron_hour", 1),
        ({"MEMORY_RETENTION_CRON_HOUR": "three"}, "cron_hour", 1),
        ({"MEMORY_DEDUP_SIMILARITY_THRESHOLD": "0.8"}, "similarity_threshold", 0.8),
        ({"MEMORY_DEDUP_SIMILARITY_THRESHOLD": "high"}, "similarity_threshold", 0.65),
        ({"MEMORY_DEDUP_MAX_TARGET_MEMORIES": "0"}, "max_target_memories", 0),
        ({"MEMORY_DEDUP_LOOKBACK_DAYS": "0"}, "lookback_days", 0),
        ({"MEMORY_RETENTION_CRON_DAY": "Friday"}, "cron_day", "fri"),
        ({}, "cron_day", "sat"),
    ],
)
def test_from_env_reads_each_variable(env, field, expected):
    assert getattr(MemoryMaintenanceSettings.from_env(env), field) == expected


@pytest.mark.parametrize(
    "env",
    [
        {"MEMORY_RETENTION_CRON_HOUR": "24"},
        {"MEMORY_DEDUP_SIMILARITY_THRESHOLD": "1.5"},
        {"MEMORY_RETENTION_DAYS": "0"},
        {"MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR": "0"},
        {"MEMORY_RETENTION_CRON_DAY": ""},
        {"MEMORY_RETENTION_CRON_DAY": "   "},
    ],
)
def test_from_env_never_repairs_invalid_values(env):
    with pytest.raises(pydantic.ValidationError):
        MemoryMaintenanceSettings.from_env(env)


def test_from_env_without_mapping_reads_the_process_environment(monkeypatch):
    monkeypatch.setenv("MEMORY_DEDUP_ENABLED", "on")
    monkeypatch.setenv("MEMORY_RETENTION_DAYS", "30")
    s = MemoryMaintenanceSettings.from_env()
    assert (s.dedupe_enabled, s.retention_days, s.enabled) == (True, 30, True)


@pytest.fixture
def utc_plus_two(monkeypatch):
    monkeypatch.setenv("TZ", "XXX-2")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_schedule_reads_naive_times_as_utc_and_checks_local_time(utc_plus_two):
    s = MemoryMaintenanceSettings()  # Saturday 01:00
    friday_late = dt.datetime(2024, 5, 3, 23, 30)  # naive: UTC, so Saturday 01:30 local
    scheduled = s.scheduled_run_at(friday_late)
    assert scheduled == dt.datetime(2024, 5, 4, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert scheduled.utcoffset() == dt.timedelta(hours=2)
    assert s.should_run_at(friday_late) is False
    assert s.should_run_at(dt.datetime(2024, 5, 3, 23, 0, 59)) is True
    local_friday = dt.datetime(2024, 5, 3, 23, 30, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    assert s.scheduled_run_at(local_friday) is None
    assert s.should_run_at(local_friday) is False


def test_catch_up_window_covers_the_rest_of_the_scheduled_day(utc_plus_two):
    s = MemoryMaintenanceSettings()
    plus_two = dt.timezone(dt.timedelta(hours=2))
    one_am = dt.datetime(2024, 5, 4, 1, 0, tzinfo=plus_two)
    assert s.scheduled_run_at(dt.datetime(2024, 5, 4, 0, 59, 59, tzinfo=plus_two)) is None
    assert s.scheduled_run_at(one_am) == one_am
    assert s.scheduled_run_at(dt.datetime(2024, 5, 4, 23, 59, tzinfo=plus_two)) == one_am
    assert s.scheduled_run_at(dt.datetime(2024, 5, 5, 1, 30, tzinfo=plus_two)) is None
    assert isinstance(s.should_run_at(), bool)
