// Retrieval-time bookkeeping: the identifiers of the memories a search returned are batched and
// their "retrieved_at" written in the background, off the search path.
#pragma once

#include <chrono>
#include <string>

#include "host/common.hpp"

namespace vorn_memory::utils::retrieval {

inline constexpr const char* kModule = "vorn_memory.utils.retrieval";

inline constexpr double DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS = 0.05;
inline constexpr long long DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE = 100;
// A memory's retrieval time is rewritten at most this often. Each rewrite re-indexes the whole
// memory, vector included, on the node; retention counts in days, so a minute is exact enough.
inline constexpr double DEFAULT_RETRIEVAL_TOUCH_MIN_INTERVAL_SECONDS = 60.0;
inline constexpr long long DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS = 1000;
// The limit on writing pending retrieval times at close when the client names none of its own.
inline constexpr double DEFAULT_RETRIEVAL_TOUCH_DRAIN_TIMEOUT_SECONDS = 30.0;

// UTC ISO-8601 with exactly three digits of milliseconds and "Z": 2025-03-04T05:06:07.089Z.
std::string format_retrieved_at(std::chrono::system_clock::time_point when);

void bind(nb::module_& m);

}  // namespace vorn_memory::utils::retrieval
