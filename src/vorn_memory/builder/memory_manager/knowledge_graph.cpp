/*
 * Makes the Neo4jGraphStoreConfig record and attaches two methods to it: one turns the settings
 * into a mapping for the builder, the other prints them with the password masked. The knowledge
 * graph builder's enable() accepts this record and passes the mapping on as keyword arguments.
 */
#include "vorn_memory/builder/memory_manager/knowledge_graph.hpp"

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::builder::memory_manager::knowledge_graph {

void bind(nb::module_& m) {
  // Read once at bind time, so the shared module must be importable by then, and a later change to
  // DEFAULTS does not reach the record.
  nb::object pool_default = host::import_attr(shared::kModule, "DEFAULTS")
                                .attr("knowledge_graph_neo4j_max_connection_pool_size");
  // Stored as given: a bad value surfaces where the Neo4j client is built.
  nb::object cls = host::make_record("Neo4jGraphStoreConfig",
                                     {{"uri", nb::object()},
                                      {"user", nb::object()},
                                      {"password", nb::object()},
                                      {"max_connection_pool_size", pool_default}},
                                     kModule);
  cls.attr("to_config_dict") = host::make_function(
      {"to_config_dict",
       "Neo4jGraphStoreConfig.to_config_dict",
       kModule,
       "Return the connection settings as a new mapping.",
       {detail::arg("self")}},
      [](host::Args& a) -> nb::object {
        nb::dict out;
        const nb::object& self = a[0];
        // These names are also the keyword names of the data store builder's neo4j() method, which
        // receives this mapping unpacked; a field renamed here must be renamed there. The password
        // is in this mapping as given.
        for (const char* f : {"uri", "user", "password", "max_connection_pool_size"}) {
          out[f] = self.attr(f);
        }
        return out;
      });
  // The text form never shows the password: records end up in logs and tracebacks.
  cls.attr("__repr__") = host::make_function(
      {"__repr__", "Neo4jGraphStoreConfig.__repr__", kModule,
       "The settings with the password masked.", {detail::arg("self")}},
      [](host::Args& a) -> nb::object {
        const nb::object& self = a[0];
        nb::object password = self.attr("password");
        // None stays visible, which tells a password that was not set from one that was. Any other
        // value, the empty string included, prints as '***', so not even its length shows.
        nb::object shown = password.is_none() ? nb::object(nb::none()) : nb::object(nb::str("***"));
        return nb::str("Neo4jGraphStoreConfig(uri={!r}, user={!r}, password={!r}, "
                       "max_connection_pool_size={!r})")
            .format(self.attr("uri"), self.attr("user"), shown,
                    self.attr("max_connection_pool_size"));
      });
  m.attr("Neo4jGraphStoreConfig") = cls;
  nb::list all;
  all.append("Neo4jGraphStoreConfig");
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::knowledge_graph
