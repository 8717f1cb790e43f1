"""Shared helpers of the Elasticsearch store tests: stores on the test node and a scripted client."""

from __future__ import annotations

import os
from urllib.parse import urlsplit

from services_fixtures import elasticsearch_url, unique_name

STORE_MODULE = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch"


def store_module():
    import importlib

    return importlib.import_module(STORE_MODULE)


def offline_config(**extra):
    """A configuration the engine accepts, for stores that send nothing at construction."""
    return {"host": "http://127.0.0.1", "port": 9, "user": "u", "password": "p",
            "collection_name": "offline", "embedding_model_dims": 3,
            "auto_create_index": False, **extra}


def live_config(**extra):
    url = urlsplit(elasticsearch_url())
    cfg = {"host": f"{url.scheme}://{url.hostname}", "port": url.port, "user": "elastic",
           "password": "secret", "collection_name": unique_name("mem"),
           "embedding_model_dims": 3}
    cfg.update(extra)
    return cfg


def drop_memory_indexes(config) -> None:
    """Deletes the memory index of a manager's configuration and the engine's entity index."""
    es = store_module().ElasticsearchDB(**live_config(
        collection_name=config["memory_store"]["config"]["collection_name"],
        auto_create_index=False))
    for name in (es.collection_name, es.collection_name + "_entities"):
        es.client.options(ignore_status=404).indices.delete(index=name)


class Recorder:
    """Wraps a real client: records the calls the store makes and passes them on."""

    def __init__(self, client):
        self._client = client
        self.calls: list[tuple[str, dict]] = []
        self.indices = _RecordedIndices(self, client.indices)
        self.cluster = _RecordedIndices(self, client.cluster, "cluster")

    def __getattr__(self, name):
        target = getattr(self._client, name)

        def call(*args, **kwargs):
            self.calls.append((name, kwargs))
            return target(*args, **kwargs)

        return call

    def options(self, **kwargs):
        """The same recorder over the client with other transport options."""
        other = Recorder(self._client.options(**kwargs))
        other.calls = self.calls
        other.indices = _RecordedIndices(other, other._client.indices)
        other.cluster = _RecordedIndices(other, other._client.cluster, "cluster")
        return other

    def bodies(self, name="search"):
        return [kw.get("body") for n, kw in self.calls if n == name]


class _RecordedIndices:
    """A recorded namespace of the client (its indices, its cluster)."""

    def __init__(self, owner, indices, prefix="indices"):
        self._owner, self._indices, self._prefix = owner, indices, prefix

    def __getattr__(self, name):
        target = getattr(self._indices, name)

        def call(*args, **kwargs):
            self._owner.calls.append((f"{self._prefix}.{name}", kwargs))
            return target(*args, **kwargs)

        return call


class ScriptedClient:
    """Answers `bulk` and `search` from a script: a response, or an exception to raise."""

    def __init__(self, bulk=(), search=None):
        self.bulk_script = list(bulk)
        self.search_response = search
        self.bulk_calls: list[dict] = []
        self.search_calls: list[dict] = []

    def bulk(self, **kwargs):
        self.bulk_calls.append(kwargs)
        answer = self.bulk_script.pop(0)
        if callable(answer):
            answer = answer(kwargs)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def search(self, **kwargs):
        self.search_calls.append(kwargs)
        return self.search_response

    def options(self, **kwargs):
        return self


def delete_items(ops, status=200, result="deleted"):
    """The items of a bulk delete response acknowledging every operation."""
    return {"items": [{"delete": {"_id": op["delete"]["_id"], "status": status, "result": result}}
                      for op in ops]}


def env_ready():
    return bool(os.environ.get("ELASTICSEARCH_URL"))


def node_headers(status):
    """The headers of a node's error answer, as 8.19 sends them: every answer carries
    "X-elastic-product: Elasticsearch" (a 404 too), except the security layer's 401."""
    from elastic_transport import HttpHeaders

    return HttpHeaders() if status == 401 else HttpHeaders({"X-elastic-product": "Elasticsearch"})


def api_error(status, cls=None):
    """An Elasticsearch API error of the given HTTP status, as the client raises it."""
    import elasticsearch
    from elastic_transport import ApiResponseMeta, NodeConfig

    meta = ApiResponseMeta(status=status, http_version="1.1", headers=node_headers(status),
                           duration=0.0, node=NodeConfig("http", "127.0.0.1", 9200))
    cls = cls or elasticsearch.ApiError
    return cls(message=f"status {status}", meta=meta, body={"status": status})


def stored(store):
    """What the node holds in the store's index, by id; `store.direct` reaches the node without
    any proxy in between."""
    store.direct.indices.refresh(index=store.collection_name)
    hits = store.direct.search(index=store.collection_name, body={"size": 2000})["hits"]["hits"]
    return {h["_id"]: h["_source"] for h in hits}
