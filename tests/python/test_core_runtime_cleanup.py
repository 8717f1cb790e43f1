import asyncio
import gc
import warnings
import weakref

import pytest

from vorn_memory.knowledge.runtime_cleanup import (
    _run_cleanup_callback,
    register_loop_cleanup_callback,
    register_loop_cleanup_callback_with_options,
)

CALLBACKS = "_vorn_memory_knowledge_cleanup_callbacks"
PATCHED = "_vorn_memory_knowledge_close_patched"
SKIP = "Skipping knowledge runtime cleanup during loop.close because the loop is still running"
FAILED = "knowledge_runtime_cleanup_failed action=loop_shutdown error_type=%s"


class RecordingLogger:
    def __init__(self):
        self.warnings = []

    def warning(self, message, *args):
        self.warnings.append((message, args))


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    if not loop.is_closed():
        type(loop).close(loop)


def recorder(log, name):
    def callback():
        log.append(name)

    return callback


def other_pair(loop, callback, logger):
    """A second component's registration, with its own attribute pair and runner."""

    def runner(loop, callback, *, logger):
        callback()

    register_loop_cleanup_callback_with_options(
        loop, callback, logger=logger, callbacks_attr="_other_callbacks",
        patched_attr="_other_patched", skip_warning_message="other skipped",
        run_cleanup_callback_on_loop=runner)


def test_callbacks_run_in_order_on_the_loop_then_it_closes(loop):
    logger, log = RecordingLogger(), []

    async def async_cleanup():
        assert asyncio.get_running_loop() is loop
        await asyncio.sleep(0)
        log.append("async")

    first = recorder(log, "first")
    register_loop_cleanup_callback(loop, first, logger=logger)
    wrapper = loop.close
    register_loop_cleanup_callback(loop, async_cleanup, logger=logger)
    register_loop_cleanup_callback(loop, first, logger=logger)
    assert loop.close is wrapper  # installed once
    assert getattr(loop, PATCHED) is True

    loop.close()
    assert log == ["first", "async", "first"]
    assert loop.is_closed()
    assert "close" not in vars(loop) and loop.close == type(loop).close.__get__(loop)
    assert getattr(loop, PATCHED) is False and getattr(loop, CALLBACKS) == []
    assert logger.warnings == []

    loop.close()  # a second close goes to the loop's own close; nothing runs again
    assert log == ["first", "async", "first"]


def test_a_failing_callback_is_contained(loop):
    logger, log = RecordingLogger(), []

    def broken():
        raise KeyError("secret detail")

    async def broken_async():
        raise ValueError("secret detail")

    for cb in (broken, broken_async, recorder(log, "after")):
        register_loop_cleanup_callback(loop, cb, logger=logger)
    loop.close()
    assert logger.warnings == [(FAILED, ("KeyError",)), (FAILED, ("ValueError",))]
    assert log == ["after"] and loop.is_closed()


def test_close_while_running_skips_and_a_later_registration_rearms(loop):
    logger, log = RecordingLogger(), []
    register_loop_cleanup_callback(loop, recorder(log, "kept"), logger=logger)

    async def close_from_inside():
        with pytest.raises(RuntimeError):
            loop.close()  # the loop's own close refuses a running loop

    loop.run_until_complete(close_from_inside())
    assert logger.warnings == [(SKIP, ())]
    assert log == [] and len(getattr(loop, CALLBACKS)) == 1
    assert getattr(loop, PATCHED) is False and "close" not in vars(loop)

    register_loop_cleanup_callback(loop, recorder(log, "new"), logger=logger)
    loop.close()
    assert log == ["kept", "new"] and loop.is_closed()


def test_two_pairs_chain_and_the_later_pair_runs_first(loop):
    logger, log = RecordingLogger(), []
    register_loop_cleanup_callback(loop, recorder(log, "k1"), logger=logger)
    other_pair(loop, recorder(log, "o1"), logger)
    register_loop_cleanup_callback(loop, recorder(log, "k2"), logger=logger)
    loop.close()
    assert log == ["o1", "k1", "k2"]
    assert loop.is_closed() and "close" not in vars(loop)
    assert getattr(loop, PATCHED) is False and getattr(loop, "_other_patched") is False


def test_a_loop_without_registrations_closes_as_before(loop):
    loop.close()
    assert loop.is_closed() and not hasattr(loop, CALLBACKS)


def test_cancellation_in_a_callback_reaches_the_closer(loop):
    logger, log = RecordingLogger(), []

    def cancelled():
        raise asyncio.CancelledError()

    register_loop_cleanup_callback(loop, cancelled, logger=logger)
    register_loop_cleanup_callback(loop, recorder(log, "lost"), logger=logger)
    with pytest.raises(asyncio.CancelledError):
        loop.close()
    assert not loop.is_closed() and log == [] and logger.warnings == []
    loop.close()  # now the loop's own close
    assert loop.is_closed() and log == []


def test_ordering_under_asyncio_run_including_registrations_made_during_cleanup():
    logger, log = RecordingLogger(), []
    seen = {}

    async def main():
        loop = asyncio.get_running_loop()
        seen["loop"] = loop

        async def first():
            log.append("k1")
            # A release that registers more clean-up while the loop is closing.
            register_loop_cleanup_callback(loop, recorder(log, "k-late"), logger=logger)
            other_pair(loop, recorder(log, "o-late"), logger)

        register_loop_cleanup_callback(loop, first, logger=logger)
        register_loop_cleanup_callback(loop, recorder(log, "k2"), logger=logger)
        other_pair(loop, recorder(log, "o1"), logger)
        return "done"

    assert asyncio.run(main()) == "done"
    assert log == ["o1", "k1", "k2", "o-late", "k-late"]
    loop = seen["loop"]
    assert loop.is_closed() and "close" not in vars(loop)
    assert getattr(loop, PATCHED) is False and getattr(loop, "_other_patched") is False


@pytest.mark.asyncio
async def test_run_cleanup_callback_awaits_and_contains_errors():
    logger, log = RecordingLogger(), []

    async def later():
        log.append("awaited")

    assert await _run_cleanup_callback(later, logger=logger) is None

    def fails():
        raise OSError("secret detail")

    await _run_cleanup_callback(fails, logger=logger)
    assert log == ["awaited"] and logger.warnings == [(FAILED, ("OSError",))]


def test_an_abandoned_armed_loop_is_still_collected():
    loop = asyncio.new_event_loop()
    register_loop_cleanup_callback(loop, lambda: None, logger=RecordingLogger())
    ref = weakref.ref(loop)
    del loop
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # an unclosed loop says so when collected
        gc.collect()
    assert ref() is None
