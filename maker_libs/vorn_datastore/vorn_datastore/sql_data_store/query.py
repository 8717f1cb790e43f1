"""Query filters, options and results of the SQL data store."""

from typing import Any

from pydantic import BaseModel, Field


class QueryFilter(BaseModel):
    """Rows match when every named column equals its value (None matches NULL)."""

    conditions: dict[str, Any] = Field(default_factory=dict)


class QueryOptions(BaseModel):
    columns: list[str] | None = None
    order_by: str | None = None
    order_desc: bool = False
    limit: int | None = Field(default=None, ge=0)


class QueryResult:
    """Rows read from a table, in query order."""

    def __init__(self, rows: list[dict[str, Any]], columns: list[str]) -> None:
        self._rows = rows
        self.columns = columns

    def __len__(self) -> int:
        return len(self._rows)

    def __iter__(self):
        return iter(self.to_dict())

    @property
    def empty(self) -> bool:
        return not self._rows

    def to_dict(self, orient: str = "records") -> Any:
        """``records``: one mapping per row; ``list``: one list of values per column."""
        if orient == "records":
            return [dict(row) for row in self._rows]
        if orient == "list":
            return {column: [row[column] for row in self._rows] for column in self.columns}
        raise ValueError(f"unsupported orient: {orient!r}")
