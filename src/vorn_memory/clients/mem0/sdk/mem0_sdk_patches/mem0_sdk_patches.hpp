// Run-time patches of the memory engine (mem0): the system's store and inference providers in the
// engine's factories, a relaxed engine configuration, custom fact-extraction prompts on add and
// nested metadata filters, installed and removed as recorded layers under one process-wide lock.
//
// The module loads the engine's factory module, so it is built lazily (on first import), never
// with the package.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_patches";

inline constexpr const char* kSupportedRange = ">=0.1.117,<3.0.0";
inline constexpr const char* kValidatedVersion = "2.0.1";

inline constexpr const char* kElasticsearchProvider = "elasticsearch";
inline constexpr const char* kElasticsearchVectorClass =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch.ElasticsearchDB";
inline constexpr const char* kVornInferenceProvider = "vorn_inference";
inline constexpr const char* kVornInferenceModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference";
inline constexpr const char* kVornInferenceEmbeddingModule =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding";
inline constexpr const char* kVornInferenceLlmClass =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference.Mem0VornInferenceLLM";
inline constexpr const char* kVornInferenceEmbedderClass =
    "vorn_memory.clients.mem0.sdk.mem0_sdk_vorn_inference_embedding.Mem0VornInferenceEmbedder";

using Names = std::vector<std::string>;

const Names& expected_memory_add_params();
const Names& expected_async_memory_add_params();
const Names& optional_async_memory_add_params();
const Names& expected_process_metadata_filters_params();
const Names& expected_embedder_factory_create_params();
// Private engine surfaces the in-process client relies on beyond the patched ones.
const Names& expected_remove_memory_from_entity_store_params();
const Names& expected_memory_item_fields();
const Names& removed_v2_config_keys();
const Names& legacy_custom_instruction_keys();
const Names& metadata_filter_operators();

// A version key: the first three runs of decimal digits, zeros appended. Each part is kept as its
// digits without leading zeros ("0" for zero), so arbitrarily long runs compare exactly.
class VersionKey {
 public:
  static VersionKey parse(std::string_view raw_version);
  VersionKey(std::string major, std::string minor, std::string patch);
  const std::array<std::string, 3>& parts() const { return parts_; }
  // -1, 0 or 1, element by element from the left.
  int compare(const VersionKey& other) const;
  bool operator<(const VersionKey& o) const { return compare(o) < 0; }
  bool operator>=(const VersionKey& o) const { return compare(o) >= 0; }
  bool operator==(const VersionKey& o) const { return compare(o) == 0; }

 private:
  std::array<std::string, 3> parts_;
};

bool is_v2_or_newer(std::string_view installed_version);
// The refusal text for a version outside the supported range; nullopt when supported.
std::optional<std::string> unsupported_version_message(std::string_view installed_version);

// ('a', 'b') / ('a',) / (): how parameter lists appear in messages.
std::string render_name_tuple(const Names& names);
// The refusal text when `actual` is neither `expected` nor `expected` without one optional name;
// nullopt when it matches.
std::optional<std::string> signature_mismatch_message(const std::string& name, const Names& actual,
                                                      const Names& expected,
                                                      const Names& optional_params = {});

// "Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields".
std::string missing_model_fields_message(const std::string& name, const Names& fields);
// "Incompatible Mem0 SDK: <name> is missing".
std::string missing_surface_message(const std::string& name);

std::string compatibility_note(std::string_view requirement);

// One manifest row before its compatibility note is built.
struct PatchRow {
  const char* patch_id;
  const char* purpose;
  const char* patched_surface;
  const char* install_condition;
  const char* requirement;
  const char* upstream_path;
};
const std::array<PatchRow, 6>& patch_rows();

// The engine's private timestamp normaliser, or the module's own copy of its rule where the
// installed engine has none.
nb::object timestamp_normaliser();

// Marks `error` as told to the host already, by a line of its own that names what to change (a
// model server refusing JSON mode) or by the failed operation's line: while the engine handles
// it, the engine's own lines about it go to DEBUG, so one failure logs one line. The engine's
// lines about anything else pass as always.
void mark_reported_to_host(nb::handle error) noexcept;

// Held by the library around each engine it builds, with the configuration it is built from.
// While one runs, records of the build's own thread are thinned: the engine's warning that the
// library's store has no keyword search passes once per process; its echo of a configuration it
// refused loses the values (secrets among them); the Elasticsearch client's retry notices and
// tracebacks go to DEBUG, the library's own line naming what failed. Engines the host builds
// itself log as always, and the loggers are left as the host set them.
class OwnEngineBuild {
 public:
  explicit OwnEngineBuild(nb::handle config) noexcept;
  ~OwnEngineBuild();
  OwnEngineBuild(const OwnEngineBuild&) = delete;
  OwnEngineBuild& operator=(const OwnEngineBuild&) = delete;

 private:
  bool counted_ = false;
  PyObject* outer_config_ = nullptr;
};

// An engine build's logging rule, with no configuration, held for as long as the result lives: the
// maintenance store's client calls take it.
std::shared_ptr<void> hold_own_engine_build() noexcept;

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
