/*
 * Turns the engine's answers to add, retrieve and delete calls into lists of Chunk objects. Add
 * answers are split into payloads, then into result items, and unreadable parts become error
 * chunks in their place; retrieve answers are reduced to a list of rows first, and RetrieveParser
 * makes a chunk of each. Both paths meet in create_chunk_from_row, which takes a row apart and
 * lets memory_chunk either fill the instance directly or go through pydantic's validation. Error
 * and acknowledgement chunks carry a marker in their metadata, which is_memory_chunk looks for.
 * bind must run before markers are made or checked, because it puts their class on the module.
 */
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_response_processor {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_response_processor";

constexpr const char* KEY_RESULTS = "results";
constexpr const char* KEY_DATA = "data";
constexpr const char* KEY_MEMORIES = "memories";
constexpr const char* ERR_NO_ADD_RESPONSE = "No response received from Mem0 add operation";
// The texts from here to ERR_INVALID_DELETE_ACK also become the "error_type" in the metadata of
// error chunks, so rewording one changes what callers read there, not just the log.
constexpr const char* ERR_UNEXPECTED_TYPE = "Unexpected response type";
constexpr const char* ERR_NON_DICT_PAYLOAD = "Non-dict payload";
constexpr const char* ERR_MISSING_RESULTS = "Missing 'results' key";
constexpr const char* ERR_INVALID_RESULTS_FORMAT = "Invalid 'results' format";
constexpr const char* ERR_INVALID_RESULT_ITEM = "Invalid result item";
constexpr const char* ERR_INVALID_DELETE_ACK = "Invalid delete acknowledgement";
constexpr const char* ACK_STATUS_PENDING = "PENDING";
constexpr const char* ADD_QUEUED_MESSAGE =
    "Memory processing has been queued for background execution";
constexpr const char* DELETE_QUEUED_MESSAGE = "Delete in progress. This may take some time.";
constexpr const char* INDICATIVE_FIELDS[] = {"text",    "agent_id",   "created_at", "memory",
                                             "user_id", "categories", "content"};

using Pair = std::pair<nb::list, long long>;

using host::is_mapping;
using host::is_text;
// Accepts subclasses of list but not tuples or other sequences, so a tuple of rows is not read as
// a result list.
bool is_list(nb::handle v) { return PyList_Check(v.ptr()); }
nb::str text(const std::string& s) { return host::text(s); }

nb::object operation_type(const char* member) {
  return host::import_attr("vorn_memory.enums", "MemoryOperationType").attr(member);
}

// Names read for every row, interned once: a lookup by C string makes a new host string each time.
struct Keys {
  nb::handle id, memory, score, event, metadata, content, results, data, memories, retrieve;
  nb::handle init, new_, pydantic_validator, validate_python;
  nb::handle indicative[std::size(INDICATIVE_FIELDS)];
};

const Keys& keys() {
  // A function-local static is filled on the first call, when the interpreter is already running;
  // a namespace-level one would be filled while the library loads.
  static const Keys k = [] {
    Keys out{host::interned("id"),      host::interned("memory"),   host::interned("score"),
             host::interned("event"),   host::interned("metadata"), host::interned("content"),
             host::interned(KEY_RESULTS), host::interned(KEY_DATA), host::interned(KEY_MEMORIES),
             host::interned("RETRIEVE"), host::interned("__init__"), host::interned("__new__"),
             host::interned("__pydantic_validator__"), host::interned("validate_python"), {}};
    for (std::size_t i = 0; i < std::size(INDICATIVE_FIELDS); ++i) {
      out.indicative[i] = host::interned(INDICATIVE_FIELDS[i]);
    }
    return out;
  }();
  return k;
}

void put(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// Chunk(**fields) creates the instance and has pydantic's own __init__ validate the fields with
// the class's validator. While the class keeps pydantic's construction, the validator is called
// directly with the fields: the same validation and the same chunk, without the keyword unpacking
// and the host frame of __init__ in between. Nothing when the class constructs in its own way.
nb::object chunk_validator(nb::handle cls) {
  const Keys& k = keys();
  // Calling a class runs its metaclass's __call__. If the metaclass replaces that, calling the
  // validator directly would skip whatever it does, so such a class is left to the ordinary call.
  if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto* base = reinterpret_cast<PyTypeObject*>(host::cached_attr("pydantic", "BaseModel").ptr());
  // The lookups follow the method resolution order and compare the objects found, so an __init__
  // or __new__ defined anywhere between the chunk class and the base is noticed. __init__ must be
  // the one BaseModel has, and __new__ the one object has.
  if (!PyType_Check(base) ||
      _PyType_Lookup(type, k.init.ptr()) != _PyType_Lookup(base, k.init.ptr()) ||
      _PyType_Lookup(type, k.new_.ptr()) != _PyType_Lookup(&PyBaseObject_Type, k.new_.ptr())) {
    return {};
  }
  // Read from the class namespace, where pydantic keeps it (a class still being built holds a
  // stand-in of another type).
  PyObject* validator = _PyType_Lookup(type, k.pydantic_validator.ptr());  // borrowed
  // The type must match exactly; a wrapper or a subclass of SchemaValidator also leads to the
  // ordinary call.
  if (!validator ||
      !Py_IS_TYPE(validator, reinterpret_cast<PyTypeObject*>(
                                 host::cached_attr("pydantic_core", "SchemaValidator").ptr()))) {
    return {};
  }
  // The lookup gave a borrowed reference; the returned object takes its own, so the validator
  // stays alive while a ChunkParts holds it.
  return nb::borrow(validator);
}

// A chunk's four fields by name, as validation takes them and as a chunk holds them.
nb::dict chunk_values(nb::handle id, nb::handle content, nb::handle metadata, nb::handle score) {
  const Keys& k = keys();
  nb::dict values;
  put(values, k.id, id);
  put(values, k.content, content);
  put(values, k.metadata, metadata);
  put(values, k.score, score);
  return values;
}

nb::object make_chunk(const ChunkParts& parts, nb::handle id, nb::handle content,
                      nb::handle metadata, nb::handle score) {
  const Keys& k = keys();
  nb::dict kw = chunk_values(id, content, metadata, score);
  // Without a validator the class is called with the four fields as keywords, which runs whatever
  // construction the class defines.
  if (!parts.validator.is_valid()) return host::call_kw(parts.chunk_class, kw);
  PyObject* args[] = {parts.validator.ptr(), kw.ptr()};
  // The 2 counts the validator as self plus the dict of fields. The offset flag tells the callee
  // that it may overwrite args[0] for the duration of the call, which is allowed because args is a
  // local array.
  nb::object chunk = nb::steal(PyObject_VectorcallMethod(
      k.validate_python.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!chunk.is_valid()) throw nb::python_error();
  return chunk;
}

// For error and acknowledgement chunks, which are made one at a time: the class and its validator
// are looked up anew on each call instead of being passed in.
nb::object make_chunk(nb::handle id, nb::handle content, nb::handle metadata, nb::handle score) {
  return make_chunk(ChunkParts(), id, content, metadata, score);
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// The fields a chunk of plain values (text id and content, a dict with text keys, no score or a
// float) gets from validation, set on the instance directly: validation would hand each value back
// unchanged (the metadata as a copy of a dict that is the chunk's own here). Only while the class
// adds nothing to validation: no validators, private attributes, post-init or extra fields.
nb::object plain_chunk_fields(nb::handle cls, const nb::object& validator) {
  // None means that chunks must go through validation; a tuple of the four names means plain_chunk
  // may fill the instance itself. Each test below looks for something that validation would do and
  // direct filling would miss.
  if (!validator.is_valid()) return nb::none();
  nb::object decorators = nb::getattr(cls, "__pydantic_decorators__", nb::none());
  if (decorators.is_none()) return nb::none();
  for (const char* kind : {"validators", "field_validators", "root_validators",
                           "model_validators", "computed_fields"}) {
    if (host::truthy(nb::getattr(decorators, kind, nb::none()))) return nb::none();
  }
  if (host::truthy(nb::getattr(cls, "__private_attributes__", nb::none())) ||
      !nb::getattr(cls, "__pydantic_post_init__", nb::none()).is_none()) {
    return nb::none();
  }
  // Only an unset "extra" or "ignore" qualifies. With "allow" or "forbid" the chunk is left to
  // validation.
  nb::object extra = host::mapping_get(nb::getattr(cls, "model_config", nb::dict()), "extra");
  if (!extra.is_none() && !extra.equal(nb::str("ignore"))) return nb::none();
  const Keys& k = keys();
  nb::object names = nb::getattr(cls, "__pydantic_fields__", nb::none());
  nb::list wanted;
  // List equality also compares order, so the class must declare exactly id, content, metadata and
  // score in this sequence. A fifth field, perhaps with a default that only validation would fill
  // in, turns direct filling off.
  for (nb::handle name : {k.id, k.content, k.metadata, k.score}) wanted.append(name);
  if (!host::is_mapping(names) || !nb::list(names.attr("keys")()).equal(wanted)) {
    return nb::none();
  }
  return nb::make_tuple(k.id, k.content, k.metadata, k.score);
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// validator reads chunk_class, and fields reads both, so the declaration must keep chunk_class
// before validator and validator before fields.
ChunkParts::ChunkParts()
    : chunk_class(host::cached_attr("vorn_core", "Chunk")),
      retrieve_event(
          host::cached_attr("vorn_memory.enums", "MemoryOperationType").attr(keys().retrieve)),
      validator(chunk_validator(chunk_class)),
      fields(plain_chunk_fields(chunk_class, validator)) {}

// Gives "error_", the seconds, "_" and 32 hex digits, so error chunks made within the same second
// still get different ids. For 1700000000 the id starts with "error_1700000000_".
std::string make_error_chunk_id(std::int64_t epoch_seconds) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // If OpenSSL gives no bytes, an id is still made, from a generator seeded once per thread;
    // being thread-local it needs no lock.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "error_" + std::to_string(epoch_seconds) + "_";
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xAF gives 'a' and then 'f'.
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

// Writes local time without a zone offset, in the shape of Python's datetime.isoformat(): six
// digits of fraction, or none when the fraction is zero. 1500000 ends in ".500000", while 2000000
// ends at the seconds.
std::string format_local_timestamp(std::int64_t epoch_micros) {
  std::time_t secs = static_cast<std::time_t>(epoch_micros / 1000000);
  long frac = static_cast<long>(epoch_micros % 1000000);
  // C++ division rounds toward zero, so times before the epoch leave a negative remainder. For -1
  // the division gives 0 seconds and -1 microseconds; the correction makes that -1 seconds and
  // 999999 microseconds, the same instant with a fraction that can be printed.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm local{};
  // localtime_r writes into the caller's own struct, whereas localtime shares one static buffer
  // between threads.
  localtime_r(&secs, &local);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    out += buf;
  }
  return out;
}

namespace {

// The marker's values are members of a class of the library's own, so a caller's stored
// "vorn_chunk_kind" (plain text, as every stored value reads back) is never taken for one.
nb::object chunk_kind(const char* value) {
  return host::cached_attr(kModule, "_ChunkKind")(value);
}

}  // namespace

// Tests the class of the value, not its text: a plain string with the same characters as a marker
// gives false, and so does None.
bool is_chunk_kind_marker(nb::handle value) {
  return !value.is_none() && host::isinstance(value, host::cached_attr(kModule, "_ChunkKind"));
}

bool is_memory_chunk(nb::handle chunk) {
  nb::object md = nb::getattr(chunk, "metadata", nb::none());
  // A chunk without readable metadata cannot carry a marker, so it counts as a memory.
  if (md.is_none() || !is_mapping(md)) return true;
  return !is_chunk_kind_marker(host::mapping_get(md, CHUNK_KIND_KEY));
}

namespace {

// ---- conversions ------------------------------------------------------------------------------

nb::object create_error_chunk(nb::handle content, nb::handle error_type) {
  // The clock is read once, so the seconds in the id and the timestamp in the metadata describe
  // the same moment.
  std::int64_t micros = now_micros();
  nb::dict metadata;
  metadata["event"] = "ERROR";
  metadata["error_type"] = error_type;
  metadata["timestamp"] = text(format_local_timestamp(micros));
  metadata[CHUNK_KIND_KEY] = chunk_kind(CHUNK_KIND_ERROR);
  return make_chunk(text(make_error_chunk_id(micros / 1000000)), content, metadata, nb::none());
}

// The content is the value's str() form, so a row that could not be read can still be seen in the
// chunk.
nb::object error_chunk_of(nb::handle value, const char* error_type) {
  return create_error_chunk(text(host::str(value)), nb::str(error_type));
}

// Needs an "id" key and at least one indicative key; only presence counts, not the value. {"id":
// "1", "memory": null} passes, {"id": "1"} alone does not.
bool looks_like_single_item(nb::handle payload) {
  const Keys& k = keys();
  if (!host::contains(payload, k.id)) return false;
  for (nb::handle f : k.indicative)
    if (host::contains(payload, f)) return true;
  return false;
}

void copy_items(nb::handle from, nb::dict& into, bool skip_row_fields) {
  auto keep = [&](nb::handle key) {
    return !skip_row_fields ||
           !(host::text_equals(key, "id") || host::text_equals(key, "memory") ||
             host::text_equals(key, "score"));
  };
  // Only an exact dict is walked directly. A subclass may override items(), and other mappings
  // have no dict storage, so those go through their own items() below.
  if (PyDict_CheckExact(from.ptr())) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next hands out borrowed references and requires that the dict walked does not change
    // size, so `into` must be a different dict from `from`.
    while (PyDict_Next(from.ptr(), &pos, &key, &value)) {
      if (keep(key) && PyDict_SetItem(into.ptr(), key, value) < 0) throw nb::python_error();
    }
    return;
  }
  for (nb::handle item : from.attr("items")()) {
    nb::object key = item[0];
    if (keep(key)) into[key] = item[1];
  }
}

// The row's fields but id, memory and score, in the row's order; a nested "metadata" mapping is
// replaced by its items, after the others (its keys win over the row's own).
nb::dict row_metadata(nb::handle row) {
  // For example {"id": "7", "memory": "x", "user_id": "a", "metadata": {"user_id": "b", "score":
  // 3}} gives {"user_id": "b", "score": 3}. The row's own id, memory and score are left out, but
  // keys of those names inside the nested mapping are kept.
  const Keys& k = keys();
  nb::dict metadata;
  if (PyDict_CheckExact(row.ptr())) {
    // A copy of the whole row less three fields costs less than building it key by key.
    metadata = nb::steal<nb::dict>(PyDict_Copy(row.ptr()));
    if (!metadata.is_valid()) throw nb::python_error();
    for (nb::handle field : {k.id, k.memory, k.score}) {
      // PyDict_Pop returns 0 for a missing key, so a row without a score is fine; only a negative
      // result is an error.
      if (PyDict_Pop(metadata.ptr(), field.ptr(), nullptr) < 0) throw nb::python_error();
    }
  } else {
    copy_items(row, metadata, true);
  }
  if (nb::object nested = host::dict_item(metadata, k.metadata); nested.is_valid()) {
    // A null "metadata" is dropped. A value that is neither null nor a mapping, such as a text,
    // matches neither branch and stays under its key.
    if (nested.is_none()) {
      if (PyDict_DelItem(metadata.ptr(), k.metadata.ptr()) < 0) throw nb::python_error();
    } else if (is_mapping(nested)) {
      // The key must go before the nested items are copied in: the nested mapping may have a
      // "metadata" key of its own, which a later delete would remove. `nested` holds its own
      // reference, so the mapping outlives its removal from the dict.
      if (PyDict_DelItem(metadata.ptr(), k.metadata.ptr()) < 0) throw nb::python_error();
      copy_items(nested, metadata, false);
    }
  }
  return metadata;
}

// Expects a dict, since PyDict_Next reads nothing from other objects. Keys of a str subclass count
// as not plain, and an empty dict passes.
bool text_keys_only(nb::handle dict) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

void set_slot(PyObject* obj, nb::handle name, nb::handle value) {
  // Past the model's own __setattr__, as validation sets them.
  if (PyObject_GenericSetAttr(obj, name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The chunk validation would build of plain values, built directly; an invalid object when the
// values or the class need validation.
nb::object plain_chunk(const ChunkParts& parts, nb::handle id, nb::handle content,
                       nb::dict& metadata, nb::handle score) {
  // The checks ask for exact types because validation may convert other values. A str subclass as
  // id or an int score such as 1 therefore takes the validated path, while 1.0 or None does not.
  if (parts.fields.is_none() || !PyUnicode_CheckExact(id.ptr()) ||
      !PyUnicode_CheckExact(content.ptr()) ||
      !(score.is_none() || PyFloat_CheckExact(score.ptr())) || !text_keys_only(metadata)) {
    return {};
  }
  static const nb::handle dict_name = host::interned("__dict__"),
                          fields_set = host::interned("__pydantic_fields_set__"),
                          extra = host::interned("__pydantic_extra__"),
                          private_attrs = host::interned("__pydantic_private__");
  auto* type = reinterpret_cast<PyTypeObject*>(parts.chunk_class.ptr());
  nb::tuple no_args;
  // object's own tp_new only allocates the instance; neither __init__ nor validation runs, so the
  // four slots below must all be set before the chunk is handed out.
  nb::object chunk = nb::steal(PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr));
  if (!chunk.is_valid()) throw nb::python_error();
  nb::dict values = chunk_values(id, content, metadata, score);
  // Each chunk gets a new set, since a shared one would let a change to one instance show in the
  // others. It holds all four names because all four fields are given, a None score included.
  nb::object names = nb::steal(PySet_New(parts.fields.ptr()));
  if (!names.is_valid()) throw nb::python_error();
  // The dict of values becomes the instance's __dict__ itself, and the metadata dict inside it is
  // the very one passed in.
  set_slot(chunk.ptr(), dict_name, values);
  set_slot(chunk.ptr(), fields_set, names);
  set_slot(chunk.ptr(), extra, nb::none());
  set_slot(chunk.ptr(), private_attrs, nb::none());
  return chunk;
}

// Writes the event into the given metadata dict, which may then become part of the chunk. The
// caller must pass a dict that nothing else uses, not one that belongs to the engine's answer.
nb::object memory_chunk(const ChunkParts& parts, nb::handle id, nb::handle content,
                        nb::dict metadata, nb::handle event, nb::handle score) {
  // A "vorn_chunk_kind" here is the caller's own metadata: it stays, and marks nothing.
  put(metadata, keys().event, event);
  // The metadata is this chunk's own, so it need not be copied.
  if (nb::object chunk = plain_chunk(parts, id, content, metadata, score); chunk.is_valid()) {
    return chunk;
  }
  return make_chunk(parts, id, content, metadata, score);
}

// The default argument looks up the chunk class and its validator again on each call. Code that
// handles many rows can pass one ChunkParts for all of them, as RetrieveParser does.
nb::object create_chunk_from_row(nb::handle row, const ChunkParts& parts = ChunkParts()) {
  const Keys& k = keys();
  const bool plain = PyDict_CheckExact(row.ptr());
  // An invalid object means that the key is absent, which stays distinct from a key whose value is
  // None. The defaults below depend on that difference.
  auto field = [&](nb::handle key) -> nb::object {
    if (plain) return host::dict_item(row, key);
    return host::contains(row, key) ? nb::object(row[key]) : nb::object();
  };
  nb::object event = field(k.event);
  // Only a missing event falls back to RETRIEVE; one that is present but None is kept.
  if (!event.is_valid()) event = parts.retrieve_event;
  // The id always ends up as text: a missing or None id gives "", and 42 gives "42".
  nb::object id = nb::str("");
  if (nb::object raw = field(k.id); raw.is_valid()) {
    if (PyUnicode_CheckExact(raw.ptr())) {
      id = raw;
    } else if (!raw.is_none()) {
      id = text(host::str(raw));
    }
  }
  nb::object content = field(k.memory);
  // A missing memory gives an empty text, but a None is passed on as it is and leaves the decision
  // to validation.
  if (!content.is_valid()) content = nb::str("");
  nb::object score = field(k.score);
  if (!score.is_valid()) score = nb::none();
  return memory_chunk(parts, id, content, row_metadata(row), event, score);
}

// Makes one chunk for each entry, in order, and returns the chunks with the entry count.
// Unreadable entries are included in both: two rows and a stray text give three chunks and a count
// of 3.
Pair process_results_list(nb::handle results, const host::Logger& log) {
  nb::list chunks;
  long long total = static_cast<long long>(nb::len(results));
  long long i = 0;
  for (nb::handle entry : results) {
    ++i;
    if (is_mapping(entry)) {
      nb::object chunk = create_chunk_from_row(entry);
      log.debug("[process_add_response] item %s -> chunk id=%s", i, nb::object(chunk.attr("id")));
      chunks.append(chunk);
    } else {
      log.debug("[process_add_response] %s: %s", ERR_UNEXPECTED_TYPE, host::type_name(entry));
      chunks.append(error_chunk_of(entry, ERR_INVALID_RESULT_ITEM));
    }
  }
  return {chunks, total};
}

// Both tests are needed: the status must be exactly "PENDING", case included, and the event_id
// must be text because it becomes the chunk's id.
bool looks_like_async_add_ack(nb::handle payload) {
  if (!is_mapping(payload)) return false;
  nb::object status = host::mapping_get(payload, "status");
  if (!is_text(status) || host::utf8(status) != ACK_STATUS_PENDING) return false;
  return is_text(host::mapping_get(payload, "event_id"));
}

// Any "message" value is turned into text; the fallback is used only when the key is absent.
nb::object ack_content(nb::handle payload, const char* fallback) {
  return host::contains(payload, "message") ? nb::object(text(host::str(payload["message"])))
                                     : nb::object(nb::str(fallback));
}

// Expects a payload that has an "event_id", since it is read by subscript. process_single_payload
// makes sure of it through looks_like_async_add_ack; host code that calls the bound method
// directly has to do so itself.
nb::object create_async_add_ack_chunk(nb::handle payload) {
  nb::object id = payload["event_id"];
  nb::object content = ack_content(payload, ADD_QUEUED_MESSAGE);
  nb::dict metadata;
  metadata["event"] = operation_type("ADD");
  metadata["status"] = host::mapping_get(payload, "status");
  metadata["event_id"] = payload["event_id"];
  metadata[CHUNK_KIND_KEY] = chunk_kind(CHUNK_KIND_ADD_ACK);
  return make_chunk(id, content, metadata, nb::none());
}

// The counterpart for deletes, with the same need for an "event_id". It records no status, because
// process_delete_ack_response accepts a payload on its event_id alone.
nb::object create_async_delete_ack_chunk(nb::handle payload) {
  nb::object id = payload["event_id"];
  nb::object content = ack_content(payload, DELETE_QUEUED_MESSAGE);
  nb::dict metadata;
  metadata["event"] = operation_type("DELETE");
  metadata["event_id"] = payload["event_id"];
  metadata[CHUNK_KIND_KEY] = chunk_kind(CHUNK_KIND_DELETE_ACK);
  return make_chunk(id, content, metadata, nb::none());
}

// The number returned counts engine items, not chunks: an acknowledgement counts 1, a result list
// its length, and a payload that cannot be read 0, although it still yields an error chunk.
Pair process_single_payload(nb::handle payload, long long idx, const host::Logger& log) {
  nb::list out;
  if (!is_mapping(payload)) {
    log.debug("[process_add_response] %s #%s: %s", ERR_NON_DICT_PAYLOAD, idx,
              host::type_name(payload));
    out.append(error_chunk_of(payload, ERR_NON_DICT_PAYLOAD));
    return {out, 0};
  }
  // This test must come before the one for "results": an acknowledgement need not have that key
  // and would otherwise be reported as an error.
  if (looks_like_async_add_ack(payload)) {
    log.debug("[process_add_response] payload #%s recognized as async add acknowledgement", idx);
    out.append(create_async_add_ack_chunk(payload));
    return {out, 1};
  }
  if (!host::contains(payload, KEY_RESULTS)) {
    log.debug("[process_add_response] %s in payload #%s", ERR_MISSING_RESULTS, idx);
    out.append(error_chunk_of(payload, ERR_MISSING_RESULTS));
    return {out, 0};
  }
  nb::object results = payload[KEY_RESULTS];
  // Here the error chunk shows the value found under "results" rather than the whole payload, as
  // it is that value which has the wrong type.
  if (!is_list(results)) {
    log.debug("[process_add_response] %s: %s", ERR_INVALID_RESULTS_FORMAT,
              host::type_name(results));
    out.append(error_chunk_of(results, ERR_INVALID_RESULTS_FORMAT));
    return {out, 0};
  }
  return process_results_list(results, log);
}

// Each entry of a list answer is its own payload: an unreadable entry becomes its own error
// chunk and never hides the memories the other entries report.
nb::list normalize_add_payloads(nb::handle answer) {
  // A single mapping becomes a list of one. Other types give an empty list, which
  // process_add_response takes as an answer it cannot read.
  nb::list out;
  if (is_mapping(answer)) {
    out.append(answer);
  } else if (is_list(answer)) {
    for (nb::handle entry : answer) out.append(entry);
  }
  return out;
}

// Joins the chunks of the payloads in order and adds up their counts. An acknowledgement, a stray
// text and a payload with two results give 1 + 1 + 2 = 4 chunks, but a total of 1 + 0 + 2 = 3.
Pair process_payloads(nb::handle payloads, const host::Logger& log) {
  nb::list chunks;
  long long total = 0;
  long long idx = 0;
  for (nb::handle payload : payloads) {
    // The index is raised before use, so payloads are numbered from 1 in the log.
    auto [part, count] = process_single_payload(payload, ++idx, log);
    for (nb::handle c : part) chunks.append(c);
    total += count;
  }
  return {chunks, total};
}

nb::list process_add_response(nb::handle answer, const host::Logger& log) {
  // No answer at all is a failure of the call and is thrown; an answer of an unknown shape becomes
  // an error chunk instead.
  if (answer.is_none()) {
    log.error("%s", ERR_NO_ADD_RESPONSE);
    throw std::runtime_error(ERR_NO_ADD_RESPONSE);
  }
  nb::list payloads = normalize_add_payloads(answer);
  if (nb::len(payloads) > 0) {
    auto [chunks, total] = process_payloads(payloads, log);
    log.info("Processed %s chunks from %s response(s); total items seen=%s",
             static_cast<long long>(nb::len(chunks)), static_cast<long long>(nb::len(payloads)),
             total);
    return chunks;
  }
  // Reached when there were no payloads, so also for an empty list, which yields one error chunk
  // with the content "[]".
  log.debug("%s: %s", ERR_UNEXPECTED_TYPE, host::type_name(answer));
  nb::list out;
  out.append(error_chunk_of(answer, ERR_UNEXPECTED_TYPE));
  return out;
}

// Finds the rows in a retrieve answer: a bare list, a mapping with a known container key, or a
// mapping that is itself a row. Entries that are not mappings are left out without an error chunk,
// unlike on the add path, so the result may be shorter than the engine's list.
nb::list extract_result_list(nb::handle result, const host::Logger& log) {
  nb::list out;
  auto mappings_of = [&](nb::handle list) {
    for (nb::handle entry : list)
      if (is_mapping(entry)) out.append(entry);
  };
  if (is_list(result)) {
    mappings_of(result);
    return out;
  }
  if (!is_mapping(result)) return out;
  const bool plain = PyDict_CheckExact(result.ptr());
  const Keys& k = keys();
  // The order decides when several keys are present: "results", then "data", then "memories".
  const std::pair<const char*, nb::handle> containers[] = {
      {KEY_RESULTS, k.results}, {KEY_DATA, k.data}, {KEY_MEMORIES, k.memories}};
  for (const auto& [name, key] : containers) {
    nb::object maybe_list = plain ? host::dict_item(result, key) : host::mapping_get(result, name);
    if (!maybe_list.is_valid()) continue;
    // The first container that holds a list ends the search, even if that list is empty:
    // {"results": [], "data": [row]} gives no rows. A container of another type is passed over and
    // the next key is tried.
    if (is_list(maybe_list)) {
      mappings_of(maybe_list);
      return out;
    }
  }
  // Tried only after the containers, so a mapping that has both a result list and an id of its own
  // is read as a list of rows.
  if (looks_like_single_item(result)) {
    out.append(result);
    return out;
  }
  // Only the keys are logged, not the values.
  log.debug("Unexpected retrieve dict shape. Available keys: %s",
            nb::object(nb::module_::import_("builtins").attr("list")(result.attr("keys")())));
  return out;
}

// Gives no chunk for None and exactly one otherwise, either the acknowledgement or an error chunk
// that shows the payload.
nb::list process_delete_ack_response(nb::handle payload) {
  nb::list out;
  if (payload.is_none()) return out;
  if (!is_mapping(payload)) {
    out.append(error_chunk_of(payload, ERR_UNEXPECTED_TYPE));
  } else if (is_text(host::mapping_get(payload, "event_id"))) {
    out.append(create_async_delete_ack_chunk(payload));
  } else {
    out.append(error_chunk_of(payload, ERR_INVALID_DELETE_ACK));
  }
  return out;
}

// The caller asked for one memory, so an answer that is not one is thrown as a ValueError instead
// of coming back as an error chunk.
nb::object process_single_memory_response(nb::handle response, const host::Logger& log) {
  if (!is_mapping(response) || !looks_like_single_item(response)) {
    log.error("Response does not appear to be a valid memory object");
    throw nb::value_error("Response does not contain required memory fields");
  }
  return create_chunk_from_row(response);
}

nb::object pair_to_host(const Pair& p) { return nb::make_tuple(p.first, p.second); }

// The class's own retrieve parsing, as its class was built.
host::Step g_retrieve_step;

}  // namespace

// False until bind has stored the step; after that, the step decides whether the processor still
// uses the class's own process_retrieve_response.
bool retrieve_parsing_is_own(nb::handle processor) {
  return g_retrieve_step.original().is_valid() && g_retrieve_step.method_is_own(processor);
}

RetrieveParser::RetrieveParser(nb::handle processor)
    : RetrieveParser(client_support::logger_of(processor)) {}

// The log levels are asked for once here, so append_rows need not fetch each chunk's id when debug
// output is off. A level changed later is not noticed by a parser that already exists.
RetrieveParser::RetrieveParser(host::Logger log)
    : log_(std::move(log)),
      debug_(log_.enabled_for(10)),
      info_(log_.may_log(20)) {}

// Adds the chunks of one answer to a list that may already hold those of others. If parsing fails,
// the list is cut back to its former length: with 2 chunks before the call and 3 added before the
// failure, it ends with the first 2.
void RetrieveParser::append(nb::handle result, nb::list& into) const {
  const Py_ssize_t mark = PyList_GET_SIZE(into.ptr());
  try {
    append_rows(result, into);
  } catch (...) {
    // An answer that fails to parse gives no chunk at all.
    if (PyList_SetSlice(into.ptr(), mark, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
    throw;
  }
}

void RetrieveParser::append_rows(nb::handle result, nb::list& into) const {
  // This must precede the text test: None, "", [] and {} all mean that nothing was found and add
  // no chunk, while a text with characters in it becomes an error chunk.
  if (!host::truthy(result)) {
    log_.debug("Empty or None retrieve response");
    return;
  }
  if (is_text(result)) {
    log_.debug("Retrieve response is str; converting to error chunk");
    into.append(create_error_chunk(result, nb::str(ERR_UNEXPECTED_TYPE)));
    return;
  }
  nb::list rows = extract_result_list(result, log_);
  if (nb::len(rows) == 0) {
    log_.debug("No processable items extracted from retrieve response");
    return;
  }
  long long i = 0;
  for (nb::handle row : rows) {
    // The parser's own parts are passed along, so the class lookups are done once for all rows and
    // all answers it parses.
    nb::object chunk = create_chunk_from_row(row, parts_);
    ++i;
    if (debug_) {
      log_.debug("Processed retrieve item %s -> chunk id=%s", i, nb::object(chunk.attr("id")));
    }
    into.append(chunk);
  }
  if (info_) log_.info("Successfully processed %s memory chunks", i);
}

// For callers that already have the fields apart: the event is RETRIEVE and there is no score.
// Moving the handle does not copy the dict, so the caller's dict receives the event and may become
// the chunk's metadata; it should not be used for anything else afterwards.
nb::object RetrieveParser::retrieved_chunk(nb::handle id, nb::handle content,
                                          nb::dict metadata) const {
  return memory_chunk(parts_, id, content, std::move(metadata), parts_.retrieve_event, nb::none());
}

void bind(nb::module_& m) {
  using detail::arg;
  m.attr("_KEY_RESULTS") = KEY_RESULTS;
  m.attr("_KEY_DATA") = KEY_DATA;
  m.attr("_KEY_MEMORIES") = KEY_MEMORIES;
  m.attr("_CONTAINER_FIELDS") = nb::make_tuple(KEY_RESULTS, KEY_DATA, KEY_MEMORIES);
  m.attr("_ERR_NO_ADD_RESPONSE") = ERR_NO_ADD_RESPONSE;
  m.attr("_ERR_UNEXPECTED_TYPE") = ERR_UNEXPECTED_TYPE;
  m.attr("_ERR_NON_DICT_PAYLOAD") = ERR_NON_DICT_PAYLOAD;
  m.attr("_ERR_MISSING_RESULTS") = ERR_MISSING_RESULTS;
  m.attr("_ERR_INVALID_RESULTS_FORMAT") = ERR_INVALID_RESULTS_FORMAT;
  m.attr("_ACK_STATUS_PENDING") = ACK_STATUS_PENDING;
  // chunk_kind and is_chunk_kind_marker look this class up by module and name, so the attribute
  // must keep the name "_ChunkKind".
  m.attr("_ChunkKind") = host::make_str_enum(
      "_ChunkKind",
      {{"ERROR", CHUNK_KIND_ERROR},
       {"ADD_ACKNOWLEDGEMENT", CHUNK_KIND_ADD_ACK},
       {"DELETE_ACKNOWLEDGEMENT", CHUNK_KIND_DELETE_ACK}},
      kModule);
  m.attr("CHUNK_KIND_KEY") = CHUNK_KIND_KEY;
  m.attr("CHUNK_KIND_ERROR") = CHUNK_KIND_ERROR;
  m.attr("CHUNK_KIND_ADD_ACK") = CHUNK_KIND_ADD_ACK;
  m.attr("CHUNK_KIND_DELETE_ACK") = CHUNK_KIND_DELETE_ACK;
  m.attr("is_memory_chunk") = host::make_function(
      detail::spec(kModule, "is_memory_chunk",
                   "True unless the chunk is an acknowledgement or error chunk.", {arg("chunk")}),
      [](host::Args& a) { return nb::object(nb::bool_(is_memory_chunk(a[0]))); });

  detail::ClassBuilder cls("Mem0ResponseProcessor", kModule);
  // Reads the logger from the processor on each call, so one assigned to the object after
  // construction can take effect.
  auto logger = [](host::Args& a) { return client_support::logger_of(a[0]); };
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    a[0].attr("_logger") = client_support::class_named_logger(a[0]);
    return nb::none();
  });
  cls.method("process_add_response", {arg("self"), arg("result_or_results")},
             [=](host::Args& a) -> nb::object { return process_add_response(a[1], logger(a)); });
  cls.method("_normalize_add_payloads", {arg("self"), arg("result_or_results")},
             [](host::Args& a) -> nb::object { return normalize_add_payloads(a[1]); });
  cls.method("_process_payloads", {arg("self"), arg("payloads")},
             [=](host::Args& a) { return pair_to_host(process_payloads(a[1], logger(a))); });
  cls.method(
      "_process_single_payload", {arg("self"), arg("payload"), arg("idx")}, [=](host::Args& a) {
        // The cast throws when idx is not an integer that fits, before the payload is looked at.
        return pair_to_host(process_single_payload(a[1], nb::cast<long long>(a[2]), logger(a)));
      });
  cls.method("_process_results_list", {arg("self"), arg("results")},
             [=](host::Args& a) { return pair_to_host(process_results_list(a[1], logger(a))); });
  cls.method(
      "process_retrieve_response", {arg("self"), arg("result")},
      [=](host::Args& a) -> nb::object {
        nb::list chunks;
        // A new parser for each call, so the chunk class, its validator and the log levels are
        // looked up afresh each time.
        RetrieveParser(logger(a)).append(a[1], chunks);
        return chunks;
      });
  cls.method("_extract_result_list", {arg("self"), arg("result")},
             [=](host::Args& a) -> nb::object { return extract_result_list(a[1], logger(a)); });
  // Static methods receive no self, so the payload is the first argument here and not the second.
  cls.static_method("_looks_like_single_item", {arg("payload")}, [](host::Args& a) {
    return nb::object(nb::bool_(looks_like_single_item(a[0])));
  });
  cls.static_method("_looks_like_async_add_ack", {arg("payload")}, [](host::Args& a) {
    return nb::object(nb::bool_(looks_like_async_add_ack(a[0])));
  });
  cls.method("_create_chunk_from_mem0_response", {arg("self"), arg("mem0_response")},
             [](host::Args& a) { return create_chunk_from_row(a[1]); });
  cls.method("_create_async_add_ack_chunk", {arg("self"), arg("payload")},
             [](host::Args& a) { return create_async_add_ack_chunk(a[1]); });
  cls.method("process_delete_ack_response", {arg("self"), arg("payload")},
             [](host::Args& a) -> nb::object { return process_delete_ack_response(a[1]); });
  cls.method("_create_async_delete_ack_chunk", {arg("self"), arg("payload")},
             [](host::Args& a) { return create_async_delete_ack_chunk(a[1]); });
  cls.method("process_single_memory_response", {arg("self"), arg("mem0_response")},
             [=](host::Args& a) { return process_single_memory_response(a[1], logger(a)); });
  cls.method("_create_error_chunk", {arg("self"), arg("content"), arg("error_type")},
             [](host::Args& a) { return create_error_chunk(a[1], a[2]); });
  nb::object built = cls.build(
      "Turns memory engine answers into lists of Chunk, with error chunks in place of "
      "unreadable parts and acknowledgement chunks for queued work.");
  // Must follow build, since the step is taken from the finished class; retrieve_parsing_is_own
  // later compares a processor's method with it.
  g_retrieve_step = host::Step(built, "process_retrieve_response");
  m.attr("Mem0ResponseProcessor") = built;
}

}  // namespace vorn_memory::clients::mem0::core::mem0_response_processor
