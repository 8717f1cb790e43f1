"""Vector similarity."""

import math
from collections.abc import Sequence


def cosine(vector: Sequence[float], vectors: Sequence[Sequence[float]]) -> list[float]:
    """Cosine similarity of ``vector`` with each of ``vectors``, in order.

    A zero vector has no direction; its similarity with anything is 0.0.
    """
    query = [float(x) for x in vector]
    query_norm = math.sqrt(sum(x * x for x in query))
    scores = []
    for other in vectors:
        other = [float(x) for x in other]
        if len(other) != len(query):
            raise ValueError(
                f"vector dimensions differ: {len(query)} and {len(other)}"
            )
        other_norm = math.sqrt(sum(x * x for x in other))
        if query_norm == 0.0 or other_norm == 0.0:
            scores.append(0.0)
            continue
        dot = sum(a * b for a, b in zip(query, other))
        scores.append(dot / (query_norm * other_norm))
    return scores
