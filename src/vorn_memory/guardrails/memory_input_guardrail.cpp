/*
 * Decides whether a memory add or update may be written, by screening its text for banned phrases.
 * Building starts from the builder's payload or the environment, gets a spaCy model loaded, and
 * puts a phrase-matcher engine and its phrases into a guardrail object. A write turns its content
 * into normalised text, which the guardrail judges as given and, where that differs, in its reader
 * form. One shared decision step turns verdicts and ordinary errors into a yes or no and logs each
 * denial. Many steps reach each other by name through the host module, so the names set in bind
 * must match the names looked up.
 */
#include "vorn_memory/guardrails/memory_input_guardrail.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/spacy_pipelines.hpp"

namespace vorn_memory::guardrails::memory_input_guardrail {

// Folds ASCII letters only, without any locale, and compares the whole text: "OFF" and "Disabled"
// match, while " off" with a leading blank does not.
bool is_disabled_provider(std::string_view value) {
  std::string folded(value);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == "off" || folded == "disabled";
}

namespace {

namespace cs = clients::mem0::client_support;
namespace shared = builder::memory_manager::shared;
using detail::arg;
using detail::kwonly;

constexpr const char* kProviderError =
    "memory input guardrail provider must be 'vorn_guardrail_phrase_matcher'";
constexpr const char* kConfigError = "memory input guardrail config must be a dictionary";
constexpr const char* kModelError = "memory input guardrail model_name must be a non-empty string";
constexpr const char* kPhrasesContainerError =
    "memory input guardrail banned_phrases must be a list of strings";
constexpr const char* kDefaultSetupFailed =
    "Memory input guardrail default setup failed and will be disabled for this process. Install "
    "the required guardrail runtime or configure the guardrail explicitly to fail fast. "
    "error_type=%s";

// Steps of the build and the checks are called through this lookup and not as C++ functions, so a
// renamed function or class must be renamed in bind as well.
nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }
nb::object shared_attr(const char* name) { return host::import_attr(shared::kModule, name); }
host::Logger logger() { return host::get_logger(kModule); }

nb::object value_error(const std::string& message) {
  return nb::handle(PyExc_ValueError)(message);
}
nb::object runtime_error(const std::string& message) {
  return nb::handle(PyExc_RuntimeError)(message);
}

using host::is_ordinary_error;


nb::object optional_env(const char* name) { return shared_attr("get_optional_env")(name); }

// ---- configuration -----------------------------------------------------------------------------

nb::object normalize_guardrail_payload(nb::handle payload) {
  // A payload without a provider gives None here, which is not the supported name either and is
  // refused in the same way.
  nb::object provider = payload.attr("get")("provider");
  if (!host::text_equals(provider, kProvider)) host::raise(value_error(kProviderError));
  nb::object raw = payload.attr("get")("config");
  // A missing "config" and an explicit None both mean no settings; any other value that is not a
  // mapping is refused.
  if (raw.is_none()) {
    raw = nb::dict();
  } else if (!host::is_mapping(raw)) {
    host::raise(value_error(kConfigError));
  }
  nb::object phrases = raw.attr("get")("banned_phrases");
  // A single text would be taken letter by letter and block nearly every write.
  if (PyUnicode_Check(phrases.ptr())) host::raise(value_error(kPhrasesContainerError));
  nb::list additional = shared::normalize_guardrail_phrase_list(phrases);
  nb::object model_name = nb::str(shared::DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME);
  // Tested by presence and not by value: a missing key keeps the default model, but a model_name
  // that is given as None, a number or blanks is an error.
  if (host::contains(raw, "model_name")) {
    model_name = raw["model_name"];
    if (!PyUnicode_Check(model_name.ptr()) || nb::len(model_name.attr("strip")()) == 0) {
      host::raise(value_error(kModelError));
    }
  }
  nb::dict kwargs;
  kwargs["provider"] = provider;
  kwargs["additional_phrases"] = nb::tuple(additional);
  // Stored trimmed, so " my_model " and "my_model" name the same pipeline later on.
  kwargs["model_name"] = model_name.attr("strip")();
  return host::call_kw(module_attr("MemoryInputGuardrailConfig"), kwargs);
}

// The environment's banned phrases: one JSON array of strings.
nb::object parse_env_phrases(nb::handle raw) {
  std::string message =
      std::string(shared::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV) +
      " must be one JSON array of strings";
  nb::object parsed;
  try {
    parsed = host::import_attr("json", "loads")(raw);
  } catch (nb::python_error& e) {
    // A nesting too deep for the reader is as unreadable as a syntax error.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    host::raise_from(value_error(message), e.value());
  }
  // Valid JSON is not enough: ["a", "b"] passes, as does an empty array, while "a", {"a": 1} and
  // ["a", 1] get the same message as unreadable text.
  bool valid = PyList_Check(parsed.ptr());
  if (valid) {
    for (nb::handle item : parsed) valid = valid && PyUnicode_Check(item.ptr());
  }
  if (!valid) host::raise(value_error(message));
  return parsed;
}

// Gives the environment's settings the shape of a builder payload, so both sources go through the
// same validation. With no variable set the result is the default provider, no extra phrases and
// the default model.
nb::object resolve_config_from_env() {
  nb::object provider = optional_env(shared::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV);
  // The value is lower-cased before the lookup, so "OFF" switches the guardrail off. A provider
  // that is neither a switch-off word nor the supported name goes on and is refused by the
  // normaliser.
  if (!provider.is_none() && host::truthy(module_attr("_DISABLED_MEMORY_INPUT_GUARDRAIL_PROVIDERS")
                                              .attr("__contains__")(provider.attr("lower")()))) {
    return nb::none();
  }
  nb::dict config;
  nb::dict payload;
  payload["provider"] = provider.is_none() ? nb::object(nb::str(kProvider)) : provider;
  // The payload holds a reference to this same dict, so the entries added to `config` below are
  // seen through the payload.
  payload["config"] = config;
  nb::object phrases = optional_env(shared::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV);
  if (!phrases.is_none()) config["banned_phrases"] = parse_env_phrases(phrases);
  nb::object model_name = optional_env(shared::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV);
  if (!model_name.is_none()) config["model_name"] = model_name;
  return module_attr("_normalize_guardrail_payload")(payload);
}

nb::object extract_payload(nb::handle config) {
  return shared_attr("extract_memory_input_guardrail_config")(config);
}

// Returns a validated configuration, or None when the environment switches the guardrail off.
// Invalid settings raise from either source.
nb::object resolve_config(nb::handle config) {
  nb::object payload = extract_payload(config);
  // A builder payload replaces the environment as a whole.
  if (host::truthy(payload)) return module_attr("_normalize_guardrail_payload")(payload);
  return module_attr("_resolve_memory_input_guardrail_config_from_env")();
}

// Tells a guardrail somebody configured from one that runs by default.
// build_memory_input_guardrail uses the answer to choose between raising and going on without a
// guardrail when setup fails.
bool has_explicit_config(nb::handle config) {
  if (host::truthy(extract_payload(config))) return true;
  for (const char* name :
       {shared::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV,
        shared::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV,
        shared::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV}) {
    // One variable is enough, even if it only adds phrases or names a model.
    if (!optional_env(name).is_none()) return true;
  }
  return false;
}

// Additional phrases extend the built-in ones and cannot remove any. The joined list is normalised
// as a whole, so a duplicate between the two groups is treated like one within a group.
nb::tuple build_effective_phrases(nb::handle additional) {
  nb::list all;
  for (const char* phrase : shared::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES) all.append(phrase);
  for (nb::handle phrase : additional) all.append(phrase);
  return nb::tuple(shared::normalize_guardrail_phrase_list(all));
}

// ---- build -------------------------------------------------------------------------------------

nb::object import_module(const char* name) {
  return host::import_attr("importlib", "import_module")(name);
}

// Both failures, a missing command line module and a failed download, become RuntimeError with the
// cause attached. That is the type build_memory_input_guardrail recognises as a failed setup.
void download_spacy_model(nb::handle model_name) {
  nb::object cli;
  try {
    cli = import_module("spacy.cli");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    host::raise_from(
        runtime_error("spaCy CLI is required to auto-download memory input guardrail models"),
        e.value());
  }
  try {
    cli.attr("download")(model_name);
  } catch (nb::python_error& e) {
    // spaCy's download ends a failed run with sys.exit: that is a failed download, not a request
    // to stop the host application.
    if (!is_ordinary_error(e.value()) && !e.matches(PyExc_SystemExit)) throw;
    host::raise_from(runtime_error("Automatic download failed for spaCy model '" +
                                   host::utf8(nb::str(model_name)) + "'"),
                     e.value());
  }
}

// Tries to load, downloads once if that fails, then loads once more; there is no further retry. A
// missing spaCy package ends it at the first step, since a model download could not help.
void ensure_spacy_model_available(nb::handle model_name) {
  nb::object spacy;
  try {
    spacy = import_module("spacy");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    host::raise_from(
        runtime_error("spaCy is required for memory input guardrail with use_spacy=True"),
        e.value());
  }
  try {
    // Loaded into the process's shared pipelines, where the phrase matcher takes it from.
    detail::shared_spacy_pipeline(model_name);
    return;
  } catch (nb::python_error& e) {
    // Any ordinary load error leads to the download, not just a missing model. Interrupts and
    // similar stop requests go straight to the caller.
    if (!is_ordinary_error(e.value())) throw;
  }
  logger().warning(
      "spaCy model '%s' is missing for memory input guardrail. Attempting automatic download.",
      model_name);
  // Left outside the blocks around it, so a failed download keeps its own message and is not
  // reworded by the handler below.
  module_attr("_download_spacy_model")(model_name);
  try {
    detail::shared_spacy_pipeline(model_name);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    host::raise_from(runtime_error("spaCy model '" + host::utf8(nb::str(model_name)) +
                                   "' is required for memory input guardrail and automatic "
                                   "download failed"),
                     e.value());
  }
}

nb::object build_phrase_matcher_engine(nb::handle config, nb::handle effective_phrases) {
  nb::dict kwargs;
  kwargs["banned_phrases"] = nb::list(effective_phrases);
  kwargs["use_spacy"] = true;
  kwargs["model_name"] = config.attr("model_name");
  // ensure_spacy_model_available has already put this model into the shared pipelines, so it runs
  // first in the build.
  kwargs["nlp"] = detail::shared_spacy_pipeline(config.attr("model_name"));
  return host::call_kw(module_attr("PhraseMatcherEngine"), kwargs);
}

// Resolves the settings, loads the model, merges the phrases and builds the engine, in that order.
// None tells callers to let writes through without a check.
nb::object build_memory_input_guardrail(nb::handle config) {
  // Done before the guarded block, so an invalid setting raises and is not mistaken for a failed
  // default setup.
  nb::object resolved = module_attr("resolve_memory_input_guardrail_config")(config);
  if (resolved.is_none()) return nb::none();
  bool is_explicit =
      host::truthy(module_attr("_has_explicit_memory_input_guardrail_config")(config));
  nb::object model_name = resolved.attr("model_name");
  nb::object phrases, engine;
  try {
    module_attr("_ensure_spacy_model_available")(model_name);
    phrases = module_attr("_build_effective_phrases")(resolved.attr("additional_phrases"));
    engine = module_attr("_build_phrase_matcher_engine")(resolved, phrases);
  } catch (nb::python_error& e) {
    // Only a RuntimeError of a default setup is absorbed. With explicit settings the same error
    // reaches the caller, and errors of other types do so in both cases.
    if (!e.matches(PyExc_RuntimeError) || is_explicit) throw;
    // Nobody asked for this guardrail: writes go on unscreened rather than failing.
    logger().error(kDefaultSetupFailed, host::type_name(e.value()));
    return nb::none();
  }
  logger().debug("Built memory input guardrail with %s effective phrases and model=%s",
                 nb::len(phrases), model_name);
  nb::dict kwargs;
  kwargs["engine"] = engine;
  kwargs["effective_phrases"] = phrases;
  kwargs["model_name"] = model_name;
  return host::call_kw(module_attr("MemoryInputGuardrail"), kwargs);
}

// ---- screened texts ----------------------------------------------------------------------------

nb::str concat(nb::handle left, nb::handle right) {
  PyObject* out = PyUnicode_Concat(left.ptr(), right.ptr());
  if (!out) throw nb::python_error();
  return nb::steal<nb::str>(out);
}

// The phrase matcher fails on lone surrogates (which would refuse any write holding one); they
// belong to no word, so each counts as a blank and a banned phrase glued to one is still seen.
nb::str surrogates_as_blanks(nb::handle text) { return host::replace_lone_surrogates(text, ' '); }

// The text as a reader sees it: format characters dropped (zero-width spaces and joiners, soft
// hyphens: the host's category "Cf"), then NFKC (full-width and other compatibility letters become
// the plain ones). A banned phrase written with them is still the phrase to a reader and to the
// model that extracts memories from it. ASCII text is its own reader form.
nb::str reader_form(nb::handle text) {
  // The direct character access below borrows the buffer of `text`, so the object must stay alive
  // until the loop is done.
  PyObject* s = text.ptr();
  if (PyUnicode_IS_ASCII(s)) return nb::borrow<nb::str>(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  nb::object category = nb::borrow(host::cached_attr("unicodedata", "category"));
  // Remembers the answer for each distinct character, so a long text in one script asks the host
  // for a category once per character and not once per position.
  std::unordered_map<Py_UCS4, bool> is_format;
  std::vector<Py_UCS4> kept;
  kept.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    // No ASCII character has category "Cf", so these skip the lookup.
    if (c >= 0x80) {
      auto found = is_format.find(c);
      if (found == is_format.end()) {
        nb::object ch = nb::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
        if (!ch.is_valid()) throw nb::python_error();
        found = is_format.emplace(c, host::text_equals(category(ch), "Cf")).first;
      }
      if (found->second) continue;
    }
    kept.push_back(c);
  }
  // The kept code points are handed over as four-byte units, whatever width the source had. For
  // example, "b", U+00AD, "an" becomes "ban" here, and a full-width "ｂａｎ" becomes "ban" in the
  // NFKC step after it.
  nb::object stripped = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                                            static_cast<Py_ssize_t>(kept.size())));
  if (!stripped.is_valid()) throw nb::python_error();
  return nb::borrow<nb::str>(host::cached_attr("unicodedata", "normalize")("NFKC", stripped));
}

// Lower-cased, whitespace runs collapsed to one blank, trimmed (the host's own white space; a lone
// surrogate counts as white space too).
nb::str normalize_input_text(nb::handle content) {
  // A value that is not text gives an empty text and no error; callers then skip it. For text, "
  // Hello\t WORLD " becomes "hello world": split() without an argument drops the outer white
  // space, and join puts back single blanks.
  if (!PyUnicode_Check(content.ptr())) return nb::str("");
  return nb::borrow<nb::str>(
      nb::str(" ").attr("join")(surrogates_as_blanks(content).attr("lower")().attr("split")()));
}

// Works for an enumeration member, plain text or a missing role: a role whose value is "User" and
// the text " user " both give "user". None at either level gives "unknown".
nb::str role_label(nb::handle message) {
  nb::object raw = nb::getattr(message, "role", nb::none());
  if (raw.is_none()) return nb::str("unknown");
  nb::object role = nb::getattr(raw, "value", raw);
  if (role.is_none()) return nb::str("unknown");
  return nb::borrow<nb::str>(nb::str(role).attr("strip")().attr("lower")());
}

// Makes one line per text part, each with its message's role. A user message holding "Hello
// World", an image and "Bye" gives "user: hello world" and "user: bye". Parts that are blank after
// normalising add no line, so a request without text yields an empty result.
nb::str build_input_text(nb::handle messages) {
  if (messages.is_none() || !host::truthy(messages)) return nb::str("");
  nb::list lines;
  for (nb::handle message : messages) {
    nb::object contents = nb::getattr(message, "contents", nb::none());
    if (contents.is_none() || !host::truthy(contents)) continue;
    nb::str label = role_label(message);
    for (nb::handle part : contents) {
      if (!PyUnicode_Check(part.ptr())) continue;  // images, attachments, tool calls
      nb::str text = normalize_input_text(part);
      if (nb::len(text) == 0) continue;
      lines.append(concat(concat(label, nb::str(": ")), text));
    }
  }
  return nb::borrow<nb::str>(nb::str("\n").attr("join")(lines));
}

// Gives "Likes  TEA" the prefix and the text "likes tea".
nb::str build_update_text(nb::handle new_content) {
  if (new_content.is_none()) return nb::str("");
  nb::str text = normalize_input_text(new_content);
  // Returned without the prefix, because the prefix alone would make an empty update look like
  // text to screen.
  if (nb::len(text) == 0) return text;
  return concat(nb::str(kUpdatePrefix), text);
}

// ---- checks and decisions ----------------------------------------------------------------------

nb::object make_decision(bool is_safe, nb::handle reason) {
  // The record is made with keywords, so these names must match the fields declared for
  // MemoryInputGuardrailDecision in bind.
  nb::dict kwargs;
  kwargs["is_safe"] = is_safe;
  kwargs["reason"] = reason;
  return host::call_kw(module_attr("MemoryInputGuardrailDecision"), kwargs);
}

}  // namespace

// Splits [0, length) into overlapping half-open ranges. `piece` must be more than twice `overlap`.
// A cut lies at least overlap + 1 past `begin`, so going back by `overlap` still moves forward and
// the loop ends. The finders return an absolute position within the range they were given, or
// kNoBreak.
std::vector<std::pair<std::size_t, std::size_t>> screening_pieces(std::size_t length,
                                                                  std::size_t piece,
                                                                  std::size_t overlap,
                                                                  const FindBreak& last_break,
                                                                  const FindBreak& first_break) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // With length 100, piece 41 and overlap 10: a last blank at 38 gives (0, 38), and a first blank
  // at 30 starts the next piece at 31. If 42 to 72 holds no blank, that piece is (31, 72) and the
  // next starts at 62. As 62 + 41 passes 100, (62, 100) is the last.
  std::size_t begin = 0;
  while (true) {
    std::size_t end = begin + piece;
    // Also covers short and empty texts, which give exactly one range.
    if (end >= length) {
      out.emplace_back(begin, length);
      return out;
    }
    // Cut at a word break, so no word is split; a piece without one is cut where it is full.
    const std::size_t cut = last_break(begin + overlap + 1, end);
    if (cut != kNoBreak) end = cut;
    out.emplace_back(begin, end);
    // The next piece goes back `overlap` characters, to the start of a word: a phrase that runs
    // over the cut lies whole in it.
    const std::size_t back = first_break(end - overlap, end);
    begin = back == kNoBreak ? end - overlap : back + 1;
  }
}

namespace {

// The last (or first) blank of `text` in [from, to), or kNoBreak.
std::size_t find_blank(nb::handle text, const char* method, std::size_t from, std::size_t to) {
  // An empty range has no blank, and the host call is spared.
  if (from >= to) return kNoBreak;
  // The host's find and rfind count from the start of the text, not from `from`, and give -1 for
  // no match. In "ab cd ef", rfind over [3, 8) gives 5 and find over [3, 5) gives -1.
  const long long index = nb::cast<long long>(text.attr(method)(" ", from, to));
  return index < 0 ? kNoBreak : static_cast<std::size_t>(index);
}

// Returns what the engine hands back without waiting for it; screen awaits it.
nb::object check_one_piece(nb::handle self, nb::handle piece) {
  return self.attr("_engine").attr("check_input")(piece);
}

// The phrase matcher's verdict on one text, screened in pieces when it is long; the first piece
// that is not safe ends the screening.
host::Coro screen(nb::object self, nb::object content) {
  // A value that is not text keeps this single range. Its bounds are then never read, since a lone
  // range passes the content on as it is.
  std::vector<std::pair<std::size_t, std::size_t>> pieces{{0, 0}};
  if (PyUnicode_Check(content.ptr())) {
    // A long text is judged on its content in pieces the phrase matcher can take, each
    // overlapping the one before by more than the longest phrase.
    std::size_t longest = 0;
    for (nb::handle phrase : nb::getattr(self, "_effective_phrases", nb::tuple())) {
      if (PyUnicode_Check(phrase.ptr())) longest = std::max<std::size_t>(longest, nb::len(phrase));
    }
    // With a longest phrase of 20 characters the overlap is 2 * 20 + 64 = 104, and a piece holds
    // at least 2 * 104 + 1 = 209.
    const std::size_t overlap = 2 * longest + 64;
    // A piece must hold more than twice the overlap, or the pieces stop covering the text; a
    // piece grown past what the matcher takes fails the check, which then refuses the write.
    pieces = screening_pieces(
        nb::len(content), std::max(SCREENING_PIECE_LENGTH, 2 * overlap + 1), overlap,
        [&](std::size_t from, std::size_t to) { return find_blank(content, "rfind", from, to); },
        [&](std::size_t from, std::size_t to) { return find_blank(content, "find", from, to); });
  }
  nb::object result;
  for (const auto& [begin, end] : pieces) {
    // A single range passes the original object and not a slice, which spares a copy and is what
    // lets other values than text reach the engine.
    const bool whole = pieces.size() == 1;
    nb::object piece = whole ? content
                             : nb::steal(PySequence_GetSlice(content.ptr(),
                                                             static_cast<Py_ssize_t>(begin),
                                                             static_cast<Py_ssize_t>(end)));
    if (!piece.is_valid()) throw nb::python_error();
    result = co_await check_one_piece(self, piece);
    // No verdict is a refusal.
    if (!host::truthy(nb::getattr(result, "is_safe", nb::bool_(false)))) break;
  }
  co_return result;
}

// Screens a text up to twice. The reader form is tried only after the text as given has passed,
// and either refusal denies the content. `self` and `content` are taken by value, so the coroutine
// frame holds its own references while it is suspended.
host::Coro check_text(nb::object self, nb::object content) {
  if (content.is_none() || (PyUnicode_Check(content.ptr()) && nb::len(content) == 0)) {
    co_return make_decision(true, nb::none());
  }
  nb::object reader;
  if (PyUnicode_Check(content.ptr())) {
    // Comes before the reader form is made, so both screened texts are free of lone surrogates.
    content = surrogates_as_blanks(content);
    reader = reader_form(content);
  }
  // A result without `is_safe` reads as False on the line after this, so an unexpected answer from
  // the engine refuses the text.
  nb::object result = co_await screen(self, content);
  bool is_safe = host::truthy(nb::getattr(result, "is_safe", nb::bool_(false)));
  // The text as given and as a reader sees it: hidden or full-width letters do not hide a phrase.
  if (is_safe && reader.is_valid() && !reader.equal(content)) {
    // Replaces the first result, so the reason returned belongs to the text that decided. For
    // plain ASCII the reader form equals the content and this second run is skipped.
    result = co_await screen(self, reader);
    is_safe = host::truthy(nb::getattr(result, "is_safe", nb::bool_(false)));
  }
  co_return make_decision(is_safe, nb::getattr(result, "reason", nb::none()));
}

// Goes through the object's own check_text attribute, so a subclass that overrides it also changes
// how adds are screened.
host::Coro check_messages(nb::object self, nb::object messages) {
  nb::object text = module_attr("build_guardrail_input_text")(messages);
  co_return co_await self.attr("check_text")(text);
}

void log_event(nb::handle level, nb::handle event_kind, nb::handle user_id, nb::handle agent_id,
               nb::handle request_kind, nb::handle content_length, nb::handle message_count,
               nb::handle reason_or_error) {
  // Any level other than "error" is logged as a warning.
  bool is_error = host::text_equals(level, "error");
  host::Logger log = logger();
  // Tested for None and not for zero: an add with no messages has the count 0 and still uses the
  // long format. An update passes None and gets the short one.
  if (message_count.is_none()) {
    if (is_error) {
      log.error(kShortEventFormat, event_kind, user_id, agent_id, request_kind, content_length,
                reason_or_error);
    } else {
      log.warning(kShortEventFormat, event_kind, user_id, agent_id, request_kind, content_length,
                  reason_or_error);
    }
    return;
  }
  if (is_error) {
    // The long format takes message_count before content_length, so the argument order differs
    // from the short form above.
    log.error(kLongEventFormat, event_kind, user_id, agent_id, request_kind, message_count,
              content_length, reason_or_error);
  } else {
    log.warning(kLongEventFormat, event_kind, user_id, agent_id, request_kind, message_count,
                content_length, reason_or_error);
  }
}

// Packs the values by name for the host function, which accepts keywords only.
void log_event_kw(const char* level, const char* event_kind, nb::handle user_id,
                  nb::handle agent_id, nb::handle request_kind, nb::handle content_length,
                  nb::handle message_count, nb::handle reason_or_error) {
  nb::dict kwargs = cs::make_dict({{"level", level},
                                   {"event_kind", event_kind},
                                   {"user_id", user_id},
                                   {"agent_id", agent_id},
                                   {"request_kind", request_kind},
                                   {"content_length", content_length},
                                   {"message_count", message_count},
                                   {"reason_or_error", reason_or_error}});
  host::call_kw(module_attr("_log_guardrail_event"), kwargs);
}

// The fail-closed core: a refusal and any ordinary error of the check both deny the write.
host::Coro allow_write_decision(nb::object producer, nb::object user_id, nb::object agent_id,
                                nb::object request_kind, nb::object content_length,
                                nb::object message_count) {
  // Starts as a refusal, so only a verdict that was actually read as true can allow the write.
  bool is_safe = false;
  nb::object reason;
  std::string failure;
  try {
    nb::object decision = co_await producer();
    // Read inside the guarded region too: a decision without a verdict fails closed.
    is_safe = host::truthy(decision.attr("is_safe"));
    if (!is_safe) reason = decision.attr("reason");
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;  // cancellation and stop requests pass
    // Only the error's class name is kept for the log line; its message is left out.
    failure = host::type_name(e.value());
  }
  // An error is logged as "error" with the class name, a refusal as "blocked" with the guardrail's
  // reason. Both return false, so a caller cannot tell them apart by the result.
  if (!failure.empty()) {
    log_event_kw("error", "error", user_id, agent_id, request_kind, content_length, message_count,
                 host::text(failure));
    co_return false;
  }
  if (is_safe) co_return true;
  log_event_kw("warning", "blocked", user_id, agent_id, request_kind, content_length,
               message_count, reason);
  co_return false;
}

// A producer that starts the check only when called, so all of it runs in the guarded region.
nb::object make_producer(nb::object guardrail, const char* method, nb::object argument) {
  // Copied so that the closure owns the name. The guardrail and the argument are captured as owned
  // references for the same reason.
  std::string name = method;
  return host::make_function(
      detail::spec(kModule, "decision_producer", "Start one guardrail check.", {}),
      [guardrail, name, argument](host::Args&) -> nb::object {
        // The method is found by name at the moment of the call, so any object with that method
        // can serve as the guardrail, and a missing method fails within the guarded region.
        return guardrail.attr(name.c_str())(argument);
      });
}

// The path for text that is already prepared. It wraps check_text in a producer and leaves the
// decision and the logging to _allow_memory_write_decision.
host::Coro allow_write(nb::object guardrail, nb::object user_id, nb::object agent_id,
                       nb::object request_kind, nb::object content, nb::object message_count) {
  // Nothing to screen means nothing to deny: the write is allowed without a check and without a
  // log line.
  if (!host::truthy(content)) co_return true;
  nb::dict kwargs =
      cs::make_dict({{"decision_producer", make_producer(guardrail, "check_text", content)},
                     {"user_id", user_id},
                     {"agent_id", agent_id},
                     {"request_kind", request_kind},
                     {"content_length", nb::len(content)},
                     {"message_count", message_count}});
  co_return co_await host::call_kw(module_attr("_allow_memory_write_decision"), kwargs);
}

// Unlike an update, an add goes straight to the decision step, because check_messages builds the
// text itself. `messages` is therefore counted once and walked twice, for the length here and for
// the check, so it must have a length and allow repeated iteration.
host::Coro allow_add(nb::object guardrail, nb::object user_id, nb::object agent_id,
                     nb::object messages) {
  if (guardrail.is_none()) co_return true;
  // For the log line only; None and an empty collection both count as 0 and do not stop the check.
  size_t count = (messages.is_none() || !host::truthy(messages)) ? 0 : nb::len(messages);
  // The length of the text the check screens, so a refusal's log line says how much was judged.
  const size_t content_length = nb::len(module_attr("build_guardrail_input_text")(messages));
  nb::dict kwargs =
      cs::make_dict({{"decision_producer", make_producer(guardrail, "check_messages", messages)},
                     {"user_id", user_id},
                     {"agent_id", agent_id},
                     {"request_kind", "add"},
                     {"content_length", content_length},
                     {"message_count", count}});
  co_return co_await host::call_kw(module_attr("_allow_memory_write_decision"), kwargs);
}

// Prepares the text first and lets _allow_memory_write screen it. New content that is None, not
// text or only white space becomes empty there and is allowed.
host::Coro allow_update(nb::object guardrail, nb::object user_id, nb::object agent_id,
                        nb::object new_content) {
  if (guardrail.is_none()) co_return true;
  nb::object content = module_attr("build_guardrail_update_text")(new_content);
  nb::dict kwargs = cs::make_dict({{"guardrail", guardrail},
                                   {"user_id", user_id},
                                   {"agent_id", agent_id},
                                   {"request_kind", "update"},
                                   {"content", content},
                                   {"message_count", nb::none()}});
  co_return co_await host::call_kw(module_attr("_allow_memory_write"), kwargs);
}

// ---- classes -----------------------------------------------------------------------------------

nb::object make_guardrail_class() {
  detail::ClassBuilder cls("MemoryInputGuardrail", kModule);
  cls.method("__init__",
             {arg("self"), kwonly("engine"), kwonly("effective_phrases"), kwonly("model_name")},
             [](host::Args& a) {
               // The arguments arrive in the order of the parameter list above: 0 is self, 1 the
               // engine, 2 the phrases, 3 the model name. The two must be changed together. screen
               // reads `_engine` and `_effective_phrases` under these names.
               a[0].attr("_engine") = a[1];
               a[0].attr("_effective_phrases") = a[2];
               a[0].attr("_model_name") = a[3];
               return nb::none();
             });
  nb::object property = host::import_attr("builtins", "property");
  // Makes read-only properties: each gets a getter and no setter, so assigning to it raises.
  for (auto [name, field] : {std::pair{"effective_phrases", "_effective_phrases"},
                             std::pair{"model_name", "_model_name"}}) {
    std::string attr = field;
    cls.attr(name, property(host::make_function(
                       {name, std::string("MemoryInputGuardrail.") + name, kModule, "",
                        {arg("self")}},
                       [attr](host::Args& a) -> nb::object { return a[0].attr(attr.c_str()); })));
  }
  // The handlers take their arguments by value, unlike those of the plain methods, and hand owned
  // objects to a coroutine that may outlive the call.
  cls.async_method(
      "check_messages", {arg("self"), arg("messages")},
      [](host::Args a) { return check_messages(a[0], a[1]); },
      "Screen the role-prefixed text lines of an add request's messages.");
  cls.async_method(
      "check_text", {arg("self"), arg("content")},
      [](host::Args a) { return check_text(a[0], a[1]); },
      "Screen one prepared text with the phrase matcher; an empty text is safe.");
  return cls.build("Screens memory-write text for banned phrases with one phrase-matcher engine.");
}

}  // namespace

// Publishes the constants, records, functions and the guardrail class under the names that the
// code above looks up. Those lookups happen when a function runs, so the order in here matters
// only for what bind itself uses.
void bind(nb::module_& m) {
  detail::ModuleFunctions fn(m, kModule);
  m.doc() = "The memory input guardrail: refuses memory writes that contain banned phrases.";
  // Needed as soon as the module exists; spaCy itself is reached only while a guardrail is built.
  m.attr("PhraseMatcherEngine") = host::import_attr("vorn_guardrail", "PhraseMatcherEngine");
  // Already lower-case, to match the lower-cased provider that resolve_config_from_env looks up in
  // it.
  m.attr("_DISABLED_MEMORY_INPUT_GUARDRAIL_PROVIDERS") =
      host::import_attr("builtins", "frozenset")(nb::make_tuple("off", "disabled"));

  // Field names are a contract with normalize_guardrail_payload, which fills them by keyword, and
  // with the build steps, which read them as attributes.
  m.attr("MemoryInputGuardrailConfig") = host::make_record(
      "MemoryInputGuardrailConfig",
      {{"provider", {}, host::import_attr("builtins", "str")},
       {"additional_phrases", {}, host::import_attr("builtins", "tuple")},
       {"model_name", {}, host::import_attr("builtins", "str")}},
      kModule);
  // `reason` defaults to None, while `is_safe` has no default and must be given.
  m.attr("MemoryInputGuardrailDecision") = host::make_record(
      "MemoryInputGuardrailDecision",
      {{"is_safe", {}, host::import_attr("builtins", "bool")},
       {"reason", nb::none(), nb::object()}},
      kModule);

  fn("resolve_memory_input_guardrail_config",
     "The guardrail configuration from the builder payload, else from the environment; "
     "None when the environment switches the guardrail off.",
     {arg("config")}, [](host::Args& a) { return resolve_config(a[0]); });
  fn("_has_explicit_memory_input_guardrail_config",
     "True when a builder payload or any guardrail environment variable is set.", {arg("config")},
     [](host::Args& a) -> nb::object { return nb::bool_(has_explicit_config(a[0])); });
  fn("_resolve_memory_input_guardrail_config_from_env",
     "The guardrail configuration from the environment, or None when switched off.", {},
     [](host::Args&) { return resolve_config_from_env(); });
  fn("_normalize_guardrail_payload", "A validated guardrail configuration.", {arg("payload")},
     [](host::Args& a) { return normalize_guardrail_payload(a[0]); });
  fn("_build_effective_phrases",
     "The built-in phrases followed by the additional ones, normalised, without "
     "duplicates.",
     {arg("additional_phrases")},
     [](host::Args& a) -> nb::object { return build_effective_phrases(a[0]); });

  fn("build_memory_input_guardrail",
     "Build the guardrail for a configuration; None when it is switched off or its "
     "default setup cannot be completed.",
     {arg("config")}, [](host::Args& a) { return build_memory_input_guardrail(a[0]); });
  fn("_ensure_spacy_model_available",
     "Load the spaCy model into the process's shared pipelines, downloading it once when it is "
     "missing.",
     {arg("model_name")},
     [](host::Args& a) {
       ensure_spacy_model_available(a[0]);
       return nb::none();
     });
  fn("_shared_spacy_pipeline",
     "The process's spaCy pipeline for a model, loaded on first use and shared by every "
     "guardrail and engine.",
     {arg("model_name")}, [](host::Args& a) { return detail::shared_spacy_pipeline(a[0]); });
  fn("_forget_shared_spacy_pipelines",
     "Drop the process's loaded spaCy pipelines; the next user loads afresh.", {},
     [](host::Args&) {
       detail::forget_spacy_pipelines();
       return nb::none();
     });
  fn("_download_spacy_model", "Download a spaCy model with spaCy's command line.",
     {arg("model_name")}, [](host::Args& a) {
       download_spacy_model(a[0]);
       return nb::none();
     });
  fn("_build_phrase_matcher_engine",
     "The phrase-matcher engine over the final phrase set, matching with the process's shared "
     "spaCy pipeline.",
     {arg("config"), arg("effective_phrases")},
     [](host::Args& a) { return build_phrase_matcher_engine(a[0], a[1]); });

  fn("_normalize_guardrail_input_text",
     "Lower-cased text with white-space runs collapsed; empty for non-text.", {arg("content")},
     [](host::Args& a) -> nb::object { return normalize_input_text(a[0]); });
  fn("build_guardrail_input_text",
     "The role-prefixed, normalised text lines of an add request's messages.", {arg("messages")},
     [](host::Args& a) -> nb::object { return build_input_text(a[0]); });
  fn("build_guardrail_update_text",
     "\"update: \" and the normalised new content; empty when there is no text.",
     {arg("new_content")}, [](host::Args& a) -> nb::object { return build_update_text(a[0]); });
  // Keyword-only, as neighbouring values are easily swapped. The handler reads them by position in
  // this list, so a new parameter shifts the indexes after it.
  fn("_log_guardrail_event", "Log one denied memory write.",
     {kwonly("level"), kwonly("event_kind"), kwonly("user_id"), kwonly("agent_id"),
      kwonly("request_kind"), kwonly("content_length"), kwonly("message_count"),
      kwonly("reason_or_error")},
     [](host::Args& a) {
       log_event(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
       return nb::none();
     });

  // `message_count` may be left out; the default None then selects the short log format.
  fn.async("_allow_memory_write_decision", "Run one check and decide; fails closed.",
           {kwonly("decision_producer"), kwonly("user_id"), kwonly("agent_id"),
            kwonly("request_kind"), kwonly("content_length"), kwonly("message_count", nb::none())},
           [](host::Args a) { return allow_write_decision(a[0], a[1], a[2], a[3], a[4], a[5]); });
  fn.async("_allow_memory_write", "Screen one prepared text; an empty text is allowed.",
           {kwonly("guardrail"), kwonly("user_id"), kwonly("agent_id"), kwonly("request_kind"),
            kwonly("content"), kwonly("message_count", nb::none())},
           [](host::Args a) { return allow_write(a[0], a[1], a[2], a[3], a[4], a[5]); });
  fn.async("allow_memory_add",
           "True when the guardrail lets a memory add through (always without a guardrail).",
           {kwonly("guardrail"), kwonly("user_id"), kwonly("agent_id"), kwonly("messages")},
           [](host::Args a) { return allow_add(a[0], a[1], a[2], a[3]); });
  fn.async("allow_memory_update",
           "True when the guardrail lets a memory update through (always without a guardrail).",
           {kwonly("guardrail"), kwonly("user_id"), kwonly("agent_id"), kwonly("new_content")},
           [](host::Args a) { return allow_update(a[0], a[1], a[2], a[3]); });

  m.attr("MemoryInputGuardrail") = make_guardrail_class();
}

}  // namespace vorn_memory::guardrails::memory_input_guardrail
