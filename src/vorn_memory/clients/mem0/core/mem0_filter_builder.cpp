/*
 * Combines two helpers into one call that yields a finished filter tree. The constructor creates a
 * strategy, which maps identifiers and scopes to a base tree, and an enhancer, which adds the
 * remaining conditions. A build asks the strategy first, then has the time range read from the
 * metadata, and hands both results to the enhancer. The constructor must have run, since the other
 * methods read both helpers from the instance.
 */
#include "vorn_memory/clients/mem0/core/mem0_filter_builder.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_builder {

namespace {
constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_filter_builder";
constexpr const char* kStrategyModule = "vorn_memory.clients.mem0.core.mem0_filter_strategy";
constexpr const char* kEnhancerModule = "vorn_memory.clients.mem0.core.mem0_filter_enhancer";
}  // namespace

void bind(nb::module_& m) {
  using detail::arg;
  using detail::opt;
  detail::ClassBuilder cls("Mem0FilterBuilder", kModule);
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    // The helper classes are imported when an instance is created, not in bind, so registering
    // this class does not need their modules to be loaded yet.
    a[0].attr("_strategy") = host::import_attr(kStrategyModule, "Mem0FilterStrategy")();
    a[0].attr("_enhancer") = host::import_attr(kEnhancerModule, "Mem0FilterEnhancer")();
    return nb::none();
  });
  cls.method("extract_time_range", {arg("self"), arg("metadata")},
             [](host::Args& a) { return a[0].attr("_enhancer").attr("extract_time_range")(a[1]); });
  cls.method("build_search_filters",
             {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes"), opt("metadata"),
              opt("app_id"), opt("keywords")},
             [](host::Args& a) -> nb::object {
               nb::handle self = a[0];
               nb::object base = self.attr("_strategy").attr("get_base_filters")(a[1], a[2], a[3]);
               // Without a base tree the time range is not even parsed.
               if (base.is_none()) return nb::none();
               // Goes through the instance's own method, so a subclass that overrides
               // extract_time_range is respected. A range that cannot be read raises here, before
               // any clause is added.
               nb::object range = self.attr("extract_time_range")(a[4]);
               nb::dict kwargs;
               kwargs["base_filters"] = base;
               // The metadata goes on whole, time bounds included; the enhancer leaves those two
               // keys out of its metadata clauses.
               kwargs["metadata"] = a[4];
               kwargs["app_id"] = a[5];
               kwargs["keywords"] = a[6];
               kwargs["start_time"] = range[0];
               kwargs["end_time"] = range[1];
               nb::object enhance = self.attr("_enhancer").attr("enhance_filters");
               nb::object out = host::call_kw(enhance, nb::tuple(), kwargs);
               return out;
             });
  m.attr("Mem0FilterBuilder") = cls.build(
      "Builds the complete engine filter tree of a search or listing, or None when the identifiers "
      "and scopes cannot be mapped.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_builder
