import pytest
from vorn_core.exceptions import BaseError

import vorn_memory.errors as errors
from vorn_memory.memory_maintenance.errors import MemoryMaintenanceLeaseLostError

OPERATION_FAILED = (
    "The memory operation could not be completed. Please try again. If it keeps failing, "
    "contact support."
)

# name: (code, default message, recovery)
CONCRETE = {
    "MemoryConfigurationError": (
        "VORN-MEM-CONFIG-INVALID",
        "The memory configuration is invalid. Correct the configuration and try again.",
        {"retryable": False},
    ),
    "MemoryInputError": (
        "VORN-MEM-INPUT-INVALID",
        "The memory request is invalid. Correct the input and try again.",
        {"retryable": False},
    ),
    "MemoryOperationError": ("VORN-MEM-OPERATION-FAILED", OPERATION_FAILED, {"retryable": False}),
    "ChatHistoryInputError": (
        "VORN-MEM-CHAT-HISTORY-INPUT-INVALID",
        "The chat history request is invalid. Correct the input and try again.",
        {"retryable": False},
    ),
    "ChatHistoryConfigurationError": (
        "VORN-MEM-CHAT-HISTORY-CONFIG-INVALID",
        "The chat history configuration is invalid. Correct the configuration and try again.",
        {"retryable": False},
    ),
    "Mem0AuthError": (
        "VORN-MEM-MEM0-AUTH",
        "The memory provider rejected the credentials. Verify the provider credentials and try "
        "again.",
        {"retryable": False, "escalate_when": "verified credentials still fail"},
    ),
    "Mem0TimeoutError": (
        "VORN-MEM-MEM0-TIMEOUT",
        "The memory provider did not respond in time. Please try again shortly.",
        {"retryable": True},
    ),
    "Mem0UnavailableError": (
        "VORN-MEM-MEM0-UNAVAILABLE",
        "The memory provider is unavailable. Please try again later.",
        {"retryable": True},
    ),
    "Mem0RateLimitError": (
        "VORN-MEM-MEM0-RATE-LIMIT",
        "The memory provider is rate limiting requests. Please try again shortly.",
        {"retryable": True},
    ),
    "Mem0ResponseError": (
        "VORN-MEM-MEM0-RESPONSE",
        "The memory provider returned an invalid response. Correct the request or contact "
        "support if it continues.",
        {"retryable": False},
    ),
    "Mem0OperationError": ("VORN-MEM-MEM0-OPERATION-FAILED", OPERATION_FAILED, {"retryable": False}),
}

BASES = {
    "BaseMemoryError": (BaseError,),
    "MemoryConfigurationError": ("BaseMemoryError", ValueError, RuntimeError),
    "MemoryInputError": ("BaseMemoryError", ValueError),
    "MemoryOperationError": ("BaseMemoryError",),
    "BaseChatHistoryError": ("BaseMemoryError",),
    "ChatHistoryInputError": ("BaseChatHistoryError", ValueError),
    "ChatHistoryConfigurationError": ("BaseChatHistoryError", ValueError),
    "BaseMemoryProviderError": ("BaseMemoryError",),
    "BaseMem0Error": ("BaseMemoryProviderError",),
    "Mem0AuthError": ("BaseMem0Error",),
    "Mem0TimeoutError": ("BaseMem0Error",),
    "Mem0UnavailableError": ("BaseMem0Error",),
    "Mem0RateLimitError": ("BaseMem0Error",),
    "Mem0ResponseError": ("BaseMem0Error",),
    "Mem0OperationError": ("BaseMem0Error",),
}
ABSTRACT = ["BaseMemoryError", "BaseChatHistoryError", "BaseMemoryProviderError", "BaseMem0Error"]
MEM0_FAMILY = {"Mem0AuthError", "Mem0TimeoutError", "Mem0UnavailableError", "Mem0RateLimitError",
               "Mem0ResponseError", "Mem0OperationError"}


def build(cls):
    if cls is MemoryMaintenanceLeaseLostError:
        return cls()
    return cls(debug_info={"class_name": cls.__name__, "operation": "memory.add"})


def test_tree_in_definition_order_with_its_bases():
    names = [n for n in vars(errors) if n in BASES]
    assert names == list(BASES)
    for name, bases in BASES.items():
        cls = getattr(errors, name)
        assert cls.__module__ == "vorn_memory.errors"
        assert cls.__bases__ == tuple(getattr(errors, b) if isinstance(b, str) else b for b in bases)
        assert vars(cls).get("abstract", False) is (name in ABSTRACT)


@pytest.mark.parametrize("name", list(CONCRETE))
def test_concrete_class_code_message_and_recovery(name):
    code, message, recovery = CONCRETE[name]
    cls = getattr(errors, name)
    assert (cls.code, cls.default_message) == (code, message)
    assert cls.recovery == recovery and list(cls.recovery) == list(recovery)
    err = build(cls)
    assert (err.code, err.message, str(err)) == (code, message, message)
    assert err.recovery == recovery
    assert err.debug_info == {"class_name": name, "operation": "memory.add"}


def test_codes_are_distinct_and_recoveries_unshared():
    classes = [getattr(errors, n) for n in CONCRETE] + [MemoryMaintenanceLeaseLostError]
    codes = [c.code for c in classes]
    assert len(set(codes)) == len(codes) and all(c.startswith("VORN-MEM-") for c in codes)
    assert len({id(vars(c)["recovery"]) for c in classes}) == len(classes)
    assert not any("retry_after_seconds" in c.recovery for c in classes)
    assert [c.__name__ for c in classes if "escalate_when" in c.recovery] == [
        "Mem0AuthError", "MemoryMaintenanceLeaseLostError"]


def test_abstract_roots_are_never_constructed_and_carry_no_values():
    for name in ABSTRACT:
        cls = getattr(errors, name)
        assert not {"code", "default_message", "recovery"} & set(vars(cls))
        with pytest.raises(TypeError):
            cls(debug_info={})
    assert errors.BaseMem0Error.provider == "mem0"
    assert all(getattr(errors, n).provider == "mem0" for n in MEM0_FAMILY)
    assert "provider" not in vars(errors.BaseMemoryProviderError)
    assert errors.BaseMemoryProviderError.__annotations__ == {"provider": str}


def test_given_message_replaces_the_default():
    err = errors.MemoryConfigurationError(
        message="The configured memory provider is not supported. Choose a supported provider "
        "and try again.",
        debug_info={"class_name": "MemoryConfigurationError", "operation": "memory.build_client"},
    )
    assert str(err).startswith("The configured memory provider is not supported.")
    assert err.code == "VORN-MEM-CONFIG-INVALID"


def test_per_instance_recovery_leaves_class_and_other_instances_unchanged():
    cls = errors.Mem0RateLimitError
    first = build(cls)
    first.recovery = {**cls.recovery, "retry_after_seconds": 120}
    assert first.recovery == {"retryable": True, "retry_after_seconds": 120}
    assert cls.recovery == {"retryable": True}
    assert build(cls).recovery == {"retryable": True}


def test_recovery_info_is_a_typed_mapping():
    info = errors.RecoveryInfo
    assert info.__module__ == "vorn_memory.errors"
    assert list(info.__annotations__) == ["retryable", "retry_after_seconds", "escalate_when"]
    assert info.__required_keys__ == frozenset({"retryable"})
    assert info.__optional_keys__ == frozenset({"retry_after_seconds", "escalate_when"})
    assert info(retryable=True) == {"retryable": True}


def test_lease_lost_error():
    cls = MemoryMaintenanceLeaseLostError
    assert cls.__bases__ == (errors.BaseMemoryError, RuntimeError)
    assert cls.__module__ == "vorn_memory.memory_maintenance.errors"
    assert not vars(cls).get("abstract", False)
    err = cls()
    assert err.code == "VORN-MEM-MAINTENANCE-LEASE-LOST"
    assert str(err) == (
        "The maintenance run no longer owns its lease. The next scheduled run will continue the "
        "work.")
    assert err.recovery == {
        "retryable": False,
        "escalate_when": "another maintenance run is active or lease ownership remains unavailable",
    }


ALL_CONCRETE = list(CONCRETE) + ["MemoryMaintenanceLeaseLostError"]
# handler -> the concrete classes it must catch (and no others)
HANDLERS = {
    ValueError: {"MemoryConfigurationError", "MemoryInputError", "ChatHistoryInputError",
                 "ChatHistoryConfigurationError"},
    RuntimeError: {"MemoryConfigurationError", "MemoryMaintenanceLeaseLostError"},
    "BaseMemoryProviderError": MEM0_FAMILY,
    "BaseMem0Error": MEM0_FAMILY,
    "BaseChatHistoryError": {"ChatHistoryInputError", "ChatHistoryConfigurationError"},
    "BaseMemoryError": set(ALL_CONCRETE),
    BaseError: set(ALL_CONCRETE),
}


def concrete(name):
    return MemoryMaintenanceLeaseLostError if name == "MemoryMaintenanceLeaseLostError" else (
        getattr(errors, name))


@pytest.mark.parametrize("handler", list(HANDLERS), ids=lambda h: getattr(h, "__name__", h))
def test_each_handler_catches_exactly_its_classes(handler):
    handler_cls = getattr(errors, handler) if isinstance(handler, str) else handler
    caught = set()
    for name in ALL_CONCRETE:
        try:
            raise build(concrete(name))
        except handler_cls:
            caught.add(name)
        except BaseError:
            pass
    assert caught == HANDLERS[handler]


@pytest.mark.parametrize("name", ALL_CONCRETE)
def test_each_class_is_caught_by_each_declared_base(name):
    cls = concrete(name)
    for base in cls.__mro__[1:]:
        if base in (object, BaseException):
            continue
        with pytest.raises(base):
            raise build(cls)
