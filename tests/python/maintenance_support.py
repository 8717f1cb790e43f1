"""Substitutes for the deduplication package in the maintenance tests, used only when it is absent
from the build; and when a test's due window would not last it."""

import datetime
import importlib
import sys
import types

import pytest


class SubstituteDedupeResult:
    """Counters record used only while the deduplication package is not in the build."""

    def __init__(self):
        self.merged_groups = 0

    def __eq__(self, other):
        return type(other) is type(self) and vars(other) == vars(self)


class SubstituteDedupeJob:
    def __init__(self, *, memory_client, scanner, mutation_coordinator=None):
        self.args = (memory_client, scanner, mutation_coordinator)

    async def run(self, **kwargs):
        return SubstituteDedupeResult()


@pytest.fixture(autouse=True)
def dedupe_modules(monkeypatch):
    """The deduplication package belongs to another subsystem; stand in for it when absent."""
    try:
        importlib.import_module("vorn_memory.dedupe.semantic.job")
        importlib.import_module("vorn_memory.dedupe.semantic.models")
    except ImportError:
        job = types.ModuleType("vorn_memory.dedupe.semantic.job")
        job.SemanticMemoryDedupeJob = SubstituteDedupeJob
        models = types.ModuleType("vorn_memory.dedupe.semantic.models")
        models.SemanticMemoryDedupeRunResult = SubstituteDedupeResult
        monkeypatch.setitem(sys.modules, "vorn_memory.dedupe.semantic.job", job)
        monkeypatch.setitem(sys.modules, "vorn_memory.dedupe.semantic.models", models)


def near_local_midnight(minutes_back: float = 2) -> bool:
    """Whether a due window opened `minutes_back` minutes ago would not last the test: it began on
    another day, or the day (and so the window) ends within the next two minutes."""
    now = datetime.datetime.now().astimezone()
    return ((now - datetime.timedelta(minutes=minutes_back)).date() != now.date()
            or (now + datetime.timedelta(minutes=2)).date() != now.date())
