/*
 * Builds the Python side of the store-scanner contract and two small native helpers. At import,
 * bind puts a record type for delete outcomes, the partition key function and a scanner protocol
 * class on the module. The protocol's methods are placeholders that do no paging or counting
 * themselves. The key function exposed to Python calls the C++ one, so both sides get identical
 * keys.
 */
#include "vorn_memory/memory_maintenance/store/scanner.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::memory_maintenance::store::scanner {

namespace {
constexpr const char* kModule = "vorn_memory.memory_maintenance.store.scanner";
using namespace nb::literals;
}  // namespace

// Role "user", source "u1" and target "a1" give "user:u1:a1". An empty part keeps its colon, so
// the key has the same layout for every input.
std::string build_memory_partition_lookup_key(std::string_view role, std::string_view source,
                                              std::string_view target) {
  std::string key(role);
  key += ':';
  key += source;
  key += ':';
  key += target;
  return key;
}

// An attribute set to None counts as absent. The null result is not Python's None, so test it with
// is_valid() before calling it.
nb::object probe_callable(nb::handle obj, const char* name) {
  nb::object value = nb::getattr(obj, name, nb::none());
  if (value.is_none() || !PyCallable_Check(value.ptr())) return nb::object();
  return value;
}

void bind(nb::module_& m) {
  m.doc() = "The store-scanner contract of scheduled memory maintenance.";
  nb::object set_t = nb::borrow(reinterpret_cast<PyObject*>(&PySet_Type));
  // Equivalent to writing set[str] in Python; it serves as the annotation of the four fields
  // below.
  nb::object set_of_str = set_t.attr("__class_getitem__")(
      nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  std::vector<host::RecordField> fields;
  for (const char* name : {"deleted_ids", "skipped_recheck_ids", "conflict_ids", "failed_ids"}) {
    fields.push_back({name, nb::object(), set_of_str, set_t});
  }
  m.attr("RetentionDeleteResult") = host::make_record("RetentionDeleteResult", fields, kModule);
  m.attr("RetentionDeleteResult").attr("__doc__") =
      "Outcome of one conditional retention delete: every candidate id lands in one set.";

  m.attr("build_memory_partition_lookup_key") = host::make_function(
      detail::spec(kModule, "build_memory_partition_lookup_key",
                   "The lookup key of one memory partition: role, source and target joined by "
                   "colons.",
                   {detail::kwonly("role"), detail::kwonly("source"), detail::kwonly("target")}),
      [](host::Args& a) -> nb::object {
        // The indexes follow the parameter order declared in the spec above, so reordering one
        // means reordering the other.
        std::string key = build_memory_partition_lookup_key(host::str(a[0]), host::str(a[1]),
                                                            host::str(a[2]));
        return host::text(key);
      });

  detail::ClassBuilder scanner("BaseMemoryMaintenanceStoreScanner", kModule);
  scanner.async_method(
      "scan_page",
      {detail::arg("self"), detail::kwonly("page"), detail::kwonly("page_size"),
       detail::kwonly("lookback_since", nb::none())},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Return one page of stored memory rows, sorted by role, source and target; an empty page "
      "ends the scan.");
  // The placeholder's None is the documented answer for a scanner without a count-only pass.
  scanner.async_method(
      "count_partition_sizes", {detail::arg("self"), detail::kwonly("lookback_since", nb::none())},
      [](host::Args) -> host::Coro { co_return nb::none(); },
      "Row counts per partition lookup key, or None when the scanner has no count-only pass.");
  // With typing.Protocol as base, a scanner can satisfy the contract by its methods alone, without
  // inheriting from this class.
  m.attr("BaseMemoryMaintenanceStoreScanner") =
      scanner.build("Pages through every stored memory row of a vector store.",
                    nb::make_tuple(host::import_attr("typing", "Protocol")));
}

}  // namespace vorn_memory::memory_maintenance::store::scanner
