"""A caller that gives up at a named point of a call, not after a time: on a busy machine a short
time limit may run out before the call has reached the point a test is about."""

from __future__ import annotations

import asyncio
import threading


async def give_up_when(call, ready):
    """Awaits `call` and gives up on it as `asyncio.wait_for` does when its time is up (the call
    is cancelled and TimeoutError raised) once `ready` holds: an awaitable, or a threading.Event
    that another thread sets. Returns the call's result if it ends first."""
    if isinstance(ready, threading.Event):
        ready = _set(ready)
    async with asyncio.timeout(None) as limit:
        trigger = asyncio.ensure_future(ready)

        def now(done):
            if not done.cancelled() and done.exception() is None:
                limit.reschedule(asyncio.get_running_loop().time())

        trigger.add_done_callback(now)
        try:
            return await call
        finally:
            trigger.remove_done_callback(now)
            trigger.cancel()


async def _set(event: threading.Event) -> None:
    # Looked at on the loop's turns: a thread's wait could not be given up with the call.
    while not event.is_set():
        await asyncio.sleep(0.005)
