#include "vorn_memory/detail/elasticsearch/own_calls.hpp"

#include <atomic>

namespace vorn_memory::detail::elasticsearch {

namespace {
std::atomic<OwnCallsHold> own_calls_hold{nullptr};
}  // namespace

void set_own_calls_hold(OwnCallsHold hold) noexcept { own_calls_hold.store(hold); }

OwnClientCalls::OwnClientCalls() noexcept {
  if (OwnCallsHold hold = own_calls_hold.load()) hold_ = hold();
}

}  // namespace vorn_memory::detail::elasticsearch
