// The persistent background event loops on which the engine's synchronous adapters resolve the
// awaitables of asynchronous invokers and components: a call made inside a library read runs on
// the reads' loop, every other call on the writes' loop.
#pragma once

#include "host/common.hpp"
#include "host/workers.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_runtime";
inline constexpr const char* kThreadName = "vorn-memory-mem0-runtime-loop";

// Runs the awaitable on the process-wide loop of the call's lane (started on first use) and
// blocks the calling thread until it is done; returns its result or raises its error here. Not
// from one of the loops' own threads.
nb::object run_awaitable_on_background_loop(nb::object awaitable);
// The adapters' bridge; the same runner.
nb::object run_awaitable_sync(nb::object awaitable);

// A model server that refused the credentials (its invoker's error with HTTP 401 or 403) is the
// library's Mem0AuthError naming the settings to check (OPENAI_API_KEY, the section's key), never
// a value: raised here, and kept in the operation's refusal record when one is open (the engine
// swallows its extraction's failures, so the client raises it once the engine has answered).
// `kind` names the model ("language model"), `section` the configuration section ("llm").
// Returns when `error` is no such refusal.
void raise_if_credentials_refused(nb::handle error, const char* kind, const char* section);

// Opens the operation's refusal record for the life of the guard (see above).
class CredentialRefusalRecord {
 public:
  CredentialRefusalRecord();
  // Raises the first refusal recorded so far, if any.
  void raise_recorded() const;

 private:
  nb::list record_;
  host::ContextVarScope scope_;
};

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_inference_runtime
