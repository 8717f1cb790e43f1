"""The user guide's tables of condition and setting rules are the rules the library applies: every
example a row gives is refused, before anything is called, with exactly the rule the row states,
and every operator the entry check knows has its row."""

import ast
import re
from pathlib import Path

import pytest

import vorn_memory.memory_manager as mm_module
from doubles.em import HashingEMInvoker
from test_facade_input_checks import RecordingClient
from vorn_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from vorn_memory import MemoryManager
from vorn_memory.builder import MemoryManagerConfigBuilder
from vorn_memory.errors import MemoryConfigurationError, MemoryInputError

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "user-guide.md"
OPERATORS = ("eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "contains", "icontains")


def table_after(header):
    """The rows (lists of cells) of the table whose header row starts with `header`."""
    lines = GUIDE.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return rows


def examples(cell):
    return re.findall(r"`([^`]+)`", cell.split(" (a model setting")[0])


CONDITION_ROWS = table_after("| operators or keys | take |")
SETTING_ROWS = table_after("| setting | rule |")
CONDITION_CASES = [(row[1], ex) for row in CONDITION_ROWS for ex in examples(row[2])]
SETTING_CASES = [(row[1], ex) for row in SETTING_ROWS for ex in examples(row[2])]


def test_the_tables_cover_every_operator_and_give_examples():
    named = {name for row in CONDITION_ROWS for name in re.findall(r"`(\w+)`", row[0])}
    assert set(OPERATORS) <= named
    assert all(examples(row[2]) for row in CONDITION_ROWS + SETTING_ROWS), "a row without example"


@pytest.mark.asyncio
@pytest.mark.parametrize("rule, example", CONDITION_CASES, ids=[c[1] for c in CONDITION_CASES])
async def test_each_condition_example_is_refused_with_its_rows_rule(monkeypatch, rule, example):
    client = RecordingClient()
    monkeypatch.setattr(mm_module, "build_from_env", lambda *a, **k: client)
    manager = MemoryManager(api_key="k")
    metadata = ast.literal_eval(example)
    for call in (lambda: manager.list_memories(user_id="u1", metadata=metadata),
                 lambda: manager.delete(user_id="u1", metadata=metadata)):
        with pytest.raises(MemoryInputError) as info:
            await call()
        assert info.value.debug_info["constraint"] == rule
    assert client.calls == []


@pytest.mark.parametrize("rule, example", SETTING_CASES, ids=[c[1] for c in SETTING_CASES])
def test_each_setting_example_is_refused_with_its_rows_rule(rule, example):
    names = {
        "builder": MemoryManagerConfigBuilder(),
        "lm_invoker": OpenAILMInvoker(model_name="m", api_key="k"),
        "em_invoker": HashingEMInvoker(),
    }
    with pytest.raises(MemoryConfigurationError) as info:
        eval(example, {}, names)  # an example of the guide's own table
    assert info.value.debug_info["constraint"].startswith(rule)
    assert names["builder"]._config == {}
