"""Field mappings, dates and text analysis for the Elasticsearch stand-in.

Values are checked and mapped the way an Elasticsearch 8 node does it, because the library's
behaviour depends on it: a dynamically mapped string is analysed text with a ".keyword" sub-field,
a date-looking string becomes a date, and a value that does not fit its field's type is refused.
"""

from __future__ import annotations

import copy
import fnmatch
import math
import re
from datetime import datetime, timedelta, timezone

DEFAULT_DATE_FORMAT = "strict_date_optional_time||epoch_millis"
LONG_MAX = 9223372036854775807
LONG_MIN = -9223372036854775808
KEYWORD_IGNORE_ABOVE = 256

NUMERIC_TYPES = {"long", "integer", "short", "byte", "unsigned_long", "float", "double", "half_float",
                 "scaled_float"}
INTEGER_TYPES = {"long", "integer", "short", "byte", "unsigned_long"}
LEAF_TYPES = {"keyword", "text", "date", "boolean", "dense_vector", "match_only_text"} | NUMERIC_TYPES
VECTOR_SIMILARITIES = {"cosine", "dot_product", "l2_norm", "max_inner_product"}


class EsError(Exception):
    """An error that Elasticsearch reports with an HTTP status and a typed error body."""

    def __init__(self, status: int, type_: str, reason: str, *, caused_by: dict | None = None,
                 root_type: str | None = None, root_reason: str | None = None, **extra):
        super().__init__(reason)
        self.status = status
        self.type = type_
        self.reason = reason
        self.caused_by = caused_by
        self.root_type = root_type or type_
        self.root_reason = root_reason or reason
        self.extra = extra

    def error_object(self, *, with_root_cause: bool = True) -> dict:
        err = {"type": self.type, "reason": self.reason, **self.extra}
        if self.caused_by:
            err["caused_by"] = self.caused_by
        if with_root_cause:
            root = {"type": self.root_type, "reason": self.root_reason, **self.extra}
            err = {"root_cause": [root], **err}
        return err

    def body(self) -> dict:
        return {"error": self.error_object(), "status": self.status}


def bad_request(reason: str, type_: str = "illegal_argument_exception", **kw) -> EsError:
    return EsError(400, type_, reason, **kw)


def parsing_error(reason: str) -> EsError:
    return EsError(400, "parsing_exception", reason)


# --- dates ---------------------------------------------------------------------------------------

_ISO_RE = re.compile(
    r"^(?P<y>\d{4})(?:-(?P<mo>\d{2})(?:-(?P<d>\d{2})"
    r"(?:T(?P<h>\d{2})(?::(?P<mi>\d{2})(?::(?P<s>\d{2})(?:[.,](?P<f>\d{1,9}))?)?)?"
    r"(?P<z>Z|[+-]\d{2}(?::?\d{2})?)?)?)?)?$")


def _tz(z: str | None) -> timezone:
    if not z or z == "Z":
        return timezone.utc
    sign = -1 if z[0] == "-" else 1
    digits = z[1:].replace(":", "")
    hours, minutes = int(digits[:2]), int(digits[2:4] or 0)
    return timezone(sign * timedelta(hours=hours, minutes=minutes))


def parse_iso_millis(text: str, *, round_up: bool = False) -> int | None:
    """strict_date_optional_time to epoch milliseconds; None when the text does not fit.

    round_up fills the parts the text leaves out with their largest value, as range queries do
    for "gt" and "lte" bounds (so lte "2024-05-01" includes the whole day).
    """
    m = _ISO_RE.match(text)
    if not m:
        return None
    g = m.groupdict()
    try:
        year = int(g["y"])
        month = int(g["mo"] or (12 if round_up else 1))
        if g["d"]:
            day = int(g["d"])
        elif round_up:
            day = ((datetime(year + month // 12, month % 12 + 1, 1) - timedelta(days=1)).day)
        else:
            day = 1
        hour = int(g["h"] if g["h"] is not None else (23 if round_up else 0))
        minute = int(g["mi"] if g["mi"] is not None else (59 if round_up else 0))
        second = int(g["s"] if g["s"] is not None else (59 if round_up else 0))
        millis = int(g["f"][:3].ljust(3, "0")) if g["f"] else (999 if round_up else 0)
        dt = datetime(year, month, day, hour, minute, second, millis * 1000, tzinfo=_tz(g["z"]))
    except ValueError:
        return None
    return (dt - _EPOCH) // timedelta(milliseconds=1)


_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def _format_parts(fmt: str | None) -> list[str]:
    return [p.strip() for p in (fmt or DEFAULT_DATE_FORMAT).split("||")]


def parse_date(value, fmt: str | None = None, *, round_up: bool = False) -> int | None:
    """A date field's value (text or number) to epoch milliseconds under the field's format."""
    if isinstance(value, bool) or value is None:
        return None
    parts = _format_parts(fmt)
    for part in parts:
        if part in ("strict_date_optional_time", "date_optional_time", "strict_date_time",
                    "date_time", "strict_date_optional_time_nanos", "strict_date",
                    "date", "iso8601"):
            if isinstance(value, str):
                millis = parse_iso_millis(value, round_up=round_up)
                if millis is not None:
                    return millis
        elif part == "epoch_millis":
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                return int(value)
            if isinstance(value, str) and re.fullmatch(r"-?\d+(\.\d+)?", value):
                return int(float(value))
        elif part == "epoch_second":
            if isinstance(value, (int, float)):
                return int(value * 1000)
            if isinstance(value, str) and re.fullmatch(r"-?\d+(\.\d+)?", value):
                return int(float(value) * 1000)
    return None


def date_error(field: str, value, fmt: str | None) -> EsError:
    return bad_request(f"failed to parse date field [{value}] with format [{fmt or DEFAULT_DATE_FORMAT}]",
                       type_="parse_exception")


_NOW_RE = re.compile(r"^now(?P<math>(?:[+-]\d+[yMwdhHms])*)(?:/(?P<round>[yMwdhHms]))?$")
_UNIT = {"y": "years", "M": "months", "w": "weeks", "d": "days", "h": "hours", "H": "hours",
         "m": "minutes", "s": "seconds"}


def parse_date_bound(value, fmt: str | None, *, round_up: bool) -> int | None:
    """A range bound: a date in the field's format or simple date math on "now"."""
    if isinstance(value, str) and value.startswith("now"):
        m = _NOW_RE.match(value)
        if not m:
            return None
        dt = datetime.now(timezone.utc)
        for sign, num, unit in re.findall(r"([+-])(\d+)([yMwdhHms])", m.group("math")):
            n = int(num) * (1 if sign == "+" else -1)
            if unit == "y":
                dt = dt.replace(year=dt.year + n)
            elif unit == "M":
                total = dt.month - 1 + n
                dt = dt.replace(year=dt.year + total // 12, month=total % 12 + 1)
            else:
                dt = dt + timedelta(**{_UNIT[unit]: n})
        if m.group("round"):
            unit = m.group("round")
            fields = ["year", "month", "day", "hour", "minute", "second"]
            keep = {"y": 1, "M": 2, "d": 3, "w": 3, "h": 4, "H": 4, "m": 5, "s": 6}[unit]
            base = {f: getattr(dt, f) for f in fields[:keep]}
            base.setdefault("month", 1)
            base.setdefault("day", 1)
            dt = datetime(**base, tzinfo=timezone.utc)
            if round_up:
                step = {"y": None, "M": None}.get(unit, timedelta(**{_UNIT[unit]: 1}) if unit != "w"
                                                   else timedelta(days=1))
                if unit == "y":
                    dt = dt.replace(year=dt.year + 1)
                elif unit == "M":
                    dt = dt.replace(year=dt.year + dt.month // 12, month=dt.month % 12 + 1)
                else:
                    dt = dt + step
                dt = dt - timedelta(milliseconds=1)
        return (dt - _EPOCH) // timedelta(milliseconds=1)
    return parse_date(value, fmt, round_up=round_up)


# --- text analysis -------------------------------------------------------------------------------

_TOKEN_RE = re.compile(r"\w+", re.UNICODE)


def analyze(text: str) -> list[str]:
    """The standard analyser, near enough: Unicode word runs, lower-cased."""
    return [t.lower() for t in _TOKEN_RE.findall(text)]


def keyword_text(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return repr(value)
    return str(value)


# --- mappings --------------------------------------------------------------------------------------

def _validate_field_def(path: str, definition: dict) -> dict:
    if not isinstance(definition, dict):
        raise bad_request(f"Expected map for property [fields] on field [{path}] but got a class "
                          f"java.lang.String", type_="mapper_parsing_exception")
    d = copy.deepcopy(definition)
    type_ = d.get("type")
    if type_ is None:
        type_ = "object" if "properties" in d or not d or "enabled" in d or "dynamic" in d else None
        if type_ is None:
            raise bad_request(f"No type specified for field [{path}]", type_="mapper_parsing_exception")
    if type_ in ("object",):
        props = d.get("properties", {})
        if not isinstance(props, dict):
            raise bad_request(f"Expected map for property [properties] on field [{path}]",
                              type_="mapper_parsing_exception")
        d["type"] = "object"
        d["properties"] = {k: _validate_field_def(f"{path}.{k}", v) for k, v in props.items()}
        return d
    if type_ not in LEAF_TYPES:
        supported = ", ".join(sorted(LEAF_TYPES | {"object"}))
        raise bad_request(f"No handler for type [{type_}] declared on field [{path}] (the test "
                          f"stand-in supports: {supported})", type_="mapper_parsing_exception")
    if type_ == "dense_vector":
        dims = d.get("dims")
        if dims is not None and (isinstance(dims, bool) or not isinstance(dims, int) or not 1 <= dims <= 4096):
            raise bad_request(f"The number of dimensions should be in the range [1, 4096] but was [{dims}]",
                              type_="mapper_parsing_exception")
        sim = d.get("similarity", "cosine")
        if sim not in VECTOR_SIMILARITIES:
            raise bad_request(f"Unknown value [{sim}] for field [similarity] - accepted values are "
                              f"{sorted(VECTOR_SIMILARITIES)}", type_="mapper_parsing_exception")
        d.setdefault("index", True)
        d["similarity"] = sim
    if type_ == "date" and "format" in d:
        for part in _format_parts(d["format"]):
            if parse_date("2020-01-01", part) is None and part not in ("epoch_millis", "epoch_second"):
                raise bad_request(f"Invalid format: [{d['format']}]: Unknown pattern letter",
                                  type_="mapper_parsing_exception")
    if "fields" in d:
        d["fields"] = {k: _validate_field_def(f"{path}.{k}", v) for k, v in d["fields"].items()}
    return d


class Mapping:
    """An index's mappings: explicit properties plus what dynamic mapping added."""

    def __init__(self, body: dict | None = None):
        body = copy.deepcopy(body or {})
        if not isinstance(body, dict):
            raise bad_request("Failed to parse mapping: mappings must be an object",
                              type_="mapper_parsing_exception")
        self.dynamic = body.pop("dynamic", True)
        self.dynamic_templates = body.pop("dynamic_templates", [])
        self.date_detection = body.pop("date_detection", True)
        self.meta = body.pop("_meta", None)
        self.source_opts = body.pop("_source", None)
        props = body.pop("properties", {})
        if body:
            key = next(iter(body))
            raise bad_request(f"Root mapping definition has unsupported parameters:  [{key} : "
                              f"{body[key]}]", type_="mapper_parsing_exception")
        if not isinstance(self.dynamic_templates, list):
            raise bad_request("Dynamic template syntax error. An array of named objects is expected.",
                              type_="mapper_parsing_exception")
        self.properties = {k: _validate_field_def(k, v) for k, v in props.items()}

    # -- mapping updates --
    def merge(self, body: dict) -> None:
        """put_mapping: add fields; a field that exists keeps its type (a change is refused)."""
        other = Mapping(body)
        merged = copy.deepcopy(self.properties)
        _merge_props(merged, other.properties, "")
        self.properties = merged
        if "dynamic" in body:
            self.dynamic = other.dynamic
        if "dynamic_templates" in body:
            self.dynamic_templates = other.dynamic_templates

    def to_json(self) -> dict:
        out: dict = {}
        if self.dynamic is not True:
            out["dynamic"] = self.dynamic if isinstance(self.dynamic, str) else str(self.dynamic).lower()
        if self.dynamic_templates:
            out["dynamic_templates"] = copy.deepcopy(self.dynamic_templates)
        if self.meta is not None:
            out["_meta"] = copy.deepcopy(self.meta)
        if self.properties:
            out["properties"] = {k: _field_json(v) for k, v in self.properties.items()}
        return out

    # -- lookups --
    def field(self, path: str) -> dict | None:
        """The definition of a field path, sub-fields ("x.keyword") included; None if unmapped."""
        parts = path.split(".")
        props = self.properties
        d = None
        i = 0
        while i < len(parts):
            name = parts[i]
            if props is None or name not in props:
                # A multi-field of the previous leaf.
                if d is not None and d.get("type") != "object" and name in d.get("fields", {}):
                    sub = dict(d["fields"][name])
                    sub["_parent"] = ".".join(parts[:i])
                    return sub if i == len(parts) - 1 else None
                return None
            d = props[name]
            props = d.get("properties") if d.get("type") == "object" else None
            i += 1
        return d

    def vector_fields(self) -> dict[str, dict]:
        out = {}

        def walk(props, prefix):
            for k, v in props.items():
                if v.get("type") == "object":
                    walk(v.get("properties", {}), f"{prefix}{k}.")
                elif v.get("type") == "dense_vector":
                    out[prefix + k] = v
        walk(self.properties, "")
        return out

    # -- indexing --
    def index_document(self, source: dict, doc_id: str) -> None:
        """Checks a document against the mapping, adding dynamic fields; refuses what ES refuses.

        The mapping changes only when the whole document is accepted.
        """
        if not isinstance(source, dict):
            raise EsError(400, "document_parsing_exception",
                          "[1:1] failed to parse: the document must be a JSON object")
        props = copy.deepcopy(self.properties)
        self._index_object(props, source, "", doc_id, self.dynamic)
        self.properties = props

    def _index_object(self, props: dict, obj: dict, prefix: str, doc_id: str, dynamic) -> None:
        for key, value in obj.items():
            if key == "":
                raise EsError(400, "document_parsing_exception",
                              "[1:2] field name cannot be an empty string")
            if "." in key:
                # Dotted keys are object paths in Elasticsearch.
                head, rest = key.split(".", 1)
                self._index_object(props, {head: {rest: value}}, prefix, doc_id, dynamic)
                continue
            path = prefix + key
            d = props.get(key)
            if d is None:
                if value is None or value == []:
                    continue
                if dynamic in (False, "false", "runtime"):
                    continue
                if dynamic == "strict":
                    where = prefix[:-1] if prefix else "_doc"
                    raise EsError(400, "strict_dynamic_mapping_exception",
                                  f"[1:2] mapping set to strict, dynamic introduction of [{key}] "
                                  f"within [{where}] is not allowed")
                d = self._dynamic_mapping(path, key, value)
                if d is None:
                    continue
                props[key] = d
            self._index_value(d, value, path, doc_id, dynamic)

    def _index_value(self, d: dict, value, path: str, doc_id: str, dynamic) -> None:
        type_ = d["type"]
        if value is None:
            return
        if type_ == "object":
            if d.get("enabled", True) is False:
                return
            items = value if isinstance(value, list) else [value]
            for item in items:
                if item is None:
                    continue
                if not isinstance(item, dict):
                    raise EsError(400, "document_parsing_exception",
                                  f"[1:2] object mapping for [{path}] tried to parse field [{path}] as "
                                  f"object, but found a concrete value")
                self._index_object(d.setdefault("properties", {}), item, path + ".", doc_id,
                                   d.get("dynamic", dynamic))
            return
        if type_ == "dense_vector":
            self._index_vector(d, value, path, doc_id)
            return
        items = value if isinstance(value, list) else [value]
        for item in items:
            if item is None:
                continue
            if isinstance(item, (dict, list)):
                raise _field_error(path, type_, doc_id, item,
                                   f"failed to parse field [{path}] of type [{type_}]")
            if type_ == "date" and parse_date(item, d.get("format")) is None:
                raise _field_error(path, type_, doc_id, item,
                                   f"failed to parse date field [{item}] with format "
                                   f"[{d.get('format', DEFAULT_DATE_FORMAT)}]")
            if type_ in NUMERIC_TYPES and to_number(item, type_) is None:
                raise _field_error(path, type_, doc_id, item, f'For input string: "{item}"')
            if type_ == "boolean" and to_bool(item) is None:
                raise _field_error(path, type_, doc_id, item,
                                   f"Failed to parse value [{item}] as only [true] or [false] are allowed.")

    @staticmethod
    def _index_vector(d: dict, value, path: str, doc_id: str) -> None:
        ok = isinstance(value, list) and value and all(
            isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) for x in value)
        if not ok:
            raise _field_error(path, "dense_vector", doc_id, value,
                               f"Failed to parse object: expecting token of type [VALUE_NUMBER] for "
                               f"field [{path}]")
        dims = d.get("dims")
        if dims is None:
            d["dims"] = len(value)
        elif len(value) != dims:
            raise _field_error(path, "dense_vector", doc_id, value,
                               f"The [dense_vector] field [{path}] in doc [document with id '{doc_id}'] "
                               f"has a different number of dimensions [{len(value)}] than defined in "
                               f"the mapping [{dims}]")
        if d.get("similarity", "cosine") == "cosine" and not any(value):
            raise _field_error(path, "dense_vector", doc_id, value,
                               "The [cosine] similarity does not support vectors with zero magnitude. "
                               f"Preview of invalid vector: {value[:5]}")

    def _dynamic_mapping(self, path: str, name: str, value) -> dict | None:
        sample = value
        if isinstance(value, list):
            sample = next((v for v in value if v is not None), None)
            if sample is None:
                return None
        if isinstance(sample, bool):
            match_type, default = "boolean", {"type": "boolean"}
        elif isinstance(sample, int):
            match_type, default = "long", {"type": "long"}
        elif isinstance(sample, float):
            match_type, default = "double", {"type": "float"}
        elif isinstance(sample, dict):
            match_type, default = "object", {"type": "object", "properties": {}}
        elif isinstance(sample, str):
            if self.date_detection and _looks_like_date(sample):
                match_type, default = "date", {"type": "date"}
            else:
                match_type, default = "string", {
                    "type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}}
        else:
            return None
        for entry in self.dynamic_templates:
            if not isinstance(entry, dict) or len(entry) != 1:
                continue
            (tname, t), = entry.items()
            if _template_matches(t, path, name, match_type):
                mapping = copy.deepcopy(t.get("mapping", {}))
                dyn_type = default["type"] if match_type != "string" else "text"
                mapping = _substitute(mapping, name, dyn_type if match_type != "double" else "float")
                mapping.setdefault("type", dyn_type)
                return _validate_field_def(path, mapping)
        return default


def _substitute(obj, name: str, dyn_type: str):
    if isinstance(obj, dict):
        return {k: _substitute(v, name, dyn_type) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_substitute(v, name, dyn_type) for v in obj]
    if isinstance(obj, str):
        return obj.replace("{name}", name).replace("{dynamic_type}", dyn_type)
    return obj


def _template_matches(t: dict, path: str, name: str, match_type: str) -> bool:
    mmt = t.get("match_mapping_type")
    if mmt is not None:
        allowed = mmt if isinstance(mmt, list) else [mmt]
        if "*" not in allowed and match_type not in allowed:
            return False
    for key, target in (("match", name), ("path_match", path)):
        pats = t.get(key)
        if pats is not None:
            pats = pats if isinstance(pats, list) else [pats]
            if not any(fnmatch.fnmatchcase(target, p) for p in pats):
                return False
    for key, target in (("unmatch", name), ("path_unmatch", path)):
        pats = t.get(key)
        if pats is not None:
            pats = pats if isinstance(pats, list) else [pats]
            if any(fnmatch.fnmatchcase(target, p) for p in pats):
                return False
    return True


def _looks_like_date(text: str) -> bool:
    # Dynamic date detection; a full calendar date is required so that bare years stay text.
    return re.match(r"^\d{4}-\d{2}-\d{2}", text) is not None and parse_iso_millis(text) is not None


def _field_error(path: str, type_: str, doc_id: str, value, cause: str) -> EsError:
    preview = value if not isinstance(value, str) else f"'{value}'"
    reason = (f"[1:2] failed to parse field [{path}] of type [{type_}] in document with id "
              f"'{doc_id}'. Preview of field's value: {preview}")
    return EsError(400, "document_parsing_exception", reason,
                   caused_by={"type": "illegal_argument_exception", "reason": cause})


def _merge_props(base: dict, new: dict, prefix: str) -> None:
    for key, nd in new.items():
        path = prefix + key
        if key not in base:
            base[key] = nd
            continue
        bd = base[key]
        if bd.get("type") != nd.get("type"):
            raise bad_request(f"mapper [{path}] cannot be changed from type [{bd.get('type')}] to "
                              f"[{nd.get('type')}]")
        if bd["type"] == "object":
            _merge_props(bd.setdefault("properties", {}), nd.get("properties", {}), path + ".")
        elif bd["type"] == "date" and bd.get("format", DEFAULT_DATE_FORMAT) != nd.get("format", DEFAULT_DATE_FORMAT):
            raise bad_request(f"Mapper for [{path}] conflicts with existing mapper:\n\tCannot update "
                              f"parameter [format] from [{bd.get('format', DEFAULT_DATE_FORMAT)}] to "
                              f"[{nd.get('format', DEFAULT_DATE_FORMAT)}]")
        else:
            for k, v in nd.items():
                if k == "fields":
                    bd.setdefault("fields", {}).update(v)


def _field_json(d: dict) -> dict:
    d = {k: v for k, v in d.items() if not k.startswith("_")}
    if d.get("type") == "object":
        props = d.get("properties") or {}
        out = {}
        # Elasticsearch writes "type": "object" only for an object without properties.
        if not props:
            out["type"] = "object"
        for k in ("dynamic", "enabled"):
            if k in d:
                out[k] = d[k]
        if props:
            out["properties"] = {k: _field_json(v) for k, v in props.items()}
        return out
    if d.get("type") == "dense_vector" and d.get("index", True):
        d = dict(d)
        d.setdefault("index_options", {"type": "int8_hnsw", "m": 16, "ef_construction": 100})
    if "fields" in d:
        d = dict(d)
        d["fields"] = {k: _field_json(v) for k, v in d["fields"].items()}
    return d


def to_number(value, type_: str):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return int(value) if type_ in INTEGER_TYPES else float(value)
    if isinstance(value, str):
        try:
            f = float(value.strip())
        except ValueError:
            return None
        if not math.isfinite(f):
            return None
        return int(f) if type_ in INTEGER_TYPES else f
    return None


def to_bool(value):
    if isinstance(value, bool):
        return value
    if value in ("true",):
        return True
    if value in ("false", ""):
        return False
    return None


def source_values(source, path: str) -> list:
    """All values under a dotted path of a source document, arrays flattened."""
    out: list = []

    def walk(node, parts):
        if node is None:
            return
        if isinstance(node, list):
            for item in node:
                walk(item, parts)
            return
        if not parts:
            out.append(node)
            return
        if not isinstance(node, dict):
            return
        for i in range(len(parts), 0, -1):
            key = ".".join(parts[:i])
            if key in node:
                walk(node[key], parts[i:])
    walk(source, path.split(".") if path else [])
    return out


def indexed_values(mapping: Mapping, source: dict, path: str) -> tuple[dict | None, list]:
    """(field definition, the values the field indexes for this document)."""
    d = mapping.field(path)
    if d is None or d.get("type") == "object":
        return d, []
    src_path = d.get("_parent", path)
    raw = source_values(source, src_path)
    if d.get("_parent") is None and _inside_disabled_object(mapping, path):
        return d, []
    type_ = d["type"]
    vals: list = []
    if type_ == "dense_vector":
        return d, [v for v in [_vector_at(source, src_path)] if v is not None]
    for v in raw:
        if v is None or isinstance(v, (dict, list)):
            continue
        if type_ == "keyword":
            s = keyword_text(v)
            if len(s) <= d.get("ignore_above", LONG_MAX):
                vals.append(s)
        elif type_ in ("text", "match_only_text"):
            vals.append(keyword_text(v))
        elif type_ == "date":
            millis = parse_date(v, d.get("format"))
            if millis is not None:
                vals.append(millis)
        elif type_ in NUMERIC_TYPES:
            n = to_number(v, type_)
            if n is not None:
                vals.append(n)
        elif type_ == "boolean":
            b = to_bool(v)
            if b is not None:
                vals.append(b)
    return d, vals


def _vector_at(source: dict, path: str):
    node = source
    for part in path.split("."):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node if isinstance(node, list) else None


def _inside_disabled_object(mapping: Mapping, path: str) -> bool:
    parts = path.split(".")
    props = mapping.properties
    for part in parts[:-1]:
        d = props.get(part) if props else None
        if d is None:
            return False
        if d.get("type") == "object" and d.get("enabled", True) is False:
            return True
        props = d.get("properties")
    return False
