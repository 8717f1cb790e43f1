"""Engine method patches: the custom fact-extraction prompt on add and nested metadata filters."""

import asyncio
import inspect

import mem0.configs.prompts as engine_prompts
import mem0.memory.main as memory_main
import pytest

import patches_support
import vorn_memory.clients.mem0.sdk.mem0_sdk_patches as patches

Options = patches.Mem0SDKCompatOptions
TEMPLATE = engine_prompts.USER_MEMORY_EXTRACTION_PROMPT


@pytest.fixture(autouse=True)
def clean_patches():
    patches.uninstall_sdk_compat_patches()
    yield
    patches.uninstall_sdk_compat_patches()


class _Config:
    custom_fact_extraction_prompt = None


def _engine_classes(with_llm=True):
    """Engine-shaped classes whose add records what it receives."""

    class Memory:
        def __init__(self):
            self.config = _Config()
            self.calls = []

        def add(self, messages, *, user_id=None, agent_id=None, run_id=None, metadata=None,
                infer=True, memory_type=None, prompt=None):
            """Engine add."""
            self.calls.append((messages, dict(user_id=user_id, agent_id=agent_id, run_id=run_id,
                                              metadata=metadata, infer=infer,
                                              memory_type=memory_type, prompt=prompt)))
            return {"results": [], "seen_prompt": getattr(self, "custom_fact_extraction_prompt", None)}

        def _process_metadata_filters(self, metadata_filters):
            return "engine"

    if with_llm:
        class AsyncMemory(Memory):
            async def add(self, messages, *, user_id=None, agent_id=None, run_id=None, metadata=None,
                          infer=True, memory_type=None, prompt=None, llm=None):
                await asyncio.sleep(0)
                self.calls.append((messages, {"prompt": prompt, "llm": llm, "infer": infer}))
                return {"results": ["async"]}
    else:
        class AsyncMemory(Memory):
            async def add(self, messages, *, user_id=None, agent_id=None, run_id=None, metadata=None,
                          infer=True, memory_type=None, prompt=None):
                self.calls.append((messages, {"prompt": prompt}))
                return {"results": ["async"]}

    return Memory, AsyncMemory


def test_both_switches_off_changes_nothing():
    before = patches_support.engine_surfaces()
    assert patches._install_mem0_main_patches(Options()) is None
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def test_wrappers_present_the_engine_add():
    Memory, AsyncMemory = _engine_classes()
    original_sync, original_async = Memory.add, AsyncMemory.add
    stash = patches._Mem0MainPatchStash()
    patches._patch_mem0_main_custom_fact_extraction_add(stash, Memory, AsyncMemory)
    assert (stash.sync_add, stash.async_add) == (original_sync, original_async)
    assert Memory.add is not original_sync
    for wrapper, original in ((Memory.add, original_sync), (AsyncMemory.add, original_async)):
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
            original.__name__, original.__qualname__, original.__doc__, original.__module__)
        assert wrapper.__wrapped__ is original
        assert inspect.signature(wrapper) == inspect.signature(original)
    assert inspect.iscoroutinefunction(AsyncMemory.add)


def test_prompt_is_composed_stored_and_forwarded():
    Memory, AsyncMemory = _engine_classes()
    patches._patch_mem0_main_custom_fact_extraction_add(patches._Mem0MainPatchStash(), Memory, AsyncMemory)
    m = Memory()
    result = m.add("hi", user_id="u", prompt="Only food.")
    composed = "Only food.\n" + TEMPLATE
    assert m.custom_fact_extraction_prompt == composed == m.config.custom_fact_extraction_prompt
    assert result["seen_prompt"] == composed
    # The engine receives the caller's prompt and the wrapper's defaults for the rest.
    assert m.calls == [("hi", dict(user_id="u", agent_id=None, run_id=None, metadata=None,
                                   infer=True, memory_type=None, prompt="Only food."))]

    # Empty or no prompt: nothing stored, the earlier prompt stays; add still runs.
    for prompt in ("", None):
        m.add("again", prompt=prompt)
        assert m.custom_fact_extraction_prompt == composed
    assert len(m.calls) == 3

    # A prompt that already holds the template, anywhere, is stored as given.
    holding = TEMPLATE + " and more"
    m.add("x", prompt=holding)
    assert m.custom_fact_extraction_prompt == holding
    m.add("y", prompt="Second.")
    assert m.custom_fact_extraction_prompt == "Second.\n" + TEMPLATE


def test_procedural_memory_type_stores_nothing():
    Memory, AsyncMemory = _engine_classes()
    patches._patch_mem0_main_custom_fact_extraction_add(patches._Mem0MainPatchStash(), Memory, AsyncMemory)
    m = Memory()
    m.add("x", prompt="P", memory_type="procedural_memory")
    assert not hasattr(m, "custom_fact_extraction_prompt")
    assert m.calls[0][1]["memory_type"] == "procedural_memory" and m.calls[0][1]["prompt"] == "P"


def test_prompt_without_engine_template_and_without_config(monkeypatch):
    monkeypatch.delattr(engine_prompts, "USER_MEMORY_EXTRACTION_PROMPT")
    instance = type("Engine", (), {})()
    patches._set_custom_fact_extraction_prompt(instance, "Plain.", None)
    assert instance.custom_fact_extraction_prompt == "Plain."
    holder = type("Engine", (), {"config": None})()
    patches._set_custom_fact_extraction_prompt(holder, "Plain.", None)
    assert holder.custom_fact_extraction_prompt == "Plain." and holder.config is None


def test_template_name_of_newer_engines_preferred(monkeypatch):
    monkeypatch.setattr(engine_prompts, "USER_MEMORY_EXTRACTION_TEMPLATE_PROMPT", "TPL", raising=False)
    instance = type("Engine", (), {})()
    patches._set_custom_fact_extraction_prompt(instance, "P", None)
    assert instance.custom_fact_extraction_prompt == "P\nTPL"


def test_async_wrapper_forwards_llm_only_when_declared():
    for with_llm in (True, False):
        Memory, AsyncMemory = _engine_classes(with_llm)
        patches._patch_mem0_main_custom_fact_extraction_add(patches._Mem0MainPatchStash(), Memory, AsyncMemory)
        m = AsyncMemory()
        pending = m.add("hi", prompt="P", llm=None)
        assert not hasattr(m, "custom_fact_extraction_prompt")  # set when the add starts running
        assert asyncio.run(pending) == {"results": ["async"]}
        assert m.custom_fact_extraction_prompt == "P\n" + TEMPLATE
        expected = {"prompt": "P", "llm": None, "infer": True} if with_llm else {"prompt": "P"}
        assert m.calls == [("hi", expected)]


def test_wrapper_refuses_unknown_arguments_before_storing():
    Memory, AsyncMemory = _engine_classes()
    patches._patch_mem0_main_custom_fact_extraction_add(patches._Mem0MainPatchStash(), Memory, AsyncMemory)
    m = Memory()
    with pytest.raises(TypeError):
        m.add("x", prompt="P", surprise=1)
    with pytest.raises(TypeError):
        m.add("x", "positional user")
    with pytest.raises(TypeError):
        Memory.add(m, "x", llm=1)  # only the asynchronous add takes llm
    assert not hasattr(m, "custom_fact_extraction_prompt") and m.calls == []


def test_engine_errors_pass_through():
    Memory, AsyncMemory = _engine_classes()

    async def failing(self, messages, **kwargs):
        raise LookupError("engine")

    AsyncMemory.add = failing
    patches._patch_mem0_main_custom_fact_extraction_add(patches._Mem0MainPatchStash(), Memory, AsyncMemory)
    with pytest.raises(LookupError, match="engine"):
        asyncio.run(AsyncMemory().add("x"))


def test_call_with_supported_kwargs_drops_undeclared():
    seen = {}

    def target(self, messages, prompt=None):
        seen.update(self=self, messages=messages, prompt=prompt)
        return "done"

    out = patches._call_with_supported_kwargs(target, inspect.signature(target), "me", "msgs",
                                              {"prompt": "p", "llm": 1})
    assert out == "done" and seen == {"self": "me", "messages": "msgs", "prompt": "p"}


# --- nested metadata filters ----------------------------------------------------------------

WORKED = [
    ({"role": "user", "metadata": {"priority": {"gte": 3}, "topic": "food"}},
     {"role": "user", "priority": {"gte": 3}, "topic": "food"}),
    ({"AND": [{"role": "user"}, {"score": {"gt": 0.5}}], "category": "*"},
     {"role": "user", "score": {"gt": 0.5}, "category": "*"}),
    ({"OR": [{"source": "u1"}, {"metadata": {"target": "u1"}}]},
     {"$or": [{"source": "u1"}, {"target": "u1"}]}),
    ({"NOT": [{"role": {"in": ["system", "tool"]}}]}, {"$not": [{"role": {"in": ["system", "tool"]}}]}),
    ({"age": {"gte": 18, "lte": 65}}, {"age": {"gte": 18, "lte": 65}}),
    # Conditions on one key combine; neither bound is lost.
    ({"AND": [{"age": {"gte": 18}}, {"age": {"lte": 65}}]}, {"age": {"gte": 18, "lte": 65}}),
    ({"age": {"gte": 18}, "metadata": {"age": {"lte": 65}}}, {"age": {"gte": 18, "lte": 65}}),
    # A key or operator met again with another operand keeps both conditions: a later one that
    # replaced the earlier widened the read ("gte 21" then "gte 18" read as "gte 18").
    ({"AND": [{"age": {"gte": 18}}, {"age": {"gte": 21, "ne": 30}}]},
     {"age": {"gte": 18, "ne": 30}, "AND": [{"age": {"gte": 21}}]}),
    ({"role": "user", "AND": [{"role": "assistant"}]},
     {"role": "user", "AND": [{"role": "assistant"}]}),
    ({"AND": [{"role": "assistant"}], "role": "user"},
     {"role": "assistant", "AND": [{"role": "user"}]}),
    ({"AND": [{"role": "user"}], "role": "user"}, {"role": "user"}),
    ({"metadata": {"metadata": {"x": 1}}}, {"x": 1}),
    ({"metadata": "plain"}, {"metadata": "plain"}),
    ({"OR": [{"AND": [{"a": 1}]}]}, {"$or": [{"AND": [{"a": 1}]}]}),
    ({"AND": []}, {}),
    ({"tags": {}}, {}),
    ({}, {}),
    ({"or": [{"a": 1}]}, {"or": [{"a": 1}]}),
    ({"OR": [{"a": 1}], "$or": "plain"}, {"$or": [{"a": 1}], "AND": [{"$or": "plain"}]}),
    ({"AND": [{"$or": "x"}], "OR": [{}]}, {"$or": "x", "AND": [{"$or": [{}]}]}),
]

REFUSED = [
    ({"color": {"like": "red"}}, "Unsupported metadata filter operator: like"),
    ({"metadata": {"deep": {"eq": 1, "regex": "x", "bad": 2}}}, "Unsupported metadata filter operator: regex"),
    ({"OR": []}, "OR operator requires a non-empty list of conditions"),
    ({"OR": {"a": 1}}, "OR operator requires a non-empty list of conditions"),
    ({"AND": {"a": 1}}, "AND operator requires a list of conditions"),
    ({"AND": ({"a": 1},)}, "AND operator requires a list of conditions"),
    ({"AND": [{"a": 1}], "NOT": []}, "NOT operator requires a non-empty list of conditions"),
]


@pytest.fixture
def filter_engines():
    """Instances of both engine classes with the nested-filter patch installed."""
    patches.install_sdk_compat_patches(None, Options(enable_nested_metadata_filters=True))
    return [object.__new__(memory_main.Memory), object.__new__(memory_main.AsyncMemory)]


@pytest.mark.parametrize("tree, expected", WORKED)
def test_worked_examples_on_both_engine_classes(filter_engines, tree, expected):
    for engine in filter_engines:
        assert engine._process_metadata_filters(tree) == expected


@pytest.mark.parametrize("tree, message", REFUSED)
def test_refused_trees(filter_engines, tree, message):
    for engine in filter_engines:
        with pytest.raises(ValueError, match=f"^{message.replace('$', '[$]')}$"):
            engine._process_metadata_filters(tree)


def test_operands_are_the_callers_objects_and_results_are_new():
    values = ["a", "b"]
    operand = [1, 2]
    tree = {"tags": values, "n": {"in": operand}, "metadata": {"m": {"nin": operand}}}
    result = patches._compat_process_metadata_filters(None, tree)
    assert result["tags"] is values and result["n"]["in"] is operand and result["m"]["nin"] is operand
    assert list(result["n"]) == ["in"]
    assert tree == {"tags": values, "n": {"in": operand}, "metadata": {"m": {"nin": operand}}}


def test_branches_that_are_not_mappings_fail_clearly():
    with pytest.raises(TypeError, match="must be mappings"):
        patches._compat_process_metadata_filters(None, {"OR": ["a"]})
    with pytest.raises(TypeError, match="must be mappings"):
        patches._compat_process_metadata_filters(None, ["not", "a", "tree"])


def test_clause_handlers_change_the_mapping_in_place():
    processed = {"$or": "old", "x": 1}
    patches._merge_compat_metadata_or(processed, [{"metadata": {"a": 1}}])
    patches._merge_compat_metadata_and(processed, [{"x": 2}])
    patches._merge_compat_metadata_not(processed, [{"b": {"ne": 3}}])
    # What was there stays; the later list and value join it under AND.
    assert processed == {"$or": "old", "x": 1, "AND": [{"$or": [{"a": 1}]}, {"x": 2}],
                         "$not": [{"b": {"ne": 3}}]}
    assert patches._compat_process_metadata_condition("k", "*") == {"k": "*"}


def test_only_prompt_switch_leaves_filters_alone():
    before = patches_support.engine_surfaces()
    stash = patches._install_mem0_main_patches(Options(enable_custom_fact_extraction_prompt=True))
    try:
        assert stash.sync_process_metadata_filters is None and stash.async_process_metadata_filters is None
        after = patches_support.engine_surfaces()
        assert after["Memory._process_metadata_filters"] is before["Memory._process_metadata_filters"]
        assert after["Memory.add"] is not before["Memory.add"]
    finally:
        patches._restore_mem0_main_add_and_metadata_filters(stash)
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())


def test_only_filter_switch_leaves_add_alone():
    before = patches_support.engine_surfaces()
    stash = patches._install_mem0_main_patches(Options(enable_nested_metadata_filters=True))
    try:
        assert stash.sync_add is None and stash.async_add is None
        assert memory_main.Memory.add is before["Memory.add"]
        assert memory_main.AsyncMemory._process_metadata_filters is patches._compat_process_metadata_filters
        # The restore of a filter-only record leaves both adds untouched.
        memory_main.Memory.add = sentinel = lambda self, messages: None
        patches._restore_mem0_main_add_and_metadata_filters(stash)
        assert memory_main.Memory.add is sentinel
    finally:
        memory_main.Memory.add = before["Memory.add"]
    patches_support.assert_same_surfaces(before, patches_support.engine_surfaces())
