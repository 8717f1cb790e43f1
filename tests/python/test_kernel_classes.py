"""Host classes made from C++: metaclasses, exceptions, abstract bases, pydantic models, enums, records."""

import asyncio
import dataclasses
import inspect
import pickle
import sys
import weakref

import pydantic
import pytest

import _vorn_kernel_probe as probe


def is_coroutine_function(fn):
    if sys.version_info >= (3, 12):
        return inspect.iscoroutinefunction(fn)
    return asyncio.iscoroutinefunction(fn)  # 3.11's inspect only recognises code objects


def test_make_class_uses_the_winning_metaclass_and_its_prepare():
    seen = []

    class Namespace(dict):
        def __setitem__(self, key, value):
            seen.append(key)
            super().__setitem__(key, value)

    class Meta(type):
        @classmethod
        def __prepare__(mcls, name, bases, **kwds):
            return Namespace()

        def __new__(mcls, name, bases, ns, **kwds):
            return super().__new__(mcls, name, bases, dict(ns), **kwds)

    class Base(metaclass=Meta):
        def __init_subclass__(cls, flavour=None, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.flavour = flavour

    method = probe.make_echo("run", [("self", "pk")])
    helper = probe.make_echo("make", [("cls", "pk")])
    ns = {"run": method, "make": classmethod(helper), "limit": 3}
    cls = probe.make_class("Job", (Base,), ns, kwds={"flavour": "spicy"})
    assert type(cls) is Meta and cls.flavour == "spicy" and cls.limit == 3
    assert {"__module__", "__qualname__", "run", "limit"} <= set(seen)
    assert (cls.__module__, cls.__qualname__) == ("_vorn_kernel_probe", "Job")
    # As a def in the class body would be, also inside classmethod.
    assert (method.__qualname__, helper.__qualname__) == ("Job.run", "Job.make")
    job = cls()
    assert job.run() == (job,) and cls.make() == (cls,)

    class Other(type):
        pass

    with pytest.raises(TypeError, match="metaclass conflict"):
        probe.make_class("Clash", (Base,), {}, metaclass=Other)


def test_host_class_is_subclassable_and_weakly_referenceable():
    class Sub(probe.Counter):
        pass

    s = Sub(2)
    assert isinstance(s, probe.Counter) and s.add() == 3
    assert weakref.ref(s)() is s


def test_error_class_with_two_bases_is_caught_by_either():
    assert issubclass(probe.MissingError, probe.LibraryError) and issubclass(probe.MissingError, KeyError)
    for base in (probe.LibraryError, KeyError, LookupError, Exception):
        with pytest.raises(base) as info:
            probe.raise_missing("user-7")
        assert type(info.value) is probe.MissingError and info.value.args == ("user-7",)
    assert probe.MissingError.__module__ == "_vorn_kernel_probe"


def test_incomplete_subclass_of_abstract_base_cannot_be_instantiated():
    with pytest.raises(TypeError, match="abstract"):
        probe.Store()

    class OnlyName(probe.Store):
        def name(self):
            return "memo"

    with pytest.raises(TypeError, match="fetch"):
        OnlyName()

    class Complete(OnlyName):
        async def fetch(self, key):
            return key.upper()

    store = Complete()
    assert store.describe() == "store memo"
    assert probe.Store.__abstractmethods__ == frozenset({"fetch", "name"})
    assert is_coroutine_function(probe.Store.fetch)


def test_pydantic_model_validates_through_cpp():
    s = probe.Settings(name="  notes ")
    assert (s.name, s.size, s.label()) == ("notes", 1, "notes:1")
    assert probe.Settings(name="a", size=5).size == 5

    cases = [
        ({"name": "   "}, "name must not be blank"),  # field validator, (cls, value)
        ({"name": "a", "size": "many"}, "size exceeds the limit of 100"),  # before+info, then model
        ({"name": "a", "size": 101}, "size exceeds the limit of 100"),
        ({"name": "a", "size": "x"}, "valid integer"),  # pydantic's own check between them
    ]
    for data, text in cases:
        with pytest.raises(pydantic.ValidationError, match=text):
            probe.Settings(**data)


def test_python_subclass_of_host_model_keeps_cpp_validators():
    class Tagged(probe.Settings):
        tag: str = "t"

    t = Tagged(name=" x ", tag="y")
    assert (t.name, t.tag, t.label()) == ("x", "y", "x:1")
    with pytest.raises(pydantic.ValidationError, match="name must not be blank"):
        Tagged(name="")
    assert Tagged.model_validate({"name": "q"}).model_dump() == {"name": "q", "size": 1, "tag": "t"}


def test_model_keeps_the_bases_ignored_types():
    class Marker:
        pass

    class Base(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(ignored_types=(Marker,))

    method = probe.make_echo("hello", [("self", "pk")])
    cls = probe.make_model("Greeter", (Base,), {"n": int}, {"hello": method, "m": Marker()})
    g = cls(n=1)
    assert g.hello() == (g,)
    assert set(cls.model_config["ignored_types"]) >= {Marker, probe.function_type}


def test_str_enum_behaves_like_its_text():
    red, blue = probe.Color.RED, probe.Color.DARK_BLUE
    checks = [
        (f"{red}", "red"),
        (f"{blue:>10}", " dark-blue"),
        (str(blue), "dark-blue"),
        (red == "red", True),
        (hash(red) == hash("red"), True),
        ({"red": 1}[red], 1),
        (probe.Color("dark-blue") is blue, True),
        (isinstance(red, str), True),
        ([m.value for m in probe.Color], ["red", "dark-blue"]),
        (pickle.loads(pickle.dumps(blue)) is blue, True),
    ]
    for got, want in checks:
        assert got == want
    with pytest.raises(ValueError):
        probe.Color("green")


def test_record_is_frozen_slotted_and_valued():
    p = probe.Point(1)
    assert (p.x, p.y, p.tags) == (1, 0, [])
    assert p == probe.Point(1, 0, []) and repr(p) == "Point(x=1, y=0, tags=[])"
    assert probe.Point(2).tags is not probe.Point(3).tags  # a fresh default per instance
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 5
    with pytest.raises(AttributeError):
        p.__dict__
    assert dataclasses.replace(p, y=4) == probe.Point(1, 4)
    assert weakref.ref(p)() is p
    assert pickle.loads(pickle.dumps(p)) == p
    assert probe.Point.__module__ == "_vorn_kernel_probe"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'x'"):
        probe.Point()
