// The in-process engine client: the memory engine runs inside the host process behind
// Mem0SDKClient, one lane per scope for writes, per-scope filtered reads, paged listing straight
// from the engine's vector store, bulk deletes and release of the engine's resources when the
// loop that created it closes. The plain rules it follows live here so they can be tested alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client {

inline constexpr const char* kModule = "vorn_memory.clients.mem0.sdk.mem0_sdk_client";

inline constexpr int DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE = 4;
inline constexpr std::size_t MIN_SDK_BULK_DELETE_TARGETS = 2;
inline constexpr std::size_t SDK_PER_ID_DELETE_BATCH_SIZE = 10;
inline constexpr int MAX_SDK_FILTER_TREE_DEPTH = 64;
inline constexpr long long SCOPE_ENUMERATION_PAGE_SIZE = 100;

// "Filter tree exceeds maximum nesting depth (64); ..."
std::string depth_error_message();

// Which caller identifier goes under which engine key for one scope read: USER keeps them,
// ASSISTANT swaps them. Absent identifiers are left out.
using ScopeKind = core::mem0_base_client::ScopeKind;
enum class IdSource { User, Agent };
std::vector<std::pair<const char*, IdSource>> scope_identifier_keys(ScopeKind scope, bool has_user,
                                                                    bool has_agent);

// The read contract of an engine read, judged from its declared parameter names (nullopt: the
// signature could not be read).
using DeclaredNames = std::optional<std::vector<std::string>>;
bool declares(const DeclaredNames& names, const std::string& name);
bool read_contract_uses_filters_only(const DeclaredNames& names);
const char* result_count_param_name(const DeclaredNames& names);

// Zero-based offset of a 1-based page; pages below 1 read the first window.
long long page_offset(long long page, long long page_size);

// [begin, end) index ranges of consecutive slices of `count` items.
std::vector<std::pair<std::size_t, std::size_t>> batch_ranges(std::size_t count,
                                                              std::size_t batch_size);

void bind(nb::module_& m);
// The package `vorn_memory.clients.mem0.sdk`: re-exports the client and its parse threshold.
void bind_package(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client
