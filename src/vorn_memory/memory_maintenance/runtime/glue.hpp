// Shared by the files of the maintenance runtime: the run's routines its binding publishes.
#pragma once

#include <memory>

#include "host/host.hpp"

namespace vorn_memory::memory_maintenance::runtime::glue {

host::Logger logger();

// Lease and clean-up.
host::Coro acquire_lease(nb::object scanner, nb::object scheduler_key);
// The coroutines here take `nb::object` by value so that each frame owns its references while
// suspended; a borrowed `nb::handle` could outlive the object it points to.
host::Coro release_lease(nb::object lease);
host::Coro cleanup_resource(nb::object resource, nb::object resource_name);

// Durable mirror retries: failed mirrors whose first persist failed, kept for one more try.
struct UnsavedMirrors;
// With `unsaved` given, a result whose write fails is also added to that list, and `vector_phase`
// tries it once more after the job.
host::Coro persist_failures(nb::object retry_store, nb::object result,
                            std::shared_ptr<UnsavedMirrors> unsaved = nullptr);

// One run.
nb::object build_knowledge_support(nb::handle memory_client, nb::handle config);
nb::object with_engine_mirror(nb::handle memory_client, nb::object coordinator);
// The two flags, not the enabled fields of `settings`, decide which phases run; `settings` still
// supplies the thresholds, limits and day counts. `knowledge_out` is filled before the job starts.
host::Coro vector_phase(nb::object memory_client, nb::object scanner, nb::object config,
                        nb::object settings, nb::object renew_lease,
                        std::shared_ptr<nb::object> knowledge_out, bool retention_enabled,
                        bool dedupe_enabled);
host::Coro history_phase(nb::object memory_client, nb::object settings, nb::object result,
                         nb::object enabled);
nb::object build_runner(nb::object inputs, nb::object settings, nb::object scanner_builder);

// Registration.
nb::object normalize_scheduler_key(nb::handle value);
nb::object clone_config(nb::handle config);
nb::object resolve_support(nb::handle config);
nb::object require_scanner(nb::handle config);
void register_one(nb::handle scheduler_key, nb::handle settings, nb::handle inputs,
                  nb::handle scanner_builder);
nb::object register_all(nb::handle support, nb::handle settings, nb::handle api_key,
                        nb::handle instruction, nb::handle host_name);
nb::object collapse_keys(nb::handle keys);
// Support is resolved before the settings, so a configuration with nothing to maintain returns
// None without reading the environment. Disabled settings also give None.
nb::object register_scheduler(nb::handle api_key, nb::handle instruction, nb::handle host_name,
                              nb::handle config, nb::handle settings_arg);
bool release_scheduler(nb::handle scheduler_key);

}  // namespace vorn_memory::memory_maintenance::runtime::glue
