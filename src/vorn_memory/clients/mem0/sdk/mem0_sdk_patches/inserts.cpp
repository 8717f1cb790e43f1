// Insert accounting, installed with the Elasticsearch override: the engine's batched add logs a
// failed store insert and still reports the memory and writes its ADD history. Around each add,
// the memories whose last insert failed are collected (in a context variable, which the engine's
// worker threads share), their ADD history rows are not written and they are not reported. When
// nothing of an add was stored, the insert failure itself is raised, for the client's containment.
#include <functional>
#include <utility>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

namespace {

namespace bd = vorn_memory::detail;

constexpr const char* kStoreModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch";

// The failures of the add running in this context: memory id -> the error of its last insert;
// None outside an add.
nb::object current_failures() {
  return this_module().attr("_ADD_INSERT_FAILURES").attr("get")();
}

nb::object store_class() { return host::import_attr(kStoreModule, "ElasticsearchDB"); }
nb::object history_class() { return host::import_attr("mem0.memory.storage", "SQLiteManager"); }

bool is_failed_add(nb::handle failures, nb::handle memory_id, nb::handle event) {
  return !failures.is_none() && host::text_equals(event, "ADD") &&
         host::contains(failures, memory_id);
}

// The engine's rows without the memories that were never stored; raises the insert failure when
// that leaves nothing of what the add reported.
nb::object without_failed(nb::handle rows, nb::handle failures) {
  if (!host::truthy(failures) || !PyList_Check(rows.ptr())) return nb::borrow(rows);
  nb::list kept;
  nb::object first_failure;
  for (nb::handle row : rows) {
    if (host::is_mapping(row)) {
      nb::object get = row.attr("get");
      nb::object id = get("id");
      if (!id.is_none() && is_failed_add(failures, id, get("event"))) {
        if (!first_failure.is_valid()) first_failure = failures[id];
        continue;
      }
    }
    kept.append(row);
  }
  if (!first_failure.is_valid()) return nb::borrow(rows);
  host::get_logger(kModule).warning("memory_insert_failed failed_count=%s error_type=%s",
                                    nb::len(rows) - nb::len(kept),
                                    host::type_name(first_failure));
  if (nb::len(kept) == 0) host::raise(first_failure);
  return kept;
}

// Runs the engine's add pipeline with a fresh failure record in the current context.
class FailureScope {
 public:
  FailureScope() : failures_(nb::dict()) {
    token_ = this_module().attr("_ADD_INSERT_FAILURES").attr("set")(failures_);
  }
  ~FailureScope() {
    try {
      this_module().attr("_ADD_INSERT_FAILURES").attr("reset")(token_);
    } catch (...) {
      // Reset fails only when the context changed underneath; the variable then dies with it.
    }
  }
  const nb::dict& failures() const { return failures_; }

 private:
  nb::dict failures_;
  nb::object token_;
};

constexpr size_t kSelf = 0, kArgs = 1, kKwargs = 2;

nb::object forward(nb::handle original, const host::Args& a) {
  nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
  nb::list positional;
  positional.append(a[kSelf]);
  for (nb::handle arg : args) positional.append(arg);
  return host::call_kw(original, nb::tuple(positional), a[kKwargs]);
}

host::Coro async_add_to_store(nb::object original, host::Args a) {
  nb::object rows;
  nb::dict failures;
  {
    FailureScope scope;
    failures = scope.failures();
    nb::object pipeline = forward(original, a);
    rows = co_await std::move(pipeline);
  }
  co_return without_failed(rows, failures);
}

std::vector<host::Param> forwarding_params() {
  return {bd::arg("self"), bd::varargs("args"), bd::varkw("kwargs")};
}

void take_identity(nb::handle wrapper, nb::handle original) {
  host::cached_attr("functools", "update_wrapper")(wrapper, original);
}

// A method that stands in for `original` under its own name and identity.
nb::object stand_in(const char* name, nb::handle original,
                    std::function<nb::object(host::Args&)> impl) {
  nb::object wrapper =
      host::make_function(bd::spec(kModule, name, "", forwarding_params()), std::move(impl));
  take_identity(wrapper, original);
  return wrapper;
}

nb::object wrap_sync_add_to_store(nb::object original) {
  return stand_in("_add_to_vector_store", original, [original](host::Args& a) -> nb::object {
    nb::object rows;
    nb::dict failures;
    {
      FailureScope scope;
      failures = scope.failures();
      rows = forward(original, a);
    }
    return without_failed(rows, failures);
  });
}

nb::object wrap_async_add_to_store(nb::object original) {
  nb::object wrapper = host::make_async_function(
      bd::spec(kModule, "_add_to_vector_store", "", forwarding_params()),
      [original](host::Args& a) { return async_add_to_store(original, a); });
  take_identity(wrapper, original);
  return wrapper;
}

// The store's insert records, per memory id, whether its last attempt failed: the engine retries
// a failed batch one memory at a time, so only the final attempt counts.
nb::object wrap_insert(nb::object original) {
  return stand_in("insert", original, [original](host::Args& a) -> nb::object {
    nb::object failures = current_failures();
    nb::object ids = nb::getattr(a[kKwargs], "get")("ids");
    if (ids.is_none() && nb::len(a[kArgs]) >= 3) ids = a[kArgs][2];
    nb::object result;
    try {
      result = forward(original, a);
    } catch (nb::python_error& e) {
      if (!failures.is_none() && !ids.is_none() && e.matches(PyExc_Exception)) {
        for (nb::handle id : ids) failures[id] = e.value();
      }
      throw;
    }
    if (!failures.is_none() && !ids.is_none()) {
      for (nb::handle id : ids) failures.attr("pop")(id, nb::none());
    }
    return result;
  });
}

// History of memories that were never stored is not written.
nb::object wrap_add_history(nb::object original) {
  return stand_in("add_history", original, [original](host::Args& a) -> nb::object {
    nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
    if (nb::len(args) >= 4 && is_failed_add(current_failures(), args[0], args[3]))
      return nb::none();
    return forward(original, a);
  });
}

nb::object wrap_batch_add_history(nb::object original) {
  return stand_in("batch_add_history", original, [original](host::Args& a) -> nb::object {
    nb::object failures = current_failures();
    nb::tuple args = nb::borrow<nb::tuple>(a[kArgs]);
    if (!host::truthy(failures) || nb::len(args) < 1) return forward(original, a);
    nb::list kept;
    for (nb::handle record : args[0]) {
      nb::object get = record.attr("get");
      if (!is_failed_add(failures, get("memory_id"), get("event"))) kept.append(record);
    }
    if (nb::len(kept) == 0) return nb::none();
    return host::call_kw(original, nb::make_tuple(a[kSelf], kept), a[kKwargs]);
  });
}

// What the accounting replaced, in install order: (owner, attribute, original).
nb::list replaced_list() { return nb::borrow<nb::list>(this_module().attr("_insert_accounting")); }

}  // namespace

void install_insert_accounting() {
  nb::list replaced;
  auto replace = [&](nb::handle owner, const char* attr, nb::object (*wrap)(nb::object)) {
    nb::object original = nb::getattr(owner, attr, nb::none());
    if (original.is_none()) return;  // an engine without it has nothing to account for
    nb::setattr(owner, attr, wrap(original));
    replaced.append(nb::make_tuple(owner, attr, original));
  };
  try {
    replace(host::import_attr("mem0.memory.main", "AsyncMemory"), "_add_to_vector_store",
            wrap_async_add_to_store);
    replace(host::import_attr("mem0.memory.main", "Memory"), "_add_to_vector_store",
            wrap_sync_add_to_store);
    replace(store_class(), "insert", wrap_insert);
    replace(history_class(), "add_history", wrap_add_history);
    replace(history_class(), "batch_add_history", wrap_batch_add_history);
  } catch (...) {
    std::vector<std::function<void()>> undo;
    for (nb::handle entry : replaced)
      undo.push_back([entry = nb::borrow(entry)] { nb::setattr(entry[0], entry[1], entry[2]); });
    roll_back(undo);
    throw;
  }
  this_module().attr("_insert_accounting") = replaced;
}

void restore_insert_accounting() {
  nb::object recorded = this_module().attr("_insert_accounting");
  if (recorded.is_none()) return;
  StepRunner steps;
  for (nb::handle entry : replaced_list())
    steps.run([&] { nb::setattr(entry[0], entry[1], entry[2]); });
  steps.rethrow_first();
  this_module().attr("_insert_accounting") = nb::none();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue
