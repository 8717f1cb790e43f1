"""Provider error mapping from real HTTP client failures."""
import asyncio
import socket

import httpx
import pytest

from vorn_memory.clients.mem0.errors import resolve_mem0_error
from vorn_memory.errors import (
    BaseMem0Error,
    Mem0AuthError,
    Mem0OperationError,
    Mem0RateLimitError,
    Mem0ResponseError,
    Mem0TimeoutError,
    Mem0UnavailableError,
)


def status_error(status, headers=None):
    request = httpx.Request("GET", "http://127.0.0.1/memories")
    response = httpx.Response(status, headers=headers, request=request, text="secret body")
    try:
        response.raise_for_status()
    except httpx.HTTPStatusError as exc:
        return exc
    raise AssertionError(f"{status} raised nothing")


def check(error, cls, operation="memory.search"):
    assert type(error) is cls and isinstance(error, BaseMem0Error)
    assert error.debug_info == {"class_name": cls.__name__, "provider": "mem0", "operation": operation,
                                "error_type": error.debug_info["error_type"]}
    assert list(error.debug_info) == ["class_name", "provider", "operation", "error_type"]
    assert str(error) == cls.default_message or error.message == cls.default_message
    assert error.__cause__ is None


async def failure_from_real_client(make_server):
    """Runs one request against a loopback socket and returns what the client raised."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    make_server(sock)
    try:
        async with httpx.AsyncClient(timeout=0.3) as client:
            await client.get(f"http://127.0.0.1:{port}/memories")
    except httpx.HTTPError as exc:
        return exc
    finally:
        sock.close()
    raise AssertionError("request did not fail")


@pytest.mark.asyncio
async def test_real_time_out_and_refused_connection():
    # A listener that never answers: a read time-out, which the client also counts as transport.
    timeout = await failure_from_real_client(lambda s: s.listen(1))
    assert isinstance(timeout, httpx.TimeoutException) and isinstance(timeout, httpx.TransportError)
    error = resolve_mem0_error(timeout, operation="memory.add")
    check(error, Mem0TimeoutError, "memory.add")
    assert error.debug_info["error_type"] == type(timeout).__name__

    # Nothing listening: a refused connection.
    refused = await failure_from_real_client(lambda s: None)
    assert isinstance(refused, httpx.ConnectError)
    error = resolve_mem0_error(refused, operation="memory.add")
    check(error, Mem0UnavailableError, "memory.add")
    assert error.debug_info["error_type"] == "ConnectError"


@pytest.mark.parametrize("status, cls", [
    (401, Mem0AuthError), (403, Mem0AuthError), (429, Mem0RateLimitError),
    (400, Mem0ResponseError), (404, Mem0ResponseError), (409, Mem0ResponseError),
    (422, Mem0ResponseError), (499, Mem0ResponseError),
    (500, Mem0UnavailableError), (502, Mem0UnavailableError), (503, Mem0UnavailableError),
    (504, Mem0UnavailableError), (599, Mem0UnavailableError),
])
def test_status_errors(status, cls):
    error = resolve_mem0_error(status_error(status), operation="memory.search")
    check(error, cls)
    assert error.debug_info["error_type"] == "HTTPStatusError"
    assert "secret body" not in repr(error.debug_info) and "secret body" not in str(error)


def test_statuses_below_400_and_other_failures_are_operation_errors():
    request = httpx.Request("GET", "http://127.0.0.1/")
    for status in (302, 399):
        exc = httpx.HTTPStatusError("odd", request=request, response=httpx.Response(status, request=request))
        check(resolve_mem0_error(exc, operation="memory.search"), Mem0OperationError)
    for raw in (ValueError("v"), KeyError("k"), RuntimeError("engine says no")):
        error = resolve_mem0_error(raw, operation="")
        check(error, Mem0OperationError, "")
        assert error.debug_info["error_type"] == type(raw).__name__


@pytest.mark.parametrize("header, delay", [
    ("30", 30), ("0", 0), ("-5", 0), (" 12 ", 12), ("+7", 7),
    ("99999999999999999999999999", 2**63 - 1),          # clamped, never a failure
    ("1.5", None), ("", None), ("soon", None), ("Wed, 21 Oct 2015 07:28:00 GMT", None), (None, None),
])
def test_retry_after(header, delay):
    default = dict(Mem0RateLimitError.recovery)
    headers = {"retry-after": header} if header is not None else {}
    error = resolve_mem0_error(status_error(429, headers), operation="memory.search")
    check(error, Mem0RateLimitError)
    expected = dict(default, retry_after_seconds=delay) if delay is not None else default
    assert dict(error.recovery) == expected
    assert dict(Mem0RateLimitError.recovery) == default == {"retryable": True}


def test_delay_is_per_instance_and_only_for_rate_limits():
    first = resolve_mem0_error(status_error(429, {"Retry-After": "30"}), operation="memory.search")
    later = resolve_mem0_error(status_error(429), operation="memory.search")
    assert dict(first.recovery) == {"retryable": True, "retry_after_seconds": 30}
    assert "retry_after_seconds" not in dict(later.recovery)
    assert "retry_after_seconds" not in dict(Mem0RateLimitError.recovery)
    unavailable = resolve_mem0_error(status_error(503, {"Retry-After": "10"}), operation="memory.search")
    assert "retry_after_seconds" not in dict(unavailable.recovery)


@pytest.mark.asyncio
async def test_mapping_inside_a_running_loop_never_raises():
    errors = [resolve_mem0_error(exc, operation="memory.list")
              for exc in (asyncio.CancelledError(), httpx.ReadTimeout("t"), httpx.RemoteProtocolError("p"))]
    assert [type(e) for e in errors] == [Mem0OperationError, Mem0TimeoutError, Mem0UnavailableError]
