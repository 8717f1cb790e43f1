"""A retrieved row of plain values becomes the same chunk whether or not it is validated: equal,
with the same fields set, dump, JSON, copy and assignment; rows that need conversion still get
it."""

import copy
import pickle

import pytest
from pydantic import ValidationError

from vorn_core import Chunk
from vorn_memory.clients.mem0.core.mem0_response_processor import Mem0ResponseProcessor

ROWS = [
    # plain: text id and content, text-keyed metadata, float or no score
    {"id": "m1", "memory": "likes tea", "score": 0.5, "metadata": {"a": 1}, "user_id": "u"},
    {"id": "m2", "memory": "", "score": None, "created_at": "2026-01-01T00:00:00+00:00"},
    # converted by validation: an int score becomes a float, bytes content stays bytes
    {"id": "m3", "memory": "y", "score": 1},
    {"id": "m4", "memory": b"raw", "score": 0.25},
    # a metadata key that is not text is the validator's to judge
    {"id": "m5", "memory": "z", "score": None, "metadata": {1: "one"}},
]


def validated(chunk):
    return Chunk(id=chunk.id, content=chunk.content, metadata=dict(chunk.metadata),
                 score=chunk.score)


@pytest.mark.parametrize("row", ROWS, ids=[r["id"] for r in ROWS])
def test_a_row_becomes_the_chunk_validation_builds(row):
    parse = Mem0ResponseProcessor().process_retrieve_response
    if row["id"] == "m5":
        with pytest.raises(ValidationError, match="valid string"):
            parse({"results": [row]})
        return
    (chunk,) = parse({"results": [row]})
    want = validated(chunk)
    assert type(chunk) is Chunk
    assert chunk == want and repr(chunk) == repr(want)
    assert chunk.model_fields_set == want.model_fields_set == {"id", "content", "metadata",
                                                              "score"}
    assert chunk.model_dump() == want.model_dump()
    assert chunk.model_dump_json() == want.model_dump_json()
    assert pickle.loads(pickle.dumps(chunk)) == chunk and copy.deepcopy(chunk) == chunk
    assert isinstance(chunk.score, float) or chunk.score is None
    assert chunk.metadata["event"] == "RETRIEVE"
    chunk.content = "changed"
    assert chunk.content == "changed" and chunk.model_copy(update={"id": "n"}).id == "n"


def test_chunks_of_one_answer_do_not_share_their_fields():
    a, b = Mem0ResponseProcessor().process_retrieve_response(
        {"results": [{"id": "a", "memory": "x"}, {"id": "b", "memory": "y"}]})
    a.metadata["k"] = 1
    a.model_fields_set.discard("score")
    assert "k" not in b.metadata and "score" in b.model_fields_set
