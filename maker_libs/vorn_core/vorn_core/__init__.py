"""Core records, errors, logging and the component base shared by the maker's libraries."""

from vorn_core.exceptions import BaseError, DebugInfo
from vorn_core.logging import LoggerManager
from vorn_core.schema import Chunk, Component, Edge, Node, main

__all__ = ["BaseError", "Chunk", "Component", "DebugInfo", "Edge", "LoggerManager", "Node", "main"]
