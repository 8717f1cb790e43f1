/*
 * Publishes the engine's default root options to Python as a record class, a ready instance of it
 * and a function returning them as a new mapping. The values start in the C++ struct
 * Mem0BackendDefaults and become the record's field defaults. The configuration compiler reads the
 * instance by attribute, so the field names must stay in step with the names it asks for.
 */
#include "vorn_memory/backends/mem0/defaults.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::backends::mem0::defaults {

namespace {
constexpr const char* kModule = "vorn_memory.backends.mem0.defaults";
}

void bind(nb::module_& m) {
  m.attr("MEM0_VERSION_KEY") = MEM0_VERSION_KEY;
  m.attr("MEM0_HISTORY_DB_PATH_KEY") = MEM0_HISTORY_DB_PATH_KEY;
  m.attr("MEM0_BACKEND_DISABLE_GRAPH_KEY") = MEM0_BACKEND_DISABLE_GRAPH_KEY;

  // A default-constructed struct supplies the field defaults, so C++ and Python share one set of
  // values.
  const Mem0BackendDefaults plain;
  nb::object cls = host::make_record("Mem0BackendDefaults",
                                     {{"version", host::text(plain.version)},
                                      {"history_db_path", host::text(plain.history_db_path)},
                                      {"disable_graph", nb::bool_(plain.disable_graph)}},
                                     kModule);
  // The record's own values, not the defaults: a record built with a file path hands that out.
  cls.attr("to_backend_options") = host::make_function(
      detail::spec(kModule, "to_backend_options",
                   "Return the engine's root options as a new mapping.", {detail::arg("self")},
                   "Mem0BackendDefaults.to_backend_options"),
      [](host::Args& a) -> nb::object {
        nb::handle self = a[0];
        // Each call fills a new dictionary, so a caller can change the result without altering the
        // record.
        nb::dict out;
        out[MEM0_VERSION_KEY] = self.attr("version");
        out[MEM0_HISTORY_DB_PATH_KEY] = self.attr("history_db_path");
        out[MEM0_BACKEND_DISABLE_GRAPH_KEY] = self.attr("disable_graph");
        return out;
      });
  m.attr("Mem0BackendDefaults") = cls;
  // Built without arguments, so each field takes its declared default.
  m.attr("DEFAULT_MEM0_BACKEND_OPTIONS") = cls();

  m.attr("build_default_mem0_backend_options") =
      host::make_function({"build_default_mem0_backend_options",
                           "build_default_mem0_backend_options",
                           kModule,
                           "Return a new mapping of the engine's default root options.",
                           {}},
                          [](host::Args&) -> nb::object {
                            // Goes through the shared instance and its own method, so the key
                            // names are written in one place only.
                            return host::import_attr(kModule, "DEFAULT_MEM0_BACKEND_OPTIONS")
                                .attr("to_backend_options")();
                          });
  nb::list all;
  for (const char* name : {"DEFAULT_MEM0_BACKEND_OPTIONS", "MEM0_BACKEND_DISABLE_GRAPH_KEY",
                           "MEM0_HISTORY_DB_PATH_KEY", "MEM0_VERSION_KEY", "Mem0BackendDefaults",
                           "build_default_mem0_backend_options"}) {
    all.append(name);
  }
  // A star import takes just the names listed here.
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::backends::mem0::defaults
