"""Query DSL, kNN, sorting and composite aggregation for the Elasticsearch stand-in.

Queries are compiled against one index's mapping before any document is read, so a malformed
request fails with 400 even on an empty index, as it does on a real node. A compiled query maps a
document to its score, or to None when it does not match.
"""

from __future__ import annotations

import functools
import math
import re
from typing import Callable

from es_mapping import (LONG_MAX, LONG_MIN, NUMERIC_TYPES, EsError, Mapping, analyze, bad_request,
                        date_error, indexed_values, keyword_text, parse_date, parse_date_bound,
                        parsing_error, to_bool, to_number)

Compiled = Callable[[object], "float | None"]  # doc -> score or None


def _single_field(name: str, body) -> tuple[str, object]:
    if not isinstance(body, dict) or len(body) != 1:
        raise parsing_error(f"[{name}] query doesn't support multiple fields, found "
                            f"[{', '.join(body) if isinstance(body, dict) else body}]")
    return next(iter(body.items()))


def compile_query(query, mapping: Mapping) -> Compiled:
    if not isinstance(query, dict) or len(query) != 1:
        raise parsing_error("[_na] query malformed, must start with start_object")
    (kind, body), = query.items()
    fn = _QUERIES.get(kind)
    if fn is None:
        raise parsing_error(f"unknown query [{kind}]")
    return fn(body, mapping)


def _boost(body) -> float:
    return float(body.get("boost", 1.0)) if isinstance(body, dict) else 1.0


def _match_all(body, mapping):
    boost = _boost(body)
    return lambda doc: boost


def _match_none(body, mapping):
    return lambda doc: None


def _ids(body, mapping):
    values = body.get("values") if isinstance(body, dict) else None
    if not isinstance(values, list):
        raise parsing_error("[ids] query malformed, no start_array after [values]")
    wanted = {str(v) for v in values}
    boost = _boost(body)
    return lambda doc: boost if doc.id in wanted else None


def _clauses(value, kind: str) -> list:
    if value is None:
        return []
    if isinstance(value, dict):
        return [value]
    if isinstance(value, list):
        return value
    raise parsing_error(f"[bool] query does not support [{kind}]")


def _min_should(spec, n_should: int) -> int:
    if isinstance(spec, int) and not isinstance(spec, bool):
        m = spec
    elif isinstance(spec, str):
        s = spec.strip()
        if s.endswith("%"):
            pct = int(s[:-1])
            m = int(n_should * pct / 100) if pct >= 0 else n_should - int(n_should * -pct / 100)
        else:
            m = int(s)
    else:
        raise parsing_error(f"[bool] query does not support [minimum_should_match] value [{spec}]")
    if m < 0:
        m = n_should + m
    return m


def _bool(body, mapping):
    if not isinstance(body, dict):
        raise parsing_error("[bool] query malformed")
    known = {"must", "filter", "should", "must_not", "minimum_should_match", "boost", "_name",
             "adjust_pure_negative"}
    for key in body:
        if key not in known:
            raise parsing_error(f"[bool] query does not support [{key}]")
    must = [compile_query(q, mapping) for q in _clauses(body.get("must"), "must")]
    filt = [compile_query(q, mapping) for q in _clauses(body.get("filter"), "filter")]
    should = [compile_query(q, mapping) for q in _clauses(body.get("should"), "should")]
    must_not = [compile_query(q, mapping) for q in _clauses(body.get("must_not"), "must_not")]
    if "minimum_should_match" in body:
        msm = _min_should(body["minimum_should_match"], len(should))
    else:
        msm = 1 if should and not must and not filt else 0
    boost = _boost(body)

    def run(doc):
        score = 0.0
        for q in must:
            s = q(doc)
            if s is None:
                return None
            score += s
        for q in filt:
            if q(doc) is None:
                return None
        for q in must_not:
            if q(doc) is not None:
                return None
        hits = 0
        for q in should:
            s = q(doc)
            if s is not None:
                hits += 1
                score += s
        if hits < msm:
            return None
        return score * boost
    return run


def _constant_score(body, mapping):
    if not isinstance(body, dict) or "filter" not in body:
        raise parsing_error("[constant_score] requires a 'filter' element")
    inner = compile_query(body["filter"], mapping)
    boost = _boost(body)
    return lambda doc: boost if inner(doc) is not None else None


def _field_checked(mapping: Mapping, field: str, query: str, allowed: set[str] | None = None):
    d = mapping.field(field)
    if d is not None and allowed is not None and d["type"] not in allowed:
        raise bad_request(f"Can only use {query} queries on keyword and text fields - not on "
                          f"[{field}] which is of type [{d['type']}]", type_="query_shard_exception")
    return d


def _values(mapping: Mapping, doc, field: str) -> list:
    if field == "_id":
        return [doc.id]
    if field == "_index":
        return [doc.index]
    return indexed_values(mapping, doc.source, field)[1]


def _term_matcher(mapping: Mapping, field: str, value, case_insensitive: bool):
    """A function over one indexed value that tells whether it equals the term."""
    if value is None or isinstance(value, (dict, list)):
        raise parsing_error(f"[term] query does not support array or object values for [{field}]"
                            if value is not None else "field value cannot be null")
    if field in ("_id", "_index"):
        t = keyword_text(value)
        return (lambda v: v.casefold() == t.casefold()) if case_insensitive else (lambda v: v == t)
    d = mapping.field(field)
    if d is None:
        return None
    type_ = d["type"]
    if type_ in ("keyword",):
        t = keyword_text(value)
        return (lambda v: v.casefold() == t.casefold()) if case_insensitive else (lambda v: v == t)
    if type_ in ("text", "match_only_text"):
        # Term queries are not analysed: the term must equal one of the field's tokens.
        t = keyword_text(value)
        if case_insensitive:
            return lambda v: any(tok.casefold() == t.casefold() for tok in analyze(v))
        return lambda v: t in analyze(v)
    if type_ == "date":
        millis = parse_date(value, d.get("format"))
        if millis is None:
            raise date_error(field, value, d.get("format"))
        return lambda v: v == millis
    if type_ in NUMERIC_TYPES:
        n = to_number(value, type_)
        if n is None:
            raise bad_request(f'For input string: "{value}"', type_="number_format_exception")
        return lambda v: v == n
    if type_ == "boolean":
        b = to_bool(value if not isinstance(value, str) else value)
        if b is None:
            raise bad_request(f"Can't parse boolean value [{value}], expected [true] or [false]")
        return lambda v: v == b
    raise bad_request(f"Field [{field}] of type [{type_}] does not support term queries",
                      type_="query_shard_exception")


def _any_value(mapping, field, match, boost):
    if match is None:
        return lambda doc: None
    return lambda doc: boost if any(match(v) for v in _values(mapping, doc, field)) else None


def _term(body, mapping):
    field, spec = _single_field("term", body)
    if isinstance(spec, dict):
        unknown = set(spec) - {"value", "boost", "case_insensitive", "_name"}
        if unknown:
            raise parsing_error(f"[term] query does not support [{sorted(unknown)[0]}]")
        if "value" not in spec:
            raise parsing_error("[term] query requires a value")
        value, ci, boost = spec["value"], bool(spec.get("case_insensitive", False)), _boost(spec)
    else:
        value, ci, boost = spec, False, 1.0
    return _any_value(mapping, field, _term_matcher(mapping, field, value, ci), boost)


def _terms(body, mapping):
    if not isinstance(body, dict):
        raise parsing_error("[terms] query malformed")
    boost = _boost(body)
    fields = [(k, v) for k, v in body.items() if k not in ("boost", "_name")]
    if len(fields) != 1:
        raise parsing_error("[terms] query does not support multiple fields")
    field, values = fields[0]
    if not isinstance(values, list):
        raise parsing_error(f"[terms] query does not support [{field}]")
    matchers = [_term_matcher(mapping, field, v, False) for v in values]
    matchers = [m for m in matchers if m is not None]
    if not matchers:
        return lambda doc: None
    return _any_value(mapping, field, lambda v: any(m(v) for m in matchers), boost)


def _range(body, mapping):
    field, spec = _single_field("range", body)
    if not isinstance(spec, dict):
        raise parsing_error(f"[range] query does not support [{field}]")
    ops = {}
    for key, v in spec.items():
        if key in ("gt", "gte", "lt", "lte"):
            if v is not None:
                ops[key] = v
        elif key in ("from", "to", "include_lower", "include_upper"):
            raise parsing_error(f"[range] query does not support [{key}] (removed in 8.x)")
        elif key not in ("format", "boost", "time_zone", "relation", "_name"):
            raise parsing_error(f"[range] query does not support [{key}]")
    boost = _boost(spec)
    d = mapping.field(field) if field not in ("_id", "_index") else {"type": "keyword"}
    if d is None:
        return lambda doc: None
    type_ = d["type"]
    bounds = {}
    for op, v in ops.items():
        if type_ == "date":
            fmt = spec.get("format") or d.get("format")
            b = parse_date_bound(v, fmt, round_up=op in ("gt", "lte"))
            if b is None:
                raise date_error(field, v, fmt)
        elif type_ in NUMERIC_TYPES:
            b = to_number(v, "double")
            if b is None:
                raise bad_request(f'For input string: "{v}"', type_="number_format_exception")
        elif type_ in ("keyword", "text", "match_only_text"):
            b = keyword_text(v)
        elif type_ == "boolean":
            b = to_bool(v)
        else:
            raise bad_request(f"Field [{field}] of type [{type_}] does not support range queries",
                              type_="query_shard_exception")
        bounds[op] = b

    def inside(v):
        if "gt" in bounds and not v > bounds["gt"]:
            return False
        if "gte" in bounds and not v >= bounds["gte"]:
            return False
        if "lt" in bounds and not v < bounds["lt"]:
            return False
        if "lte" in bounds and not v <= bounds["lte"]:
            return False
        return True
    if type_ in ("text", "match_only_text"):
        return lambda doc: boost if any(inside(t) for v in _values(mapping, doc, field)
                                        for t in analyze(v)) else None
    return _any_value(mapping, field, inside, boost)


def _exists(body, mapping):
    field = body.get("field") if isinstance(body, dict) else None
    if not isinstance(field, str):
        raise parsing_error("[exists] must be provided with a [field]")
    d = mapping.field(field)
    if d is None:
        return lambda doc: None
    if d.get("type") == "object":
        def leaves(props, prefix):
            for k, v in props.items():
                if v.get("type") == "object":
                    yield from leaves(v.get("properties", {}), f"{prefix}{k}.")
                else:
                    yield prefix + k
        paths = list(leaves(d.get("properties", {}), field + "."))
        return lambda doc: 1.0 if any(_values(mapping, doc, p) for p in paths) else None
    return lambda doc: 1.0 if _values(mapping, doc, field) else None


def wildcard_regex(pattern: str, case_insensitive: bool) -> re.Pattern:
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "*" else "." if c == "?" else re.escape(c))
        i += 1
    return re.compile("".join(out), re.DOTALL | (re.IGNORECASE if case_insensitive else 0))


def _wildcard(body, mapping):
    field, spec = _single_field("wildcard", body)
    if isinstance(spec, dict):
        pattern = spec.get("value", spec.get("wildcard"))
        ci, boost = bool(spec.get("case_insensitive", False)), _boost(spec)
        unknown = set(spec) - {"value", "wildcard", "case_insensitive", "boost", "rewrite", "_name"}
        if unknown:
            raise parsing_error(f"[wildcard] query does not support [{sorted(unknown)[0]}]")
    else:
        pattern, ci, boost = spec, False, 1.0
    if not isinstance(pattern, str):
        raise parsing_error("[wildcard] query requires a string value")
    d = _field_checked(mapping, field, "wildcard", {"keyword", "text", "match_only_text"}) \
        if field not in ("_id", "_index") else {"type": "keyword"}
    if d is None:
        return lambda doc: None
    rx = wildcard_regex(pattern, ci)
    if d["type"] in ("text", "match_only_text"):
        # Term-level: the pattern is matched against each token, not against the whole text.
        return lambda doc: boost if any(rx.fullmatch(t) for v in _values(mapping, doc, field)
                                        for t in analyze(v)) else None
    return lambda doc: boost if any(rx.fullmatch(v) for v in _values(mapping, doc, field)) else None


def _prefix(body, mapping):
    field, spec = _single_field("prefix", body)
    if isinstance(spec, dict):
        value, ci = spec.get("value"), bool(spec.get("case_insensitive", False))
    else:
        value, ci = spec, False
    if not isinstance(value, str):
        raise parsing_error("[prefix] query requires a string value")
    esc = "".join("\\" + c if c in "*?\\" else c for c in value)
    return _wildcard({field: {"value": esc + "*", "case_insensitive": ci}}, mapping)


def _match(body, mapping):
    field, spec = _single_field("match", body)
    if isinstance(spec, dict):
        if "query" not in spec:
            raise parsing_error("[match] query requires a [query]")
        text, operator = spec["query"], str(spec.get("operator", "or")).lower()
        boost = _boost(spec)
    else:
        text, operator, boost = spec, "or", 1.0
    d = mapping.field(field) if field != "_id" else {"type": "keyword"}
    if d is None:
        return lambda doc: None
    if d["type"] not in ("text", "match_only_text"):
        return _any_value(mapping, field, _term_matcher(mapping, field, text, False), boost)
    wanted = analyze(keyword_text(text))
    if not wanted:
        return lambda doc: None

    def run(doc):
        tokens = set(t for v in _values(mapping, doc, field) for t in analyze(v))
        hits = sum(1 for w in wanted if w in tokens)
        if hits == 0 or (operator == "and" and hits < len(wanted)):
            return None
        return boost * hits / len(wanted)
    return run


_QUERIES = {
    "match_all": _match_all, "match_none": _match_none, "ids": _ids, "bool": _bool,
    "constant_score": _constant_score, "term": _term, "terms": _terms, "range": _range,
    "exists": _exists, "wildcard": _wildcard, "prefix": _prefix, "match": _match,
}


# --- kNN ---------------------------------------------------------------------------------------

def vector_score(similarity: str, q: list[float], v: list[float]) -> float:
    dot = sum(a * b for a, b in zip(q, v))
    if similarity == "cosine":
        nq = math.sqrt(sum(a * a for a in q))
        nv = math.sqrt(sum(b * b for b in v))
        return (1.0 + dot / (nq * nv)) / 2.0
    if similarity == "dot_product":
        return (1.0 + dot) / 2.0
    if similarity == "max_inner_product":
        return 1.0 / (1.0 - dot) if dot < 0 else dot + 1.0
    l2 = sum((a - b) ** 2 for a, b in zip(q, v))
    return 1.0 / (1.0 + l2)


def validate_knn(spec, mapping: Mapping, size: int) -> dict:
    if not isinstance(spec, dict):
        raise parsing_error("[knn] must be an object")
    known = {"field", "query_vector", "k", "num_candidates", "filter", "similarity", "boost",
             "_name", "query_vector_builder", "inner_hits", "rescore_vector"}
    for key in spec:
        if key not in known:
            raise parsing_error(f"[knn] unknown field [{key}]")
    field = spec.get("field")
    if not isinstance(field, str):
        raise bad_request("[knn] requires a [field]")
    k = spec.get("k", size)
    num = spec.get("num_candidates", max(min(int(1.5 * k), 10000), k) if isinstance(k, int) else k)
    if not isinstance(k, int) or isinstance(k, bool) or k < 1:
        raise bad_request("[k] must be greater than 0")
    if not isinstance(num, int) or isinstance(num, bool) or num < k:
        raise bad_request("[num_candidates] cannot be less than [k]")
    if num > 10000:
        raise bad_request("[num_candidates] cannot exceed [10000]")
    qv = spec.get("query_vector")
    if not isinstance(qv, list) or not all(isinstance(x, (int, float)) and not isinstance(x, bool)
                                           for x in qv):
        raise bad_request("[knn] requires a numeric [query_vector]")
    d = mapping.field(field)
    if d is not None and d["type"] != "dense_vector":
        raise bad_request(f"[knn] queries are only supported on [dense_vector] fields, but "
                          f"[{field}] is of type [{d['type']}]")
    if d is not None:
        dims = d.get("dims")
        if dims is not None and len(qv) != dims:
            raise bad_request(f"The query vector has a different number of dimensions [{len(qv)}] "
                              f"than the document vectors [{dims}].")
        if d.get("similarity", "cosine") == "cosine" and not any(qv):
            raise bad_request("The [cosine] similarity does not support vectors with zero magnitude. "
                              f"Preview of invalid vector: {qv[:5]}")
    filters = spec.get("filter")
    filters = [] if filters is None else filters if isinstance(filters, list) else [filters]
    return {"field": field, "def": d, "qv": [float(x) for x in qv], "k": k,
            "filters": [compile_query(f, mapping) for f in filters],
            "similarity": spec.get("similarity"), "boost": float(spec.get("boost", 1.0))}


def knn_hits(knn: dict, mapping: Mapping, docs: list) -> dict:
    """doc key -> score of the k nearest documents that pass the filter."""
    d = knn["def"]
    if d is None:
        return {}
    sim = d.get("similarity", "cosine")
    scored = []
    for doc in docs:
        if any(f(doc) is None for f in knn["filters"]):
            continue
        vals = _values(mapping, doc, knn["field"])
        if not vals:
            continue
        s = vector_score(sim, knn["qv"], vals[0])
        if knn["similarity"] is not None and s < _score_threshold(sim, knn["similarity"]):
            continue
        scored.append((s, doc.order, doc))
    scored.sort(key=lambda t: (-t[0], t[1]))
    return {id(t[2]): t[0] * knn["boost"] for t in scored[:knn["k"]]}


def _score_threshold(sim: str, similarity: float) -> float:
    # "similarity" is given in the raw metric; compare in score space.
    if sim == "cosine":
        return (1.0 + similarity) / 2.0
    if sim == "dot_product":
        return (1.0 + similarity) / 2.0
    if sim == "l2_norm":
        return 1.0 / (1.0 + similarity ** 2)
    return similarity


# --- sorting -------------------------------------------------------------------------------------

class SortField:
    def __init__(self, field: str, order: str, missing, unmapped_type, mode):
        self.field, self.order, self.missing = field, order, missing
        self.unmapped_type, self.mode = unmapped_type, mode


def parse_sort(sort, *, has_pit: bool) -> list[SortField]:
    items = sort if isinstance(sort, list) else [sort]
    out = []
    for item in items:
        if isinstance(item, str):
            field, spec = item, {}
        elif isinstance(item, dict) and len(item) == 1:
            field, spec = next(iter(item.items()))
            if isinstance(spec, str):
                spec = {"order": spec}
            elif not isinstance(spec, dict):
                raise parsing_error(f"[sort] malformed for [{field}]")
        else:
            raise parsing_error("[sort] elements must be a field name or an object with one field")
        default_order = "desc" if field == "_score" else "asc"
        order = str(spec.get("order", default_order)).lower()
        if order not in ("asc", "desc"):
            raise bad_request(f"Unknown SortOrder [{order}]")
        unknown = set(spec) - {"order", "missing", "unmapped_type", "mode", "format", "numeric_type"}
        if unknown:
            raise parsing_error(f"[field_sort] unknown field [{sorted(unknown)[0]}]")
        if field == "_shard_doc" and not has_pit:
            raise bad_request("[_shard_doc] sort field cannot be used without [point in time]",
                              type_="action_request_validation_exception")
        out.append(SortField(field, order, spec.get("missing", "_last"), spec.get("unmapped_type"),
                             spec.get("mode")))
    return out


def check_sort_fields(sort: list[SortField], mapping: Mapping) -> None:
    for sf in sort:
        if sf.field in ("_score", "_doc", "_shard_doc", "_index"):
            continue
        if sf.field == "_id":
            raise bad_request("Fielddata access on the _id field is disallowed, you can re-enable it "
                              "by updating the dynamic cluster setting: indices.id_field_data.enabled")
        d = mapping.field(sf.field)
        if d is None:
            if sf.unmapped_type is None:
                raise EsError(400, "query_shard_exception",
                              f"No mapping found for [{sf.field}] in order to sort on")
            continue
        if d["type"] in ("text", "match_only_text"):
            raise bad_request(
                "Fielddata is disabled on [%s] in [index]. Text fields are not optimised for "
                "operations that require per-document field data like aggregations and sorting, so "
                "these operations are disabled by default. Please use a keyword field instead. "
                "Alternatively, set fielddata=true on [%s] in order to load field data by uninverting "
                "the inverted index. Note that this can use significant memory." % (sf.field, sf.field))
        if d["type"] in ("object", "dense_vector"):
            raise bad_request(f"Field [{sf.field}] of type [{d['type']}] does not support sorting")


def _sort_kind(sf: SortField, mapping: Mapping) -> str:
    if sf.field in ("_score",):
        return "float"
    if sf.field in ("_doc", "_shard_doc"):
        return "long"
    if sf.field == "_index":
        return "keyword"
    d = mapping.field(sf.field)
    type_ = d["type"] if d else (sf.unmapped_type or "keyword")
    if type_ in ("keyword", "text", "match_only_text"):
        return "keyword"
    if type_ in ("float", "double", "half_float", "scaled_float"):
        return "float"
    return "long"  # date, integers, boolean


def sort_value(sf: SortField, mapping: Mapping, doc, score: float | None):
    """The value a hit carries in "sort" for this clause (missing values as Elasticsearch writes them)."""
    kind = _sort_kind(sf, mapping)
    if sf.field == "_score":
        return score if score is not None else 0.0
    if sf.field in ("_doc", "_shard_doc"):
        return doc.order
    if sf.field == "_index":
        return doc.index
    vals = [] if mapping.field(sf.field) is None else _values(mapping, doc, sf.field)
    vals = [int(v) if isinstance(v, bool) else v for v in vals]
    if vals:
        if sf.mode in ("max",) or (sf.mode is None and sf.order == "desc"):
            return max(vals)
        if sf.mode == "avg" and kind != "keyword":
            return sum(vals) / len(vals)
        return min(vals)
    if sf.missing not in ("_last", "_first"):
        if kind == "keyword":
            return keyword_text(sf.missing)
        if kind == "long" and mapping.field(sf.field) and mapping.field(sf.field)["type"] == "date":
            m = parse_date(sf.missing, mapping.field(sf.field).get("format"))
            if m is None:
                raise date_error(sf.field, sf.missing, None)
            return m
        return to_number(sf.missing, "long" if kind == "long" else "double")
    if kind == "keyword":
        return None
    last = sf.missing == "_last"
    high = (sf.order == "asc") == last
    if kind == "float":
        return 3.4028234663852886e38 if high else -3.4028234663852886e38
    return LONG_MAX if high else LONG_MIN


def compare_sort_values(sort: list[SortField], a: list, b: list) -> int:
    for sf, x, y in zip(sort, a, b):
        if x == y:
            continue
        # Only keyword sorts carry None (a missing value); its place follows "missing".
        if x is None or y is None:
            first = sf.missing == "_first"
            return (-1 if first else 1) if x is None else (1 if first else -1)
        c = (x > y) - (x < y)
        return c if sf.order == "asc" else -c
    return 0


def normalise_after(sort: list[SortField], mapping: Mapping, after) -> list:
    if not isinstance(after, list):
        raise parsing_error("[search_after] must be an array")
    if len(after) != len(sort):
        raise bad_request(f"search_after has {len(after)} value(s) but sort has {len(sort)}.")
    out = []
    for sf, v in zip(sort, after):
        kind = _sort_kind(sf, mapping)
        if v is None:
            out.append(None if kind == "keyword" else v)
        elif kind == "keyword":
            out.append(keyword_text(v))
        elif kind == "long" and isinstance(v, str):
            d = mapping.field(sf.field)
            m = parse_date(v, d.get("format") if d else None) if d and d["type"] == "date" else None
            n = m if m is not None else to_number(v, "long")
            if n is None:
                raise bad_request(f"Failed to parse search_after value for field [{sf.field}].")
            out.append(n)
        else:
            out.append(v)
    return out


def sort_hits(sort: list[SortField], hits: list) -> list:
    """hits: (doc, score, sort values) triples; stable, ties broken by document order."""
    def cmp(a, b):
        c = compare_sort_values(sort, a[2], b[2])
        return c if c else (a[0].order > b[0].order) - (a[0].order < b[0].order)
    return sorted(hits, key=functools.cmp_to_key(cmp))


# --- aggregations ------------------------------------------------------------------------------

def run_aggregations(aggs, mapping: Mapping, docs: list) -> dict:
    if not isinstance(aggs, dict):
        raise parsing_error("Expected [START_OBJECT] under [aggregations]")
    out = {}
    for name, spec in aggs.items():
        if not isinstance(spec, dict):
            raise parsing_error(f"Expected [START_OBJECT] under [{name}]")
        kinds = [k for k in spec if k not in ("meta", "aggs", "aggregations")]
        if len(kinds) != 1:
            raise parsing_error(f"Expected exactly one aggregation type under [{name}]")
        kind = kinds[0]
        if kind == "composite":
            if "aggs" in spec or "aggregations" in spec:
                raise bad_request("sub-aggregations of [composite] are not supported by the test "
                                  "stand-in")
            out[name] = _composite(name, spec[kind], mapping, docs)
        elif kind == "value_count":
            field = spec[kind].get("field")
            out[name] = {"value": sum(len(_values(mapping, d, field)) for d in docs)}
        else:
            raise parsing_error(f"Unknown aggregation type [{kind}] did you mean [composite]? "
                                f"(the test stand-in implements composite and value_count)")
    return out


def _composite(name: str, spec, mapping: Mapping, docs: list) -> dict:
    if not isinstance(spec, dict):
        raise parsing_error(f"[composite] malformed in [{name}]")
    size = spec.get("size", 10)
    sources = spec.get("sources")
    if not isinstance(sources, list) or not sources:
        raise bad_request("Composite [sources] cannot be null or empty")
    parsed = []
    for src in sources:
        if not isinstance(src, dict) or len(src) != 1:
            raise parsing_error("[composite] sources must be objects with one named source")
        (sname, sdef), = src.items()
        if not isinstance(sdef, dict) or list(sdef) != ["terms"]:
            raise bad_request(f"composite source [{sname}]: the test stand-in supports only [terms]")
        terms = sdef["terms"]
        field = terms.get("field")
        d = mapping.field(field) if isinstance(field, str) else None
        if d is not None and d["type"] in ("text", "match_only_text"):
            raise bad_request(
                f"Fielddata is disabled on [{field}] in [index]. Text fields are not optimised for "
                f"operations that require per-document field data like aggregations and sorting, so "
                f"these operations are disabled by default. Please use a keyword field instead.")
        order = terms.get("order", "asc")
        missing_order = terms.get("missing_order", "default")
        nulls_first = (order == "asc") if missing_order == "default" else missing_order == "first"
        parsed.append((sname, field, bool(terms.get("missing_bucket", False)), order, nulls_first))
    counts: dict[tuple, int] = {}
    for doc in docs:
        combos: list[tuple] = [()]
        for sname, field, missing_bucket, _, _ in parsed:
            vals = sorted(set(int(v) if isinstance(v, bool) else v
                              for v in _values(mapping, doc, field))) if field else []
            if not vals:
                if not missing_bucket:
                    combos = []
                    break
                vals = [None]
            combos = [c + (v,) for c in combos for v in vals]
        for c in combos:
            counts[c] = counts.get(c, 0) + 1

    def cmp_keys(a, b):
        for (sname, _, _, order, nulls_first), x, y in zip(parsed, a, b):
            if x == y:
                continue
            if x is None or y is None:
                return (-1 if nulls_first else 1) if x is None else (1 if nulls_first else -1)
            c = (x > y) - (x < y)
            return c if order == "asc" else -c
        return 0
    keys = sorted(counts, key=functools.cmp_to_key(cmp_keys))
    after = spec.get("after")
    if after is not None:
        if not isinstance(after, dict) or set(after) != {p[0] for p in parsed}:
            raise bad_request(f"[after] has {len(after) if isinstance(after, dict) else 0} value(s) "
                              f"but [sources] has {len(parsed)}")
        after_key = tuple(after[p[0]] for p in parsed)
        keys = [k for k in keys if cmp_keys(k, after_key) > 0]
    page = keys[:size]
    buckets = [{"key": {p[0]: v for p, v in zip(parsed, k)}, "doc_count": counts[k]} for k in page]
    result: dict = {}
    if buckets:
        result["after_key"] = dict(buckets[-1]["key"])
    result["buckets"] = buckets
    return result
