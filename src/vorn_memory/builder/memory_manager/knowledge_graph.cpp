#include "vorn_memory/builder/memory_manager/knowledge_graph.hpp"

#include "host/host.hpp"
#include "vorn_memory/builder/memory_manager/shared.hpp"

namespace vorn_memory::builder::memory_manager::knowledge_graph {

void bind(nb::module_& m) {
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
       {shared::arg("self")}},
      [](host::Args& a) -> nb::object {
        nb::dict out;
        for (const char* f : {"uri", "user", "password", "max_connection_pool_size"}) {
          out[f] = a[0].attr(f);
        }
        return out;
      });
  m.attr("Neo4jGraphStoreConfig") = cls;
  nb::list all;
  all.append("Neo4jGraphStoreConfig");
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::knowledge_graph
