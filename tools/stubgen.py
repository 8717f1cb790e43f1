"""Writes type stubs (.pyi) for the built vorn_memory extension.

Run at build time against the freshly built module: every public module, class, function and
method of the package is written with the signature the function itself reports
(``__signature__``, with the annotations attached at binding) and its docstring. Nothing here is
hand-written per name, so the stubs cannot drift from the module.

    python tools/stubgen.py --path <dir holding the built module> --out <stub root>
"""

from __future__ import annotations

import argparse
import enum
import importlib
import inspect
import keyword
import os
import re
import sys
import types
from pathlib import Path

PACKAGE = "vorn_memory"


def lazy_modules() -> list[str]:
    """Modules built only when first imported: the package's meta-path finder lists them."""
    for finder in sys.meta_path:
        names = getattr(finder, "_vorn_lazy_names", None)
        if names is not None:
            return list(names())
    return []


DOTTED = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+)\b")


def is_public(name: str) -> bool:
    return not name.startswith("_")


# The module whose stub is being written: its own names are spelled without the module prefix.
current_module = ""


def ann_text(annotation: object, imports: set[str]) -> str | None:
    """The text of an annotation; dotted names in it are imported by their module."""
    if annotation is inspect.Parameter.empty:
        return None
    if isinstance(annotation, str):
        text = annotation
    elif isinstance(annotation, type) and not isinstance(annotation, types.GenericAlias):
        if annotation.__module__ == "builtins":
            text = annotation.__qualname__
        else:
            text = f"{annotation.__module__}.{annotation.__qualname__}"
    else:
        text = repr(annotation)
    if current_module:
        text = re.sub(rf"\b{re.escape(current_module)}\.([A-Za-z_][A-Za-z0-9_]*)\b(?!\.)", r"\1",
                      text)
    for dotted in DOTTED.findall(text):
        module = dotted.rsplit(".", 1)[0]
        if module.split(".")[0] not in ("self", "cls"):
            imports.add(module)
    return text


def default_text(value: object, imports: set[str]) -> str:
    if isinstance(value, enum.Enum):
        cls = type(value)
        if cls.__module__ == current_module:
            return f"{cls.__qualname__}.{value.name}"
        imports.add(cls.__module__)
        return f"{cls.__module__}.{cls.__qualname__}.{value.name}"
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return repr(value)
    return "..."


def signature_text(fn: object, imports: set[str], drop_self: bool = False) -> tuple[str, str]:
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return "(self, *args: typing.Any, **kwargs: typing.Any)" if drop_self else \
            "(*args: typing.Any, **kwargs: typing.Any)", ""
    parts: list[str] = []
    seen_kwonly_marker = False
    seen_posonly = False
    for p in sig.parameters.values():
        if p.kind is p.POSITIONAL_ONLY:
            seen_posonly = True
        elif seen_posonly:
            parts.append("/")
            seen_posonly = False
        if p.kind is p.KEYWORD_ONLY and not seen_kwonly_marker:
            parts.append("*")
            seen_kwonly_marker = True
        if p.kind is p.VAR_POSITIONAL:
            seen_kwonly_marker = True
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        ann = ann_text(p.annotation, imports)
        if ann:
            text += f": {ann}"
        if p.default is not p.empty:
            text += (" = " if ann else "=") + default_text(p.default, imports)
        parts.append(text)
    if seen_posonly:
        parts.append("/")
    ret = ann_text(sig.return_annotation, imports)
    return "(" + ", ".join(parts) + ")", (f" -> {ret}" if ret else "")


def doc_lines(obj: object, indent: str) -> list[str]:
    doc = inspect.getdoc(obj) if not isinstance(obj, type) else obj.__dict__.get("__doc__")
    if not doc or not isinstance(doc, str):
        return []
    doc = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = doc.strip().splitlines()
    out = [f'{indent}"""{lines[0]}']
    out += [f"{indent}{line}" if line else "" for line in lines[1:]]
    out[-1] += '"""'
    return out


def is_async(fn: object) -> bool:
    if inspect.iscoroutinefunction(fn):
        return True
    marker = getattr(inspect, "_is_coroutine_mark", None)
    return bool(marker and getattr(fn, "_is_coroutine_marker", None) is marker) or bool(
        getattr(fn, "_is_coroutine", None))


def function_stub(name: str, fn: object, imports: set[str], indent: str = "",
                  method: bool = False, decorator: str | None = None) -> list[str]:
    params, ret = signature_text(fn, imports, drop_self=method)
    out = [f"{indent}@{decorator}"] if decorator else []
    head = "async def" if is_async(fn) else "def"
    body = doc_lines(fn, indent + "    ")
    if body:
        out.append(f"{indent}{head} {name}{params}{ret}:")
        out += body
    else:
        out.append(f"{indent}{head} {name}{params}{ret}: ...")
    return out


def class_stub(name: str, cls: type, imports: set[str]) -> list[str]:
    bases = []
    for base in cls.__bases__:
        if base is object:
            continue
        bases.append(ann_text(base, imports) or "object")
    meta = type(cls)
    kw = ""
    if meta not in (type, enum.EnumMeta, getattr(enum, "EnumType", enum.EnumMeta)) and \
            not any(isinstance(b, meta) for b in cls.__bases__ if b is not object):
        kw = f"metaclass={ann_text(meta, imports)}"
    head = ", ".join(bases + ([kw] if kw else []))
    out = [f"class {name}({head}):" if head else f"class {name}:"]
    body: list[str] = doc_lines(cls, "    ")
    if isinstance(cls, enum.EnumMeta):
        for member in cls:  # type: ignore[var-annotated]
            body.append(f"    {member.name} = {member.value!r}")
    annotations = cls.__dict__.get("__annotations__", {})
    fields = getattr(cls, "model_fields", None)
    if isinstance(annotations, dict):
        for field, ann in annotations.items():
            if not is_public(field):
                continue
            text = ann_text(ann, imports) or "typing.Any"
            body.append(f"    {field}: {text}")
    elif fields:
        for field, info in fields.items():
            body.append(f"    {field}: {ann_text(info.annotation, imports) or 'typing.Any'}")
    for attr, value in cls.__dict__.items():
        if attr.startswith("__") and attr not in ("__init__", "__call__", "__aenter__", "__aexit__"):
            continue
        if not is_public(attr) and attr != "__init__" and not attr.startswith("__"):
            continue
        if isinstance(cls, enum.EnumMeta) and attr in cls.__members__:
            continue
        if isinstance(value, staticmethod):
            body += function_stub(attr, value.__func__, imports, "    ", decorator="staticmethod")
        elif isinstance(value, classmethod):
            body += function_stub(attr, value.__func__, imports, "    ", method=True,
                                  decorator="classmethod")
        elif isinstance(value, property):
            ret = "typing.Any"
            if value.fget is not None:
                _, r = signature_text(value.fget, imports, drop_self=True)
                ret = r[4:] if r else ret
            body.append("    @property")
            body.append(f"    def {attr}(self) -> {ret}: ...")
        elif callable(value) and not isinstance(value, type):
            body += function_stub(attr, value, imports, "    ", method=True)
        elif attr in annotations:
            continue
        elif isinstance(value, (bool, int, float, str)):
            body.append(f"    {attr}: typing.ClassVar[{type(value).__name__}]")
    out += body or ["    ..."]
    return out


def module_stub(module: types.ModuleType, names: set[str]) -> str:
    global current_module
    current_module = module.__name__
    imports: set[str] = {"typing"}
    body: list[str] = []
    reexports: list[str] = []
    public = getattr(module, "__all__", None)
    candidates = list(public) if public else [n for n in vars(module) if is_public(n)]
    for attr in candidates:
        if not hasattr(module, attr):
            continue
        value = getattr(module, attr)
        if isinstance(value, types.ModuleType):
            if value.__name__.startswith(PACKAGE + "."):
                reexports.append(f"from . import {attr} as {attr}"
                                 if value.__name__ == f"{module.__name__}.{attr}"
                                 else f"import {value.__name__} as {attr}")
            continue
        home = getattr(value, "__module__", None)
        if isinstance(value, type) and home == module.__name__:
            body += [""] + class_stub(attr, value, imports)
        elif callable(value) and home == module.__name__ and not isinstance(value, type):
            body += [""] + function_stub(attr, value, imports)
        elif isinstance(home, str) and (isinstance(value, type) or callable(value)):
            qual = getattr(value, "__qualname__", attr)
            if "." not in qual and "<" not in qual and home in names | {"typing"} or \
                    not home.startswith(PACKAGE):
                reexports.append(f"from {home} import {qual} as {attr}")
            else:
                body.append(f"{attr}: typing.Any")
        elif isinstance(value, (bool, int, float, str)):
            body.append(f"{attr}: {type(value).__name__}")
        elif isinstance(value, (dict, list, tuple, frozenset, set)):
            body.append(f"{attr}: {type(value).__name__}[typing.Any{', typing.Any' if isinstance(value, dict) else (', ...' if isinstance(value, tuple) else '')}]")
        else:
            body.append(f"{attr}: typing.Any")
    imports.discard(module.__name__)
    head = [f'"""{(module.__doc__ or "").strip().splitlines()[0]}"""'] if module.__doc__ else []
    head += [f"import {m}" for m in sorted(imports) if not m.startswith(("builtins",))]
    head += sorted(reexports)
    if public is not None:
        head.append("__all__ = [" + ", ".join(repr(n) for n in public) + "]")
    return "\n".join(head + body) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--path", help="directory holding the built module", default=None)
    parser.add_argument("--out", required=True, help="root the vorn_memory/ stub tree goes in")
    args = parser.parse_args()
    os.environ.setdefault("MEM0_TELEMETRY", "False")
    if args.path:
        sys.path.insert(0, args.path)
    importlib.import_module(PACKAGE)
    for lazy in lazy_modules():
        importlib.import_module(lazy)
    names = {n for n in sys.modules if n == PACKAGE or n.startswith(PACKAGE + ".")}
    root = Path(args.out) / PACKAGE
    for name in sorted(names):
        module = sys.modules[name]
        parts = name.split(".")
        is_pkg = any(n.startswith(name + ".") for n in names)
        target = root.joinpath(*parts[1:], "__init__.pyi") if is_pkg else \
            root.joinpath(*parts[1:-1], parts[-1] + ".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(module_stub(module, names), encoding="utf-8")
    (root / "py.typed").write_text("", encoding="utf-8")


if __name__ == "__main__":
    main()
