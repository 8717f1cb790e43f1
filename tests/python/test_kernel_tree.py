"""Module tree, host-semantics helpers and logging of the interop kernel."""
import logging
import subprocess
import sys
import textwrap
import warnings

import pytest

import _vorn_kernel_probe as probe


def run_isolated(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60)


def test_dotted_submodules_import_like_packages():
    import importlib.util

    import _vorn_kernel_probe.tree.leaf as leaf
    from _vorn_kernel_probe.tree import leaf as leaf2
    from _vorn_kernel_probe.tree.leaf import Name

    assert leaf is leaf2 is sys.modules["_vorn_kernel_probe.tree.leaf"]
    assert Name == "leaf-value"
    assert leaf.__name__ == "_vorn_kernel_probe.tree.leaf"
    assert importlib.util.find_spec("_vorn_kernel_probe.tree.leaf").name == leaf.__name__
    assert importlib.import_module("_vorn_kernel_probe.tree").leaf is leaf


def test_lazy_submodule_is_built_only_on_first_import():
    proc = run_isolated("""
        import sys
        import _vorn_kernel_probe as probe
        assert "_vorn_kernel_probe.lazy" not in sys.modules
        assert not hasattr(probe, "lazy")
        assert probe.lazy_builds() == 0
        from _vorn_kernel_probe.lazy.inner import Inner
        import _vorn_kernel_probe.lazy as lazy
        import _vorn_kernel_probe.lazy
        assert Inner == "inner-value"
        assert probe.lazy is lazy and lazy.value == 1
        assert probe.lazy_builds() == 1
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_unknown_submodule_still_fails():
    with pytest.raises(ModuleNotFoundError):
        import _vorn_kernel_probe.nothing_here  # noqa: F401


@pytest.mark.parametrize("text, as_int, as_float", [
    ("42", 42, 42.0),
    (" -7 ", -7, -7.0),
    ("1_000", 1000, 1000.0),
    ("٣", 3, 3.0),            # the host accepts Unicode digits
    ("1.5", None, 1.5),
    ("nan", None, "nan"),
    ("", None, None),
    ("abc", None, None),
])
def test_number_parsing_matches_the_host(text, as_int, as_float):
    assert probe.parse_int(text) == as_int
    got = probe.parse_float(text)
    if as_float == "nan":
        assert got != got
    else:
        assert got == as_float


def test_text_and_json_helpers_match_the_host():
    assert probe.strip("\u2003 x \n") == "\u2003 x \n".strip()
    assert probe.casefold("Straße") == "strasse"
    assert probe.truthy([]) is False and probe.truthy([0]) is True
    value = {"b": [1, 2.5, None], "a": "é"}
    assert probe.json_dumps(value, sort_keys=True) == '{"a": "\\u00e9", "b": [1, 2.5, null]}'
    assert probe.json_dumps(value, ensure_ascii=False, separators=(",", ":")) == \
        '{"b":[1,2.5,null],"a":"é"}'
    assert probe.json_loads('{"x": [1, {"y": true}]}') == {"x": [1, {"y": True}]}
    with pytest.raises(ValueError):
        probe.json_loads("{broken")


class Text(str):
    pass


@pytest.mark.parametrize("value, literal, equal", [
    ("id", "id", True), ("id", "idx", False), ("idx", "id", False), ("", "", True),
    ("a\x00b", "a\x00b", True), (Text("score"), "score", True),
    ("é", "e", False), ("é", "é", True), ("e", "é", False),  # ASCII and not, both ways
    ("\ud800", "\ud800", True),  # a lone surrogate, as its three UTF-8 bytes
    (5, "5", False), (b"id", "id", False),
])
def test_text_equals_compares_code_points(value, literal, equal):
    assert probe.text_equals(value, literal.encode("utf-8", "surrogatepass")) is equal


def test_interned_names_are_the_hosts_interned_strings():
    import sys

    name = "".join(["vorn", "_probe_name"])  # not interned by the compiler
    assert probe.interned(name) is sys.intern(name) is probe.interned(name)


def test_datetime_parsing():
    dt = probe.parse_datetime("2024-03-01T10:20:30+00:00")
    assert dt.isoformat() == "2024-03-01T10:20:30+00:00"
    assert probe.parse_datetime("yesterday") is None


def test_truthiness_errors_propagate():
    class Broken:
        def __bool__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        probe.truthy(Broken())


def test_log_calls_use_percent_arguments_and_never_raise(caplog):
    caplog.set_level(logging.WARNING, logger="vorn.kernel.test")
    assert probe.log("vorn.kernel.test", "warning", "event_x error_type=%s", "ValueError")
    assert [r.getMessage() for r in caplog.records] == ["event_x error_type=ValueError"]

    class Exploding(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failure")

        def handleError(self, record):
            raise RuntimeError("handler failure")

    logger = logging.getLogger("vorn.kernel.exploding")
    logger.addHandler(Exploding())
    try:
        # a bad format and a failing handler are both contained
        assert probe.log("vorn.kernel.exploding", "error", "%d %d", "one")
        assert probe.log("vorn.kernel.exploding", "error", "fine %s", "x")
    finally:
        logger.handlers.clear()


def test_warning_points_at_the_calling_frame():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.warn(DeprecationWarning, "retired", 1)
    assert len(caught) == 1
    assert caught[0].category is DeprecationWarning
    assert caught[0].filename == __file__
