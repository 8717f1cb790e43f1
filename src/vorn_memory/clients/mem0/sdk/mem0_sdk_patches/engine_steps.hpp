// The engine's compute-only steps (entity extraction, lemmatising) in the lanes' step processes,
// and a write's lemmatising done there ahead of the engine's own call on the event loop.
#pragma once

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

// Names the engine's compute-only steps to the kernel's step processes, once per process.
void send_engine_steps_to_processes();

// Inside a library write: lemmatises the texts the engine is about to store (in the write lane's
// step process when one is up) so that the engine's own call on the event loop finds them done.
void lemmatize_ahead(nb::handle texts);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
