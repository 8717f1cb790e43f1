"""C++ coroutines as host coroutine objects, and C++ errors as host errors."""

import asyncio
import collections.abc
import gc
import re
import sys
import tracemalloc
import types
import warnings
import weakref

import pytest

import _vorn_kernel_probe as probe


async def native(value, ticks=1):
    for _ in range(ticks):
        await asyncio.sleep(0)
    return value


@types.coroutine
def generator_based(value):
    yield
    return value


class CustomAwaitable:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield
        return self.value


def drive(coro, *, throw=None):
    """Runs a coroutine by hand to its end; returns (values it yielded, its return value)."""
    yielded = []
    try:
        yielded.append(coro.throw(throw) if throw else coro.send(None))
        while True:
            yielded.append(coro.send(None))
    except StopIteration as stop:
        return yielded, stop.value


def guards_alive():
    made, destroyed = probe.guards()
    return made - destroyed


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class TestAwaiting:
    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "make",
        [
            pytest.param(lambda: native("v", 3), id="native coroutine"),
            pytest.param(lambda: asyncio.ensure_future(native("v")), id="task"),
            pytest.param(lambda: probe.await_value(native("v")), id="C++ coroutine"),
            pytest.param(lambda: generator_based("v"), id="types.coroutine generator"),
            pytest.param(lambda: CustomAwaitable("v"), id="__await__ object"),
        ],
    )
    async def test_gets_the_value_of_any_host_awaitable(self, make):
        assert await probe.await_value(make()) == "v"

    @pytest.mark.asyncio
    async def test_future_resolved_later(self):
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_later(0.01, fut.set_result, "late")
        assert await probe.await_value(fut) == "late"

    def test_futures_go_up_to_the_loop_unchanged(self):
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            coro = probe.await_pair(fut)
            assert coro.send(None) is fut
            fut.set_result("r")
            with pytest.raises(StopIteration) as stop:
                coro.send(None)
            assert stop.value.value == ("r", 1)
        finally:
            loop.close()

    @pytest.mark.parametrize(
        "value", [(1, 2), (), ("one",), None, [1], ValueError("returned, not raised")]
    )
    def test_return_value_arrives_intact(self, value):
        assert drive(probe.return_now(value)) == ([], value)
        yielded, result = drive(probe.await_pair(native(value)))
        assert yielded == [None] and result == (value, 1)

    @pytest.mark.asyncio
    async def test_cpp_coroutine_awaits_cpp_coroutine(self):
        assert await probe.nested(probe.await_value(native(9, 2))) == 9

    @pytest.mark.asyncio
    async def test_attribute_accessor_is_awaitable(self):
        assert await probe.await_attr(types.SimpleNamespace(job=native("attr")), "job") == "attr"

    def test_asyncio_run_takes_it(self):
        assert asyncio.run(probe.await_pair(native("run"))) == ("run", 1)

    @pytest.mark.asyncio
    async def test_sequence_of_awaits_in_one_frame(self):
        fut = asyncio.get_running_loop().create_future()
        fut.set_result("done")
        assert await probe.await_each([native(1), fut, CustomAwaitable(3)]) == [1, "done", 3]

    @pytest.mark.asyncio
    async def test_non_awaitable_raises_type_error_inside(self):
        with pytest.raises(TypeError, match="'int' object can't be awaited"):
            await probe.await_value(5)
        caught, value = await probe.catch_then(5, native("after"))
        assert caught.startswith("TypeError") and value == "after"

    @pytest.mark.asyncio
    async def test_thousand_run_concurrently_under_gather(self):
        gate = asyncio.get_running_loop().create_future()
        waiting = 0
        peak = 0

        async def wait_gate(i):
            nonlocal waiting, peak
            waiting += 1
            peak = max(peak, waiting)
            await gate
            waiting -= 1
            return i

        async def open_gate():
            await asyncio.sleep(0.01)
            gate.set_result(None)

        results, _ = await asyncio.gather(
            asyncio.gather(*(probe.await_value(wait_gate(i)) for i in range(1000))), open_gate()
        )
        assert results == list(range(1000))
        assert peak == 1000

    @pytest.mark.asyncio
    async def test_create_task_accepts_it(self):
        coro = probe.await_value(native("t"))
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        task = asyncio.create_task(coro)
        assert "await_value" in repr(task)
        assert await task == "t"

    def test_names(self):
        coro = probe.named(CustomAwaitable(0))
        assert coro.__qualname__ == "Probe.named" and coro.__name__ == "named"
        assert "Probe.named" in repr(coro)
        coro.close()
        coro = probe.await_value(None)
        assert coro.__qualname__ == "await_value"
        coro.close()


class TestErrors:
    @pytest.mark.asyncio
    async def test_cpp_catches_host_exception_and_continues(self):
        async def failing():
            await asyncio.sleep(0)
            raise KeyError("k")

        assert await probe.catch_then(failing(), native(7)) == ("KeyError: 'k'", 7)
        fut = asyncio.get_running_loop().create_future()
        fut.set_exception(OSError("disk"))
        assert await probe.catch_then(fut, native(8)) == ("OSError: disk", 8)

    @pytest.mark.asyncio
    @pytest.mark.parametrize(
        "kind, exc_type, message",
        [
            ("runtime_error", RuntimeError, "plain C++ failure"),
            ("invalid_argument", ValueError, "bad C++ argument"),
            ("key_error", KeyError, "missing key"),
            ("probe_error", probe.ProbeError, "registered C++ failure"),
            ("host", LookupError, "host"),
            ("stop_iteration", RuntimeError, "coroutine raised StopIteration"),
            ("unknown", SystemError, "could not be translated"),
        ],
    )
    async def test_uncaught_exception_finishes_the_coroutine(self, kind, exc_type, message):
        coro = probe.fail_after(native(0), kind)
        with pytest.raises(exc_type, match=re.escape(message)) as info:
            await coro
        if kind == "stop_iteration":
            assert isinstance(info.value.__cause__, StopIteration)
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            await coro

    def test_raise_helpers_attach_cause_and_context_as_documented(self):
        def raised(fn, *args):
            try:
                raise KeyError("being handled")
            except KeyError:
                try:
                    fn(*args)
                except ValueError as e:
                    return e
            raise AssertionError("nothing raised")

        plain = raised(probe.raise_plain, ValueError("p"))
        assert isinstance(plain.__context__, KeyError) and plain.__cause__ is None

        bare = raised(probe.raise_bare, ValueError("b"))
        assert bare.__cause__ is None and bare.__context__ is None
        assert bare.__suppress_context__ is True

        cause = OSError("root")
        chained = raised(probe.raise_from, ValueError("c"), cause)
        assert chained.__cause__ is cause and isinstance(chained.__context__, KeyError)

        with pytest.raises(TypeError):
            probe.raise_bare("not an exception")


class TestProtocol:
    def test_await_returns_self_and_reuse_is_refused(self):
        coro = probe.await_value(generator_based(1))
        assert coro.__await__() is coro
        assert drive(coro) == ([None], 1)
        for again in (lambda: coro.send(None), lambda: next(coro), lambda: coro.throw(KeyError())):
            with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
                again()
        coro.close()  # closing a finished coroutine is a no-op

    def test_send_non_none_to_just_started(self):
        coro = probe.await_value(generator_based(1))
        with pytest.raises(TypeError, match="just-started"):
            coro.send(1)
        assert drive(coro) == ([None], 1)

    @pytest.mark.parametrize(
        "args",
        [
            pytest.param((ValueError("boom"),), id="instance"),
            pytest.param((ValueError, "boom"), id="type and value"),
            pytest.param((ValueError, ValueError("boom"), None), id="type, instance, traceback"),
        ],
    )
    def test_throw_reaches_the_cpp_frame(self, args):
        loop = asyncio.new_event_loop()
        try:
            fut = loop.create_future()
            coro = probe.catch_then(fut, generator_based("then"))
            assert coro.send(None) is fut
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                assert coro.throw(*args) is None  # caught in C++, now awaiting `then`
            assert drive(coro) == ([], ("ValueError: boom", "then"))
        finally:
            loop.close()

    def test_throw_before_start_ends_it(self):
        coro = probe.guarded(generator_based(1))
        with pytest.raises(KeyError):
            coro.throw(KeyError("early"))
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)

    def test_throw_argument_errors(self):
        coro = probe.await_value(generator_based(1))
        coro.send(None)
        with pytest.raises(TypeError, match="BaseException"):
            coro.throw(1)
        with pytest.raises(TypeError, match="separate value"), warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            coro.throw(ValueError("x"), 1)
        coro.close()

    def test_reentrant_send_is_refused(self):
        seen = []

        def reenter():
            try:
                coro.send(None)
            except ValueError as e:
                seen.append(str(e))
            yield
            return "ok"

        coro = probe.await_value(types.coroutine(reenter)())
        assert drive(coro) == ([None], "ok")
        assert seen == ["coroutine already executing"]


class TestCleanup:
    @pytest.mark.asyncio
    @pytest.mark.parametrize("how", ["cancel", "wait_for timeout", "cancel nested"])
    async def test_cancellation_reaches_delegate_and_frame_cleans_up(self, how):
        seen = []

        async def delegate():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        before = probe.guards()
        frames = 1
        if how == "cancel nested":
            frames = 2
            task = asyncio.create_task(probe.guarded(probe.guarded(delegate())))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        elif how == "cancel":
            task = asyncio.create_task(probe.guarded(delegate()))
            await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(probe.guarded(delegate()), 0.01)
        after = probe.guards()
        assert seen == ["cancelled"]
        assert after[0] == before[0] + frames and after[1] == before[1] + frames

    @pytest.mark.asyncio
    async def test_cancellation_swallowed_by_delegate_lets_frame_continue(self):
        async def stubborn():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                return "kept going"

        task = asyncio.create_task(probe.await_pair(stubborn()))
        await asyncio.sleep(0.01)
        task.cancel()
        assert await task == ("kept going", 1)

    def test_close_unfinished_closes_delegate_and_runs_cleanup(self):
        closed = []

        @types.coroutine
        def delegate():
            try:
                yield
            finally:
                closed.append(True)

        alive = guards_alive()
        coro = probe.guarded(delegate())
        coro.send(None)
        assert guards_alive() == alive + 1
        coro.close()
        assert closed == [True] and guards_alive() == alive
        with pytest.raises(RuntimeError, match="cannot reuse"):
            coro.send(None)
        coro.close()

    def test_abandoned_started_coroutine_cleans_up_when_dropped(self):
        closed = []

        @types.coroutine
        def delegate():
            try:
                yield
            finally:
                closed.append(True)

        alive = guards_alive()
        coro = probe.guarded(delegate())
        coro.send(None)
        del coro
        assert closed == [True] and guards_alive() == alive

    def test_never_awaited_warns_and_releases_arguments(self):
        sentinel = object()
        refs = sys.getrefcount(sentinel)
        coro = probe.return_now(sentinel)
        assert sys.getrefcount(sentinel) == refs + 1
        with pytest.warns(RuntimeWarning, match="coroutine 'return_now' was never awaited"):
            del coro
            gc.collect()
        assert sys.getrefcount(sentinel) == refs

    def test_reference_cycle_through_awaited_object_is_collected(self):
        class Holder:
            def __await__(self):
                yield self
                return None

        alive = guards_alive()
        coro = probe.guarded_call(Holder)
        holder = coro.send(None)
        holder.coro = coro  # coro -> delegate -> holder -> coro
        ref = weakref.ref(coro)
        del coro, holder
        gc.collect()
        assert ref() is None
        assert guards_alive() == alive


class TestNoLeaks:
    @pytest.mark.asyncio
    async def test_hundred_thousand_awaits_stay_flat(self):
        sentinel = object()
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(sentinel)

        async def rounds(n):
            for _ in range(n):
                assert await probe.guarded(fut) is sentinel
            assert await probe.await_n(lambda: fut, n) is sentinel

        async def failing():
            raise KeyError("k")

        async def error_rounds(n):
            for _ in range(n):
                await probe.catch_then(failing(), fut)

        await rounds(1_000)  # warm up caches and freelists
        await error_rounds(100)
        gc.collect()
        refs = sys.getrefcount(sentinel)
        alive = guards_alive()
        rss = rss_bytes()
        tracemalloc.start()
        try:
            first, _ = tracemalloc.get_traced_memory()
            await rounds(100_000)
            await error_rounds(10_000)
            gc.collect()
            last, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert sys.getrefcount(sentinel) == refs
        assert guards_alive() == alive
        assert last - first < 64 * 1024
        # C++ frames are not traced by tracemalloc; 100,000 leaked frames would be megabytes.
        assert rss_bytes() - rss < 4 * 1024 * 1024
