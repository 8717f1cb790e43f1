// The engine's root options besides its provider sections, and their defaults. The builder reaches
// these names only through the default resolver, so engine constants stay in one place.
#pragma once

#include <string>

#include "host/common.hpp"

namespace vorn_memory::backends::mem0::defaults {

inline constexpr const char* MEM0_VERSION_KEY = "version";
inline constexpr const char* MEM0_HISTORY_DB_PATH_KEY = "history_db_path";
inline constexpr const char* MEM0_BACKEND_DISABLE_GRAPH_KEY = "disable_graph";

struct Mem0BackendDefaults {
  std::string version = "v1.1";
  // ":memory:" keeps the engine history off the disk.
  std::string history_db_path = ":memory:";
  bool disable_graph = true;
};

void bind(nb::module_& m);

}  // namespace vorn_memory::backends::mem0::defaults
