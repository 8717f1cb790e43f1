// Running language-model pipeline components for the engine: the registration checks, one
// engine request through a component, and the scope in which a memory component's invokers
// answer in the engine's JSON structure.
#pragma once

#include <exception>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner {

inline constexpr const char* kModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_component_runner";

// Returns when the object is an acceptable component; raises the host value error otherwise.
// Never calls the component.
void validate_lm_component(nb::handle lm_component);
// Exactly one of the two, and a component that passes validate_lm_component.
void validate_registered_lm_config(nb::handle lm_invoker, nb::handle lm_component);

// One engine request through the component; an awaitable result is resolved on the background
// loop, so the value returned is final.
nb::object invoke_lm_component(nb::handle lm_component, nb::handle messages,
                               nb::handle response_format, nb::handle tools,
                               nb::handle tool_choice, nb::handle runtime_kwargs);

// While open, each invoker of a memory component that has no response schema of its own carries
// a private copy of the engine's response schema; the invokers' locks are held throughout, so
// scopes over a shared invoker run one after another. Leaving restores only schemas still in
// place and always releases the locks.
class Mem0ResponseSchemaScope {
 public:
  explicit Mem0ResponseSchemaScope(nb::handle lm_component);  // enters; undoes itself on error
  Mem0ResponseSchemaScope(const Mem0ResponseSchemaScope&) = delete;
  Mem0ResponseSchemaScope& operator=(const Mem0ResponseSchemaScope&) = delete;
  ~Mem0ResponseSchemaScope();  // leaves if still open; errors are dropped

  // Restores and releases; raises the first restoration error once the locks are released.
  void leave();

 private:
  nb::list locks_;
  size_t held_ = 0;
  nb::list restorations_;
  bool open_ = false;
};

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_vorn_component_runner
