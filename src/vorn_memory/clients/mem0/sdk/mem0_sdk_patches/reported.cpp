// Failures the host was told of already, and the engine's own lines about them.
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

namespace {

constexpr const char* kReportedMark = "_vorn_memory_reported";
constexpr const char* kEngineLogger = "mem0.memory.main";

}  // namespace

namespace glue {

void relog_at_debug(nb::handle record) {
  nb::object logger = host::import_attr("logging", "getLogger")(record.attr("name"));
  if (!host::truthy(logger.attr("isEnabledFor")(10))) return;
  nb::object copy = host::import_attr("copy", "copy")(record);
  copy.attr("levelno") = 10;
  copy.attr("levelname") = "DEBUG";
  logger.attr("handle")(copy);
}

bool reported_record_passes(nb::handle record) noexcept {
  try {
    if (nb::cast<long>(record.attr("levelno")) <= 10) return true;
    // The engine logs a failure from the block that handles it: the handled exception is the
    // failure the line is about.
    nb::object handled = host::import_attr("sys", "exception")();
    if (handled.is_none() || !nb::hasattr(handled, kReportedMark)) return true;
    relog_at_debug(record);
    return false;
  } catch (...) {
    return true;  // a filter that fails would fail the engine's logging call
  }
}

}  // namespace glue

void mark_reported_to_host(nb::handle error) noexcept {
  try {
    nb::setattr(error, kReportedMark, nb::bool_(true));
    // addFilter adds a filter once however often it is called.
    host::import_attr("logging", "getLogger")(kEngineLogger)
        .attr("addFilter")(glue::this_module().attr("_reported_error_records"));
  } catch (...) {
    // Unmarked, the engine's line stays beside the host's: two lines, nothing lost.
  }
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
