// The library's own calls into a store client outside an engine build (the maintenance store's):
// while a scope lasts they log as an engine build of the library does. The rule lives with the
// engine's layer, which hands its hold over when the package loads; without one the calls log as
// the client writes.
#pragma once

#include <memory>

namespace vorn_memory::detail::elasticsearch {

// Takes the rule for as long as the returned hold lives; an empty hold where it cannot.
using OwnCallsHold = std::shared_ptr<void> (*)() noexcept;

void set_own_calls_hold(OwnCallsHold hold) noexcept;

class OwnClientCalls {
 public:
  OwnClientCalls() noexcept;
  OwnClientCalls(const OwnClientCalls&) = delete;
  OwnClientCalls& operator=(const OwnClientCalls&) = delete;

 private:
  std::shared_ptr<void> hold_;
};

}  // namespace vorn_memory::detail::elasticsearch
