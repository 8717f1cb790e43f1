// What every input and setting may be, declared once. A condition operator names the operand it
// takes, a logical key its spellings, a setting its type, range and whether empty text is allowed.
// The request checks, both clients, the builder and the environment route all read these rules, so
// a value outside one is refused the same way wherever it enters, before any request is made.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "host/common.hpp"

namespace vorn_memory::detail::rules {

// ---- conditions ----------------------------------------------------------------------------

// What an operator takes.
enum class Operand {
  Single,   // one value: text, a number or True/False
  Listed,   // a non-empty list (or tuple) of such values, all of one kind
  Bound,    // a number or a date text
  Pattern,  // text, or a non-empty list (or tuple) of texts
};

struct OperatorRule {
  std::string_view name;
  Operand operand;
};

inline constexpr std::array<OperatorRule, 10> kOperators = {{
    {"eq", Operand::Single},
    {"ne", Operand::Single},
    {"gt", Operand::Bound},
    {"gte", Operand::Bound},
    {"lt", Operand::Bound},
    {"lte", Operand::Bound},
    {"in", Operand::Listed},
    {"nin", Operand::Listed},
    {"contains", Operand::Pattern},
    {"icontains", Operand::Pattern},
}};

// The rule of an operand kind in words, as a refusal and the documentation state it.
std::string_view operand_rule(Operand operand);
// The rule of a value given without an operator: one value, or a non-empty list of one kind.
inline constexpr std::string_view kPlainValueRule =
    "one value (text, a number or True/False) or a non-empty list of values of one kind";
inline constexpr std::string_view kOperatorMappingRule =
    "a non-empty mapping of the operators eq, ne, gt, gte, lt, lte, in, nin, contains, icontains";
inline constexpr std::string_view kLogicalRule =
    "a non-empty list of non-empty mappings of conditions";
inline constexpr std::string_view kNestedMetadataRule = "a non-empty mapping of conditions";
inline constexpr std::string_view kLogicalSpellingRule =
    "a logical key spelt AND, OR, $or, NOT or $not (the only spellings the stores read; any other "
    "would be read as a field name)";

// The operator named by `key`, or nullptr.
const OperatorRule* find_operator(nb::handle key);

enum class Logic { And, Or, Not };
// The meaning of a logical key spelt as the stores read it ("AND"; "OR" or "$or"; "NOT" or
// "$not"), or nullopt.
std::optional<Logic> logical_key(nb::handle key);
// A key that reads as "and", "or" or "not" in another case or with a "$" the stores do not take
// ("$and", "or", "Not"): a caller meant logic, and the stores would read a field of that name.
bool misspelt_logical_key(nb::handle key);

// Whether an operand, or a value given without an operator, keeps its rule.
bool operand_keeps(Operand operand, nb::handle value);
bool plain_value_keeps(nb::handle value);

// ---- settings ------------------------------------------------------------------------------

enum class SettingKind { Text, WholeNumber, Number, Flag };

struct SettingRule {
  SettingKind kind;
  double minimum;  // numbers only
  bool minimum_included;
  std::string_view words;
};

// A model's name reaches every request: empty or blank text names no model.
inline constexpr SettingRule kModelName{SettingKind::Text, 0, true,
                                        "text that is not empty or blank"};
// A vector has at least one dimension; the store and the model must agree on it.
inline constexpr SettingRule kDimensions{SettingKind::WholeNumber, 1, true,
                                         "a whole number of at least 1"};
inline constexpr SettingRule kRetries{SettingKind::WholeNumber, 0, true,
                                      "a whole number of at least 0"};
inline constexpr SettingRule kTimeout{SettingKind::Number, 0, false,
                                      "a number of seconds greater than 0"};
inline constexpr SettingRule kTokenLimit{SettingKind::WholeNumber, 1, true,
                                         "a whole number of at least 1"};
// A switch: "false" or 0 would read as the opposite of what a caller meant.
inline constexpr SettingRule kFlag{SettingKind::Flag, 0, true, "True or False"};

// Whether a host value keeps the rule (bool is never a number; a NumPy number counts by
// __index__ or __float__).
bool setting_keeps(const SettingRule& rule, nb::handle value);
// Whether a number read from setting text keeps the rule.
bool number_keeps(const SettingRule& rule, long long value);

// MemoryConfigurationError: "'<key>' must be <rule>", debug_info["invalid_fields"] == [key] and
// debug_info["constraint"] the rule. The value is never repeated: a misplaced secret stays out of
// every message.
[[noreturn]] void refuse_setting(std::string_view key, std::string_view rule,
                                 const char* operation);
// refuse_setting unless `value` keeps the rule; None passes when `none_allowed`.
void check_setting(nb::handle value, std::string_view key, const SettingRule& rule,
                   const char* operation, bool none_allowed = true);

// The keyword arguments an invoker's `invoke` takes besides its payload, checked against what its
// signature accepts: an unknown key is refused naming it and the accepted ones, when the manager is
// built rather than at the first call that would fail on it.
void check_invoke_kwargs(nb::handle invoker, nb::handle kwargs, std::string_view key,
                         const char* operation);

// Every model and store setting of a configuration's sections ("memory_store", "embedding",
// "llm"), checked by the rules above. Keys are named as dotted paths ("embedding.config.model").
void check_sections(nb::handle sections, const char* operation);

}  // namespace vorn_memory::detail::rules
