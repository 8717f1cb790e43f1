"""Engine answers turned into chunks: rows, retrieve shapes, add answers, acknowledgements."""
import copy
import logging

import pytest

from vorn_memory.clients.mem0.core.mem0_chunk_creator import Mem0ChunkCreator
from vorn_memory.clients.mem0.core.mem0_response_processor import (
    CHUNK_KIND_KEY,
    Mem0ResponseProcessor,
    is_memory_chunk,
)

QUEUED = "Memory processing has been queued for background execution"


@pytest.fixture
def proc():
    return Mem0ResponseProcessor()


def is_error(chunk, error_type, content):
    md = chunk.metadata
    return (chunk.id.startswith("error_") and chunk.content == content and chunk.score is None
            and md["event"] == "ERROR" and md["error_type"] == error_type and "timestamp" in md
            and md[CHUNK_KIND_KEY] == "error" and not is_memory_chunk(chunk))


def test_row_conversion_worked_example(proc):
    row = {"id": 42, "memory": "M", "score": 0.83, "user_id": "U", "created_at": "T1", "categories": None,
           "metadata": {"source": "U", "target": "A", "created_at": "T2", "event": "ADD"}}
    before = copy.deepcopy(row)
    chunk = proc._create_chunk_from_mem0_response(row)
    assert (chunk.id, chunk.content, chunk.score) == ("42", "M", 0.83)
    assert chunk.metadata == {"user_id": "U", "created_at": "T2", "categories": None, "source": "U",
                              "target": "A", "event": "RETRIEVE"}
    assert list(chunk.metadata) == ["user_id", "created_at", "categories", "source", "target", "event"]
    assert row == before
    assert proc._create_chunk_from_mem0_response({**row, "event": "UPDATE"}).metadata["event"] == "UPDATE"
    assert is_memory_chunk(chunk)


@pytest.mark.parametrize("row, expected", [
    ({"memory": "M"}, ("", "M", None, {"event": "RETRIEVE"})),
    ({"id": None}, ("", "", None, {"event": "RETRIEVE"})),
    ({"id": "x", "metadata": None}, ("x", "", None, {"event": "RETRIEVE"})),
    ({"id": "x", "metadata": ["a"]}, ("x", "", None, {"metadata": ["a"], "event": "RETRIEVE"})),
    ({"id": "x", "metadata": {"id": "n", "score": 1}}, ("x", "", None, {"id": "n", "score": 1, "event": "RETRIEVE"})),
    # A stored row can never pose as a non-memory chunk, and keeps the caller's own key.
    ({"id": "x", "memory": "M", "metadata": {CHUNK_KIND_KEY: "error"}},
     ("x", "M", None, {CHUNK_KIND_KEY: "error", "event": "RETRIEVE"})),
])
def test_row_conversion_edges(proc, row, expected):
    chunk = proc._create_chunk_from_mem0_response(row)
    assert (chunk.id, chunk.content, chunk.score, chunk.metadata) == expected
    assert is_memory_chunk(chunk)


def test_single_memory_response(proc, caplog):
    chunk = proc.process_single_memory_response({"id": "I", "memory": "M", "event": "UPDATE"})
    assert (chunk.id, chunk.content, chunk.metadata) == ("I", "M", {"event": "UPDATE"})
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError, match="^Response does not contain required memory fields$"):
        proc.process_single_memory_response({"id": "I", "score": 0.5})
    assert "Response does not appear to be a valid memory object" in caplog.text
    assert Mem0ResponseProcessor._looks_like_single_item({"id": None, "content": ""})
    assert not Mem0ResponseProcessor._looks_like_single_item({"memory": "M"})


def test_retrieve_worked_example(proc):
    answer = {"results": [{"id": "I1", "memory": "M1", "score": 0.91, "metadata": {"source": "U"}}, "X",
                          {"id": "I2", "memory": "M2"}]}
    chunks = proc.process_retrieve_response(answer)
    assert [(c.id, c.score, c.metadata) for c in chunks] == [
        ("I1", 0.91, {"source": "U", "event": "RETRIEVE"}), ("I2", None, {"event": "RETRIEVE"})]


ROW = {"id": "R", "memory": "M"}


@pytest.mark.parametrize("answer, ids", [
    (None, []), ("", []), ([], []), ({}, []), (0, []), (5, []), (False, []),
    ({"results": [], "data": [ROW]}, []),          # the first container list wins, even empty
    ({"results": None, "data": [ROW]}, ["R"]),
    ({"results": {"id": "I", "memory": "M"}}, []),  # not a list; the outer mapping is no row
    ({**ROW, "data": [{"id": "D", "memory": "m"}]}, ["D"]),
    ({"memories": [ROW, 3, {"id": "S", "text": None}]}, ["R", "S"]),
    (ROW, ["R"]), ({"id": "I"}, []), ([ROW, "x", None, {"id": "T", "memory": "t"}], ["R", "T"]),
    (["x", 1], []),
])
def test_retrieve_shapes(proc, answer, ids):
    assert [c.id for c in proc.process_retrieve_response(answer)] == ids


def test_retrieve_text_is_one_error_chunk(proc):
    (chunk,) = proc.process_retrieve_response(" ")
    assert is_error(chunk, "Unexpected response type", " ")


def test_add_worked_example(proc, caplog):
    caplog.set_level(logging.INFO)
    answer = [{"results": [{"id": "I", "memory": "M", "event": "ADD"}, "X"]},
              {"status": "PENDING", "event_id": "E"}, {"data": []}]
    row, bad_item, ack, missing = proc.process_add_response(answer)
    assert (row.id, row.content, row.metadata) == ("I", "M", {"event": "ADD"})
    assert is_error(bad_item, "Invalid result item", "X")
    assert (ack.id, ack.content, ack.score) == ("E", QUEUED, None)
    assert ack.metadata == {"event": "ADD", "status": "PENDING", "event_id": "E",
                            CHUNK_KIND_KEY: "add_acknowledgement"}
    assert not is_memory_chunk(ack)
    assert is_error(missing, "Missing 'results' key", str({"data": []}))
    assert "Processed 4 chunks from 3 response(s); total items seen=3" in caplog.text


def test_add_list_with_unreadable_entry_keeps_the_readable_ones(proc):
    chunks = proc.process_add_response([{"results": [{"id": "I", "memory": "M", "event": "ADD"}]}, "oops"])
    assert chunks[0].id == "I" and is_memory_chunk(chunks[0])
    assert is_error(chunks[1], "Non-dict payload", "oops")
    assert len(chunks) == 2


@pytest.mark.parametrize("answer, error_type, content", [
    ([], "Unexpected response type", "[]"),
    ("text", "Unexpected response type", "text"),
    (7, "Unexpected response type", "7"),
    ({"results": None}, "Invalid 'results' format", "None"),
    ({"results": {"k": 1}}, "Invalid 'results' format", "{'k': 1}"),
    ({"status": "pending", "event_id": "e"}, "Missing 'results' key", "{'status': 'pending', 'event_id': 'e'}"),
    ({"status": "PENDING", "event_id": 5}, "Missing 'results' key", "{'status': 'PENDING', 'event_id': 5}"),
])
def test_add_defects_become_error_chunks(proc, answer, error_type, content):
    (chunk,) = proc.process_add_response(answer)
    assert is_error(chunk, error_type, content)


def test_add_answers_and_acknowledgements(proc, caplog):
    caplog.set_level(logging.INFO)
    assert proc.process_add_response({"results": []}) == []
    assert "Processed 0 chunks from 1 response(s); total items seen=0" in caplog.text
    with caplog.at_level(logging.ERROR), pytest.raises(RuntimeError, match="^No response received from Mem0 add operation$"):
        proc.process_add_response(None)
    (ack,) = proc.process_add_response({"status": "PENDING", "event_id": "e1", "message": "Queued",
                                        "results": [ROW]})
    assert (ack.id, ack.content) == ("e1", "Queued")
    (ack,) = proc.process_add_response({"status": "PENDING", "event_id": "", "message": None})
    assert (ack.id, ack.content) == ("", "None")
    two = proc.process_add_response([{"results": [ROW]}, {"results": [{"id": "S", "memory": "m"}]}])
    assert [c.id for c in two] == ["R", "S"]


def test_delete_acknowledgements(proc):
    assert proc.process_delete_ack_response(None) == []
    for payload in ({"event_id": "d1"}, {"event_id": "d1", "status": "PENDING"}):
        (ack,) = proc.process_delete_ack_response(payload)
        assert (ack.id, ack.content, ack.score) == ("d1", "Delete in progress. This may take some time.", None)
        assert ack.metadata == {"event": "DELETE", "event_id": "d1", CHUNK_KIND_KEY: "delete_acknowledgement"}
    for payload in ({"event_id": 5}, {"message": "m"}):
        (chunk,) = proc.process_delete_ack_response(payload)
        assert is_error(chunk, "Invalid delete acknowledgement", str(payload))
    (chunk,) = proc.process_delete_ack_response("gone")
    assert is_error(chunk, "Unexpected response type", "gone")


def test_error_chunks_made_together_stay_distinct(proc):
    chunks = proc.process_add_response([{"results": ["a", "b", "c"]}])
    assert len({c.id for c in chunks}) == 3
    assert all(c.id.startswith("error_") for c in chunks)


def test_deleted_chunks():
    records = [{"memory_id": 42, "content": "M", "metadata": {"x": 1}}, {"memory_id": None, "content": "N"},
               {"content": "O"}, {"memory_id": "I"}, {"memory_id": "J", "content": None}]
    chunks = Mem0ChunkCreator().create_deleted_chunks(records)
    assert [(c.id, c.content, c.score) for c in chunks] == [("42", "M", None), ("", "N", None), ("", "O", None),
                                                              ("I", "", None), ("J", "", None)]
    for c in chunks:
        assert c.metadata == {"message": "Memory deleted successfully", "event": "DELETE"}
        assert is_memory_chunk(c)
    chunks[0].metadata["event"] = "changed"
    assert chunks[1].metadata["event"] == "DELETE"
    assert Mem0ChunkCreator().create_deleted_chunks([]) == []
