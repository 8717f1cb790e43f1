"""Configuration records never show a secret in their text form."""

from vorn_memory import Neo4jGraphStoreConfig


def test_graph_store_settings_mask_the_password():
    store = Neo4jGraphStoreConfig("bolt://db:7687", "neo4j", "s3cret-pw", 7)
    for text in (repr(store), str(store), f"{store}", repr([store])):
        assert "s3cret-pw" not in text
        assert "uri='bolt://db:7687'" in text and "password='***'" in text
        assert "max_connection_pool_size=7" in text
    # The value itself is untouched.
    assert store.password == "s3cret-pw" and store.to_config_dict()["password"] == "s3cret-pw"
    assert "password=None" in repr(Neo4jGraphStoreConfig("bolt://db", "neo4j", None))
