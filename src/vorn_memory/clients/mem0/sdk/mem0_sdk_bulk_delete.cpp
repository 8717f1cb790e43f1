#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/sdk_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete {

// ---- plain rules -------------------------------------------------------------------------------

bool supports_parameters(const std::vector<DeclaredParam>& params,
                         const std::vector<std::string>& positional_names,
                         const std::vector<std::string>& keyword_names) {
  auto any_of_kind = [&](ParamKind k) {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.kind == k; });
  };
  auto named = [&](const std::string& name, ParamKind excluded) {
    return std::any_of(params.begin(), params.end(), [&](const DeclaredParam& p) {
      return p.name == name && p.kind != excluded && p.kind != ParamKind::VarPositional &&
             p.kind != ParamKind::VarKeyword;
    });
  };
  const bool positional =
      any_of_kind(ParamKind::VarPositional) ||
      std::all_of(positional_names.begin(), positional_names.end(),
                  [&](const std::string& n) { return named(n, ParamKind::KeywordOnly); });
  const bool keywords =
      any_of_kind(ParamKind::VarKeyword) ||
      std::all_of(keyword_names.begin(), keyword_names.end(),
                  [&](const std::string& n) { return named(n, ParamKind::PositionalOnly); });
  return positional && keywords;
}

// ---- host side ---------------------------------------------------------------------------------

namespace {

// Reading a signature costs tens of microseconds and the engine's and the store's read methods
// are read on every call, so what was read is kept by function. A plain function's entry holds
// what it was read from: a new code object or new defaults are read again, and functions that
// name another signature (`__wrapped__`, `__signature__`) are always read. A host function's
// signature is the Signature object it holds under `__signature__`, so its entry holds that
// object: assigning another one reads again. The GIL guards the cache.
struct CachedSignature {
  PyObject* func;
  PyObject* code;  // the plain function's code, or the host function's Signature object
  PyObject* defaults;
  PyObject* kwdefaults;
  bool bound;
  std::vector<DeclaredParam> params;
};

constexpr std::size_t kSignatureCacheSize = 32;

std::vector<CachedSignature>& signature_cache() {
  // Never destroyed: its references may outlive the interpreter at exit.
  static auto* cache = new std::vector<CachedSignature>();
  return *cache;
}

// What a reading of `callable` is kept under: the function (itself, or the function of a bound
// method) and what its signature was read from. No key for anything else.
struct SignatureKey {
  PyObject* func = nullptr;
  PyObject* code = nullptr;  // borrowed from the function, or owned by `signature`
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
  bool bound = false;
  nb::object signature;
};

std::optional<SignatureKey> signature_key(PyObject* callable) {
  SignatureKey key;
  key.bound = PyMethod_Check(callable);
  key.func = key.bound ? PyMethod_GET_FUNCTION(callable) : callable;
  if (PyFunction_Check(key.func)) {
    nb::object attrs = nb::steal(PyObject_GenericGetDict(key.func, nullptr));
    if (!attrs.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (host::dict_item(attrs, "__wrapped__").is_valid() ||
        host::dict_item(attrs, "__signature__").is_valid()) {
      return std::nullopt;
    }
    key.code = PyFunction_GET_CODE(key.func);
    key.defaults = PyFunction_GET_DEFAULTS(key.func);
    key.kwdefaults = PyFunction_GET_KW_DEFAULTS(key.func);
    return key;
  }
  if (!host::is_function(key.func)) return std::nullopt;
  key.signature = nb::steal(PyObject_GetAttrString(key.func, "__signature__"));
  if (!key.signature.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Anything but a Signature sends inspect down other paths; those are read each time.
  if (!key.signature.type().is(host::cached_attr("inspect", "Signature"))) return std::nullopt;
  key.code = key.signature.ptr();
  return key;
}

const std::vector<DeclaredParam>* cached_params(const SignatureKey& key) {
  for (const CachedSignature& c : signature_cache()) {
    if (c.func == key.func && c.bound == key.bound && c.code == key.code &&
        c.defaults == key.defaults && c.kwdefaults == key.kwdefaults) {
      return &c.params;
    }
  }
  return nullptr;
}

void remember_params(const SignatureKey& key, const std::vector<DeclaredParam>& params) {
  std::vector<CachedSignature>& cache = signature_cache();
  if (cache.size() >= kSignatureCacheSize) {
    std::vector<CachedSignature> old;
    old.swap(cache);
    for (CachedSignature& c : old) {
      Py_DECREF(c.func);
      Py_DECREF(c.code);
      Py_XDECREF(c.defaults);
      Py_XDECREF(c.kwdefaults);
    }
  }
  Py_INCREF(key.func);
  Py_INCREF(key.code);
  Py_XINCREF(key.defaults);
  Py_XINCREF(key.kwdefaults);
  signature_cache().push_back(
      {key.func, key.code, key.defaults, key.kwdefaults, key.bound, params});
}

std::optional<std::vector<DeclaredParam>> read_declared_params(nb::handle callable);

}  // namespace

std::optional<std::vector<DeclaredParam>> declared_params(nb::handle callable) {
  std::optional<SignatureKey> key = signature_key(callable.ptr());
  if (key) {
    if (const std::vector<DeclaredParam>* hit = cached_params(*key)) return *hit;
  }
  std::optional<std::vector<DeclaredParam>> params = read_declared_params(callable);
  if (params && key) remember_params(*key, *params);
  return params;
}

namespace {

std::optional<std::vector<DeclaredParam>> read_declared_params(nb::handle callable) {
  if (!support::is_callable(callable)) return std::nullopt;
  nb::object signature;
  try {
    signature = host::import_attr("inspect", "signature")(callable);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return std::nullopt;
    throw;
  }
  nb::object kinds = host::import_attr("inspect", "Parameter");
  const std::pair<const char*, ParamKind> table[] = {
      {"POSITIONAL_ONLY", ParamKind::PositionalOnly},
      {"POSITIONAL_OR_KEYWORD", ParamKind::PositionalOrKeyword},
      {"VAR_POSITIONAL", ParamKind::VarPositional},
      {"KEYWORD_ONLY", ParamKind::KeywordOnly},
      {"VAR_KEYWORD", ParamKind::VarKeyword}};
  std::vector<DeclaredParam> out;
  for (nb::handle p : signature.attr("parameters").attr("values")()) {
    nb::object kind = p.attr("kind");
    ParamKind k = ParamKind::PositionalOrKeyword;
    for (const auto& [name, value] : table) {
      if (kind.is(kinds.attr(name))) k = value;
    }
    out.push_back({host::utf8(p.attr("name")), k});
  }
  return out;
}

}  // namespace

namespace {

namespace cs = client_support;
using detail::arg;
using detail::kwonly;
using detail::opt;

constexpr const char* kTargetClass = "SDKDeleteTarget";

nb::object builtin(const char* name) { return host::import_attr("builtins", name); }

nb::object optional_string(nb::handle value) {
  if (value.is_none()) return nb::none();
  return nb::str(value);
}

// Ordinary errors are everything but cancellation, interruption and exit requests.


// ---- SDKDeleteTarget ---------------------------------------------------------------------------

const char* const kTargetFields[] = {"memory_id", "content",  "created_at", "actor_id", "role",
                                     "user_id",   "agent_id", "run_id",     "metadata"};

nb::object target_from_record(nb::handle cls, nb::handle record) {
  nb::object get = record.attr("get");
  nb::object raw_id = get("memory_id");
  if (raw_id.is_none() || host::is_blank(host::to_text(raw_id))) {
    host::raise_value_error("SDK delete target requires a non-empty memory_id");
  }
  nb::object raw_content = get("content");
  nb::object metadata = get("metadata");
  nb::dict kw;
  kw["memory_id"] = nb::str(raw_id);
  kw["content"] = raw_content.is_none() ? nb::str("") : nb::str(raw_content);
  for (const char* key : {"created_at", "actor_id", "role", "user_id", "agent_id", "run_id"}) {
    kw[key] = optional_string(get(key));
  }
  kw["metadata"] = host::is_mapping(metadata) ? builtin("dict")(metadata) : nb::dict();
  return host::call_kw(cls, nb::tuple(), kw);
}

nb::object session_filters(nb::handle target) {
  nb::dict out;
  for (const char* key : {"user_id", "agent_id", "run_id"}) {
    nb::object v = target.attr(key);
    if (nb::isinstance<nb::str>(v) && nb::len(v) > 0) out[key] = v;
  }
  return out;
}

nb::object make_target_class() {
  std::vector<host::RecordField> fields;
  for (const char* f : kTargetFields) fields.push_back({f});
  nb::object cls = host::make_record(kTargetClass, fields, kModule);
  cls.attr("__doc__") = "Immutable snapshot for bulk deletion and side effects.";
  auto method = [&](const char* name, const char* doc, std::vector<host::Param> params,
                    std::function<nb::object(host::Args&)> impl) {
    return host::make_function(
        host::FunctionSpec{name, std::string(kTargetClass) + "." + name, kModule, doc,
                           std::move(params)},
        std::move(impl));
  };
  cls.attr("from_memory_record") = builtin("classmethod")(
      method("from_memory_record", "Build a target from one normalized SDK listing record.",
             {arg("cls"), arg("memory_record")},
             [](host::Args& a) { return target_from_record(a[0], a[1]); }));
  cls.attr("to_deleted_memory_record") = method(
      "to_deleted_memory_record",
      "Return the existing record shape consumed by the deleted-chunk creator.", {arg("self")},
      [](host::Args& a) -> nb::object {
        return cs::make_dict({{"memory_id", a[0].attr("memory_id")},
                              {"content", a[0].attr("content")},
                              {"metadata", builtin("dict")(a[0].attr("metadata"))}});
      });
  cls.attr("session_filters") =
      method("session_filters", "Build non-empty Mem0 session filters for entity cleanup.",
             {arg("self")}, [](host::Args& a) { return session_filters(a[0]); });
  return cls;
}

nb::object build_unique_targets(nb::handle records) {
  nb::object cls = this_module().attr(kTargetClass);
  nb::list targets;
  nb::set seen;
  for (nb::handle record : records) {
    nb::object target;
    try {
      target = cls.attr("from_memory_record")(record);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      continue;
    }
    nb::object id = target.attr("memory_id");
    if (host::contains(seen, id)) continue;
    seen.add(id);
    targets.append(target);
  }
  return targets;
}

// ---- capability probe --------------------------------------------------------------------------

std::vector<std::string> names_of(nb::handle seq) {
  std::vector<std::string> out;
  for (nb::handle n : seq) out.push_back(host::utf8(n));
  return out;
}

bool callable_supports(nb::handle callback, const std::vector<std::string>& positional,
                       const std::vector<std::string>& keywords) {
  std::optional<std::vector<DeclaredParam>> params = declared_params(callback);
  if (!params) return false;
  return supports_parameters(*params, positional, keywords);
}

bool supports_bulk_delete(nb::handle client) {
  nb::object vector_store = support::attr_or_none(client, "vector_store");
  nb::object database = support::attr_or_none(client, "db");
  nb::object delete_many =
      vector_store.is_none() ? nb::none() : support::attr_or_none(vector_store, "delete_many");
  nb::object add_history =
      database.is_none() ? nb::none() : support::attr_or_none(database, "add_history");
  nb::object remove_entities = support::attr_or_none(client, "_remove_memory_from_entity_store");
  // A store without a bulk delete is ordinary: the caller deletes one memory at a time.
  if (!support::is_callable(delete_many)) return false;

  std::vector<std::string> incompatible;
  if (!callable_supports(delete_many, {"vector_ids"}, {})) {
    incompatible.push_back("vector_store.delete_many");
  }
  if (!callable_supports(add_history, {"memory_id", "old_memory", "new_memory", "event"},
                         {"created_at", "updated_at", "actor_id", "role", "is_deleted"})) {
    incompatible.push_back("db.add_history");
  }
  if (!callable_supports(remove_entities, {"memory_id", "filters"}, {})) {
    incompatible.push_back("_remove_memory_from_entity_store");
  }
  if (incompatible.empty()) return true;
  std::string joined;
  for (const std::string& n : incompatible) joined += (joined.empty() ? "" : ", ") + n;
  module_logger().warning(
      "SDK bulk delete is unavailable because required runtime surfaces are incompatible: %s",
      joined);
  return false;
}

// ---- the bulk run ------------------------------------------------------------------------------

nb::object utc_now_iso() {
  nb::object datetime = host::import_attr("datetime", "datetime");
  nb::object utc = host::import_attr("datetime", "timezone").attr("utc");
  return datetime.attr("now")(utc).attr("isoformat")();
}

// The DELETE row the engine's own delete writes, in a worker thread as the engine does.
nb::object write_delete_history(nb::handle database, nb::handle target, nb::handle old_text) {
  nb::dict kw;
  kw["created_at"] = target.attr("created_at");
  kw["updated_at"] = utc_now_iso();
  kw["actor_id"] = target.attr("actor_id");
  kw["role"] = target.attr("role");
  kw["is_deleted"] = 1;
  nb::tuple args = nb::make_tuple(database.attr("add_history"), target.attr("memory_id"), old_text,
                                  nb::none(), "DELETE");
  return host::call_kw(host::import_attr("asyncio", "to_thread"), args, kw);
}

// The history row and the entity-link clean-up the engine's own per-memory delete would write.
// The vector is already gone, so the memory is deleted whatever becomes of these side steps: a
// failed one is a warning, not a memory reported as still there.
// `removed`: the memory's links were removed already (together with others'): only read back.
host::Coro finalize_target(nb::object client, nb::object target, bool removed) {
  nb::object memory_id = target.attr("memory_id");
  bool history_failed = false;
  nb::object failure;
  try {
    co_await write_delete_history(client.attr("db"), target, target.attr("content"));
  } catch (...) {
    failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
    history_failed = true;
  }
  if (history_failed) {
    module_logger().warning("Failed to write DELETE history for memory_id=%s: %s", memory_id,
                            host::type_name(failure));
  }
  co_await this_module().attr("_clean_entity_links")(client, target, nb::bool_(removed));
  co_return memory_id;
}

host::Coro finalize_targets(nb::object client, nb::object targets, nb::object acknowledged) {
  nb::set completed;
  nb::object finalize = this_module().attr("_finalize_deleted_target");
  nb::list deleted, ids;
  for (nb::handle target : targets) {
    if (!host::contains(acknowledged, target.attr("memory_id"))) continue;
    deleted.append(target);
    ids.append(target.attr("memory_id"));
  }
  // Their entity links go together: one search, one read of their notes, one request.
  nb::object together = co_await this_module().attr("_unlink_entities_each")(client, ids);
  for (nb::handle target : deleted) {
    nb::object done;
    nb::object failure;
    try {
      done = co_await finalize(client, target, together);
    } catch (...) {
      failure = cs::current_exception_object();
      if (!host::is_ordinary_error(failure)) throw;
    }
    if (failure.is_valid()) {
      module_logger().warning("Unexpected SDK delete finalizer failure for memory_id=%s: %s",
                              target.attr("memory_id"), host::type_name(failure));
    }
    // Acknowledged by the store: deleted, whatever its side steps did.
    completed.add(target.attr("memory_id"));
  }
  co_return completed;
}

// Whether the memory's last history row already records its deletion (the engine's own delete
// may have written it before its answer was lost).
bool deletion_recorded(nb::handle client, nb::handle memory_id) {
  nb::object database = support::attr_or_none(client, "db");
  nb::object history =
      database.is_none() ? nb::none() : support::attr_or_none(database, "get_history");
  if (!support::is_callable(history)) return false;
  nb::object rows = history(memory_id);
  if (nb::len(rows) == 0) return false;
  nb::object last = rows[nb::len(rows) - 1];
  return host::is_mapping(last) && host::text_equals(last.attr("get")("event"), "DELETE");
}

// A delete whose outcome is unknown (its answer lost, its retry finding the document gone) is
// settled by the store: a target no longer stored was deleted, so its history row and entity
// clean-up are written and it is reported. None when the store still holds it, False when the
// store cannot say.
host::Coro settle_unconfirmed_target(nb::object client, nb::object target) {
  nb::object memory_id = target.attr("memory_id");
  nb::object store = support::attr_or_none(client, "vector_store");
  nb::object get = store.is_none() ? nb::none() : support::attr_or_none(store, "get");
  if (!support::is_callable(get)) co_return nb::none();
  nb::object stored;
  bool unknown = false;
  try {
    nb::object read = host::call_kw(host::import_attr("asyncio", "to_thread"),
                                    nb::make_tuple(get), cs::make_dict({{"vector_id", memory_id}}));
    stored = co_await read;
  } catch (...) {
    nb::object failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
    unknown = true;
  }
  if (unknown) {
    // The next maintenance run mends the history from what the store then holds.
    module_logger().warning("memory_write_outcome_unknown operation=delete memory_id=%s",
                            memory_id);
    co_return nb::bool_(false);
  }
  if (!stored.is_none()) co_return nb::none();
  module_logger().warning("Delete outcome settled by the store: memory_id=%s is gone", memory_id);
  if (deletion_recorded(client, memory_id)) co_return memory_id;
  co_await this_module().attr("_finalize_deleted_target")(client, target);
  co_return memory_id;
}

// The engine's steps after a delete made beside it, each checked: the DELETE history row (unless
// the history records the deletion already) and the entity index clean-up, read back. False when
// either is not done (logged); the caller keeps the memory for another try.
host::Coro record_one_store_deletion(nb::object client, nb::object target) {
  nb::object memory_id = target.attr("memory_id");
  nb::object failure;
  const char* step = "history";
  try {
    nb::object database = client.attr("db");
    nb::object rows = co_await host::import_attr("asyncio", "to_thread")(
        database.attr("get_history"), memory_id);
    nb::object last = nb::len(rows) > 0 ? nb::object(rows[nb::len(rows) - 1]) : nb::none();
    // Any DELETE row records it: the history orders rows by the memory's creation time, and a
    // deletion row carries the stored one, which may sort before the memory's ADD row.
    bool recorded = false;
    for (nb::handle row : rows) {
      if (host::is_mapping(row) && host::text_equals(row.attr("get")("event"), "DELETE")) {
        recorded = true;
      }
    }
    if (!recorded) {
      // A retried deletion keeps no text of the memory: the history's last row has it.
      nb::object old_text = target.attr("content");
      if (!host::truthy(old_text) && host::is_mapping(last)) {
        old_text = last.attr("get")("new_memory");
      }
      co_await write_delete_history(database, target, old_text);
    }
    step = "entity_index";
    nb::object cleaned = co_await this_module().attr("_clean_entity_links")(client, target);
    if (!host::truthy(cleaned)) co_return nb::bool_(false);
  } catch (...) {
    failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    module_logger().warning(
        "memory_store_deletion_mirror_failed memory_id=%s step=%s error_type=%s", memory_id, step,
        host::type_name(failure));
    co_return nb::bool_(false);
  }
  co_return nb::bool_(true);
}

// Memories deleted beside the engine (maintenance deletes on the store): the engine's history
// row and entity clean-up follow, as after its own delete; a deletion already recorded keeps its
// row. Returns the ids whose steps are all done; the others are left for another try.
host::Coro record_store_deletions(nb::object client, nb::object memories) {
  nb::object database = support::attr_or_none(client, "db");
  nb::object add_history =
      database.is_none() ? nb::none() : support::attr_or_none(database, "add_history");
  if (!support::is_callable(add_history)) co_return nb::list();
  nb::list records;
  for (nb::handle memory : memories) {
    nb::object id = nb::getattr(memory, "id", nb::none());
    nb::object raw = nb::getattr(memory, "metadata", nb::none());
    nb::dict metadata =
        host::is_mapping(raw) ? nb::borrow<nb::dict>(builtin("dict")(raw)) : nb::dict();
    nb::dict record;
    record["memory_id"] = id;
    record["content"] = nb::getattr(memory, "content", nb::none());
    record["metadata"] = metadata;
    for (const char* key : {"created_at", "actor_id", "role", "user_id", "agent_id", "run_id"}) {
      record[key] = metadata.contains(key) ? nb::object(metadata[key]) : nb::none();
    }
    records.append(record);
  }
  nb::list recorded;
  for (nb::handle target : build_unique_targets(records)) {
    nb::object done = co_await record_one_store_deletion(client, nb::borrow(target));
    if (host::truthy(done)) recorded.append(target.attr("memory_id"));
  }
  co_return recorded;
}

host::Coro try_bulk_delete(nb::object client, nb::object targets, nb::object later) {
  nb::object mod = this_module();
  if (!host::truthy(mod.attr("_supports_sdk_bulk_delete")(client))) co_return nb::none();
  nb::list vector_ids;
  for (nb::handle t : targets) vector_ids.append(t.attr("memory_id"));

  nb::object acknowledged;
  nb::object failure;
  try {
    acknowledged = co_await host::import_attr("asyncio", "to_thread")(
        client.attr("vector_store").attr("delete_many"), vector_ids);
  } catch (...) {
    failure = cs::current_exception_object();
    if (!host::is_ordinary_error(failure)) throw;
  }
  if (failure.is_valid()) {
    const bool may_apply = mem0_sdk_client::glue::may_apply_later(failure);
    if (host::isinstance(failure, mod.attr("PartialBulkDeleteError"))) {
      acknowledged = failure.attr("successful_ids");
      if (may_apply && !later.is_none()) {
        for (nb::handle id : failure.attr("ambiguous_ids")) later.attr("add")(id);
      }
      module_logger().warning(
          "SDK bulk delete stopped after an ambiguous batch; acknowledged_count=%s "
          "ambiguous_count=%s",
          nb::len(acknowledged), nb::len(nb::object(failure.attr("ambiguous_ids"))));
    } else {
      // Deletes may have landed before the failure; none of them is reported, none retried.
      module_logger().warning("SDK bulk delete failed before a trustworthy response: %s",
                              host::type_name(failure));
      acknowledged = nb::set();
      if (may_apply && !later.is_none()) {
        for (nb::handle id : vector_ids) later.attr("add")(id);
      }
    }
  }
  if (acknowledged.is_none()) acknowledged = nb::set();
  co_return co_await mod.attr("_finalize_deleted_targets")(client, targets,
                                                           builtin("set")(acknowledged));
}

nb::object make_partial_bulk_delete_error() {
  detail::ClassBuilder c("PartialBulkDeleteError", kModule);
  c.method("__init__",
           {arg("self"), arg("message"), arg("successful_ids"), arg("ambiguous_ids")},
           [](host::Args& a) -> nb::object {
             nb::handle(PyExc_RuntimeError).attr("__init__")(a[0], a[1]);
             // Its own copy: the raiser keeps adding to the set it passed.
             a[0].attr("successful_ids") = builtin("set")(a[2]);
             a[0].attr("ambiguous_ids") = a[3];
             return nb::none();
           });
  return c.build(
      "A bulk delete stopped at a batch without a trustworthy answer: `successful_ids` were "
      "acknowledged by earlier batches, `ambiguous_ids` are the failing batch's ids.",
      nb::make_tuple(nb::handle(PyExc_RuntimeError)));
}

}  // namespace

host::Logger module_logger() { return host::get_logger(kModule); }
nb::object this_module() { return host::import(kModule); }

void fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
        std::function<nb::object(host::Args&)> impl) {
  m.attr(name) = host::make_function(detail::spec(kModule, name, doc, std::move(params)),
                                     std::move(impl));
}

void async_fn(nb::module_& m, const char* name, const char* doc, std::vector<host::Param> params,
              std::function<host::Coro(host::Args&)> impl) {
  m.attr(name) = host::make_async_function(detail::spec(kModule, name, doc, std::move(params)),
                                           std::move(impl));
}

void bind(nb::module_& m) {
  m.attr("PartialBulkDeleteError") = make_partial_bulk_delete_error();
  m.attr("_UNLINK_LATER") = host::context_var("vorn_memory_unlink_later");
  m.attr("_SHOW_WRITES_NOW") = host::context_var("vorn_memory_show_writes_now");
  m.attr("_DELETES_WRITTEN") = host::context_var("vorn_memory_deletes_written");
  m.attr(kTargetClass) = make_target_class();
  bind_entity_cleanup(m);
  fn(m, "_optional_string", "Convert a present value to string while preserving ``None``.",
     {arg("value")}, [](host::Args& a) { return optional_string(a[0]); });
  fn(m, "build_unique_sdk_delete_targets",
     "Build first-seen ordered SDK targets and discard invalid or duplicate IDs.",
     {arg("memory_records")}, [](host::Args& a) { return build_unique_targets(a[0]); });
  fn(m, "_callable_supports_parameters",
     "Return whether a callable supports the required positional and keyword arguments.",
     {arg("callback"), arg("positional_names"), opt("keyword_names", nb::tuple())},
     [](host::Args& a) -> nb::object {
       return nb::bool_(callable_supports(a[0], names_of(a[1]), names_of(a[2])));
     });
  fn(m, "_supports_sdk_bulk_delete",
     "Validate the optional vector-store and Mem0 side-effect surfaces before writing.",
     {arg("client")}, [](host::Args& a) -> nb::object {
       return nb::bool_(supports_bulk_delete(a[0]));
     });
  async_fn(m, "_finalize_deleted_target",
           "Write the DELETE history row and remove the entity links of one deleted memory.",
           {arg("client"), arg("target"), opt("removed", nb::bool_(false))},
           [](host::Args a) { return finalize_target(a[0], a[1], host::truthy(a[2])); });
  async_fn(m, "_finalize_deleted_targets",
           "Finalise the acknowledged targets one after another; return the completed ids.",
           {arg("client"), arg("targets"), arg("primary_deleted_ids")},
           [](host::Args a) { return finalize_targets(a[0], a[1], a[2]); });
  async_fn(m, "_settle_unconfirmed_delete_target",
           "The target's id when the store no longer holds it (history and entity clean-up "
           "written), None when it still does, False when the store cannot say.",
           {arg("client"), arg("target")},
           [](host::Args a) { return settle_unconfirmed_target(a[0], a[1]); });
  async_fn(m, "record_store_deletions",
           "Write the engine's DELETE history row and entity clean-up of memories deleted on "
           "the store beside the engine; return the ids whose steps are all done.",
           {arg("client"), arg("memories")},
           [](host::Args a) { return record_store_deletions(a[0], a[1]); });
  async_fn(m, "try_bulk_delete_sdk_targets",
           "Delete the targets through the vector store's bulk delete; None when the engine "
           "lacks the surfaces, else the ids whose deletion fully completed. `later`, a set, "
           "receives the ids of a failed batch the node may still apply.",
           {arg("client"), arg("targets"), opt("later")},
           [](host::Args a) { return try_bulk_delete(a[0], a[1], a[2]); });
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete
