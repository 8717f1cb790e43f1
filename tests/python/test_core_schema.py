import pydantic
import pytest

from vorn_memory.schema import GetMemoryParams, SearchParams


def test_search_params_defaults_and_serialisation_order():
    params = SearchParams(query="coffee", version="v2", filters={"AND": [{"user_id": "u"}]})
    assert params.model_dump() == {
        "query": "coffee", "version": "v2", "top_k": None, "threshold": None,
        "filters": {"AND": [{"user_id": "u"}]}, "rerank": False,
    }
    assert list(params.model_dump()) == ["query", "version", "top_k", "threshold", "filters", "rerank"]


def test_get_memory_params_defaults_and_serialisation_order():
    params = GetMemoryParams(filters={"AND": []}, version="v2")
    assert list(params.model_dump().items()) == [
        ("page", None), ("page_size", None), ("filters", {"AND": []}), ("version", "v2")]


def test_field_descriptions():
    described = {n: f.description for n, f in SearchParams.model_fields.items()}
    assert described == {
        "query": "Search query string", "version": "API version to use",
        "top_k": "Maximum number of results to return",
        "threshold": "Minimum similarity threshold for results",
        "filters": "Filter conditions for the search",
        "rerank": "Whether to apply re-ranking to search results",
    }
    assert GetMemoryParams.model_fields["page"].description == "Page number for pagination"
    assert GetMemoryParams.model_fields["page_size"].description == "Number of items per page"


@pytest.mark.parametrize(
    "cls,kwargs",
    [
        (SearchParams, {"query": "q", "version": "v2"}),
        (SearchParams, {"version": "v2", "filters": {}}),
        (SearchParams, {"query": "q", "filters": {}}),
        (SearchParams, {"query": "q", "version": "v2", "filters": {}, "top_k": "many"}),
        (SearchParams, {"query": "q", "version": "v2", "filters": "user_id=u"}),
        (GetMemoryParams, {"filters": {}}),
        (GetMemoryParams, {"version": "v2"}),
        (GetMemoryParams, {"filters": {}, "version": "v2", "page": "first"}),
    ],
)
def test_invalid_construction_is_rejected(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)


def test_records_are_frozen():
    params = SearchParams(query="q", version="v2", filters={}, top_k=5)
    with pytest.raises(pydantic.ValidationError):
        params.top_k = 7
    assert params.top_k == 5
    listing = GetMemoryParams(filters={}, version="v2", page=2, page_size=10)
    with pytest.raises(pydantic.ValidationError):
        listing.page = 3
    assert listing.page == 2
