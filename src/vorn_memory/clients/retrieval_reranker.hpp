// Retrieval reranking: the reranker section of the configuration, the similarity reranker of
// vorn_retrieval around one memory search, and the search that merges important memories in.
#pragma once

#include <cstddef>
#include <optional>

#include "host/common.hpp"

namespace vorn_memory::clients::retrieval_reranker {

inline constexpr const char* kModule = "vorn_memory.clients.retrieval_reranker";

inline constexpr long long RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER = 2;
inline constexpr long long DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE = 100;

// ---- counts (plain data) -----------------------------------------------------------------------

// Which limit applies after reranking: the smaller of the caller's and the configured one, or the
// one that is given.
enum class OutputLimit { None, Requested, Configured };
OutputLimit choose_output_limit(std::optional<long long> requested,
                                std::optional<long long> configured);
// How many leading items a result count of `top_k` (at least 1; std::invalid_argument below)
// keeps of a list of `size` items.
std::size_t trimmed_length(std::size_t size, long long top_k);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::retrieval_reranker
