"""Shared helpers of the maintenance-store tests: a scripted client for failure paths, real API
errors, and scanners over the Elasticsearch test service."""

from __future__ import annotations

import datetime as dt
import uuid

from elastic_transport import ApiResponseMeta, NodeConfig
from elasticsearch import ApiError, Elasticsearch
from es_store_support import node_headers

ES_MODULE = "vorn_memory.memory_maintenance.store.elasticsearch"
UTC = dt.timezone.utc


def store_module():
    import importlib

    return importlib.import_module(ES_MODULE)


def api_error(status: int, body=None) -> ApiError:
    meta = ApiResponseMeta(status=status, http_version="1.1", headers=node_headers(status),
                           duration=0.0, node=NodeConfig("http", "localhost", 9200))
    return ApiError(message=f"status {status}", meta=meta, body={} if body is None else body)


def already_exists() -> ApiError:
    return api_error(400, {"error": {"type": "resource_already_exists_exception"}, "status": 400})


class _Indices:
    def __init__(self, owner):
        self._owner = owner

    def create(self, **kw):
        return self._owner._answer("indices.create", kw)

    def put_mapping(self, **kw):
        return self._owner._answer("indices.put_mapping", kw)


class _Cluster:
    def __init__(self, owner):
        self._owner = owner

    def health(self, **kw):
        return self._owner._answer("cluster.health", kw)


class ScriptedClient:
    """Answers each operation from its own queue (an exception in the queue is raised) and records
    every call with its keyword arguments."""

    def __init__(self, **answers):
        self.calls: list[tuple[str, dict]] = []
        self.answers = {name.replace("__", "."): list(queue) for name, queue in answers.items()}
        self.indices = _Indices(self)
        self.cluster = _Cluster(self)

    def options(self, **kw):
        return self

    def _answer(self, name, kw):
        self.calls.append((name, kw))
        queue = self.answers.get(name)
        if not queue:
            raise AssertionError(f"unexpected call {name}({kw})")
        answer = queue.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer(kw) if callable(answer) else answer

    def names(self) -> list[str]:
        return [name for name, _ in self.calls]

    def search(self, **kw):
        return self._answer("search", kw)

    def open_point_in_time(self, **kw):
        return self._answer("open_point_in_time", kw)

    def close_point_in_time(self, **kw):
        return self._answer("close_point_in_time", kw)

    def mget(self, **kw):
        return self._answer("mget", kw)

    def bulk(self, **kw):
        return self._answer("bulk", kw)

    def index(self, **kw):
        return self._answer("index", kw)

    def get(self, **kw):
        return self._answer("get", kw)

    def delete(self, **kw):
        return self._answer("delete", kw)


def offline_scanner(client=None, collection: str = "memories"):
    """A scanner whose client is replaced (construction sends no request)."""
    es = store_module()
    scanner = es.ElasticsearchMemoryMaintenanceScanner(vector_store={
        "provider": "elasticsearch",
        "config": {"collection_name": collection, "host": "localhost", "port": 9200}})
    if client is not None:
        scanner._client = client
    return scanner


def live_scanner(url: str, collection: str):
    es = store_module()
    return es.ElasticsearchMemoryMaintenanceScanner(vector_store={
        "provider": "elasticsearch", "config": {"collection_name": collection, "host": url}})


MEMORY_INDEX_MAPPING = {"properties": {"metadata": {"properties": {
    "role": {"type": "keyword"}, "source": {"type": "keyword"}, "target": {"type": "keyword"},
    "data": {"type": "text"}, "created_at": {"type": "date"}, "updated_at": {"type": "date"},
    "retrieved_at": {"type": "keyword"}, "is_important": {"type": "keyword"}}}}}


def new_memory_index(url: str, docs: dict[str, dict]) -> tuple[Elasticsearch, str]:
    """A fresh memory index holding `docs` (id -> metadata), refreshed."""
    client = Elasticsearch(url)
    name = f"maint-{uuid.uuid4().hex[:12]}"
    client.indices.create(index=name, mappings=MEMORY_INDEX_MAPPING)
    for doc_id, metadata in docs.items():
        client.index(index=name, id=doc_id, document={"metadata": metadata, "vector": [0.1, 0.2]})
    client.indices.refresh(index=name)
    return client, name


def iso(t: dt.datetime) -> str:
    return t.astimezone(UTC).isoformat()


def index_with_shard_held(client: Elasticsearch, index: str, mappings: dict, seconds: float = 0.5):
    """`index` as another caller is still making it: it exists, its shard unassigned until the
    returned timer (started) lets it go after `seconds`; join the timer when done."""
    import threading

    client.indices.create(index=index, mappings=mappings,
                          settings={"index": {"routing.allocation.enable": "none"}},
                          wait_for_active_shards="0")
    release = threading.Timer(seconds, lambda: client.indices.put_settings(
        index=index, settings={"index": {"routing.allocation.enable": "all"}}))
    release.start()
    return release
