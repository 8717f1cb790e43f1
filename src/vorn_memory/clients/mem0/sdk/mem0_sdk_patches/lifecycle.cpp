// Installing and removing the patch layers under the one process-wide lock.
//
// Every install that completes hands back a claim on the layers its configuration needs, and each
// layer counts its claims: releasing a claim restores a layer only when no other claim holds it,
// so an engine that failed to build never takes away the layers a live engine was built with. An
// uninstall without a claim is the process-wide reset: every recorded layer is restored.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/held_lock.hpp"
#include "vorn_memory/backends/mem0/config_errors.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/engine_steps.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/glue.hpp"
#include "vorn_memory/detail/spacy_pipelines.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue {

namespace {

// The three layers, by the names claims and owner counts use.
constexpr const char* kElasticsearchLayer = "elasticsearch";
constexpr const char* kInferenceLayer = "vorn_inference";
constexpr const char* kMethodLayer = "mem0_main";

constexpr const char* kInferenceLayerFields[] = {"llm_provider", "embedder_provider",
                                                 "memory_config", "embedder_create"};

// Layer operations are reached through the module, so one swapped on it is the one that runs.
nb::object layer_op(nb::handle module, const char* name) { return module.attr(name); }

// The store's own part of its layer: the engine validates the store section with the store's
// configuration class, which takes the store's extension keys.
void store_config_op(const char* name) {
  host::import_attr("vorn_memory.clients.mem0.sdk.mem0_sdk_elasticsearch", name)();
}

bool layer_recorded(nb::handle stash, std::string_view layer) {
  if (layer == kElasticsearchLayer) return !stash.attr("elasticsearch_provider").is_none();
  if (layer == kInferenceLayer) return !stash.attr("llm_provider").is_none();
  return !stash.attr("mem0_main").is_none();
}

// Restores one recorded layer and forgets it; a restore that fails leaves the layer recorded, so
// a later uninstall retries exactly it.
void restore_layer(nb::handle module, nb::handle stash, std::string_view layer) {
  if (layer == kElasticsearchLayer) {
    nb::object recorded = stash.attr("elasticsearch_provider");
    if (recorded.is_none()) return;
    store_config_op("_restore_engine_config_class");
    restore_insert_accounting();
    layer_op(module, "_restore_elasticsearch_vector_factory")(recorded);
    stash.attr("elasticsearch_provider") = nb::none();
  } else if (layer == kInferenceLayer) {
    layer_op(module, "_restore_vorn_inference_patches")(stash);
    for (const char* field : kInferenceLayerFields) nb::setattr(stash, field, nb::none());
  } else {
    nb::object recorded = stash.attr("mem0_main");
    if (recorded.is_none()) return;
    layer_op(module, "_restore_mem0_main_add_and_metadata_filters")(recorded);
    stash.attr("mem0_main") = nb::none();
  }
}

bool nothing_recorded(nb::handle stash) {
  for (const char* layer : {kElasticsearchLayer, kInferenceLayer, kMethodLayer})
    if (layer_recorded(stash, layer)) return false;
  return true;
}

nb::dict owners(nb::handle module) { return nb::borrow<nb::dict>(module.attr("_layer_owners")); }

long owner_count(nb::handle module, const char* layer) {
  nb::object n = owners(module).attr("get")(layer, 0);
  return nb::cast<long>(n);
}

// Gives up one claim on each layer; a layer no claim holds any more is restored. Returns the
// first restore failure after trying every layer.
void drop_claims(nb::handle module, nb::handle stash, const Names& layers) {
  StepRunner steps;
  nb::dict counts = owners(module);
  for (const char* layer : {kElasticsearchLayer, kInferenceLayer, kMethodLayer}) {
    if (!contains_name(layers, layer)) continue;
    long left = std::max(0L, owner_count(module, layer) - 1);
    counts[layer] = left;
    if (left == 0) steps.run([&] { restore_layer(module, stash, layer); });
  }
  if (nothing_recorded(stash)) {
    module.attr("_stash") = nb::none();
    counts.clear();
  }
  steps.rethrow_first();
}

constexpr std::string_view kKeywordSearchWarning = "does not support keyword search";
constexpr std::string_view kValidationError = "Configuration validation error";
constexpr const char* kEngineLogger = "mem0.memory.main";
// The Elasticsearch client's retry and back-off notices, each with the failure's traceback, and
// urllib3's "Certificate did not match" on each attempt to an IP address the certificate does not
// carry: the build's own failure line says what happened and what to check instead.
constexpr const char* kTransportLoggers[] = {"elastic_transport.transport",
                                             "elastic_transport.node_pool", "urllib3.connection"};

// Builds of the library's own engines running on this thread, and the configuration of the
// innermost one (borrowed: the build holds it while it runs).
thread_local int own_builds_on_thread = 0;
thread_local PyObject* building_config = nullptr;

// The loggers the filter sits on while a build runs; absent ones are skipped.
std::vector<nb::object> build_loggers() {
  std::vector<nb::object> out;
  nb::object engine = nb::getattr(host::import("mem0.memory.main"), "logger", nb::none());
  if (!engine.is_none() && nb::hasattr(engine, "addFilter")) out.push_back(engine);
  nb::object get_logger = host::import_attr("logging", "getLogger");
  for (const char* name : kTransportLoggers) out.push_back(get_logger(name));
  return out;
}

bool keyword_search_warning_passes(nb::handle record) {
  nb::object msg = nb::getattr(record, "msg", nb::none());
  if (!host::is_text(msg) || !host::contains(msg, kKeywordSearchWarning)) return true;
  nb::object module = this_module();
  if (host::truthy(module.attr("_keyword_search_warned"))) return false;
  module.attr("_keyword_search_warned") = true;
  return true;
}

}  // namespace

bool own_build_record_passes(nb::handle record) noexcept {
  if (own_builds_on_thread == 0) return true;
  try {
    const std::string name = host::utf8(nb::str(record.attr("name")));
    if (name == kEngineLogger) {
      nb::object msg = nb::getattr(record, "msg", nb::none());
      if (host::is_text(msg) && host::contains(msg, kValidationError)) {
        // Pydantic echoes the section it refused, secrets included (a shortened echo shows a
        // key's tail): the line keeps what is wrong and drops the values.
        nb::handle config = building_config ? nb::handle(building_config) : nb::handle();
        record.attr("msg") = host::text(backends::mem0::config_errors::scrub_engine_text(
            record.attr("getMessage")(), config));
        record.attr("args") = nb::none();
      }
      if (!keyword_search_warning_passes(record)) return false;
    }
    const long level = nb::cast<long>(record.attr("levelno"));
    if (level <= 10) return true;
    const bool transport = name != kEngineLogger;
    if (!transport && nb::getattr(record, "exc_info", nb::none()).is_none()) return true;
    relog_at_debug(record);
    return false;
  } catch (...) {
    return true;  // a filter that fails would fail the engine's logging call
  }
}

nb::object install_patches(nb::handle config, nb::handle options) {
  nb::object module = this_module();
  layer_op(module, "assert_mem0_sdk_patch_compatibility")();
  detail::share_spacy_pipelines_with_engine();
  send_engine_steps_to_processes();
  nb::object opts = host::truthy(options) ? nb::borrow(options) : default_options();
  nb::object store = extract_provider(config, "vector_store");
  if (store.is_none()) store = extract_provider(config, "memory_store");
  nb::object llm = extract_provider(config, "llm");
  nb::object embedder = extract_provider(config, "embedder");
  bool wants_methods = host::truthy(opts.attr("enable_custom_fact_extraction_prompt")) ||
                       host::truthy(opts.attr("enable_nested_metadata_filters"));

  host::HeldLock guard(module.attr("_patch_lock"));
  nb::object stash = module.attr("_stash");
  if (stash.is_none()) {
    stash = module.attr("_SDKCompatPatchStash")();
    module.attr("_stash") = stash;
    owners(module).clear();
  }
  Names claimed;
  auto claim = [&](const char* layer) {
    owners(module)[layer] = owner_count(module, layer) + 1;
    claimed.push_back(layer);
  };
  try {
    if (host::text_equals(store, kElasticsearchProvider)) {
      if (stash.attr("elasticsearch_provider").is_none()) {
        nb::object entry = layer_op(module, "_install_elasticsearch_vector_factory_patch")();
        try {
          install_insert_accounting();
          try {
            store_config_op("_install_engine_config_class");
          } catch (...) {
            roll_back({[] { restore_insert_accounting(); }});
            throw;
          }
        } catch (...) {
          roll_back({[&] { layer_op(module, "_restore_elasticsearch_vector_factory")(entry); }});
          throw;
        }
        stash.attr("elasticsearch_provider") = entry;
      }
      claim(kElasticsearchLayer);
    }
    if (host::text_equals(llm, kVornInferenceProvider) ||
        host::text_equals(embedder, kVornInferenceProvider)) {
      if (stash.attr("llm_provider").is_none()) {
        nb::object layer = layer_op(module, "_install_vorn_inference_patches")();
        for (const char* field : kInferenceLayerFields)
          nb::setattr(stash, field, layer.attr(field));
      }
      claim(kInferenceLayer);
    }
    if (stash.attr("mem0_main").is_none())
      stash.attr("mem0_main") = layer_op(module, "_install_mem0_main_patches")(opts);
    if (wants_methods && !stash.attr("mem0_main").is_none()) claim(kMethodLayer);
  } catch (...) {
    // A failed install holds nothing: the layers only it needed go again, the others stay with
    // their owners. Its own failure is the one that propagates.
    roll_back({[&] { drop_claims(module, stash, claimed); }});
    throw;
  }
  return module.attr("_SDKCompatPatchClaim")(stash, names_tuple(claimed));
}

void uninstall_patches(nb::handle claim) {
  nb::object module = this_module();
  host::HeldLock guard(module.attr("_patch_lock"));
  nb::object stash = module.attr("_stash");
  if (!claim.is_none()) {
    // A claim is given up once, and only against the record it was taken on: after a reset the
    // layers belong to newer claims.
    if (host::truthy(claim.attr("released"))) return;
    claim.attr("released") = true;
    if (stash.is_none() || !claim.attr("stash").is(stash)) return;
    drop_claims(module, stash, names_of(claim.attr("layers")));
    return;
  }
  if (stash.is_none()) return;
  StepRunner steps;
  for (const char* layer : {kElasticsearchLayer, kInferenceLayer, kMethodLayer})
    steps.run([&] { restore_layer(module, stash, layer); });
  steps.rethrow_first();
  module.attr("_stash") = nb::none();
  owners(module).clear();
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches::glue

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

// The filter sits on the engine's and the transport's loggers only while some build of the
// library runs; the count of those builds, across threads, changes under its own lock.
OwnEngineBuild::OwnEngineBuild(nb::handle config) noexcept
    : outer_config_(glue::building_config) {
  try {
    nb::object module = glue::this_module();
    host::HeldLock guard(module.attr("_own_engine_build_lock"));
    const long builds = nb::cast<long>(module.attr("_own_engine_builds"));
    if (builds == 0) {
      for (nb::handle logger : glue::build_loggers())
        logger.attr("addFilter")(module.attr("_own_engine_build_records"));
    }
    module.attr("_own_engine_builds") = nb::int_(builds + 1);
    counted_ = true;
  } catch (...) {
    // A record that cannot be filtered is only logged as the engine wrote it; the build goes on.
  }
  glue::building_config = config.ptr();
  ++glue::own_builds_on_thread;
}

OwnEngineBuild::~OwnEngineBuild() {
  --glue::own_builds_on_thread;
  glue::building_config = outer_config_;
  if (!counted_) return;
  try {
    nb::object module = glue::this_module();
    host::HeldLock guard(module.attr("_own_engine_build_lock"));
    const long builds = nb::cast<long>(module.attr("_own_engine_builds")) - 1;
    module.attr("_own_engine_builds") = nb::int_(builds);
    if (builds == 0) {
      for (nb::handle logger : glue::build_loggers())
        logger.attr("removeFilter")(module.attr("_own_engine_build_records"));
    }
  } catch (...) {
    // Nowhere to report it from a destructor; the filter passes everything outside a build.
  }
}

std::shared_ptr<void> hold_own_engine_build() noexcept {
  try {
    return std::make_shared<OwnEngineBuild>(nb::none());
  } catch (...) {
    return {};  // the calls then log as the client writes
  }
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
