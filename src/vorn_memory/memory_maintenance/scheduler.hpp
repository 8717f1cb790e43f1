// The weekly maintenance scheduler: one daemon thread with its own event loop per maintained
// store, and the process-wide registry that shares one scheduler among the managers of a store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::memory_maintenance::scheduler {

inline constexpr const char* kModule = "vorn_memory.memory_maintenance.scheduler";

inline constexpr double _SCHEDULER_POLL_INTERVAL_SEC = 30.0;
inline constexpr double _SCHEDULER_RUN_TIMEOUT_SEC = 3600.0;
// How long the exit hook waits for each scheduler thread.
inline constexpr double _SCHEDULER_EXIT_WAIT_SEC = 1.0;
// How long a scheduler's stop waits for a running pass to reach its next safe point (the next
// scan page or delete batch, where the lease is renewed) before it cancels the pass; the
// cancelled pass then gets _SCHEDULER_EXIT_WAIT_SEC more to give its lease back.
inline constexpr double _SCHEDULER_STOP_WAIT_SEC = 5.0;
inline constexpr std::int64_t kMissedRunGraceMicros = 15LL * 60 * 1000000;
inline constexpr std::int64_t kRetryIntervalMicros = 60LL * 1000000;
inline constexpr const char* _SCHEDULER_THREAD_NAME_PREFIX = "memory-maintenance";
inline constexpr std::size_t _SCHEDULER_THREAD_NAME_DIGEST_LENGTH = 12;

// "memory-maintenance-" and the first 12 characters after the key's last ":".
std::string build_scheduler_thread_name(std::string_view scheduler_key);

// The scheduled minute as "%Y-%m-%dT%H:%M".
std::string format_run_token(int year, int month, int day, int hour, int minute);

// What one poll does, from the elapsed times the host measured (microseconds).
enum class CycleDecision { NotDue, AlreadyCompleted, BackingOff, Run };

struct CycleInput {
  std::optional<std::int64_t> since_scheduled;  // none: the settings report nothing due
  std::string run_token;
  std::optional<std::string> completed_run_token;
  std::optional<std::string> last_attempt_token;
  std::optional<std::int64_t> since_last_attempt;  // none: no attempt recorded
};

CycleDecision decide_cycle(const CycleInput& in);

// The back-off test on its own: an attempt of this token started less than a minute ago.
bool was_recently_attempted(const std::optional<std::string>& last_attempt_token,
                            std::optional<std::int64_t> since_last_attempt,
                            const std::string& run_token);

// Whether the scheduler whose thread calls this has been told to stop: a pass it runs ends at its
// next safe point. False outside a scheduler thread (a run started by hand).
bool stop_requested_here();

void bind(nb::module_& m);

}  // namespace vorn_memory::memory_maintenance::scheduler
