"""Shared parts of the property tests over caller input: the settings that keep them cheap and
repeatable in CI, a manager on the real engine, and a self-hosted client on the server double."""

from __future__ import annotations

import asyncio
import os

from hypothesis import HealthCheck, settings

from doubles.selfhosted_server import SelfHostedServer
from sdk_engine import engine_config
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.clients.mem0.sdk import Mem0SDKClient

SOAK = os.environ.get("VORN_STATEFUL_SOAK") == "1"


def property_settings(examples: int) -> settings:
    """A fixed seed and a small budget in CI; a soak draws at random and more."""
    common = dict(deadline=None, database=None, print_blob=True,
                  suppress_health_check=list(HealthCheck))
    if SOAK:
        return settings(max_examples=examples * 5, derandomize=False, **common)
    return settings(max_examples=examples, derandomize=True, **common)


class Clients:
    """The two ways a request reaches a store: the in-process engine on the real Elasticsearch
    node, and the self-hosted client over the server double. Examples run on one event loop, so
    the engine is built once."""

    def __init__(self, es_url: str, tmp_path) -> None:
        self.engine = Mem0SDKClient(config=engine_config(es_url, tmp_path))
        self.server = SelfHostedServer().start()
        self.selfhosted = Mem0Client(api_key=self.server.api_key, host=self.server.url)
        self.runner = asyncio.Runner()

    def target(self, name: str):
        return self.engine if name == "engine" else self.selfhosted

    def run(self, coroutine):
        return self.runner.run(coroutine)

    def close(self) -> None:
        try:
            self.runner.run(self.engine._cleanup_runtime_resources())
        finally:
            self.runner.close()
            self.server.stop()
