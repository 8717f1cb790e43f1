"""Host functions: argument binding, metadata, signatures, method binding, coroutine marking."""

import asyncio
import functools
import gc
import inspect
import itertools
import pickle
import sys
import weakref

import pytest

import _vorn_kernel_probe as probe

# Each signature is given twice: as the host's own source and as the host function's parameter list.
SIGNATURES = {
    "every_kind": (
        "a, b=2, /, c=3, *args, d, e=5, **kw",
        [("a", "po"), ("b", "po", 2), ("c", "pk", 3), ("args", "var"), ("d", "kw"), ("e", "kw", 5), ("kw", "varkw")],
    ),
    "three_required": ("x, y, z", [("x", "pk"), ("y", "pk"), ("z", "pk")]),
    "posonly_and_kwonly": ("a, /, b=1, *, c", [("a", "po"), ("b", "pk", 1), ("c", "kw")]),
    "no_params": ("", []),
    "one_param": ("value", [("value", "pk")]),
    "star_only": ("*args, **kw", [("args", "var"), ("kw", "varkw")]),
}

KEYWORDS = [{}, {"a": 9}, {"c": 9}, {"d": 9}, {"x": 9, "y": 8}, {"valeu": 9}, {"value": 9},
            {"a": 9, "b": 8, "d": 7}, {"b": 8, "c": 7}, {"zzz": 1, "zzy": 2}]
CALLS = [(tuple(range(1, n + 1)), kw) for n, kw in itertools.product(range(6), KEYWORDS)]


def is_coroutine_function(fn):
    if sys.version_info >= (3, 12):
        return inspect.iscoroutinefunction(fn)
    # 3.11's inspect only recognises code objects; asyncio's marker is what such functions carry there.
    return asyncio.iscoroutinefunction(fn) and not inspect.isfunction(fn)


def reference(source_params):
    names = [p.strip().split("=")[0].lstrip("*") for p in source_params.split(",") if p.strip() not in ("", "/", "*")]
    ns = {}
    exec(f"def f({source_params}): return ({''.join(n + ', ' for n in names)})", ns)
    return ns["f"]


def outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("key", SIGNATURES)
def test_binding_matches_the_host(key):
    source, params = SIGNATURES[key]
    host_fn, ref = probe.make_echo("f", params), reference(source)
    for args, kwargs in CALLS:
        assert outcome(host_fn, args, kwargs) == outcome(ref, args, kwargs), (key, args, kwargs)


def test_signature_shows_names_kinds_and_defaults():
    fn = probe.make_echo("f", SIGNATURES["every_kind"][1])
    assert inspect.signature(fn) == inspect.signature(reference(SIGNATURES["every_kind"][0]))
    P = inspect.Parameter
    got = [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()]
    assert got == [("a", P.POSITIONAL_ONLY, P.empty), ("b", P.POSITIONAL_ONLY, 2),
                   ("c", P.POSITIONAL_OR_KEYWORD, 3), ("args", P.VAR_POSITIONAL, P.empty),
                   ("d", P.KEYWORD_ONLY, P.empty), ("e", P.KEYWORD_ONLY, 5), ("kw", P.VAR_KEYWORD, P.empty)]


def test_defaults_are_shared_objects_like_the_hosts():
    marker = object()
    fn = probe.make_echo("f", [("x", "pk", marker)])
    assert fn()[0] is marker


@pytest.mark.parametrize("params, fragment", [
    ([("a", "kw"), ("b", "pk")], "out of order"),
    ([("a", "var"), ("b", "var")], "out of order"),
    ([("a", "pk"), ("a", "kw")], "duplicate"),
    ([("not a name", "pk")], "not an identifier"),
    ([("a", "pk", 1), ("b", "pk")], "follows an optional"),
    ([("args", "var", ())], "cannot have a default"),
])
def test_parameter_lists_the_host_would_reject(params, fragment):
    with pytest.raises(ValueError, match=fragment):
        probe.make_echo("f", params)


def test_binds_as_a_method():
    c = probe.Counter(5)
    assert (c.add(), c.add(10), c.add(n=4)) == (6, 16, 20)
    assert probe.Counter.add(c, 1) == 21
    assert probe.Counter.__dict__["add"].__get__(None, probe.Counter) is probe.Counter.add
    assert inspect.ismethod(c.add) and c.add.__func__ is probe.Counter.add
    assert str(inspect.signature(c.add)) == "(n=1)"
    assert str(inspect.signature(probe.Counter.add)) == "(self, n=1)"
    assert str(inspect.signature(probe.Counter)) == "(start=0)"  # from the host __init__
    # Errors name the method the way the host names a def in a class body.
    with pytest.raises(TypeError, match=r"^Counter.add\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        c.add(1, 2)


def test_python_subclass_overrides_and_calls_super():
    class Doubling(probe.Counter):
        def add(self, n=1):
            return super().add(2 * n)

    d = Doubling()
    assert d.add(3) == 6 and d.value == 6


def test_metadata_is_set_and_assignable():
    fn = probe.Counter.add
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("add", "Counter.add", "_vorn_kernel_probe")
    assert fn.__doc__ == "Adds n and returns the new value."

    f = probe.make_echo("g", [("x", "pk")], qualname="Outer.g")
    assert (f.__name__, f.__qualname__, repr(f).startswith("<function Outer.g at ")) == ("g", "Outer.g", True)
    f.__name__, f.__qualname__, f.__module__, f.__doc__ = "h", "Other.h", "elsewhere", "changed"
    f.__isabstractmethod__ = True
    f.custom = [1]
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == ("h", "Other.h", "elsewhere", "changed")
    assert f.__dict__["custom"] == [1] and f.__isabstractmethod__ is True
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        f()  # the new qualname is used in messages
    with pytest.raises(TypeError, match=r"^Other.h\(\)"):
        f()
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        f.__name__ = 3


def test_wrapped_and_signature_follow_the_host_conventions():
    fn = probe.make_echo("f", [("x", "pk"), ("y", "kw", 0)])

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "f"
    assert str(inspect.signature(wrapper)) == "(x, *, y=0)"
    assert inspect.unwrap(wrapper) is fn

    other = probe.make_echo("other", [])
    fn.__wrapped__ = other
    assert inspect.unwrap(fn) is other
    # An explicit __signature__ wins; deleting it brings back the built one.
    fn.__signature__ = inspect.Signature()
    assert str(inspect.signature(fn)) == "()"
    del fn.__signature__
    assert str(inspect.signature(fn)) == "(x, *, y=0)"


def test_pickles_by_reference_and_is_weakly_referenceable_and_collectable():
    assert pickle.loads(pickle.dumps(probe.Counter.add)) is probe.Counter.add
    fn = probe.make_echo("f", [("x", "pk", None)])
    fn.self_ref = fn  # a cycle only the collector can break
    ref = weakref.ref(fn)
    del fn
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("kind, exc, text", [
    ("value", ValueError, "bad value"),
    ("runtime", RuntimeError, "engine broke"),
    ("host", LookupError, "host error"),
])
def test_cpp_errors_reach_the_caller(kind, exc, text):
    with pytest.raises(exc, match=text):
        probe.make_failing(kind)()


def test_async_function_is_a_coroutine_function_and_awaits():
    fn = probe.make_async_echo("fetch", [("key", "pk"), ("n", "kw", 1)])
    assert is_coroutine_function(fn)
    assert is_coroutine_function(probe.Counter.total)
    assert is_coroutine_function(probe.Counter().total)
    assert not is_coroutine_function(probe.Counter.add)
    assert asyncio.run(fn("k", n=2)) == ("k", 2)
    assert asyncio.run(probe.Counter(4).total(3)) == 7
    with pytest.raises(TypeError, match=r"^fetch\(\) missing 1 required positional argument: 'key'$"):
        fn()
