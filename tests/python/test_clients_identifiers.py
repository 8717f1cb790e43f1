"""Identifier placement and presence checks of the self-hosted REST client."""

import json

import pytest

from vorn_memory.clients.mem0.http import AsyncSelfHostedMemoryClient as SH
from vorn_memory.clients.mem0.http.mem0_self_hosted_client import SEARCH_IDENTIFIER_ERROR

ENGINE_TREE = {"AND": [{"user_id": "u-tree"}, {"agent_id": "a-tree"}, {"metadata": {"topic": "x"}}]}


@pytest.fixture
def make(monkeypatch):
    monkeypatch.delenv("MEM0_DEFAULT_USER_ID", raising=False)

    def build(default_user_id=None, **kw):
        return SH("key", host="http://127.0.0.1:9", default_user_id=default_user_id, **kw)

    return build


@pytest.mark.parametrize(
    "container, kwargs, default, expected",
    [
        # keyword arguments win over the tree
        ({}, {"user_id": "u-kw", "filters": ENGINE_TREE}, None,
         {"user_id": "u-kw", "agent_id": "a-tree"}),
        # the container's own entries are never replaced, not even by the default
        ({"user_id": ""}, {"user_id": "u-kw", "filters": ENGINE_TREE}, "dflt",
         {"user_id": "", "agent_id": "a-tree"}),
        # the later of two tree occurrences wins
        ({}, {"filters": {"AND": [{"user_id": "first"}, {"user_id": "second"}]}}, None,
         {"user_id": "second"}),
        # a direct key before a deeper list: the deeper, later one wins; after it: the direct one
        ({}, {"filters": {"user_id": "direct", "AND": [{"user_id": "deep"}]}}, None, {"user_id": "deep"}),
        ({}, {"filters": {"AND": [{"user_id": "deep"}], "user_id": "direct"}}, None, {"user_id": "direct"}),
        # only identifiers every memory of the tree carries are named to the server: not one
        # inside a condition on the memories, nor a branch of an OR or a NOT
        ({}, {"filters": {"AND": [{"metadata": {"run_id": "r1"}}]}}, None, {}),
        ({}, {"filters": {"AND": [{"user_id": "u"}, {"OR": [{"agent_id": "a"}, {"agent_id": "b"}]}]}},
         None, {"user_id": "u"}),
        ({}, {"filters": {"AND": [{"user_id": "u"}, {"NOT": [{"agent_id": "a"}]}]}}, None,
         {"user_id": "u"}),
        ({}, {"filters": {"OR": [{"user_id": "u"}]}}, "dflt", {"user_id": "dflt"}),
        # values that are not non-empty text yield nothing
        ({}, {"filters": {"user_id": {"in": ["a", "b"]}, "agent_id": 3, "run_id": ""}}, None, {}),
        # a key differing in case is placed as written and the default still applies
        ({}, {"filters": {"User_Id": "U"}}, "dflt", {"User_Id": "U", "user_id": "dflt"}),
        # JSON text is parsed like the mapping; an array root is scanned as a list
        ({}, {"filters": json.dumps(ENGINE_TREE)}, None, {"user_id": "u-tree", "agent_id": "a-tree"}),
        ({}, {"filters": json.dumps([{"agent_id": "a-arr"}])}, None, {"agent_id": "a-arr"}),
        ({}, {"filters": [{"agent_id": "a-list"}]}, None, {}),
        ({}, {"filters": "{not json"}, None, {}),
        # the default fills in only when no identifier is present at all
        ({}, {}, "dflt", {"user_id": "dflt"}),
        ({}, {"agent_id": "a1"}, "dflt", {"agent_id": "a1"}),
        # keyword values are taken as they are, of any type
        ({}, {"uid": 7}, None, {"uid": 7}),
        ({}, {"user_id": ""}, None, {}),
    ],
)
def test_identifier_placement(make, container, kwargs, default, expected):
    client = make(default_user_id=default, default_uid="never", default_agent_id="never")
    before = json.dumps(kwargs, sort_keys=True, default=str)
    client._ensure_identifiers(container, **kwargs)
    assert container == expected
    assert list(container) == list(expected)  # placement order
    assert json.dumps(kwargs, sort_keys=True, default=str) == before  # inputs untouched


def test_presence_check_counts_keys_not_values(make):
    client = make()
    client._validate_identifiers_present({"run_id": None}, "unused")
    with pytest.raises(ValueError) as info:
        client._validate_identifiers_present({"User_Id": "x", "query": "q"}, SEARCH_IDENTIFIER_ERROR)
    assert str(info.value) == "search requires one of user_id, uid, agent_id, run_id, or app_id"


def test_identifier_test_and_parsing():
    assert SH._is_identifier_key("AGENT_ID", " ") is True
    assert SH._is_identifier_key("user_id", "") is False
    assert SH._is_identifier_key("user", "u") is False
    with pytest.raises(AttributeError):
        SH._is_identifier_key(5, "u")
    tree = {"a": 1}
    assert SH._parse_filters(tree) is tree
    assert SH._parse_filters("null") is None and SH._parse_filters("[1]") == [1]
    assert SH._parse_filters(["x"]) is None


def test_self_containing_filters_are_refused_without_exhausting_the_stack(make):
    loop = {}
    loop["AND"] = [loop]
    with pytest.raises(ValueError, match="nest too deeply"):
        make()._ensure_identifiers({}, filters=loop)


def test_non_text_key_in_a_tree_fails(make):
    with pytest.raises(AttributeError):
        make()._ensure_identifiers({}, filters={1: "x"})


class TestConstruction:
    @pytest.mark.parametrize("host", [None, "", "https://api.mem0.ai/"])
    def test_the_platform_without_a_key_fails_before_anything_is_built(self, monkeypatch, host):
        events = []
        monkeypatch.delenv("MEM0_API_KEY", raising=False)
        import vorn_memory.clients.mem0.http.mem0_self_hosted_client as mod

        monkeypatch.setattr(mod, "capture_client_event", lambda *a: events.append(a))
        with pytest.raises(ValueError) as info:
            SH("", host=host)
        assert str(info.value) == ("Mem0 API Key not provided. Please provide an API Key or set "
                                   "MEM0_API_KEY.")
        assert events == []

    @pytest.mark.parametrize("key", [None, ""])
    def test_a_self_hosted_server_without_a_key_gets_no_key_header(self, monkeypatch, key):
        # A server in local mode refuses every key it does not know, and takes requests without.
        monkeypatch.delenv("MEM0_API_KEY", raising=False)
        headers = SH(key, host="http://h").async_client.headers
        assert "X-API-Key" not in headers and "Authorization" not in headers
        assert headers["Mem0-User-ID"]
        monkeypatch.setenv("MEM0_API_KEY", "from-env")
        assert SH(key, host="http://h").async_client.headers["X-API-Key"] == "from-env"

    def test_start_event_leaves_the_base_address_out(self, monkeypatch):
        events = []
        import vorn_memory.clients.mem0.http.mem0_self_hosted_client as mod

        monkeypatch.setattr(mod, "capture_client_event", lambda *a: events.append(a))
        client = SH("k", host="https://user:pass@internal.example//", api_prefix=" v1/ ")
        assert client._base_url == "https://user:pass@internal.example/v1/"
        [(name, obj, data)] = events
        assert name == "client.init" and obj is client and data == {"sync_type": "async"}

    @pytest.mark.parametrize("engine_id, header", [("engine-id", "engine-id"),
                                                    (None, "5f4dcc3b5aa765d61d8327deb882cf99")])
    def test_user_id_header(self, monkeypatch, engine_id, header):
        import vorn_memory.clients.mem0.http.mem0_self_hosted_client as mod

        monkeypatch.setattr(mod, "get_user_id", lambda: engine_id)
        client = SH("password", host="http://h")
        assert client.async_client.headers["Mem0-User-ID"] == header
        assert client.async_client.follow_redirects is False

    @pytest.mark.parametrize("host, header, value", [
        ("http://h", "X-API-Key", "password"),  # a self-hosted server reads this header only
        ("https://api.mem0.ai/", "Authorization", "Token password"),  # the hosted platform
        (None, "Authorization", "Token password"),
    ])
    def test_the_key_travels_in_the_header_its_server_reads(self, host, header, value):
        headers = SH("password", host=host).async_client.headers
        assert headers[header] == value
        other = "Authorization" if header == "X-API-Key" else "X-API-Key"
        assert other not in headers


def test_public_operations_are_wrapped_by_the_engine_error_handler():
    for name in ("add", "search", "get_all", "delete", "batch_delete", "update", "get"):
        public = getattr(SH, name)
        assert public.__code__.co_filename.endswith("mem0/client/utils.py")  # the engine's wrapper
        assert public.__wrapped__.__qualname__ == f"AsyncSelfHostedMemoryClient.{name}"
    assert SH._send.__qualname__ == "AsyncSelfHostedMemoryClient._send"
