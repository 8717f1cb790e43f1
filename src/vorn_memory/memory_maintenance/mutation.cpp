/*
 * Builds the Python classes through which maintenance changes are mirrored into a second data
 * store. Two of them are protocols whose bodies only answer None, so real behaviour comes from the
 * objects that implement them. The durable coordinator is the one class with logic: it awaits the
 * coordinator it wraps, looks at the failed lists of the result and, when either has rows, awaits
 * a callback with that result before returning it.
 */
#include "vorn_memory/memory_maintenance/mutation.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::memory_maintenance::mutation {

namespace {

using namespace nb::literals;
constexpr const char* kModule = "vorn_memory.memory_maintenance.mutation";

// The arguments are taken by value, so the coroutine keeps its own references while it is
// suspended. If the wrapped coordinator raises, there is no result and the callback is not called.
host::Coro durable_synchronize(nb::object self, nb::object updated, nb::object deleted) {
  nb::object inner = self.attr("_coordinator");
  nb::object result = co_await inner.attr("synchronize_maintenance_mutations")(
      "updated_memories"_a = updated, "deleted_memories"_a = deleted);
  // One failed row in either list is enough. With three updates mirrored and one delete failed,
  // the callback gets the whole result, the three good rows included.
  if (host::truthy(result.attr("failed_updated_memories")) ||
      host::truthy(result.attr("failed_deleted_memories"))) {
    // Awaited before the result goes back, so an error in the callback reaches the caller in place
    // of the result.
    co_await self.attr("_persist_failures")(result);
  }
  co_return result;
}

// Basing a class on typing.Protocol makes it a structural contract: an object fits by having the
// methods, without inheriting from it.
nb::object protocol_base() { return host::import_attr("typing", "Protocol"); }

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Synchronisation of maintenance changes with another data store.";
  nb::object list_t = nb::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
  std::vector<host::RecordField> result_fields;
  for (const char* name : {"synchronized_updated_memories", "failed_updated_memories",
                           "synchronized_deleted_memories", "failed_deleted_memories"}) {
    // Callers may name only some of the fields, as the graph reconciling pass does with the two
    // failed lists; the list type given here supplies the rest.
    result_fields.push_back({name, nb::object(), nb::object(), list_t});
  }
  m.attr("MemoryMaintenanceMutationResult") =
      host::make_record("MemoryMaintenanceMutationResult", result_fields, kModule);
  m.attr("MemoryMaintenanceMutationResult").attr("__doc__") =
      "Outcome of one synchronisation batch, row by row.";

  nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  m.attr("MemoryMaintenanceMutationRetry") = host::make_record(
      "MemoryMaintenanceMutationRetry",
      {{"record_id", nb::object(), nb::borrow(str_t)},
       {"action", nb::object(), nb::borrow(str_t)},
       {"memory", nb::object()}},
      kModule);
  m.attr("MemoryMaintenanceMutationRetry").attr("__doc__") =
      "One durable retry of a failed maintenance mirror (action 'replace' or 'delete').";

  detail::ClassBuilder store("MemoryMaintenanceMutationRetryStore", kModule);
  // The body is a placeholder that completes with None, as are the other protocol methods below.
  store.async_method(
      "persist_maintenance_mutation_failures", {detail::arg("self"), detail::arg("result")},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Store every failed row of the result as a pending retry.");
  store.async_method(
      "load_maintenance_mutation_retries", {detail::arg("self"), detail::arg("limit")},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Return at most `limit` pending retries without removing them.");
  // Loading leaves the retries in place, so this separate step is what ends them; a replay cut
  // short before it finds the same records again.
  store.async_method(
      "resolve_maintenance_mutation_retries", {detail::arg("self"), detail::arg("record_ids")},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Remove the retries with these record ids.");
  m.attr("MemoryMaintenanceMutationRetryStore") =
      store.build("Persists and replays failed external maintenance mutations.",
                  nb::make_tuple(protocol_base()));

  detail::ClassBuilder coordinator("MemoryMaintenanceMutationCoordinator", kModule);
  coordinator.async_method(
      "synchronize_maintenance_mutations",
      {detail::arg("self"), detail::kwonly("updated_memories"), detail::kwonly("deleted_memories")},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Mirror successful vector-memory maintenance changes into another data store.");
  m.attr("MemoryMaintenanceMutationCoordinator") = coordinator.build(
      "Synchronises successful vector-memory maintenance mutations with another data store.",
      nb::make_tuple(protocol_base()));

  // Takes the same keyword-only call as the protocol above, so it can stand wherever a plain
  // coordinator is expected.
  detail::ClassBuilder durable("DurableMemoryMaintenanceMutationCoordinator", kModule);
  // Declaring slots takes away weak references unless __weakref__ is listed too.
  durable.slots({"_coordinator", "_persist_failures", "__weakref__"});
  durable.method(
      "__init__",
      {detail::arg("self"), detail::kwonly("coordinator"), detail::kwonly("persist_failures")},
      [](host::Args& a) -> nb::object {
        // Arguments arrive in the order of the signature: index 1 is the coordinator, index 2 the
        // callback. The attribute names must match both the slots and the reads in
        // durable_synchronize.
        a[0].attr("_coordinator") = a[1];
        a[0].attr("_persist_failures") = a[2];
        return nb::none();
      });
  durable.async_method(
      "synchronize_maintenance_mutations",
      {detail::arg("self"), detail::kwonly("updated_memories"), detail::kwonly("deleted_memories")},
      [](host::Args a) -> host::Coro { return durable_synchronize(a[0], a[1], a[2]); },
      "Mirror through the wrapped coordinator, then persist the outcome when any row failed.");
  m.attr("DurableMemoryMaintenanceMutationCoordinator") =
      durable.build("A coordinator that hands every outcome with failed mirrors to a callback.");
}

}  // namespace vorn_memory::memory_maintenance::mutation
