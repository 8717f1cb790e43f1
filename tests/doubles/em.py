"""A deterministic embedding invoker: hashed bag-of-words vectors.

Texts that share words get vectors that point the same way, so similarity-based code behaves
sensibly without a model: identical texts score 1.0, texts without a common word score 0.0.
"""

import hashlib
import math
import re
from dataclasses import dataclass, field
from typing import Any

_WORD = re.compile(r"\w+", re.UNICODE)
DEFAULT_DIMENSIONS = 64


def embed_text(text: str, dimensions: int = DEFAULT_DIMENSIONS) -> list[float]:
    """Unit-length vector of the lower-cased words of ``text``; the zero vector when it has none."""
    vector = [0.0] * dimensions
    for word in _WORD.findall(text.lower()):
        digest = hashlib.sha256(word.encode("utf-8")).digest()
        index = int.from_bytes(digest[:4], "big") % dimensions
        vector[index] += 1.0 if digest[4] & 1 else -1.0
    norm = math.sqrt(sum(x * x for x in vector))
    return [x / norm for x in vector] if norm else vector


@dataclass
class HashingEMInvoker:
    """Embedding invoker double; records every call as (content, hyperparameters, trace_attributes).

    With ``asynchronous=False`` ``invoke`` returns the vectors directly instead of an awaitable.
    """

    dimensions: int = DEFAULT_DIMENSIONS
    asynchronous: bool = True
    model_name: str = "hashing-bow"
    calls: list[tuple[Any, Any, Any]] = field(default_factory=list)

    def _embed(self, content: Any) -> Any:
        if isinstance(content, str):
            return embed_text(content, self.dimensions)
        if isinstance(content, (list, tuple)):
            return [embed_text(item, self.dimensions) for item in content]
        raise TypeError(f"cannot embed {type(content).__name__}")

    def invoke(self, content: Any, hyperparameters: Any = None, trace_attributes: Any = None) -> Any:
        self.calls.append((content, hyperparameters, trace_attributes))
        result = self._embed(content)
        if not self.asynchronous:
            return result

        async def done() -> Any:
            return result

        return done()
