#include "vorn_memory/detail/elasticsearch/visibility.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "host/context_vars.hpp"
#include "host/host.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"

namespace vorn_memory::detail::elasticsearch {

namespace {

constexpr const char* kPoolAttr = "_REFRESH_POOL";
// One refresh per store and loop runs at a time, so a few threads serve every loop of a process.
constexpr int kRefreshThreads = 4;
constexpr const char* kRefreshStateKey = "write_visibility_refresh";

nb::object asyncio_attr(const char* name) {
  return nb::borrow(host::cached_attr("asyncio", name));
}

nb::object deferral_var() {
  return nb::borrow(host::cached_attr(kStoreModule, "_DEFERRED_REFRESH"));
}

}  // namespace

nb::object make_refresh_deferral_var() {
  return host::context_var("vorn_memory_deferred_refresh");
}

RefreshDeferral open_refresh_deferral() {
  nb::dict stores;
  return {deferral_var().attr("set")(stores), stores};
}

nb::list close_refresh_deferral(const RefreshDeferral& deferral) {
  deferral_var().attr("reset")(deferral.token);
  // A copy: the stores are walked after the mapping is let go.
  PyObject* stores = PySequence_List(deferral.stores.attr("values")().ptr());
  if (!stores) throw nb::python_error();
  return nb::steal<nb::list>(stores);
}

bool refresh_deferral_open() { return !deferral_var().attr("get")().is_none(); }

bool defer_refresh_of(nb::handle store) {
  nb::object deferred = deferral_var().attr("get")();
  if (deferred.is_none()) return false;
  deferred[nb::int_(reinterpret_cast<std::uintptr_t>(store.ptr()))] = store;
  return true;
}

nb::object refresh_pool() {
  nb::object module = host::import(kStoreModule);
  nb::object pool = nb::getattr(module, kPoolAttr, nb::none());
  if (!pool.is_none()) return pool;
  nb::object made = host::import_attr("concurrent.futures", "ThreadPoolExecutor")(
      nb::arg("max_workers") = kRefreshThreads,
      nb::arg("thread_name_prefix") = "vorn-memory-refresh");
  // Making it ran host code: another thread may have made one meanwhile (this one has no thread).
  pool = nb::getattr(module, kPoolAttr, nb::none());
  if (!pool.is_none()) return pool;
  nb::setattr(module, kPoolAttr, made);
  return made;
}

nb::object submit_own_request(nb::object job) {
  nb::object quiet_job = nb::cpp_function([job]() -> nb::object {
    OwnClientCalls quiet;
    return job();
  });
  return refresh_pool().attr("submit")(quiet_job);
}

namespace {

// One refresh of the store, started once `previous` (the refresh before it) has finished.
host::Coro refresh_after(nb::object state, nb::object store, nb::object previous) {
  if (!previous.is_none()) {
    nb::list earlier;
    earlier.append(previous);
    co_await asyncio_attr("wait")(earlier);
  }
  state["started"] = asyncio_attr("current_task")();
  nb::object loop = asyncio_attr("get_running_loop")();
  co_await loop.attr("run_in_executor")(refresh_pool(), store.attr("_refresh_collection"));
  co_return nb::none();
}

// A refresh of the store that starts after this call: the next one when it has not started yet
// (it shows these writes too), else a new one after the running one.
host::Coro refresh_for_writes(nb::object store) {
  nb::object state = host::loop_state(
      store, host::LoopStateKind{.key = kRefreshStateKey,
                                 .make = [](nb::handle) -> nb::object { return nb::dict(); }});
  nb::object last = state.attr("get")("last");
  const bool pending = !last.is_none() && !host::truthy(last.attr("done")());
  nb::object refresh;
  if (pending && !state.attr("get")("started").is(last)) {
    refresh = last;
  } else {
    nb::object previous = pending ? last : nb::object(nb::none());
    refresh = asyncio_attr("ensure_future")(
        refresh_after(state, store, previous).into_host("ElasticsearchDB._refresh_for_writes"));
    state["last"] = refresh;
  }
  // Shared with the other writers: one that gives up does not stop it.
  co_await asyncio_attr("shield")(refresh);
  co_return nb::none();
}

}  // namespace

host::Coro make_writes_visible(nb::list stores) {
  for (nb::handle store : stores) {
    try {
      co_await refresh_for_writes(nb::borrow(store));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      host::Logger(host::import_attr(kStoreModule, "logger"))
          .warning("mem0_sdk_elasticsearch_refresh_after_write_failed error_type=%s",
                   host::text(host::type_name(e.value())));
    }
  }
  co_return nb::none();
}

host::Coro visible_writes(nb::object awaitable, nb::object written) {
  if (refresh_deferral_open()) {
    // The owner's deferral also holds stores written before: more than this write, never less.
    nb::object open = deferral_var().attr("get")();
    nb::object result;
    std::exception_ptr failure;
    try {
      result = co_await std::move(awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!written.is_none()) written.attr("extend")(host::list_copy(open.attr("values")()));
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }
  RefreshDeferral deferral = open_refresh_deferral();
  nb::object result;
  std::exception_ptr failure;
  bool ordinary = true;
  try {
    result = co_await std::move(awaitable);
  } catch (nb::python_error& e) {
    failure = std::current_exception();
    ordinary = e.matches(PyExc_Exception);
  } catch (...) {
    failure = std::current_exception();
    ordinary = false;
  }
  nb::list stores = close_refresh_deferral(deferral);
  if (!written.is_none()) written.attr("extend")(stores);
  // A failed call may still have written: what it wrote is shown too.
  if (ordinary) co_await make_writes_visible(stores);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

void reset_refresh_pool_after_fork() {
  nb::object module = host::import(kStoreModule);
  if (nb::hasattr(module, kPoolAttr)) nb::setattr(module, kPoolAttr, nb::none());
}

}  // namespace vorn_memory::detail::elasticsearch
