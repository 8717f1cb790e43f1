// The orchestrator module's name and the settings it publishes, for every file of the module.
#pragma once

namespace vorn_memory::knowledge::orchestration::orchestrator {

inline constexpr const char* kModule = "vorn_memory.knowledge.orchestration.orchestrator";
inline constexpr int kDeleteListPageSize = 100;
inline constexpr int kMaintenanceSyncMaxAttempts = 3;
inline constexpr double kMaintenanceSyncRetryDelaySeconds = 0.1;
inline constexpr int kMaintenanceSyncConcurrency = 4;

}  // namespace vorn_memory::knowledge::orchestration::orchestrator
