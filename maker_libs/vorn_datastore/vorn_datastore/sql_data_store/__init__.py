from vorn_datastore.sql_data_store.query import QueryFilter, QueryOptions, QueryResult
from vorn_datastore.sql_data_store.sql_data_store import (
    BaseSQLDataStore,
    SQLAlchemySQLDataStore,
    declarative_base,
)

__all__ = [
    "BaseSQLDataStore",
    "QueryFilter",
    "QueryOptions",
    "QueryResult",
    "SQLAlchemySQLDataStore",
    "declarative_base",
]
