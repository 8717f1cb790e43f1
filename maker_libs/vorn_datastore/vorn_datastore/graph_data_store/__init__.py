from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore
from vorn_datastore.graph_data_store.neo4j_graph_data_store import Neo4jGraphDataStore

__all__ = ["BaseGraphDataStore", "Neo4jGraphDataStore"]
