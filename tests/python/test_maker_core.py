"""vorn_core: records, errors, loggers, the component base and cosine similarity."""

import asyncio
import logging
import pickle

import pytest

from vorn_core import BaseError, Chunk, Component, Edge, LoggerManager, Node, main
from vorn_core.exceptions import DebugInfo
from vorn_core.schema.component import main as main_from_component_module
from vorn_core.utils.similarity import cosine


class MemoryErrorRoot(BaseError):
    abstract = True


class InputInvalid(MemoryErrorRoot, ValueError):
    code = "TEST-INPUT-INVALID"
    default_message = "The input is invalid."
    recovery = "not retryable"
    provider = "tests"


def test_chunk_defaults_and_independent_containers():
    a, b = Chunk(content="x"), Chunk(content="y")
    assert a.id != b.id and len(a.id) == 36
    assert a.metadata == {} and a.metadata is not b.metadata
    assert a.score is None
    assert Chunk(id="1", content="c", score=1).score == 1.0


def test_node_and_edge_deep_copy_with_update_leaves_original_alone():
    node = Node(id="n1", type="Person", metadata={"tags": ["a"]})
    copy = node.model_copy(update={"id": "memory:u:person:n1"}, deep=True)
    copy.metadata["tags"].append("b")
    assert (node.id, node.metadata) == ("n1", {"tags": ["a"]})
    assert copy.id == "memory:u:person:n1"
    edge = Edge(id="e", type="KNOWS", source_id="a", target_id="b", metadata=None)
    assert edge.metadata is None
    assert edge.model_copy(update={"source_id": "x"}, deep=True).source_id == "x"


def test_error_keywords_defaults_and_class_attributes():
    plain = InputInvalid()
    assert str(plain) == "The input is invalid." and plain.debug_info == {}
    info: DebugInfo = {"class_name": "InputInvalid", "missing_fields": ["conversation_id"]}
    custom = InputInvalid(message="bad", debug_info=info)
    assert custom.message == "bad" and custom.debug_info is info
    assert (custom.code, custom.provider) == ("TEST-INPUT-INVALID", "tests")
    with pytest.raises(TypeError):
        InputInvalid("positional message")
    # Caught by every base, the built-in one included.
    for base in (InputInvalid, MemoryErrorRoot, BaseError, ValueError):
        with pytest.raises(base):
            raise InputInvalid() from KeyError("cause")


def test_error_recovery_is_replaceable_per_instance():
    error = InputInvalid()
    error.recovery = "retry later"
    assert error.recovery == "retry later"
    assert InputInvalid.recovery == "not retryable" and InputInvalid().recovery == "not retryable"


def test_abstract_error_roots_cannot_be_constructed():
    with pytest.raises(TypeError, match="abstract"):
        MemoryErrorRoot()
    with pytest.raises(TypeError):
        BaseError()
    assert MemoryErrorRoot.abstract is True and InputInvalid.abstract is False


def test_error_survives_pickling():
    error = pickle.loads(pickle.dumps(InputInvalid(message="m", debug_info={"operation": "add"})))
    assert isinstance(error, InputInvalid) and error.message == "m"
    assert error.debug_info == {"operation": "add"}


def test_logger_is_named_formats_percent_style_and_never_raises(caplog):
    logger = LoggerManager().get_logger("vorn_memory.clients.utils")
    assert logger.name == "vorn_memory.clients.utils"
    with caplog.at_level(logging.DEBUG, logger="vorn_memory.clients.utils"):
        logger.warning("memory_time_parse_failed error_type=%s", "ValueError")
        logger.error("two args %s %s", "only-one")  # a bad format must not raise
        logger.error(object())
    messages = [r.getMessage() for r in caplog.records if r.name == "vorn_memory.clients.utils"]
    assert "memory_time_parse_failed error_type=ValueError" in messages
    assert all(r.levelno >= logging.WARNING for r in caplog.records)


def test_logger_swallows_failing_handlers():
    class Exploding(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler down")

        def handleError(self, record):  # noqa: N802 - force the error to surface
            raise RuntimeError("handler down")

    std = logging.getLogger("tests.maker.exploding")
    handler = Exploding()
    std.addHandler(handler)
    try:
        LoggerManager().get_logger("tests.maker.exploding").error("x %s", 1)
    finally:
        std.removeHandler(handler)


class Dispatching(Component):
    def __init__(self):
        super().__init__()

    async def _run(self, **kwargs):
        return ("run", kwargs)


class WithMain(Dispatching):
    @main
    async def execute(self, *, value):
        return ("main", value)


class WithMainCalled(Component):
    @main_from_component_module()
    def execute(self, **kwargs):
        return kwargs


def test_component_runs_main_entry_or_run():
    assert asyncio.run(Dispatching().run(a=1)) == ("run", {"a": 1})
    component = WithMain()
    assert component.get_main() == component.execute
    assert asyncio.run(component.run(value=2)) == ("main", 2)
    # A synchronous main entry, marker applied with parentheses.
    assert asyncio.run(WithMainCalled().run(k="v")) == {"k": "v"}
    with pytest.raises(NotImplementedError):
        asyncio.run(Component().run())


@pytest.mark.parametrize(
    ("vector", "vectors", "expected"),
    [
        ([1, 0], [[1, 0], [0, 1], [-1, 0]], [1.0, 0.0, -1.0]),
        ([3, 4], [[6, 8], [4, -3]], [1.0, 0.0]),
        ([0, 0], [[1, 1]], [0.0]),
        ([1, 1], [], []),
    ],
)
def test_cosine_scores_each_vector_in_order(vector, vectors, expected):
    assert cosine(vector, vectors) == pytest.approx(expected)


def test_cosine_refuses_mismatched_dimensions():
    with pytest.raises(ValueError):
        cosine([1, 0], [[1, 0, 0]])
