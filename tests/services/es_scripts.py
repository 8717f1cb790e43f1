"""Update scripts for the Elasticsearch stand-in.

There is no Painless here. The stand-in runs the few scripted updates this project sends, each
recognised by the parameters it passes (and checked to read them from "params" in its source), plus
plain assignments of the form `ctx._source.a.b = params.x`. Any other script is refused with the
error a node gives for a script it cannot compile, so an unsupported script never passes silently.
"""

from __future__ import annotations

import copy
import re
from datetime import datetime, timedelta, timezone

from es_mapping import EsError


def script_error(reason: str, source: str) -> EsError:
    return EsError(400, "illegal_argument_exception", "failed to execute script",
                   caused_by={"type": "script_exception", "reason": reason, "script": source,
                              "lang": "painless"},
                   root_type="script_exception", root_reason=reason)


# ZonedDateTime.parse (ISO_ZONED_DATE_TIME): date, time with at least hours and minutes, an offset
# ("Z" or +HH:MM[:SS]) and an optional [region] suffix. A time without an offset does not parse.
_ZONED_RE = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?"
    r"(Z|[+-]\d{2}:\d{2}(?::\d{2})?)(?:\[[^\]]+\])?$")


def parse_zoned(value) -> datetime | None:
    if value is None:
        return None
    m = _ZONED_RE.match(str(value))
    if not m:
        return None
    y, mo, d, h, mi, s, frac, off = m.groups()
    try:
        if off == "Z":
            tz = timezone.utc
        else:
            sign = -1 if off[0] == "-" else 1
            parts = [int(p) for p in off[1:].split(":")]
            tz = timezone(sign * timedelta(hours=parts[0], minutes=parts[1],
                                           seconds=parts[2] if len(parts) > 2 else 0))
        micros = int((frac or "0")[:6].ljust(6, "0"))
        return datetime(int(y), int(mo), int(d), int(h), int(mi), int(s or 0), micros, tzinfo=tz)
    except ValueError:
        return None


def _reads(source: str, *names: str) -> bool:
    return all(re.search(r"params\s*(?:\.\s*%s\b|\[\s*['\"]%s['\"]\s*\])" % (n, n), source)
               for n in names)


def _touch_retrieved_at(ctx: dict, params: dict) -> None:
    """Writes params.value under metadata[params.key] unless the stored time is strictly later."""
    src = ctx["_source"]
    if not isinstance(src.get("metadata"), dict):
        src["metadata"] = {}
    meta = src["metadata"]
    key, value = params["key"], params["value"]
    stored = meta.get(key)
    if stored is None:
        meta[key] = value
        return
    old, new = parse_zoned(stored), parse_zoned(value)
    if old is not None and new is not None and old > new:
        return
    meta[key] = value


def _update_metadata(ctx: dict, params: dict) -> None:
    """Replaces vector and/or metadata, never letting metadata[params.key] move back in time."""
    src = ctx["_source"]
    if params.get("has_vector"):
        src["vector"] = copy.deepcopy(params.get("vector"))
    if params.get("has_payload"):
        key = params["key"]
        meta = src.get("metadata")
        remembered = meta.get(key) if isinstance(meta, dict) else None
        new_meta = dict(copy.deepcopy(params.get("payload") or {}))
        if remembered is not None:
            incoming = new_meta.get(key)
            if incoming is None:
                new_meta[key] = remembered
            else:
                old, new = parse_zoned(remembered), parse_zoned(incoming)
                if old is None or new is None or old > new:
                    new_meta[key] = remembered
        src["metadata"] = new_meta


_KNOWN = [
    (frozenset({"key", "value"}), _touch_retrieved_at),
    (frozenset({"has_vector", "vector", "has_payload", "payload", "key"}), _update_metadata),
]

_PATH = r"ctx\._source((?:\.[A-Za-z_]\w*|\[\s*'[^']*'\s*\]|\[\s*\"[^\"]*\"\s*\])+)"
_VALUE = r"(params(?:\.[A-Za-z_]\w*|\[\s*'[^']*'\s*\]|\[\s*\"[^\"]*\"\s*\])|'[^']*'|\"[^\"]*\"|-?\d+(?:\.\d+)?|true|false|null)"
_ASSIGN = re.compile(r"^%s\s*(=|\+=)\s*%s$" % (_PATH, _VALUE))
_REMOVE = re.compile(r"^%s?\.remove\(\s*['\"]([^'\"]+)['\"]\s*\)$" % _PATH.replace("+)", "*)"))
_OP = re.compile(r"^ctx\.op\s*=\s*['\"](noop|none|delete|index)['\"]$")


def _path_parts(path: str) -> list[str]:
    return [a or b or c for a, b, c in re.findall(r"\.([A-Za-z_]\w*)|\['([^']*)'\]|\[\"([^\"]*)\"\]",
                                                   path.replace(" ", ""))]


def _literal(token: str, params: dict, source: str):
    if token.startswith("params"):
        name = _path_parts(token[len("params"):])[0]
        if name not in params:
            raise script_error(f"cannot access missing parameter [{name}]", source)
        return copy.deepcopy(params[name])
    if token[0] in "'\"":
        return token[1:-1]
    if token in ("true", "false"):
        return token == "true"
    if token == "null":
        return None
    return float(token) if "." in token else int(token)


def _simple_statements(source: str, ctx: dict, params: dict) -> bool:
    statements = [s.strip() for s in re.split(r"[;\n]", source) if s.strip()]
    plans = []
    for st in statements:
        m = _ASSIGN.match(st) or _REMOVE.match(st) or _OP.match(st)
        if not m:
            return False
        plans.append((st, m))
    for st, m in plans:
        if m.re is _OP:
            ctx["op"] = m.group(1)
            continue
        parts = _path_parts(m.group(1) or "")
        node = ctx["_source"]
        target = parts if m.re is _ASSIGN else parts + [m.group(2)]
        for part in target[:-1]:
            nxt = node.get(part) if isinstance(node, dict) else None
            if nxt is None:
                if m.re is _REMOVE:
                    raise script_error("null pointer exception", source)
                nxt = node[part] = {}
            if not isinstance(nxt, dict):
                raise script_error(f"cannot access field [{part}] of a non-object", source)
            node = nxt
        if m.re is _REMOVE:
            node.pop(target[-1], None)
            continue
        value = _literal(m.group(3), params, source)
        if m.group(2) == "+=":
            current = node.get(target[-1])
            if current is None:
                raise script_error("null pointer exception", source)
            node[target[-1]] = current + value
        else:
            node[target[-1]] = value
    return True


def run_update_script(script, ctx: dict) -> None:
    """Runs an update script against ctx ({"_source": ..., "op": "index", ...}) in place."""
    if isinstance(script, str):
        script = {"source": script}
    if not isinstance(script, dict):
        raise EsError(400, "parsing_exception", "[script] must be an object or a string")
    if "id" in script:
        raise EsError(404, "resource_not_found_exception",
                      f"unable to find script [{script['id']}] in cluster state")
    lang = script.get("lang", "painless")
    if lang != "painless":
        raise EsError(400, "illegal_argument_exception", f"script_lang not supported [{lang}]")
    source = script.get("source")
    if not isinstance(source, str):
        raise EsError(400, "parsing_exception", "[script] requires [source]")
    params = script.get("params") or {}
    if not isinstance(params, dict):
        raise EsError(400, "parsing_exception", "[script] [params] must be an object")
    for names, handler in _KNOWN:
        if set(params) == names and "ctx._source" in source and _reads(source, *names):
            handler(ctx, params)
            return
    if _simple_statements(source, ctx, params):
        return
    raise script_error("compile error: the test stand-in does not run this script (it runs the "
                       "project's known scripts and plain ctx._source assignments)", source)
