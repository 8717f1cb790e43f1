"""The secured Elasticsearch test node (tests/services/up ... elasticsearch-secured): HTTPS with a
CA made at start, the `elastic` superuser, the library's file-realm user and an API key of it.

Tests that use it carry the `secured` mark; scripts/test runs them in a lane of their own against
that node (VORN_SECURED_LANE=1, where a missing node fails instead of skipping)."""

from __future__ import annotations

import logging
import os
import secrets
import uuid
from contextlib import contextmanager
from dataclasses import dataclass

import pytest
from elasticsearch import Elasticsearch

NAMES = ("ELASTICSEARCH_SECURED_URL", "ELASTICSEARCH_SECURED_CA",
         "ELASTICSEARCH_SECURED_ADMIN_PASSWORD", "ELASTICSEARCH_SECURED_USER",
         "ELASTICSEARCH_SECURED_PASSWORD", "ELASTICSEARCH_SECURED_API_KEY")
# The role tests/services/up gives the library's user: every index right, cluster monitor and its
# own API keys.
ROLE = "vorn_memory"


@dataclass(frozen=True)
class SecuredNode:
    url: str
    ca: str
    admin_password: str
    user: str
    password: str
    api_key: str

    def admin(self) -> Elasticsearch:
        return Elasticsearch(self.url, ca_certs=self.ca,
                             basic_auth=("elastic", self.admin_password), request_timeout=60)


def secured_node() -> SecuredNode:
    missing = [n for n in NAMES if not os.environ.get(n)]
    if missing:
        message = (f"the secured Elasticsearch node is not configured ({', '.join(missing)} "
                   "unset); start it with tests/services/up <dir> elasticsearch-secured")
        if os.environ.get("VORN_SECURED_LANE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    env = [os.environ[n] for n in NAMES]
    return SecuredNode(*env)


@dataclass
class Credentials:
    """A user of the library's role made for one test, and an API key of that user."""
    user: str
    password: str
    api_key: str
    api_key_id: str

    def section(self, kind: str) -> dict:
        if kind == "api_key":
            return {"api_key": self.api_key}
        if kind == "header":
            return {"headers": {"Authorization": f"ApiKey {self.api_key}"}}
        return {"user": self.user, "password": self.password}

    def secrets(self) -> list[str]:
        return [self.password, self.api_key]


def make_credentials(node: SecuredNode) -> Credentials:
    admin = node.admin()
    # Not hex: a 6-character piece of a hex password turns up in ids and digests by chance.
    user, password = f"vorn-{uuid.uuid4().hex[:10]}", secrets.token_urlsafe(24)
    admin.security.put_user(username=user, password=password, roles=[ROLE])
    own = Elasticsearch(node.url, ca_certs=node.ca, basic_auth=(user, password))
    key = own.security.create_api_key(name=f"{user}-key")
    own.close()
    admin.close()
    return Credentials(user, password, key["encoded"], key["id"])


def revoke(node: SecuredNode, credentials: Credentials) -> None:
    """Both credentials stop working at once: the key is invalidated, the password changed."""
    admin = node.admin()
    admin.security.invalidate_api_key(ids=[credentials.api_key_id])
    admin.security.change_password(username=credentials.user, password=uuid.uuid4().hex)
    admin.close()


def secret_pieces(secret: str, size: int = 6) -> set[str]:
    """Every piece of `size` characters of a secret: a log line may show a tail or a prefix."""
    return {secret[i:i + size] for i in range(len(secret) - size + 1)}


def assert_no_secret_piece(text: str, secrets_: list[str]) -> None:
    for secret in secrets_:
        shown = sorted(p for p in secret_pieces(secret) if p in text)
        assert not shown, f"pieces of a secret in the log: {shown}"


@contextmanager
def every_logger_at_debug():
    """Every logger (the root, the library's, the engine's, the clients') at DEBUG, then back."""
    loggers = [logging.getLogger()] + [
        lg for lg in list(logging.Logger.manager.loggerDict.values())
        if isinstance(lg, logging.Logger)]
    saved = [(lg, lg.level, lg.disabled) for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.DEBUG)
        lg.disabled = False
    try:
        yield
    finally:
        for lg, level, disabled in saved:
            lg.setLevel(level)
            lg.disabled = disabled
