"""The engine's embedder for "vorn_inference" and its output normaliser."""

import pytest

from doubles import OpenAIStubServer
from doubles.em import HashingEMInvoker, embed_text
from mem0.embeddings.base import EmbeddingBase
from vorn_inference import OpenAIEMInvoker
from vorn_memory.clients.mem0.sdk import mem0_sdk_vorn_inference_embedding as emb
from vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding_normalizer import (
    normalize_single_embedding_output as normalize,
)

Config = emb.VornInferenceEmbedderConfig
Embedder = emb.Mem0VornInferenceEmbedder


def test_module_constants():
    assert emb._DEFAULT_MODEL_NAME == emb._DEFAULT_EMBEDDING_PROVIDER == "vorn_inference"
    assert emb._VECTOR_ATTRIBUTE_CANDIDATES == ("embedding", "vector", "embeddings", "vectors")


class ArrayLike:
    def __init__(self, items):
        self.items = items

    def tolist(self):
        return self.items

    def __float__(self):  # a zero-dimensional array converts to its one number
        return float(self.items)


class Holder:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "output, expected",
    [
        ([0.1, 0.2], [0.1, 0.2]),
        ((1, 2), [1.0, 2.0]),
        ([True, 0], [1.0, 0.0]),
        ([[0.5, "1"]], [0.5, 1.0]),
        (ArrayLike([1, 2]), [1.0, 2.0]),
        ([ArrayLike(3)], [3.0]),  # an array-like element converts through its own float()
        (Holder(embedding=None, vector=[1, 2]), [1.0, 2.0]),
        (Holder(embeddings=[[4, 5]]), [4.0, 5.0]),
    ],
)
def test_outputs_that_normalise_to_one_vector(output, expected):
    assert normalize(output) == expected


@pytest.mark.parametrize(
    "output, error, message",
    [
        ([[1, 2], [3, 4]], ValueError, "EM invoker returned multiple vectors; Mem0 embedder expects a single vector"),
        ([[1, 2], 3], ValueError, "EM invoker returned multiple vectors"),
        (Holder(embeddings=[[1], [2]]), ValueError, "EM invoker returned multiple vectors"),
        ([[[1, 2]]], TypeError, "Unsupported embedding output type: <class 'list'>"),
        ({"embedding": [1.0]}, TypeError, "Unsupported embedding output type: <class 'dict'>"),
        ("0.5", TypeError, "Unsupported embedding output type: <class 'str'>"),
        (None, TypeError, "Unsupported embedding output type: <class 'NoneType'>"),
        (Holder(embedding={"x": 1}), TypeError, "Unsupported embedding output type: <class '.*Holder'>"),
        (["abc"], ValueError, "could not convert"),
        # Vectors the store could not compare: refused rather than stored.
        ([], ValueError, "^EM invoker returned an empty embedding vector$"),
        ([[]], ValueError, "empty embedding vector"),
        (Holder(embedding=()), ValueError, "empty embedding vector"),
        ([0.1, float("nan")], ValueError, "NaN or infinity at position 1"),
        ([["inf", 0.0]], ValueError, "NaN or infinity at position 0"),
        (ArrayLike([1.0, float("-inf")]), ValueError, "NaN or infinity at position 1"),
        (ArrayLike([[1, 2]]), TypeError, "float"),
    ],
)
def test_outputs_that_are_refused(output, error, message):
    with pytest.raises(error, match=message):
        normalize(output)


def test_an_attribute_lookup_that_fails_otherwise_propagates():
    class Broken:
        @property
        def embedding(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError, match="broken property"):
        normalize(Broken())


@pytest.mark.parametrize(
    "model, invoker, label",
    [
        ("explicit", Holder(model_id="id", model_name="name"), "explicit"),
        ("", Holder(model_id="id", model_name="name"), "id"),
        (None, Holder(model_id="", model_name="name"), "name"),
        (None, None, "vorn_inference"),
    ],
)
def test_model_label(model, invoker, label):
    assert Config(em_invoker=invoker, model=model).model == label


def test_config_keeps_the_invoker_and_copies_its_arguments():
    invoker = HashingEMInvoker()
    kwargs = {"hyperparameters": {"a": 1}}
    config = Config(invoker, invoke_kwargs=kwargs, embedding_dims=8, openai_base_url="http://x")
    kwargs["late"] = 1
    assert config.em_invoker is invoker and config.invoke_kwargs == {"hyperparameters": {"a": 1}}
    assert config.embedding_dims == 8 and config.openai_base_url == "http://x"
    assert "vorn_inference" in emb.VornInferenceAwareEmbedderConfig.SUPPORTED_PROVIDERS
    assert len(emb.VornInferenceAwareEmbedderConfig.SUPPORTED_PROVIDERS) == 12


def test_embed_calls_the_invoker_once_with_none_or_the_extra_mapping():
    invoker = HashingEMInvoker(asynchronous=False)
    embedder = Embedder({"em_invoker": invoker})
    assert isinstance(embedder, EmbeddingBase)
    assert embedder.embed("tea time", "add") == embed_text("tea time")
    assert embedder.embed("tea time", None) == embed_text("tea time")
    assert invoker.calls == [("tea time", None, None), ("tea time", None, None)]

    kwargs = {"hyperparameters": {"k": 1}}
    invoker2 = HashingEMInvoker()  # asynchronous: resolved on the background loop
    embedder2 = Embedder(Config(em_invoker=invoker2, invoke_kwargs=kwargs))
    kwargs["late"] = 1
    embedder2.config.invoke_kwargs["later"] = 2
    assert embedder2.embed("tea") == embed_text("tea")
    assert invoker2.calls == [("tea", {"hyperparameters": {"k": 1}}, None)]


def test_an_exception_inside_the_awaitable_reaches_the_caller_and_the_embedder_stays_usable():
    class Flaky:
        def __init__(self):
            self.fail = True

        async def invoke(self, content, extra):
            if self.fail:
                self.fail = False
                raise ConnectionError("down")
            return [1, 2]

    embedder = Embedder({"em_invoker": Flaky()})
    with pytest.raises(ConnectionError, match="down"):
        embedder.embed("x")
    assert embedder.embed("x") == [1.0, 2.0]


def test_construction_and_invoke_failures():
    with pytest.raises(ValueError, match="^`em_invoker` parameter is required$"):
        Embedder({})
    with pytest.raises(AttributeError):
        Embedder(None)  # the engine's own base configuration has no invoker field
    embedder = Embedder({"em_invoker": object()})
    with pytest.raises(ValueError, match="^em_invoker must expose a callable 'invoke' method$"):
        embedder.embed("x")


def test_the_openai_invoker_against_the_local_stub_server():
    with OpenAIStubServer(dimensions=8) as server:
        invoker = OpenAIEMInvoker(model_name="embed-test", base_url=server.base_url, api_key="k")
        embedder = Embedder({"em_invoker": invoker})
        first = embedder.embed("coffee")
        second = embedder.embed("coffee")
    assert len(first) == 8 and first == second and all(isinstance(x, float) for x in first)
