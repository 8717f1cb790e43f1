#include "vorn_memory/clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete {

namespace {

nb::object make_partial_bulk_delete_error() {
  detail::ClassBuilder c("PartialBulkDeleteError", kModule);
  c.method("__init__",
           {detail::arg("self"), detail::arg("message"), detail::arg("successful_ids"),
            detail::arg("ambiguous_ids")},
           [](host::Args& a) -> nb::object {
             nb::handle(PyExc_RuntimeError).attr("__init__")(a[0], a[1]);
             // Its own copy: the raiser keeps adding to the set it passed.
             a[0].attr("successful_ids") = host::import_attr("builtins", "set")(a[2]);
             a[0].attr("ambiguous_ids") = a[3];
             return nb::none();
           });
  return c.build(
      "A bulk delete stopped at a batch without a trustworthy answer: `successful_ids` were "
      "acknowledged by earlier batches, `ambiguous_ids` are the failing batch's ids.",
      nb::make_tuple(nb::handle(PyExc_RuntimeError)));
}

}  // namespace

void bind(nb::module_& m) { m.attr("PartialBulkDeleteError") = make_partial_bulk_delete_error(); }

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_bulk_delete
