"""A stand-in for an Elasticsearch 8 node, for tests on machines where no real node can be had.

It speaks the part of the REST API that this project and its memory engine use, with the request
and response shapes, statuses, error bodies and product header of a real node, so the official
`elasticsearch` client runs against it unchanged:

  indices: create, exists, get, delete, get/put mapping, get alias, refresh
  documents: index (op_type create, if_seq_no/if_primary_term), create, get, delete, update
             (partial doc, upsert, the project's scripts), mget, bulk
  search: query DSL (bool, term, terms, range, exists, wildcard, prefix, ids, match, match_all,
          constant_score), kNN on dense_vector with filters (brute-force), sort with missing and
          unmapped_type, from/size, search_after, point in time, composite aggregation, count

Searches see documents as of the last refresh (explicit, a write's refresh parameter, or the
index's refresh_interval); gets are real-time, as on a node. Everything lives in memory.

Run: python elasticsearch_standin.py --port 0 --ready-file FILE  (the bound port goes to FILE)
"""

from __future__ import annotations

import argparse
import base64
import copy
import gzip
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import uuid
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from es_mapping import EsError, Mapping, bad_request, parsing_error  # noqa: E402
from es_query import (check_sort_fields, compile_query, knn_hits, normalise_after,  # noqa: E402
                      parse_sort, run_aggregations, sort_hits, sort_value, compare_sort_values,
                      validate_knn, wildcard_regex)
from es_scripts import run_update_script  # noqa: E402

VERSION = "8.19.3"
LUCENE_VERSION = "9.12.2"
MAX_RESULT_WINDOW = 10000
PRODUCT_HEADER = ("X-Elastic-Product", "Elasticsearch")
SEARCH_IDLE_AFTER = 30.0  # index.search.idle.after


@dataclass(frozen=True)
class Doc:
    index: str
    id: str
    source: dict
    seq_no: int
    primary_term: int
    version: int
    order: int  # position in write order: ties in sorting, _doc and _shard_doc


def _now_ms() -> int:
    return int(time.time() * 1000)


def _parse_time_value(text, name: str) -> float:
    m = re.fullmatch(r"(-?\d+)(nanos|micros|ms|s|m|h|d)?", str(text).strip())
    if not m:
        raise bad_request(f"failed to parse setting [{name}] with value [{text}] as a time value: "
                          f"unit is missing or unrecognized", type_="illegal_argument_exception")
    n, unit = int(m.group(1)), m.group(2) or "ms"
    return n * {"nanos": 1e-9, "micros": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600,
                "d": 86400}[unit]


def _flatten_settings(obj, prefix="") -> dict:
    out = {}
    for k, v in obj.items():
        key = prefix + k
        if isinstance(v, dict):
            out.update(_flatten_settings(v, key + "."))
        else:
            out[key] = v
    return out


_SETTING_PREFIXES = ("index.number_of_shards", "index.number_of_replicas", "index.refresh_interval",
                     "index.max_result_window", "index.analysis.", "index.mapping.", "index.codec",
                     "index.hidden", "index.auto_expand_replicas", "index.priority", "index.routing.",
                     "index.blocks.", "index.max_", "index.similarity.", "index.sort.",
                     "index.search.", "index.knn", "index.translog.", "index.write.", "index.query.",
                     "index.default_pipeline", "index.lifecycle.", "index.store.")


def _setting_text(value) -> str:
    # A node keeps every index setting as text and answers with text.
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (str, int, float)):
        return str(value)
    return json.dumps(value)


def _nest(flat: dict) -> dict:
    out: dict = {}
    for key, value in flat.items():
        node = out
        parts = key.split(".")
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = value
    return out


class Index:
    def __init__(self, name: str, settings: dict, mappings: dict | None):
        self.name = name
        self.uuid = base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("=")[:22]
        self.created = _now_ms()
        flat = {}
        for key, value in _flatten_settings(settings or {}).items():
            key = key if key.startswith("index.") else "index." + key
            if not key.startswith(_SETTING_PREFIXES):
                raise bad_request(f"unknown setting [{key}] please check that any required plugins are "
                                  f"installed, or check the breaking changes documentation for "
                                  f"removed settings")
            flat[key] = _setting_text(value)
        flat.setdefault("index.number_of_shards", "1")
        flat.setdefault("index.number_of_replicas", "1")
        for key in ("index.number_of_shards", "index.number_of_replicas"):
            if not re.fullmatch(r"\d+", flat[key]) or (key.endswith("shards") and int(flat[key]) < 1):
                raise bad_request(f"Failed to parse value [{flat[key]}] for setting [{key}] must be >= "
                                  f"{1 if key.endswith('shards') else 0}")
        # Without an explicit interval a node lets a shard go "search idle" after 30 s without
        # searches; the next search then refreshes first and so sees every earlier write.
        self.search_idle = "index.refresh_interval" not in flat
        self.last_search = time.monotonic()
        interval = flat.get("index.refresh_interval", "1s")
        self.refresh_interval = None if str(interval) == "-1" else _parse_time_value(
            interval, "index.refresh_interval")
        self.settings = flat
        self.mapping = Mapping(mappings or {})
        self.docs: dict[str, Doc] = {}
        self.visible: dict[str, Doc] = {}
        self.seq = -1
        self.versions: dict[str, int] = {}  # survives deletes, like tombstones
        self.last_refresh = time.monotonic()

    @property
    def replicas(self) -> int:
        return int(self.settings.get("index.number_of_replicas", "1"))

    def shards_header(self) -> dict:
        return {"total": 1 + self.replicas, "successful": 1, "failed": 0}

    def refresh(self) -> None:
        self.visible = dict(self.docs)
        self.last_refresh = time.monotonic()

    def maybe_scheduled_refresh(self) -> None:
        now = time.monotonic()
        idle = self.search_idle and now - self.last_search >= SEARCH_IDLE_AFTER
        self.last_search = now
        if idle or (self.refresh_interval is not None and now - self.last_refresh >= self.refresh_interval):
            self.refresh()

    def settings_json(self) -> dict:
        flat = dict(self.settings)
        flat.update({"index.uuid": self.uuid, "index.creation_date": str(self.created),
                     "index.provided_name": self.name, "index.version.created": "8536000",
                     "index.routing.allocation.include._tier_preference": "data_content"})
        return _nest(flat)


def _shards(n: int = 1) -> dict:
    return {"total": n, "successful": n, "skipped": 0, "failed": 0}


def _index_not_found(name: str) -> EsError:
    return EsError(404, "index_not_found_exception", f"no such index [{name}]",
                   **{"resource.type": "index_or_alias", "resource.id": name, "index_uuid": "_na_",
                      "index": name})


_INVALID_NAME = re.compile(r'[\\/*?"<>| ,#:A-Z]')


def _check_index_name(name: str) -> None:
    problem = None
    if not name or name in (".", ".."):
        problem = "must not be '.' or '..'" if name else "must not be empty"
    elif _INVALID_NAME.search(name):
        problem = "must be lowercase" if re.search(r"[A-Z]", name) else \
            'must not contain the following characters [ , ", *, \\, <, |, ,, >, /, ?]'
    elif name[0] in "_-+":
        problem = "must not start with '_', '-', or '+'"
    elif len(name.encode()) > 255:
        problem = "index name is too long"
    if problem:
        raise EsError(400, "invalid_index_name_exception", f"Invalid index name [{name}], {problem}",
                      index_uuid="_na_", index=name)


def _truthy_param(value) -> bool:
    return value is not None and value.lower() in ("", "true", "wait_for")


def _version_conflict(index: Index, doc_id: str, reason: str) -> EsError:
    return EsError(409, "version_conflict_engine_exception", f"[{doc_id}]: version conflict, {reason}",
                   index_uuid=index.uuid, shard="0", index=index.name)


def _source_filter(source: dict, includes, excludes) -> dict:
    def patterns(value):
        if value is None:
            return []
        if isinstance(value, str):
            return [p for p in value.split(",") if p]
        return list(value)
    inc, exc = patterns(includes), patterns(excludes)

    def matches(path, pats):
        return any(wildcard_regex(p, False).fullmatch(path) for p in pats)

    def could_lead(path, pats):
        return any(p.startswith(path + ".") or "*" in p for p in pats)

    def walk(node, prefix):
        out = {}
        for k, v in node.items():
            path = prefix + k
            if exc and matches(path, exc):
                continue
            if not inc or matches(path, inc):
                out[k] = walk(v, path + ".") if isinstance(v, dict) and exc else v
            elif isinstance(v, dict) and could_lead(path, inc):
                sub = walk(v, path + ".")
                if sub:
                    out[k] = sub
            elif isinstance(v, list) and could_lead(path, inc):
                items = [walk(i, path + ".") for i in v if isinstance(i, dict)]
                items = [i for i in items if i]
                if items:
                    out[k] = items
        return out
    return walk(source, "") if (inc or exc) else source


def _source_spec(body_value, params: dict):
    """(fetch, includes, excludes) from a body "_source" and/or the _source* query parameters."""
    fetch, inc, exc = True, None, None
    spec = body_value
    if "_source" in params:
        raw = params["_source"]
        if raw.lower() in ("false", "true"):
            spec = raw.lower() == "true"
        else:
            spec = raw.split(",")
    if spec is False:
        fetch = False
    elif isinstance(spec, (str, list)):
        inc = spec
    elif isinstance(spec, dict):
        inc, exc = spec.get("includes", spec.get("include")), spec.get("excludes", spec.get("exclude"))
    if "_source_includes" in params:
        inc = params["_source_includes"]
    if "_source_excludes" in params:
        exc = params["_source_excludes"]
    return fetch, inc, exc


class Cluster:
    def __init__(self):
        self.lock = threading.RLock()
        self.indices: dict[str, Index] = {}
        self.pits: dict[str, dict] = {}
        self.order = 0
        self.cluster_uuid = base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("=")

    # --- helpers ---
    def next_order(self) -> int:
        self.order += 1
        return self.order

    def get_index(self, name: str) -> Index:
        idx = self.indices.get(name)
        if idx is None:
            raise _index_not_found(name)
        return idx

    def resolve(self, expr: str | None, *, allow_missing_wildcards: bool = True) -> list[Index]:
        if expr in (None, "", "_all", "*"):
            return [self.indices[k] for k in sorted(self.indices)]
        out = []
        for part in expr.split(","):
            if "*" in part:
                rx = wildcard_regex(part, False)
                out.extend(self.indices[k] for k in sorted(self.indices) if rx.fullmatch(k))
            else:
                out.append(self.get_index(part))
        return out

    def write_index(self, name: str, *, auto_create: bool = True) -> Index:
        idx = self.indices.get(name)
        if idx is None:
            if not auto_create:
                raise _index_not_found(name)
            _check_index_name(name)
            idx = Index(name, {}, {})
            self.indices[name] = idx
        return idx

    # --- indices ---
    def create_index(self, name: str, body: dict) -> dict:
        _check_index_name(name)
        if name in self.indices:
            idx = self.indices[name]
            raise EsError(400, "resource_already_exists_exception",
                          f"index [{name}/{idx.uuid}] already exists", index_uuid=idx.uuid, index=name)
        body = body or {}
        for key in body:
            if key not in ("settings", "mappings", "aliases"):
                raise parsing_error(f"unknown key [{key}] for create index")
        self.indices[name] = Index(name, body.get("settings") or {}, body.get("mappings"))
        return {"acknowledged": True, "shards_acknowledged": True, "index": name}

    def delete_index(self, expr: str) -> dict:
        for idx in self.resolve(expr):
            del self.indices[idx.name]
        return {"acknowledged": True}

    def get_index_info(self, expr: str) -> dict:
        return {i.name: {"aliases": {}, "mappings": i.mapping.to_json(), "settings": i.settings_json()}
                for i in self.resolve(expr)}

    def get_mapping(self, expr: str | None) -> dict:
        return {i.name: {"mappings": i.mapping.to_json()} for i in self.resolve(expr)}

    def put_mapping(self, expr: str, body: dict) -> dict:
        targets = self.resolve(expr)
        for idx in targets:
            trial = copy.deepcopy(idx.mapping)
            trial.merge(body or {})
            idx.mapping = trial
        return {"acknowledged": True}

    def refresh(self, expr: str | None) -> dict:
        targets = self.resolve(expr)
        for idx in targets:
            idx.refresh()
        n = sum(1 + i.replicas for i in targets)
        return {"_shards": {"total": n, "successful": len(targets), "failed": 0}}

    # --- documents ---
    def _store(self, idx: Index, doc_id: str, source: dict) -> Doc:
        idx.mapping.index_document(source, doc_id)
        idx.seq += 1
        version = idx.versions.get(doc_id, 0) + 1
        idx.versions[doc_id] = version
        doc = Doc(idx.name, doc_id, source, idx.seq, 1, version, self.next_order())
        idx.docs[doc_id] = doc
        return doc

    @staticmethod
    def _check_conditions(idx: Index, doc_id: str, current: Doc | None, if_seq_no, if_primary_term) -> None:
        if if_seq_no is None and if_primary_term is None:
            return
        if if_seq_no is None or if_primary_term is None:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: ifSeqNo is unassigned, but primary term is [%s];"
                          % if_primary_term if if_seq_no is None else
                          "Validation Failed: 1: ifSeqNo is [%s], but primary term is unassigned;"
                          % if_seq_no)
        if current is None:
            raise _version_conflict(idx, doc_id, f"required seqNo [{if_seq_no}], primary term "
                                                 f"[{if_primary_term}] but no document was found")
        if current.seq_no != int(if_seq_no) or current.primary_term != int(if_primary_term):
            raise _version_conflict(idx, doc_id, f"required seqNo [{if_seq_no}], primary term "
                                                 f"[{if_primary_term}]. current document has seqNo "
                                                 f"[{current.seq_no}] and primary term "
                                                 f"[{current.primary_term}]")

    def _write_result(self, idx: Index, doc: Doc, result: str) -> dict:
        return {"_index": idx.name, "_id": doc.id, "_version": doc.version, "result": result,
                "_shards": idx.shards_header(), "_seq_no": doc.seq_no,
                "_primary_term": doc.primary_term}

    def index_doc(self, index: str, doc_id: str | None, source, *, op_type: str | None = None,
                  if_seq_no=None, if_primary_term=None) -> tuple[int, dict]:
        if not isinstance(source, dict):
            raise parsing_error("request body is required")
        if doc_id is not None and doc_id == "":
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: if _id is specified it must not be empty;")
        if op_type not in (None, "index", "create"):
            raise bad_request(f"opType must be 'create' or 'index', found: [{op_type}]")
        if op_type == "create" and if_seq_no is not None:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: create operations do not support compare and set. "
                          "use index instead;")
        idx = self.write_index(index)
        if doc_id is None:
            doc_id = base64.urlsafe_b64encode(secrets.token_bytes(15)).decode()
        current = idx.docs.get(doc_id)
        if op_type == "create" and current is not None:
            raise _version_conflict(idx, doc_id, f"document already exists (current version "
                                                 f"[{current.version}])")
        self._check_conditions(idx, doc_id, current, if_seq_no, if_primary_term)
        doc = self._store(idx, doc_id, copy.deepcopy(source))
        created = current is None
        return (201 if created else 200), self._write_result(idx, doc, "created" if created else "updated")

    def delete_doc(self, index: str, doc_id: str, *, if_seq_no=None, if_primary_term=None,
                   auto_create: bool = False) -> tuple[int, dict]:
        idx = self.write_index(index, auto_create=auto_create)
        current = idx.docs.get(doc_id)
        self._check_conditions(idx, doc_id, current, if_seq_no, if_primary_term)
        idx.seq += 1
        version = idx.versions.get(doc_id, 0) + 1
        idx.versions[doc_id] = version
        body = {"_index": idx.name, "_id": doc_id, "_version": version,
                "result": "deleted" if current else "not_found", "_shards": idx.shards_header(),
                "_seq_no": idx.seq, "_primary_term": 1}
        if current is None:
            return 404, body
        del idx.docs[doc_id]
        return 200, body

    def get_doc(self, index: str, doc_id: str, params: dict, *, realtime: bool = True) -> tuple[int, dict]:
        idx = self.get_index(index)
        doc = (idx.docs if realtime else idx.visible).get(doc_id)
        if doc is None:
            return 404, {"_index": idx.name, "_id": doc_id, "found": False}
        return 200, self._doc_json(doc, *_source_spec(None, params))

    @staticmethod
    def _doc_json(doc: Doc, fetch: bool, inc, exc) -> dict:
        out = {"_index": doc.index, "_id": doc.id, "_version": doc.version, "_seq_no": doc.seq_no,
               "_primary_term": doc.primary_term, "found": True}
        if fetch:
            out["_source"] = copy.deepcopy(_source_filter(doc.source, inc, exc))
        return out

    def update_doc(self, index: str, doc_id: str, body, *, if_seq_no=None, if_primary_term=None,
                   auto_create: bool = True) -> tuple[int, dict]:
        if not isinstance(body, dict):
            raise parsing_error("request body is required")
        for key in body:
            if key not in ("doc", "upsert", "doc_as_upsert", "script", "scripted_upsert",
                           "detect_noop", "_source"):
                raise EsError(400, "x_content_parse_exception", f"[1:2] [UpdateRequest] unknown field "
                                                                f"[{key}]")
        if "doc" in body and "script" in body:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: can't provide both script and doc;")
        if "doc" not in body and "script" not in body:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: script or doc is missing;")
        idx = self.write_index(index, auto_create=auto_create)
        current = idx.docs.get(doc_id)
        self._check_conditions(idx, doc_id, current, if_seq_no, if_primary_term)
        if current is None:
            upsert = body.get("upsert")
            if body.get("doc_as_upsert") and "doc" in body:
                upsert = body["doc"]
            if upsert is None:
                raise EsError(404, "document_missing_exception", f"[{doc_id}]: document missing",
                              index_uuid=idx.uuid, shard="0", index=idx.name)
            source = copy.deepcopy(upsert)
            if "script" in body and body.get("scripted_upsert"):
                ctx = {"_source": source, "op": "create", "_id": doc_id, "_index": idx.name}
                run_update_script(body["script"], ctx)
                source = ctx["_source"]
            doc = self._store(idx, doc_id, source)
            return 201, self._write_result(idx, doc, "created")
        if "doc" in body:
            if not isinstance(body["doc"], dict):
                raise parsing_error("[doc] must be an object")
            merged = _deep_merge(copy.deepcopy(current.source), body["doc"])
            if body.get("detect_noop", True) and merged == current.source:
                return 200, self._write_result(idx, current, "noop")
            doc = self._store(idx, doc_id, merged)
            return 200, self._write_result(idx, doc, "updated")
        ctx = {"_source": copy.deepcopy(current.source), "op": "index", "_id": doc_id,
               "_index": idx.name, "_version": current.version, "_seq_no": current.seq_no,
               "_primary_term": current.primary_term}
        run_update_script(body["script"], ctx)
        if ctx["op"] in ("noop", "none"):
            return 200, self._write_result(idx, current, "noop")
        if ctx["op"] == "delete":
            status, out = self.delete_doc(index, doc_id)
            return 200, out
        doc = self._store(idx, doc_id, ctx["_source"])
        return 200, self._write_result(idx, doc, "updated")

    def mget(self, index: str | None, body, params: dict) -> dict:
        if not isinstance(body, dict):
            raise parsing_error("request body is required")
        realtime = params.get("realtime", "true").lower() != "false"
        fetch_default = _source_spec(None, params)
        entries = []
        if "ids" in body:
            if index is None:
                raise EsError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index is missing for doc 0;")
            if not isinstance(body["ids"], list):
                raise parsing_error("[ids] must be an array")
            entries = [(index, str(i), None) for i in body["ids"]]
        elif "docs" in body:
            for n, d in enumerate(body["docs"]):
                name = d.get("_index", index)
                if name is None:
                    raise EsError(400, "action_request_validation_exception",
                                  f"Validation Failed: 1: index is missing for doc {n};")
                entries.append((name, str(d.get("_id")), d.get("_source")))
        else:
            raise parsing_error("unknown key for a START_OBJECT: expected [docs] or [ids]")
        if not entries:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no documents to get;")
        docs = []
        for name, doc_id, src in entries:
            idx = self.indices.get(name)
            if idx is None:
                err = _index_not_found(name)
                docs.append({"_index": name, "_id": doc_id, "error": err.error_object()})
                continue
            doc = (idx.docs if realtime else idx.visible).get(doc_id)
            if doc is None:
                docs.append({"_index": name, "_id": doc_id, "found": False})
                continue
            spec = fetch_default if src is None else _source_spec(src, {})
            docs.append(self._doc_json(doc, *spec))
        return {"docs": docs}

    def bulk(self, default_index: str | None, raw: bytes, params: dict) -> dict:
        started = time.monotonic()
        lines = [ln for ln in raw.decode("utf-8").split("\n") if ln.strip()]
        ops = []
        i = 0
        while i < len(lines):
            try:
                action = json.loads(lines[i])
            except json.JSONDecodeError:
                raise bad_request(f"Malformed action/metadata line [{i + 1}], expected START_OBJECT "
                                  f"or END_OBJECT but found [VALUE_STRING]")
            if not isinstance(action, dict) or len(action) != 1:
                raise bad_request(f"Malformed action/metadata line [{i + 1}], expected START_OBJECT "
                                  f"or END_OBJECT")
            (kind, meta), = action.items()
            if kind not in ("index", "create", "update", "delete"):
                raise bad_request(f"Malformed action/metadata line [{i + 1}], expected field [create], "
                                  f"[delete], [index] or [update] but found [{kind}]")
            if not isinstance(meta, dict):
                raise bad_request(f"Malformed action/metadata line [{i + 1}]")
            for key in meta:
                if key not in ("_index", "_id", "if_seq_no", "if_primary_term", "retry_on_conflict",
                               "routing", "require_alias", "op_type", "dynamic_templates", "pipeline",
                               "version", "version_type", "_source", "require_data_stream",
                               "list_executed_pipelines"):
                    raise bad_request(f"Action/metadata line [{i + 1}] contains an unknown parameter "
                                      f"[{key}]")
            body = None
            if kind != "delete":
                if i + 1 >= len(lines):
                    raise bad_request("The bulk request must be terminated by a newline [\\n]")
                try:
                    body = json.loads(lines[i + 1])
                except json.JSONDecodeError as e:
                    raise EsError(400, "x_content_parse_exception", f"[{i + 2}:1] {e.msg}")
                i += 1
            i += 1
            name = meta.get("_index", default_index)
            if name is None:
                raise EsError(400, "action_request_validation_exception",
                              "Validation Failed: 1: index is missing;")
            ops.append((kind, name, meta, body))
        items = []
        touched = set()
        for kind, name, meta, body in ops:
            doc_id = meta.get("_id")
            doc_id = None if doc_id is None else str(doc_id)
            try:
                if kind in ("index", "create"):
                    op_type = "create" if kind == "create" else meta.get("op_type")
                    status, out = self.index_doc(name, doc_id, body, op_type=op_type,
                                                 if_seq_no=meta.get("if_seq_no"),
                                                 if_primary_term=meta.get("if_primary_term"))
                elif kind == "delete":
                    status, out = self.delete_doc(name, doc_id or "", if_seq_no=meta.get("if_seq_no"),
                                                  if_primary_term=meta.get("if_primary_term"))
                else:
                    if doc_id is None:
                        raise EsError(400, "action_request_validation_exception",
                                      "Validation Failed: 1: id is missing;")
                    status, out = self.update_doc(name, doc_id, body, if_seq_no=meta.get("if_seq_no"),
                                                  if_primary_term=meta.get("if_primary_term"))
                out["status"] = status
                touched.add(name)
            except EsError as e:
                out = {"_index": name, "_id": doc_id, "status": e.status,
                       "error": e.error_object(with_root_cause=False)}
            items.append({kind: out})
        if _truthy_param(params.get("refresh")):
            for name in touched:
                if name in self.indices:
                    self.indices[name].refresh()
        errors = any("error" in next(iter(it.values())) for it in items)
        return {"errors": errors, "took": int((time.monotonic() - started) * 1000), "items": items}

    # --- search ---
    def open_pit(self, expr: str, keep_alive) -> dict:
        if keep_alive is None:
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: [keep_alive] is not specified;")
        seconds = _parse_time_value(keep_alive, "keep_alive")
        targets = self.resolve(expr)
        for idx in targets:
            idx.maybe_scheduled_refresh()
        pit_id = base64.urlsafe_b64encode(secrets.token_bytes(48)).decode()
        self.pits[pit_id] = {"expires": time.monotonic() + seconds,
                             "snapshot": [(i.name, copy.deepcopy(i.mapping), dict(i.visible))
                                          for i in targets]}
        return {"id": pit_id, "_shards": _shards(max(1, len(targets)))}

    def close_pit(self, body) -> tuple[int, dict]:
        pit_id = body.get("id") if isinstance(body, dict) else None
        if not isinstance(pit_id, str):
            raise EsError(400, "action_request_validation_exception",
                          "Validation Failed: 1: no point-in-time id specified;")
        self._expire_pits()
        if self.pits.pop(pit_id, None) is None:
            return 404, {"succeeded": True, "num_freed": 0}
        return 200, {"succeeded": True, "num_freed": 1}

    def _expire_pits(self) -> None:
        now = time.monotonic()
        for k in [k for k, v in self.pits.items() if v["expires"] <= now]:
            del self.pits[k]

    def search(self, expr: str | None, body, params: dict, *, count_only: bool = False) -> dict:
        started = time.monotonic()
        body = body if body is not None else {}
        if not isinstance(body, dict):
            raise parsing_error("request body must be an object")
        allowed = {"query", "size", "from", "sort", "knn", "track_scores", "track_total_hits",
                   "search_after", "pit", "_source", "aggs", "aggregations", "timeout", "min_score",
                   "version", "seq_no_primary_term", "explain", "stored_fields", "terminate_after"}
        if count_only:
            allowed = {"query"}
        for key in body:
            if key not in allowed:
                raise parsing_error(f"Unknown key for a START_OBJECT in [{key}].")
        for key in ("size", "from"):
            if key in params:
                body.setdefault(key, int(params[key]))
        pit = body.get("pit")
        if pit is not None:
            if expr is not None:
                raise EsError(400, "action_request_validation_exception",
                              "Validation Failed: 1: [indices] cannot be used with point in time. Do "
                              "not specify any index with point in time.;")
            self._expire_pits()
            entry = self.pits.get(pit.get("id")) if isinstance(pit, dict) else None
            if entry is None:
                raise EsError(404, "search_phase_execution_exception", "all shards failed",
                              caused_by={"type": "search_context_missing_exception",
                                         "reason": "No search context found for id"},
                              root_type="search_context_missing_exception",
                              root_reason="No search context found for id", phase="query",
                              grouped=True)
            if pit.get("keep_alive") is not None:
                entry["expires"] = time.monotonic() + _parse_time_value(pit["keep_alive"], "keep_alive")
            views = entry["snapshot"]
        else:
            targets = self.resolve(expr)
            for idx in targets:
                idx.maybe_scheduled_refresh()
            views = [(i.name, i.mapping, i.visible) for i in targets]

        size = body.get("size", 10)
        from_ = body.get("from", 0)
        if not isinstance(size, int) or size < 0:
            raise bad_request(f"[size] parameter cannot be negative, found [{size}]")
        if not isinstance(from_, int) or from_ < 0:
            raise bad_request(f"[from] parameter cannot be negative, found [{from_}]")
        if from_ + size > MAX_RESULT_WINDOW:
            raise bad_request(f"Result window is too large, from + size must be less than or equal to: "
                              f"[{MAX_RESULT_WINDOW}] but was [{from_ + size}]. See the scroll api for "
                              f"a more efficient way to request large data sets.")
        sort = parse_sort(body["sort"], has_pit=pit is not None) if "sort" in body else None
        if "search_after" in body:
            if from_ != 0:
                raise bad_request("[from] parameter must be set to 0 when [search_after] is used")
            if sort is None:
                if pit is None:
                    raise bad_request("Sort must contain at least one field.")
                sort = parse_sort(["_shard_doc"], has_pit=True)
        knn_specs = body.get("knn")
        knn_specs = [] if knn_specs is None else knn_specs if isinstance(knn_specs, list) else [knn_specs]

        hits = []  # (doc, score, mapping)
        matched_for_aggs = []
        for name, mapping, docs in views:
            query = compile_query(body["query"], mapping) if "query" in body else None
            if sort is not None:
                check_sort_fields(sort, mapping)
            knns = [validate_knn(k, mapping, size) for k in knn_specs]
            doc_list = sorted(docs.values(), key=lambda d: d.order)
            scores: dict[int, float] = {}
            for k in knns:
                for key, s in knn_hits(k, mapping, doc_list).items():
                    scores[key] = scores.get(key, 0.0) + s
            for doc in doc_list:
                score = None
                if query is not None:
                    score = query(doc)
                if id(doc) in scores:
                    score = (score or 0.0) + scores[id(doc)]
                elif query is None and knns:
                    continue
                elif query is None:
                    score = 1.0
                if score is None:
                    continue
                if "min_score" in body and score < body["min_score"]:
                    continue
                hits.append((doc, score, mapping))
                matched_for_aggs.append((doc, mapping))

        total = len(hits)
        if count_only:
            return {"count": total, "_shards": _shards(max(1, len(views)))}
        track_scores = sort is None or bool(body.get("track_scores", False))
        if sort is not None:
            triples = [(doc, score, [sort_value(sf, mapping, doc, score) for sf in sort])
                       for doc, score, mapping in hits]
            triples = sort_hits(sort, triples)
            if "search_after" in body:
                mapping0 = views[0][1] if views else Mapping()
                after = normalise_after(sort, mapping0, body["search_after"])
                triples = [t for t in triples if compare_sort_values(sort, t[2], after) > 0]
        else:
            triples = sorted(((doc, score, None) for doc, score, _ in hits),
                             key=lambda t: (-t[1], t[0].order))
        page = triples[from_:from_ + size]
        fetch, inc, exc = _source_spec(body.get("_source"), params)
        out_hits = []
        for doc, score, sort_vals in page:
            h = {"_index": doc.index, "_id": doc.id, "_score": score if track_scores else None}
            if body.get("seq_no_primary_term"):
                h["_seq_no"], h["_primary_term"] = doc.seq_no, doc.primary_term
            if body.get("version"):
                h["_version"] = doc.version
            if fetch:
                h["_source"] = copy.deepcopy(_source_filter(doc.source, inc, exc))
            if sort_vals is not None:
                h["sort"] = sort_vals
            out_hits.append(h)
        max_score = max((s for _, s, _ in hits), default=None) if track_scores else None
        hits_obj: dict = {}
        tth = body.get("track_total_hits", MAX_RESULT_WINDOW)
        if tth is True:
            hits_obj["total"] = {"value": total, "relation": "eq"}
        elif tth is not False:
            limit = int(tth)
            hits_obj["total"] = {"value": min(total, limit), "relation": "eq" if total <= limit else "gte"}
        hits_obj["max_score"] = max_score
        hits_obj["hits"] = out_hits
        result: dict = {}
        if pit is not None:
            result["pit_id"] = pit["id"]
        result.update({"took": int((time.monotonic() - started) * 1000), "timed_out": False,
                       "_shards": _shards(max(1, len(views))), "hits": hits_obj})
        aggs = body.get("aggs", body.get("aggregations"))
        if aggs is not None:
            if len(views) > 1:
                raise bad_request("aggregations over several indices are not implemented by the test "
                                  "stand-in")
            mapping = views[0][1] if views else Mapping()
            result["aggregations"] = run_aggregations(aggs, mapping, [d for d, _ in matched_for_aggs])
        return result


def _deep_merge(base: dict, update: dict) -> dict:
    for k, v in update.items():
        if isinstance(v, dict) and isinstance(base.get(k), dict):
            _deep_merge(base[k], v)
        else:
            base[k] = copy.deepcopy(v)
    return base


# --- HTTP -------------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "elasticsearch-standin"
    cluster: Cluster  # set on the server class

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this, Nagle's algorithm and delayed ACKs
        # add ~40 ms to every keep-alive request.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):  # requests are not worth a log line each
        pass

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            raw = b"".join(chunks)
        else:
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.headers.get("Content-Encoding", "").lower() == "gzip" and raw:
            raw = gzip.decompress(raw)
        return raw

    def _send(self, status: int, body) -> None:
        accept = self.headers.get("Accept", "")
        ctype = ("application/vnd.elasticsearch+json;compatible-with=8"
                 if "vnd.elasticsearch+json" in accept else "application/json")
        data = b"" if body is None else json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header(*PRODUCT_HEADER)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", "0" if self.command == "HEAD" else str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)

    def _handle(self) -> None:
        try:
            raw = self._read_body()
            parts = urlsplit(self.path)
            params = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
            segments = [unquote(s) for s in parts.path.split("/") if s]
            with self.cluster.lock:
                status, body = route(self.cluster, self.command, segments, params, raw)
        except EsError as e:
            status, body = e.status, e.body()
        except json.JSONDecodeError as e:
            err = EsError(400, "x_content_parse_exception", f"[1:{e.pos + 1}] {e.msg}")
            status, body = err.status, err.body()
        except Exception as e:  # a stand-in bug must show as a server error, not a hang
            import traceback
            traceback.print_exc()
            status, body = 500, {"error": {"type": "exception", "reason": f"stand-in failure: {e!r}"},
                                 "status": 500}
        if self.command == "HEAD":
            body = None
        self._send(status, body)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


def _json(raw: bytes):
    if not raw.strip():
        return None
    return json.loads(raw)


def _int_param(params: dict, name: str):
    if name not in params:
        return None
    try:
        return int(params[name])
    except ValueError:
        raise bad_request(f"Failed to parse int parameter [{name}] with value [{params[name]}]")


def _after_write(cluster: Cluster, index: str, params: dict) -> None:
    # "wait_for" returns once the write is searchable; refreshing now gives exactly that.
    if _truthy_param(params.get("refresh")) and index in cluster.indices:
        cluster.indices[index].refresh()


def route(cluster: Cluster, method: str, seg: list[str], params: dict, raw: bytes):
    n = len(seg)
    if n == 0:
        if method in ("GET", "HEAD"):
            return 200, {"name": "standin", "cluster_name": "vorn-test", "cluster_uuid": cluster.cluster_uuid,
                         "version": {"number": VERSION, "build_flavor": "default", "build_type": "tar",
                                     "build_hash": "0" * 40, "build_date": "2025-01-01T00:00:00Z",
                                     "build_snapshot": False, "lucene_version": LUCENE_VERSION,
                                     "minimum_wire_compatibility_version": "7.17.0",
                                     "minimum_index_compatibility_version": "7.0.0"},
                         "tagline": "You Know, for Search"}
    head = seg[0]
    if head == "_cluster" and n >= 2 and seg[1] == "health":
        return 200, {"cluster_name": "vorn-test", "status": "green", "timed_out": False,
                     "number_of_nodes": 1, "number_of_data_nodes": 1,
                     "active_primary_shards": len(cluster.indices), "active_shards": len(cluster.indices),
                     "relocating_shards": 0, "initializing_shards": 0, "unassigned_shards": 0,
                     "delayed_unassigned_shards": 0, "number_of_pending_tasks": 0,
                     "number_of_in_flight_fetch": 0, "task_max_waiting_in_queue_millis": 0,
                     "active_shards_percent_as_number": 100.0}
    if head in ("_alias", "_aliases") and n == 1 and method == "GET":
        return 200, {name: {"aliases": {}} for name in sorted(cluster.indices)}
    if head == "_refresh" and n == 1:
        return 200, cluster.refresh(None)
    if head in ("_search", "_count") and n == 1:
        return 200, cluster.search(None, _json(raw), params, count_only=head == "_count")
    if head == "_pit" and n == 1 and method == "DELETE":
        return cluster.close_pit(_json(raw))
    if head == "_bulk" and n == 1 and method in ("POST", "PUT"):
        return 200, cluster.bulk(None, raw, params)
    if head == "_mget" and n == 1:
        return 200, cluster.mget(None, _json(raw), params)
    if head.startswith("_"):
        raise EsError(400, "illegal_argument_exception",
                      f"no handler found for uri [/{'/'.join(seg)}] and method [{method}] "
                      f"(not implemented by the test stand-in)")

    index = head
    if n == 1:
        if method == "PUT":
            return 200, cluster.create_index(index, _json(raw) or {})
        if method == "HEAD":
            try:
                found = cluster.resolve(index)
            except EsError:
                return 404, None
            return (200 if found else 404), None
        if method == "GET":
            return 200, cluster.get_index_info(index)
        if method == "DELETE":
            return 200, cluster.delete_index(index)
    op = seg[1] if n >= 2 else None
    if op == "_mapping" and n == 2:
        if method == "GET":
            return 200, cluster.get_mapping(index)
        if method in ("PUT", "POST"):
            return 200, cluster.put_mapping(index, _json(raw) or {})
    if op == "_alias" and n == 2 and method == "GET":
        return 200, {i.name: {"aliases": {}} for i in cluster.resolve(index)}
    if op == "_refresh" and n == 2:
        return 200, cluster.refresh(index)
    if op in ("_search", "_count") and n == 2:
        return 200, cluster.search(index, _json(raw), params, count_only=op == "_count")
    if op == "_pit" and n == 2 and method == "POST":
        return 200, cluster.open_pit(index, params.get("keep_alive"))
    if op == "_bulk" and n == 2 and method in ("POST", "PUT"):
        return 200, cluster.bulk(index, raw, params)
    if op == "_mget" and n == 2:
        return 200, cluster.mget(index, _json(raw), params)
    if op in ("_doc", "_create") and n == 3 and method in ("PUT", "POST"):
        op_type = "create" if op == "_create" else params.get("op_type")
        status, body = cluster.index_doc(index, seg[2], _json(raw), op_type=op_type,
                                         if_seq_no=_int_param(params, "if_seq_no"),
                                         if_primary_term=_int_param(params, "if_primary_term"))
        _after_write(cluster, index, params)
        return status, body
    if op == "_doc" and n == 2 and method == "POST":
        status, body = cluster.index_doc(index, None, _json(raw), op_type=params.get("op_type"))
        _after_write(cluster, index, params)
        return status, body
    if op == "_doc" and n == 3 and method in ("GET", "HEAD"):
        realtime = params.get("realtime", "true").lower() != "false"
        return cluster.get_doc(index, seg[2], params, realtime=realtime)
    if op == "_source" and n == 3 and method == "GET":
        status, body = cluster.get_doc(index, seg[2], params)
        if status != 200:
            raise EsError(404, "resource_not_found_exception",
                          f"Document not found [{index}]/[{seg[2]}]")
        return 200, body["_source"]
    if op == "_doc" and n == 3 and method == "DELETE":
        status, body = cluster.delete_doc(index, seg[2], if_seq_no=_int_param(params, "if_seq_no"),
                                          if_primary_term=_int_param(params, "if_primary_term"))
        _after_write(cluster, index, params)
        return status, body
    if op == "_update" and n == 3 and method == "POST":
        status, body = cluster.update_doc(index, seg[2], _json(raw),
                                          if_seq_no=_int_param(params, "if_seq_no"),
                                          if_primary_term=_int_param(params, "if_primary_term"))
        _after_write(cluster, index, params)
        return status, body
    raise EsError(400 if method != "HEAD" else 404, "illegal_argument_exception",
                  f"no handler found for uri [/{'/'.join(seg)}] and method [{method}] "
                  f"(not implemented by the test stand-in)")


def serve(host: str, port: int) -> ThreadingHTTPServer:
    handler = type("BoundHandler", (Handler,), {"cluster": Cluster()})
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready-file", help="written with the bound port once the server listens")
    args = ap.parse_args(argv)
    server = serve(args.host, args.port)
    port = server.server_address[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.ready_file)
    print(f"elasticsearch stand-in listening on http://{args.host}:{port}", flush=True)
    import signal
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
