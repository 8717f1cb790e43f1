// Plain rules of the engine patches: constants, version keys, parameter-list checks, the manifest.
#include <algorithm>

#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches {

// Order counts here: signature_mismatch_message compares whole lists, so the same names in another
// order are a mismatch. "self" is part of the list, so it fits the parameters of the function on
// the class; a list taken from a bound method would lack it.
const Names& expected_memory_add_params() {
  static const Names names{"self",     "messages", "user_id",     "agent_id", "run_id",
                           "metadata", "infer",    "memory_type", "prompt"};
  return names;
}
const Names& expected_async_memory_add_params() {
  // Built from the synchronous list, so a change there carries over to this one. The extra name
  // goes last because position is part of the comparison.
  static const Names names = [] {
    Names n = expected_memory_add_params();
    n.push_back("llm");
    return n;
  }();
  return names;
}
// As the optional names of signature_mismatch_message, this lets an asynchronous add without "llm"
// pass as well as one that has it.
const Names& optional_async_memory_add_params() {
  static const Names names{"llm"};
  return names;
}
const Names& expected_process_metadata_filters_params() {
  static const Names names{"self", "metadata_filters"};
  return names;
}
const Names& expected_embedder_factory_create_params() {
  static const Names names{"provider_name", "config", "vector_config"};
  return names;
}
const Names& expected_remove_memory_from_entity_store_params() {
  static const Names names{"self", "memory_id", "filters"};
  return names;
}
const Names& expected_memory_item_fields() {
  static const Names names{"id", "memory", "hash", "created_at", "updated_at"};
  return names;
}
// custom_fact_extraction_prompt stands both here and in legacy_custom_instruction_keys; an edit to
// one list calls for a look at the other.
const Names& removed_v2_config_keys() {
  static const Names names{"vorn_disable_mem0_graph", "graph_store", "enable_graph",
                           "custom_fact_extraction_prompt", "custom_update_memory_prompt"};
  return names;
}
const Names& legacy_custom_instruction_keys() {
  // The update-memory prompt is another thing than the extraction instruction: never promoted.
  static const Names names{"custom_fact_extraction_prompt"};
  return names;
}
const Names& metadata_filter_operators() {
  // Copied from the shared request-check table, so both places know the same operators. The copy
  // is made on the first call and kept.
  static const Names names(vorn_memory::detail::kFilterOperators.begin(),
                           vorn_memory::detail::kFilterOperators.end());
  return names;
}

namespace {

// Strips leading zeros, so that a longer run is a larger number: "007" becomes "7", while "000"
// and an empty run become "0". The number stays text, so a run of any length can be held without
// overflow.
std::string normalise_digits(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// The lowest version accepted; 0.1.117 itself passes.
const VersionKey& min_supported() {
  static const VersionKey key("0", "1", "117");
  return key;
}
// The first version refused: 2.9.9 is below it, 3.0.0 is not. As parse ignores suffixes, a
// 3.0.0rc1 counts as 3.0.0 and is refused too.
const VersionKey& v3_ceiling() {
  static const VersionKey key("3", "0", "0");
  return key;
}
const VersionKey& v2_floor() {
  static const VersionKey key("2", "0", "0");
  return key;
}

bool contains(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The parts are normalised here, whichever way the key is made, and compare depends on that: with
// a raw "01" against "2", the longer text would wrongly win.
VersionKey::VersionKey(std::string major, std::string minor, std::string patch)
    : parts_{normalise_digits(major), normalise_digits(minor), normalise_digits(patch)} {}

// Takes the first three runs of digits and skips whatever stands between them. "v2.0.1" gives 2,
// 0, 1; "1.4" gives 1, 4, 0, as missing parts stay "0"; "2.0.0b3" gives 2, 0, 0, as the scan ends
// after the third run. Text without digits gives 0.0.0, which is below the supported range, so it
// is refused and not raised as an error.
VersionKey VersionKey::parse(std::string_view raw) {
  std::array<std::string, 3> parts{"0", "0", "0"};
  size_t found = 0;
  size_t i = 0;
  while (i < raw.size() && found < parts.size()) {
    if (raw[i] < '0' || raw[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
    parts[found++] = std::string(raw.substr(start, i - start));
  }
  return VersionKey(parts[0], parts[1], parts[2]);
}

// The first part that differs decides. For 0.1.117 against 0.1.98 the first two parts are equal
// and "117" is longer than "98", so the result is 1; plain text order would have put "98" after
// "117".
int VersionKey::compare(const VersionKey& other) const {
  for (size_t i = 0; i < parts_.size(); ++i) {
    const std::string& a = parts_[i];
    const std::string& b = other.parts_[i];
    // Both are digit runs without leading zeros: the longer one is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, text order of digits is number order: "117" comes before "120" because "1"
    // is less than "2" in the second place.
    int c = a.compare(b);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// A lower bound alone: 3.0.0 gives true here as well. Whether a version is supported at all is
// settled by unsupported_version_message.
bool is_v2_or_newer(std::string_view installed_version) {
  return VersionKey::parse(installed_version) >= v2_floor();
}

// An empty optional means the version is supported. 0.1.117 and 2.5.0 return nothing, 0.1.116 and
// 3.0.0 return the message, which quotes the version text as it came in and not the parsed key.
std::optional<std::string> unsupported_version_message(std::string_view installed_version) {
  VersionKey key = VersionKey::parse(installed_version);
  if (!(key < min_supported()) && key < v3_ceiling()) return std::nullopt;
  // The range in the text is a constant of its own, not derived from min_supported and v3_ceiling.
  // Moving a bound means changing both, or the message will name another range than the one
  // enforced.
  return "Unsupported mem0ai version for vorn-memory SDK patches: " +
         std::string(installed_version) + ". Expected " + kSupportedRange + "; validated with " +
         kValidatedVersion + ".";
}

// Follows the way Python prints a tuple of strings: two names give ('a', 'b'), none gives ().
// Names are quoted as they are, without escaping, which is enough for parameter names.
std::string render_name_tuple(const Names& names) {
  std::string out = "(";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  // A tuple of one needs its trailing comma: ('llm',).
  if (names.size() == 1) out += ",";
  return out + ")";
}

// Accepts the expected list, or that list with one optional name taken out and the order of the
// rest kept. Each optional name is tried alone, so a signature that lacks two of them at once is
// still reported. With expected (self, prompt, llm) and optional (llm), the list (self, prompt)
// passes and (prompt, self) does not.
std::optional<std::string> signature_mismatch_message(const std::string& name, const Names& actual,
                                                      const Names& expected,
                                                      const Names& optional_params) {
  if (actual == expected) return std::nullopt;
  for (const std::string& optional : optional_params) {
    // An optional name that is not expected would leave the variant equal to the expected list,
    // which has already failed to match.
    if (!contains(expected, optional)) continue;
    Names variant;
    for (const std::string& n : expected)
      if (n != optional) variant.push_back(n);
    if (actual == variant) return std::nullopt;
  }
  return "Incompatible Mem0 SDK: " + name + " signature changed. Expected parameters " +
         render_name_tuple(expected) + ", got " + render_name_tuple(actual) + ".";
}

std::string missing_model_fields_message(const std::string& name, const Names& fields) {
  std::string listed;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The last name is joined with "and", earlier ones with commas: two fields read 'llm' and
    // 'embedder', three read 'a', 'b' and 'c'. A single field gets no joiner.
    if (i) listed += i + 1 == fields.size() ? " and " : ", ";
    listed += "'" + fields[i] + "'";
  }
  return "Incompatible Mem0 SDK: " + name + " must expose " + listed + " model fields";
}

std::string missing_surface_message(const std::string& name) {
  return "Incompatible Mem0 SDK: " + name + " is missing";
}

std::string compatibility_note(std::string_view requirement) {
  return std::string("Supported for mem0ai ") + kSupportedRange + "; validated with " +
         kValidatedVersion + ". " + std::string(requirement);
}

// A row gives, in order, an identifier, what the patch does, its target, the condition under which
// it applies, what it requires of the engine, and a note on upstreaming. The conditions are text
// for a reader and nothing here evaluates them, so a patch whose real condition changes needs its
// row edited by hand.
const std::array<PatchRow, 6>& patch_rows() {
  static const char* const kInferenceCondition =
      "llm.provider == 'vorn_inference' or embedder.provider == 'vorn_inference'";
  // The size is fixed in the return type too. A row too many does not compile, but a row too few
  // leaves an empty last entry without any error, so change the count along with the rows.
  static const std::array<PatchRow, 6> rows{{
      {"elasticsearch-vector-factory",
       "Route Mem0's Elasticsearch vector-store provider to the local adapter that matches "
       "vorn-memory filter, sorting, and read-after-write behavior.",
       "mem0.utils.factory.VectorStoreFactory.provider_to_class['elasticsearch']",
       "vector_store.provider == 'elasticsearch' or memory_store.provider == 'elasticsearch'",
       "Requires VectorStoreFactory.provider_to_class to remain a mutable mapping.",
       "Candidate for upstreaming as provider-level extension hooks or configurable class "
       "registration in Mem0."},
      {"vorn-inference-factories",
       "Register local LLM and embedding adapters so Mem0 can instantiate vorn_inference-backed "
       "runtime objects.",
       "LlmFactory.provider_to_class['vorn_inference'] and "
       "EmbedderFactory.provider_to_class['vorn_inference']",
       kInferenceCondition, "Requires LlmFactory and EmbedderFactory provider_to_class mappings.",
       "Candidate for upstreaming as a public provider-registration API, avoiding direct factory "
       "mutation."},
      {"vorn-inference-memory-config",
       "Allow Mem0 MemoryConfig validation to accept provider='vorn_inference' and preserve "
       "non-standard invoker config objects.",
       "mem0.configs.base.MemoryConfig and mem0.memory.main.MemoryConfig", kInferenceCondition,
       "Requires MemoryConfig to expose llm and embedder model fields.",
       "Candidate for upstreaming as pluggable provider validation or a relaxed custom-provider "
       "config path."},
      {"vorn-inference-embedder-create",
       "Bypass Mem0's default embedder config coercion for vorn_inference so em_invoker objects "
       "survive creation.",
       "mem0.utils.factory.EmbedderFactory.create", "embedder.provider == 'vorn_inference'",
       "Requires EmbedderFactory.create(provider_name, config, vector_config).",
       "Candidate for upstreaming as provider-specific config construction in EmbedderFactory."},
      {"custom-fact-extraction-prompt",
       "Mirror the local edited-main behavior that stores a custom fact-extraction prompt before "
       "Memory.add runs.",
       "mem0.memory.main.Memory.add and mem0.memory.main.AsyncMemory.add",
       "Mem0SDKCompatOptions.enable_custom_fact_extraction_prompt is true",
       "Requires current Memory.add and AsyncMemory.add keyword-only signatures.",
       "Candidate for upstreaming as first-class custom prompt support on Memory.add."},
      {"nested-metadata-filters",
       "Mirror the local edited-main behavior that flattens nested metadata filters and preserves "
       "AND/OR/NOT clauses.",
       "Memory._process_metadata_filters and AsyncMemory._process_metadata_filters",
       "Mem0SDKCompatOptions.enable_nested_metadata_filters is true",
       "Requires _process_metadata_filters(self, metadata_filters) on sync and async Memory "
       "classes.",
       "Candidate for upstreaming as native nested metadata filter parsing in Mem0."},
  }};
  return rows;
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_patches
