"""The SQL data store, over SQLAlchemy."""

import threading
from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping
from typing import Any

import sqlalchemy as sa
from sqlalchemy.orm import Session
from sqlalchemy.orm import declarative_base as _sa_declarative_base

from vorn_datastore.sql_data_store.query import QueryFilter, QueryOptions, QueryResult


def declarative_base() -> Any:
    """A new base for table models; the store accepts any SQLAlchemy-mapped model or table."""
    return _sa_declarative_base()


def _table(model: Any) -> sa.Table:
    table = model if isinstance(model, sa.Table) else getattr(model, "__table__", None)
    if not isinstance(table, sa.Table):
        raise TypeError(f"not a table model: {model!r}")
    return table


def _column(table: sa.Table, name: str) -> sa.Column:
    try:
        return table.c[name]
    except KeyError:
        raise ValueError(f"unknown column {name!r} of table {table.name!r}") from None


def _where(table: sa.Table, filters: QueryFilter | None) -> list[Any]:
    conditions = filters.conditions if filters is not None else {}
    return [_column(table, name) == value for name, value in conditions.items()]


class BaseSQLDataStore(ABC):
    @abstractmethod
    def create(self, rows: Any) -> list[Any]: ...

    @abstractmethod
    def read(
        self, model: Any, filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> QueryResult: ...

    @abstractmethod
    def update(self, model: Any, filters: QueryFilter, update_values: Mapping[str, Any]) -> int: ...


class SQLAlchemySQLDataStore(BaseSQLDataStore):
    """Reads and writes table models through one SQLAlchemy engine.

    A model's table is created on its first use when it does not exist yet. Every call is one
    transaction: ``create`` writes all of its rows or none.
    """

    def __init__(self, engine_or_url: sa.Engine | str, create_tables: bool = True, **engine_kwargs: Any):
        self._owns_engine = not isinstance(engine_or_url, sa.Engine)
        self.engine = sa.create_engine(engine_or_url, **engine_kwargs) if self._owns_engine else engine_or_url
        self._create_tables = create_tables
        self._known_tables: set[str] = set()
        self._lock = threading.Lock()

    def _ensure(self, table: sa.Table) -> None:
        if not self._create_tables or table.fullname in self._known_tables:
            return
        with self._lock:
            if table.fullname not in self._known_tables:
                table.create(self.engine, checkfirst=True)
                self._known_tables.add(table.fullname)

    def create(self, rows: Any) -> list[Any]:
        items = list(rows) if isinstance(rows, Iterable) else [rows]
        for table in {id(_table(type(item))): _table(type(item)) for item in items}.values():
            self._ensure(table)
        with Session(self.engine, expire_on_commit=False) as session, session.begin():
            session.add_all(items)
        return items

    def read(
        self, model: Any, filters: QueryFilter | None = None, options: QueryOptions | None = None
    ) -> QueryResult:
        table = _table(model)
        self._ensure(table)
        options = options or QueryOptions()
        columns = [_column(table, name) for name in options.columns] if options.columns else list(table.c)
        query = sa.select(*columns).where(*_where(table, filters))
        if options.order_by:
            order = _column(table, options.order_by)
            query = query.order_by(order.desc() if options.order_desc else order.asc())
        if options.limit is not None:
            query = query.limit(options.limit)
        with self.engine.connect() as connection:
            rows = [dict(row._mapping) for row in connection.execute(query)]
        return QueryResult(rows, [column.name for column in columns])

    def update(self, model: Any, filters: QueryFilter, update_values: Mapping[str, Any]) -> int:
        table = _table(model)
        where = _where(table, filters)
        # An update without a condition would rewrite the whole table; that is never meant here.
        if not where:
            raise ValueError("update requires at least one filter condition")
        values = {_column(table, name).name: value for name, value in dict(update_values).items()}
        if not values:
            return 0
        self._ensure(table)
        with self.engine.begin() as connection:
            return connection.execute(sa.update(table).where(*where).values(values)).rowcount

    def close(self) -> None:
        """Closes pooled connections of an engine this store created; a given engine is the
        caller's to dispose."""
        if self._owns_engine:
            self.engine.dispose()
