"""Graph data store on Neo4j, through the asynchronous driver."""

import asyncio
import random
import time
from collections.abc import Mapping
from typing import Any

import neo4j

from vorn_core.logging import LoggerManager
from vorn_core.schema import Edge, Node
from vorn_datastore.graph_data_store.graph_data_store import BaseGraphDataStore

_LOGGER = LoggerManager().get_logger(__name__)


def quote_identifier(name: Any, what: str) -> str:
    """A label or relationship type as a backtick-quoted Cypher identifier.

    Types come from language-model output, so they are never pasted raw: backticks are doubled,
    and names with a NUL or a backslash (which older servers read as an escape inside backticks)
    are refused.
    """
    if not isinstance(name, str) or not name.strip():
        raise ValueError(f"{what} must be a non-empty string")
    if "\x00" in name or "\\" in name:
        raise ValueError(f"{what} must not contain NUL or backslash characters")
    return "`" + name.replace("`", "``") + "`"


def _node_record(node: Any) -> dict[str, Any]:
    return {"id": node.element_id, "labels": sorted(node.labels), "properties": dict(node)}


def _relationship_record(relationship: Any) -> dict[str, Any]:
    return {
        "id": relationship.element_id,
        "type": relationship.type,
        "start_node": relationship.start_node.element_id,
        "end_node": relationship.end_node.element_id,
        "properties": dict(relationship),
    }


# Every node also carries this label, whose "id" is unique: MERGE on an unconstrained property
# lets concurrent writers create the same node twice.
NODE_KEY_LABEL = "GraphNode"
_NODE_KEY_CONSTRAINT = (
    f"CREATE CONSTRAINT graph_node_id IF NOT EXISTS FOR (n:{NODE_KEY_LABEL}) REQUIRE n.id IS UNIQUE"
)
# Traversals start from nodes matched by name: without an index every search reads every node.
_NODE_NAME_INDEX = f"CREATE INDEX graph_node_name IF NOT EXISTS FOR (n:{NODE_KEY_LABEL}) ON (n.name)"


# A statement that read a node a concurrent transaction deleted before it could load it: run
# again, it sees the graph as it is now.
_CONCURRENTLY_DELETED = "Neo.ClientError.Statement.EntityNotFound"


def _is_retryable(error: neo4j.exceptions.Neo4jError) -> bool:
    if isinstance(error, neo4j.exceptions.TransientError):
        return error.is_retryable()
    return error.code == _CONCURRENTLY_DELETED


class Neo4jGraphDataStore(BaseGraphDataStore):
    """Nodes are keyed by their "id" property and labelled with their type; relationships are
    unique per (source id, type, target id). Values always travel as query parameters.

    Every statement runs as a managed write transaction: Neo4j's transient errors (deadlocks,
    lock timeouts) are retried for at most ``max_transaction_retry_time`` seconds. The two
    connection times bound how long an unreachable server can hold a call."""

    def __init__(
        self,
        uri: str,
        user: str,
        password: str,
        max_connection_pool_size: int = 100,
        database: str | None = None,
        connection_timeout: float | None = None,
        connection_acquisition_timeout: float | None = None,
        max_transaction_retry_time: float | None = None,
    ) -> None:
        self._uri = uri
        self._auth = (user, password)
        self._max_connection_pool_size = int(max_connection_pool_size)
        self._database = database
        self._driver_options = {
            name: float(value)
            for name, value in (
                ("connection_timeout", connection_timeout),
                ("connection_acquisition_timeout", connection_acquisition_timeout),
            )
            if value is not None
        }
        # The driver's own retries also cover an unreachable server; the store retries only
        # what Neo4j reports as transient, so a server that is down fails the call at once.
        self._driver_options["max_transaction_retry_time"] = 0.0
        self._transient_retry_time = 30.0 if max_transaction_retry_time is None else float(max_transaction_retry_time)
        # The async driver's connections belong to the loop that opened them.
        self._drivers: dict[asyncio.AbstractEventLoop, neo4j.AsyncDriver] = {}
        self._node_key_ready = False

    def _driver(self) -> neo4j.AsyncDriver:
        loop = asyncio.get_running_loop()
        for known in [known for known in self._drivers if known.is_closed()]:
            del self._drivers[known]
        driver = self._drivers.get(loop)
        if driver is None:
            driver = neo4j.AsyncGraphDatabase.driver(
                self._uri,
                auth=self._auth,
                max_connection_pool_size=self._max_connection_pool_size,
                **self._driver_options,
            )
            self._drivers[loop] = driver
        return driver

    async def _run(self, query: str, parameters: Mapping[str, Any]) -> list[neo4j.Record]:
        deadline = time.monotonic() + self._transient_retry_time
        delay = 0.1
        while True:
            try:
                result = await self._driver().execute_query(
                    query, parameters_=dict(parameters), database_=self._database,
                    routing_=neo4j.RoutingControl.WRITE,
                )
                return result.records
            except (neo4j.exceptions.TransientError, neo4j.exceptions.ClientError) as error:
                if not _is_retryable(error) or time.monotonic() + delay > deadline:
                    raise
                await asyncio.sleep(delay * random.uniform(0.8, 1.2))
                delay = min(delay * 2, 2.0)

    async def query(self, query: str, parameters: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
        return [record.data() for record in await self._run(query, parameters or {})]

    async def _ensure_node_key(self) -> None:
        if not self._node_key_ready:
            for statement in (_NODE_KEY_CONSTRAINT, _NODE_NAME_INDEX):
                await self._run(statement, {})
            self._node_key_ready = True

    async def upsert_node(self, node: Node) -> None:
        label = quote_identifier(node.type, "node type")
        await self._ensure_node_key()
        await self._run(
            f"MERGE (n:{NODE_KEY_LABEL} {{id: $id}}) SET n += $properties, n.id = $id, n:{label}",
            {"id": node.id, "properties": dict(node.metadata or {})},
        )

    async def upsert_relationship(self, edge: Edge) -> int:
        relationship_type = quote_identifier(edge.type, "relationship type")
        await self._ensure_node_key()
        # Labelled, so the endpoints are found through the id constraint's index, not a scan.
        records = await self._run(
            f"MATCH (a:{NODE_KEY_LABEL} {{id: $source_id}}) MATCH (b:{NODE_KEY_LABEL} {{id: $target_id}}) "
            f"MERGE (a)-[r:{relationship_type}]->(b) "
            "SET r += $properties RETURN count(r) AS written",
            {"source_id": edge.source_id, "target_id": edge.target_id, "properties": dict(edge.metadata or {})},
        )
        written = records[0]["written"] if records else 0
        if not written:
            _LOGGER.warning("graph_relationship_skipped reason=missing_endpoint type=%s", edge.type)
        return written

    async def traverse_graph(
        self, node_properties: Mapping[str, Any], depth: int = 1
    ) -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
        if not isinstance(node_properties, Mapping) or not node_properties:
            # No matcher would select every node of the graph as a seed.
            raise ValueError("node_properties must be a non-empty mapping")
        if isinstance(depth, bool) or not isinstance(depth, int) or depth < 0:
            raise ValueError("depth must be a non-negative integer")
        await self._ensure_node_key()
        # One predicate per named property, so an index on any of them (name, id) can find the
        # seeds; keys come from data and are quoted, values travel as parameters.
        conditions, parameters = [], {}
        for number, (key, value) in enumerate(node_properties.items()):
            conditions.append(f"s.{quote_identifier(key, 'property key')} = $v{number}")
            parameters[f"v{number}"] = value
        match = f"MATCH (s:{NODE_KEY_LABEL}) WHERE " + " AND ".join(conditions) + " "
        if depth == 0:
            query = match + "RETURN s, null AS p"
        else:
            # A path length cannot be a parameter; depth is a checked integer.
            query = match + f"OPTIONAL MATCH p = (s)-[*1..{depth}]-() RETURN s, p"
        nodes: dict[str, dict[str, Any]] = {}
        relationships: dict[str, dict[str, Any]] = {}
        for record in await self._run(query, parameters):
            seed = record["s"]
            nodes.setdefault(seed.element_id, _node_record(seed))
            path = record["p"]
            if path is None:
                continue
            for node in path.nodes:
                nodes.setdefault(node.element_id, _node_record(node))
            for relationship in path.relationships:
                relationships.setdefault(relationship.element_id, _relationship_record(relationship))
        return list(nodes.values()), list(relationships.values())

    async def close(self) -> None:
        """Closes the driver of the running loop; drivers of other loops are dropped."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        drivers, self._drivers = self._drivers, {}
        for driver_loop, driver in drivers.items():
            if driver_loop is loop:
                await driver.close()
