// Adds a request's metadata, application, keyword and time conditions to a base filter tree, and
// parses the caller's time range into UTC bounds.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/common.hpp"
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_enhancer {

using mem0_filter_strategy::Node;

inline constexpr const char* START_TIME_KEY = "start_time";
inline constexpr const char* END_TIME_KEY = "end_time";

// A malformed or reversed time range; the message is the exact text the caller sees.
struct TimeRangeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A tree whose root has neither "AND" nor "OR" (the host sees KeyError('OR')).
struct MissingRootError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One present bound of the caller's time range: its text form, for messages.
struct RawBound {
  std::string text;
};
using Warn = std::function<void(const std::string& message)>;

struct TimeRange {
  std::optional<std::string> start;
  std::optional<std::string> end;
  bool operator==(const TimeRange&) const = default;
};

// An entry of a keyword list as the host holds it.
struct KeywordEntry {
  enum class Kind { None, Text, Other } kind = Kind::Other;
  std::string text;  // the entry's text form (str())
};
struct Keywords {
  enum class Kind { None, Text, Sequence, Other } kind = Kind::None;
  std::string text;                   // Text
  std::vector<KeywordEntry> entries;  // Sequence
};

struct MetadataEntry {
  std::string key;
  Node value;
};

class Mem0FilterEnhancer {
 public:
  // `start`/`end`: nullopt when the key is missing or holds none. The converters (the library's
  // time-filter conversion; nullopt on failure) run only for present bounds, the end's only after
  // the start converted.
  static TimeRange extract_time_range(
      const std::optional<RawBound>& start, const std::optional<RawBound>& end,
      const std::function<std::optional<std::string>()>& convert_start,
      const std::function<std::optional<std::string>()>& convert_end, const Warn& warn);

  // `metadata`: nullopt for none; `app_id`: Null for none.
  static std::optional<Node> enhance_filters(
      std::optional<Node> base_filters, const std::optional<std::vector<MetadataEntry>>& metadata,
      const Node& app_id, const Keywords& keywords, const std::optional<std::string>& start_time,
      const std::optional<std::string>& end_time);

  static Node add_metadata_filters(Node filters, const std::vector<MetadataEntry>& metadata);
  static Node add_app_id_filter(Node filters, const Node& app_id);
  static Node add_keyword_filters(Node filters, const Keywords& keywords);
  static Node add_time_filters(Node filters, const std::optional<std::string>& start_time,
                               const std::optional<std::string>& end_time);
  static std::vector<Node> build_field_conditions(const std::string& field_name,
                                                  const std::optional<std::string>& start_time,
                                                  const std::optional<std::string>& end_time);
  static Node build_and_conditions_from_list(std::vector<Node> conditions);
  static Node build_or_conditions_from_list(std::vector<Node> or_conditions);
  static Node add_time_condition_to_filters(Node filters, Node time_condition);
  static std::vector<Node> keywords_clauses(const Keywords& keywords);
  static bool is_nonempty(const KeywordEntry& entry);
};

// ---- host boundary ------------------------------------------------------------------------------

Keywords keywords_from_host(nb::handle value);
// The metadata entries in order; values that are not none or text are held by index.
std::optional<std::vector<MetadataEntry>> metadata_from_host(
    nb::handle metadata, mem0_filter_strategy::HeldValues& held);
// A host filter tree: its root lists' clauses are held as they are.
std::optional<Node> tree_from_host(nb::handle tree, mem0_filter_strategy::HeldValues& held);
Node leaf_from_host(nb::handle value, mem0_filter_strategy::HeldValues& held);
// Runs the time-range extraction for a host metadata mapping; raises the host ValueError.
TimeRange extract_time_range_host(nb::handle metadata, nb::handle logger);
// Host entry point shared with the filter builder.
nb::object enhance_filters_host(nb::handle base_filters, nb::handle metadata, nb::handle app_id,
                                nb::handle keywords, nb::handle start_time, nb::handle end_time);

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_enhancer
