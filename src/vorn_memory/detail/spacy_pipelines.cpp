#include "vorn_memory/detail/spacy_pipelines.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::detail {

namespace {

constexpr const char* kModule = "vorn_memory";
constexpr const char* kEngineLoaders = "mem0.utils.spacy_models";
// The model the engine's loaders load, by the name they load it with.
constexpr const char* kEngineModel = "en_core_web_sm";

// Both dicts keyed by model name (an exact str, so a lookup runs no host code): the loaded
// pipelines, and the load attempts still running (each a namespace of `done`, a threading.Event,
// and `error`, the ordinary error it ended with). Read and changed only under the GIL.
struct Pipelines {
  PyObject* loaded;
  PyObject* loading;
};

Pipelines& pipelines() {
  static Pipelines* state = [] {
    auto* made = new Pipelines{nb::dict().release().ptr(), nb::dict().release().ptr()};
    // A child made by fork has no thread that could finish a parent's load; what is loaded is
    // plain memory and stays usable there.
    host::after_fork_in_child(kModule, "_spacy_loads_after_fork",
                              "Forget the spaCy loads the parent process had running.",
                              [made] { PyDict_Clear(made->loading); });
    return made;
  }();
  return *state;
}

nb::str model_key(nb::handle model_name) {
  if (!host::is_text(model_name)) host::raise_type_error("a spaCy model name must be text");
  if (PyUnicode_CheckExact(model_name.ptr())) return nb::borrow<nb::str>(model_name);
  return nb::str(model_name);
}

void set_item(PyObject* dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict, key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Removes `key` when it still maps to `value` (a forget may have dropped it meanwhile).
void drop_if(PyObject* dict, nb::handle key, nb::handle value) {
  if (host::dict_item(dict, key).is(value) && PyDict_DelItem(dict, key.ptr()) < 0) {
    throw nb::python_error();
  }
}

// Runs one attempt this caller has claimed and settles it for everyone who waits on it.
nb::object run_load(nb::str key, nb::object attempt) {
  Pipelines& state = pipelines();
  nb::object pipeline;
  try {
    // Looked up at each load: a host may wrap spaCy's loader.
    pipeline = host::import_attr("spacy", "load")(key);
  } catch (nb::python_error& e) {
    // Cancellation and exit requests stay this caller's; a waiter then starts its own attempt.
    if (host::is_ordinary_error(e.value())) attempt.attr("error") = e.value();
    drop_if(state.loading, key, attempt);
    attempt.attr("done").attr("set")();
    throw;
  }
  if (host::dict_item(state.loading, key).is(attempt)) set_item(state.loaded, key, pipeline);
  drop_if(state.loading, key, attempt);
  attempt.attr("done").attr("set")();
  return pipeline;
}

}  // namespace

nb::object shared_spacy_pipeline(nb::handle model_name) {
  nb::str key = model_key(model_name);
  Pipelines& state = pipelines();
  for (;;) {
    if (nb::object pipeline = host::dict_item(state.loaded, key); pipeline.is_valid()) {
      return pipeline;
    }
    if (nb::object running = host::dict_item(state.loading, key); running.is_valid()) {
      running.attr("done").attr("wait")();  // releases the GIL
      nb::object error = running.attr("error");
      if (!error.is_none()) host::raise(error);
      continue;
    }
    // Made before the claim: making them runs host code, during which another thread may claim.
    nb::object attempt = host::cached_attr("types", "SimpleNamespace")(
        nb::arg("done") = host::cached_attr("threading", "Event")(), nb::arg("error") = nb::none());
    if (host::dict_item(state.loaded, key).is_valid() ||
        host::dict_item(state.loading, key).is_valid()) {
      continue;
    }
    set_item(state.loading, key, attempt);
    return run_load(key, attempt);
  }
}

void forget_spacy_pipelines() {
  Pipelines& state = pipelines();
  PyDict_Clear(state.loaded);
  PyDict_Clear(state.loading);
}

namespace {

// A view of a pipeline that skips some of its components on every call, as a pipeline loaded
// with them disabled does; everything else is the pipeline's own.
nb::object with_disabled(nb::handle kwargs, nb::handle disabled) {
  nb::object merged = nb::steal(PyDict_Copy(kwargs.ptr()));
  nb::object names = nb::steal(PySequence_List(disabled.ptr()));
  if (!merged.is_valid() || !names.is_valid()) throw nb::python_error();
  if (nb::object theirs = host::dict_item(merged, "disable"); theirs.is_valid()) {
    nb::object more = nb::steal(PySequence_List(theirs.ptr()));
    if (!more.is_valid()) throw nb::python_error();
    for (nb::handle name : more) {
      if (PyList_Append(names.ptr(), name.ptr()) < 0) throw nb::python_error();
    }
  }
  nb::object all = nb::steal(PyList_AsTuple(names.ptr()));
  if (!all.is_valid() || PyDict_SetItemString(merged.ptr(), "disable", all.ptr()) < 0) {
    throw nb::python_error();
  }
  return merged;
}

nb::handle view_class() {
  static nb::handle cls = [] {
    ClassBuilder c("_PipelineView", kModule);
    c.slots({"_pipeline", "_disabled"});
    c.method("__init__", {arg("self"), arg("pipeline"), arg("disabled")}, [](host::Args& a) {
      a[0].attr("_pipeline") = a[1];
      a[0].attr("_disabled") = nb::tuple(a[2]);
      return nb::none();
    });
    c.method("__call__", {arg("self"), arg("text"), varkw("kwargs")}, [](host::Args& a) {
      return host::call_kw(a[0].attr("_pipeline"), nb::make_tuple(a[1]),
                           with_disabled(a[2], a[0].attr("_disabled")));
    });
    c.method("pipe", {arg("self"), arg("texts"), varkw("kwargs")}, [](host::Args& a) {
      return host::call_kw(a[0].attr("_pipeline").attr("pipe"), nb::make_tuple(a[1]),
                           with_disabled(a[2], a[0].attr("_disabled")));
    });
    c.method("__getattr__", {arg("self"), arg("name")}, [](host::Args& a) -> nb::object {
      // Reached for an unset slot too: that must not look itself up again.
      if (host::text_equals(a[1], "_pipeline") || host::text_equals(a[1], "_disabled")) {
        PyErr_SetObject(PyExc_AttributeError, a[1].ptr());
        throw nb::python_error();
      }
      return nb::getattr(a[0].attr("_pipeline"), a[1]);
    });
    return c.build("A shared spaCy pipeline that skips some components on each call.").release();
  }();
  return cls;
}

// The engine's full pipeline from the shared ones, or None when it cannot load: the engine's
// contract, whose steps then go on without spaCy. As the engine does, its loaders give up after
// one failure (each try may download), but a pipeline loaded since for anyone is still used.
nb::object engine_pipeline(nb::handle loaders, const char* failed_flag) {
  nb::str key(kEngineModel);
  if (nb::object pipeline = host::dict_item(pipelines().loaded, key); pipeline.is_valid()) {
    return pipeline;
  }
  if (host::truthy(nb::getattr(loaders, failed_flag, nb::bool_(false)))) return nb::none();
  try {
    loaders.attr("_ensure_model_available")();
    return shared_spacy_pipeline(key);
  } catch (nb::python_error& e) {
    if (!host::is_ordinary_error(e.value())) throw;
    host::get_logger(kModule).warning(
        "spaCy pipeline '%s' failed to load for the memory engine: error_type=%s", key,
        host::type_name(e.value()));
    nb::setattr(loaders, failed_flag, nb::bool_(true));
    return nb::none();
  }
}

struct EngineLoader {
  const char* name;
  const char* failed_flag;
  bool lemmas;
  const char* doc;
};
constexpr EngineLoader kEngineLoadersShared[] = {
    {"get_nlp_full", "_load_failed_full", false,
     "The shared spaCy pipeline for entity extraction, or None when it cannot load."},
    {"get_nlp_lemma", "_load_failed_lemma", true,
     "The shared spaCy pipeline without parser and entity recogniser, for lemmatising; None when "
     "it cannot load."},
};

bool shared_with_engine = false;

}  // namespace

void share_spacy_pipelines_with_engine() {
  if (shared_with_engine) return;
  nb::object loaders;
  try {
    loaders = host::import(kEngineLoaders);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    shared_with_engine = true;  // an engine without spaCy loaders: nothing to share
    return;
  }
  nb::handle function_type = host::cached_attr("types", "FunctionType");
  for (const EngineLoader& loader : kEngineLoadersShared) {
    nb::object current = nb::getattr(loaders, loader.name, nb::none());
    // Only the engine's own function: a host's or a test's replacement stays in place.
    if (!current.type().is(function_type) ||
        !host::text_equals(nb::getattr(current, "__module__", nb::none()), kEngineLoaders)) {
      continue;
    }
    loaders.attr(loader.name) = host::make_function(
        spec(kEngineLoaders, loader.name, loader.doc, {}),
        [loader](host::Args&) -> nb::object {
          nb::object module = host::import(kEngineLoaders);
          nb::object pipeline = engine_pipeline(module, loader.failed_flag);
          if (!loader.lemmas || pipeline.is_none()) return pipeline;
          return view_class()(pipeline, nb::make_tuple("ner", "parser"));
        });
  }
  shared_with_engine = true;
}

}  // namespace vorn_memory::detail
