"""The steps of chunk de-duplication and of the time-filter conversion, published by name in
vorn_memory.clients.utils, behave as the whole they make up."""

import pytest

from vorn_core.schema import Chunk
from vorn_memory.clients import utils


def chunk(id_, score=None, content="c"):
    return Chunk(id=id_, content=content, score=score)


@pytest.mark.parametrize("new, existing, replaces", [
    (0.9, 0.5, True),
    (0.5, 0.5, False),   # ties keep the chunk seen first
    (0.4, 0.5, False),
    (0.9, None, False),  # an unscored chunk is never replaced...
    (None, 0.5, False),  # ...and never replaces
])
def test_should_replace_chunk(new, existing, replaces):
    assert utils._should_replace_chunk(chunk("a", new), chunk("a", existing)) is replaces


def test_processing_keeps_the_first_slot_and_the_best_chunk():
    best = {}
    low, other, high = chunk("a", 0.1), chunk("b", 0.5), chunk("a", 0.8)
    for c in (low, other, high, chunk("a", 0.2)):
        utils._process_chunk_for_deduplication(c, best)
    assert list(best.values()) == [high, other]
    assert utils._sort_chunks_by_score(list(best.values())) == utils.dedupe_chunks(
        [low, other, high])


def test_sort_by_score_is_stable_and_new():
    a, b, c, d = chunk("a", 0.5), chunk("b"), chunk("c", 0.5), chunk("d", -1.0)
    given = [b, a, d, c]
    ordered = utils._sort_chunks_by_score(given)
    assert ordered == [a, c, b, d] and given == [b, a, d, c]


@pytest.mark.parametrize("reader, text", [
    (utils._parse_datetime_full_format, "2024-01-02 03:04"),      # gate fails: wrong length
    (utils._parse_datetime_no_sec_format, "2024-01-02T03:04"),    # gate needs a blank
    (utils._parse_time_only_format, "2024-01-02"),
    (utils._parse_iso_format, "yesterday"),
])
def test_a_form_whose_gate_fails_gives_none(reader, text):
    assert reader(text) is None


@pytest.mark.parametrize("reader, text", [
    (utils._parse_datetime_full_format, "2024-02-30 03:04:05"),
    (utils._parse_datetime_no_sec_format, "2024-01-02 25:04"),
    (utils._parse_date_only_format, "2024-13-02"),
    (utils._parse_time_only_format, "24:00:00"),
])
def test_a_form_whose_gate_passes_raises_on_an_impossible_value(reader, text):
    with pytest.raises(ValueError):
        reader(text)


def test_forms_agree_with_the_whole_conversion():
    assert utils._parse_iso_format("2024-01-02T03:04:05.1234567+01:00") == "2024-01-02T02:04:05Z"
    assert utils._parse_iso_format("2024-01-02T03:04:05Z") == utils.convert_to_utc_iso(
        "2024-01-02T03:04:05Z")
    assert utils._parse_date_only_format("2024-01-02", True) == utils.convert_to_utc_iso(
        "2024-01-02", True)
    assert utils._parse_datetime_full_format("2024-01-02 03:04:05") == utils.convert_to_utc_iso(
        "2024-01-02 03:04:05")
