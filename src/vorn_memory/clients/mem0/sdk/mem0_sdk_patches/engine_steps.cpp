#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/engine_steps.hpp"

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

namespace {

// A write's lemmatising, done ahead of the event loop's own call.
//
// The engine lemmatises a memory's text synchronously on the caller's event loop as it stores it
// (spaCy, about 4 ms alone and many times that under the lock during a burst): 48 adds hold the
// loop for hundreds of milliseconds, and every step of a read on the same loop waits behind them.
// The write lane lemmatises the texts it embeds for storing in its step process instead, and the
// engine's call on the loop takes the answer from a small table (the step is a pure function of
// the text). A text the table lacks is lemmatised where it always was.

constexpr const char* kLemmaModule = "mem0.utils.lemmatization";
constexpr const char* kLemmaName = "lemmatize_for_bm25";
constexpr const char* kEngineModule = "mem0.memory.main";
// Texts lemmatised and not yet stored; the oldest go first (a write that stopped short, a
// duplicate the engine skipped).
constexpr Py_ssize_t kLemmasKept = 1024;
// Texts of at most this many words are left to the engine's own call.
constexpr int kShortWords = 3;

nb::handle lemmas_ahead() {
  static nb::handle table = nb::dict().release();
  return table;
}

nb::object take_lemmas(host::Args& a) {
  nb::handle text = a[0];
  if (host::is_text(text)) {
    if (nb::object value = host::dict_item(lemmas_ahead(), text); value.is_valid()) {
      if (PyDict_DelItem(lemmas_ahead().ptr(), text.ptr()) < 0) throw nb::python_error();
      return value;
    }
  }
  return host::import_attr(kLemmaModule, kLemmaName)(text);
}

// The engine's name for the step, answered from the table first.
nb::handle lemmas_taker() {
  static nb::handle fn =
      host::make_function({.name = kLemmaName, .module = kEngineModule, .params = {{"text"}}},
                          take_lemmas)
          .release();
  return fn;
}

// The engine module's lemmatiser, swapped for the taker once (while it is the engine's own).
void take_lemmas_from_table() {
  PyObject* engine = PyImport_GetModule(nb::str(kEngineModule).ptr());
  if (!engine) {
    if (PyErr_Occurred()) throw nb::python_error();
    return;
  }
  nb::object module = nb::steal(engine);
  nb::object current = nb::getattr(module, kLemmaName, nb::none());
  if (current.is(lemmas_taker())) return;
  if (!current.is(host::import_attr(kLemmaModule, kLemmaName))) return;
  module.attr(kLemmaName) = lemmas_taker();
}

}  // namespace

void send_engine_steps_to_processes() {
  // A new process runs the first and the last once: its caller's first step finds the engine
  // imported and both pipelines loaded.
  host::add_process_step({"mem0.utils.entity_extraction", "extract_entities", "Ann met Bo today"});
  host::add_process_step({"mem0.utils.entity_extraction", "extract_entities_batch", {}});
  host::add_process_step({kLemmaModule, kLemmaName, "Ann met Bo today"});
  // A read's lemmatising through the engine's name: the step itself goes to the process.
  host::add_step_stand_in(lemmas_taker(), kLemmaModule, kLemmaName);
}

void lemmatize_ahead(nb::handle texts) {
  if (host::current_lane() != host::Lane::Write) return;
  take_lemmas_from_table();
  nb::handle table = lemmas_ahead();
  nb::object lemmatize = host::import_attr(kLemmaModule, kLemmaName);
  for (nb::handle text : host::list_copy(texts)) {
    if (!host::is_text(text) || host::dict_item(table, text).is_valid()) continue;
    // The engine embeds its entity names (a word or three) the same way and never lemmatises
    // them; a text that short costs the loop little anyway.
    if (nb::len(text.attr("split")(nb::none(), kShortWords)) <= kShortWords) continue;
    nb::object step = host::cached_attr("functools", "partial")(lemmatize, text);
    nb::object lemmas;
    try {
      lemmas = host::run_in_step_process(host::Lane::Write, step, step);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      continue;  // the engine's own call meets the error where it always did
    }
    while (PyDict_Size(table.ptr()) >= kLemmasKept) {
      Py_ssize_t pos = 0;
      PyObject* oldest = nullptr;
      if (!PyDict_Next(table.ptr(), &pos, &oldest, nullptr)) break;
      nb::object key = nb::borrow(oldest);
      if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    if (PyDict_SetItem(table.ptr(), text.ptr(), lemmas.ptr()) < 0) throw nb::python_error();
  }
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
