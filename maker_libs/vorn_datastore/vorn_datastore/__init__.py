"""SQL and graph data stores."""

from vorn_datastore.graph_data_store import BaseGraphDataStore, Neo4jGraphDataStore
from vorn_datastore.sql_data_store import (
    BaseSQLDataStore,
    QueryFilter,
    QueryOptions,
    QueryResult,
    SQLAlchemySQLDataStore,
    declarative_base,
)

__all__ = [
    "BaseGraphDataStore",
    "BaseSQLDataStore",
    "Neo4jGraphDataStore",
    "QueryFilter",
    "QueryOptions",
    "QueryResult",
    "SQLAlchemySQLDataStore",
    "declarative_base",
]
