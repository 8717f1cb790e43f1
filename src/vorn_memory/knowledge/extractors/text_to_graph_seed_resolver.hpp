// Search queries to ranked traversal seeds: the query goes through a text-to-graph extractor and
// the extracted entities, less generic labels and repeats, are ranked by a light heuristic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common.hpp"

namespace vorn_memory::knowledge::extractors::text_to_graph_seed_resolver {

inline constexpr const char* kModule = "vorn_memory.knowledge.extractors.text_to_graph_seed_resolver";

// ---- plain data (UTF-8 text) ------------------------------------------------------------------

// The host's whitespace (str.isspace): the 29 code points str.strip and str.split use.
bool is_space(char32_t c);
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
// Pieces between runs of whitespace, empty pieces dropped.
std::vector<std::u32string> split_words(std::u32string_view text);
// Trims whitespace, then ASCII punctuation (one pass per end), then joins the words with one
// space; letter case and inner punctuation stay.
std::string normalize_seed_text(std::string_view utf8);

struct SeedScoreInput {
  std::string_view seed_text;                   // normalised, original case
  std::string_view folded_seed;                 // case-folded seed text
  std::string_view folded_query;                // case-folded trimmed query
  std::optional<std::string_view> folded_type;  // case-folded seed type, when there is one
};
// Length in code points, +10 when the seed occurs in the query, +3 for two or more words, +1 when
// a typed seed differs from its type.
double seed_score(const SeedScoreInput& in);

void bind(nb::module_& m);

}  // namespace vorn_memory::knowledge::extractors::text_to_graph_seed_resolver
