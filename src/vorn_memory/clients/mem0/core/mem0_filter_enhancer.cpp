/*
 * Adds a request's metadata, application id, keywords and time range to a base filter tree, so
 * that a memory has to meet all of them. The first half works on plain Node trees; the second
 * converts Python values to Nodes and back and turns C++ exceptions into Python ones. Values that
 * need no inspection travel through the tree as objects kept in a HeldValues, so the same
 * HeldValues must serve both the conversion in and the conversion out. The time range is extracted
 * in a separate call, whose two results are then passed in as start and end.
 */
#include "vorn_memory/clients/mem0/core/mem0_filter_enhancer.hpp"

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/time_text.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_enhancer {

using mem0_filter_strategy::HeldValues;
using mem0_filter_strategy::strip_whitespace;
using mem0_filter_strategy::to_host;

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_filter_enhancer";
constexpr const char* kExpected =
    ". Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";

// An empty string counts as no bound, just like nullopt, so neither leads to a clause.
bool set(const std::optional<std::string>& bound) { return bound.has_value() && !bound->empty(); }

std::optional<std::int64_t> instant(std::string bound) {
  // Writes a trailing "Z" as a numeric offset before parsing: "2024-05-01T08:00:00Z" becomes
  // "2024-05-01T08:00:00+00:00". Searching again from the same position is fine, since the
  // inserted text has no "Z" and the loop therefore ends.
  for (std::size_t at = bound.find('Z'); at != std::string::npos; at = bound.find('Z', at))
    bound.replace(at, 1, "+00:00");
  auto t = detail::time_text::read_iso8601(bound);
  if (!t) return std::nullopt;
  return detail::time_text::epoch_micros(*t);
}

// New clauses go at the end of an "AND" root; an "OR" root is wrapped first, unchanged.
Node append_clauses(Node filters, std::vector<Node> clauses) {
  // "AND" is looked for first, so a root that has both keys is extended under "AND". The new
  // clauses then sit beside the old ones: {"AND": [a]} plus b gives {"AND": [a, b]}.
  if (Node* conj = filters.find("AND")) {
    if (!conj->is_list())
      throw std::invalid_argument("the filter tree's \"AND\" entry is not a list");
    for (auto& c : clauses) conj->items.push_back(std::move(c));
    return filters;
  }
  // Appending to the "OR" list would widen the match instead of narrowing it, so the whole "OR"
  // becomes the first clause of a new "AND": {"OR": [a, b]} plus c gives {"AND": [{"OR": [a, b]},
  // c]}. The wrapping happens even when clauses is empty, which is why callers check first whether
  // they have something to add.
  Node* disj = filters.find("OR");
  if (!disj) throw MissingRootError("OR");
  std::vector<Node> items;
  items.push_back(Node::map("OR", std::move(*disj)));
  for (auto& c : clauses) items.push_back(std::move(c));
  return Node::map("AND", Node::list(std::move(items)));
}

}  // namespace

// The raw bounds only supply the text for messages; the values come from the two converters. Each
// converter runs only if its bound was given, and a start that fails to convert ends the call
// before the end is tried. The result may have one bound, both or neither.
TimeRange Mem0FilterEnhancer::extract_time_range(
    const std::optional<RawBound>& start, const std::optional<RawBound>& end,
    const std::function<std::optional<std::string>()>& convert_start,
    const std::function<std::optional<std::string>()>& convert_end, const Warn& warn) {
  TimeRange out;
  if (!start && !end) return out;
  // Always throws, so the code after each call can rely on the converted bound being there.
  auto fail = [&](const std::string& message) {
    warn(message);
    throw TimeRangeError(message);
  };
  if (start) {
    out.start = convert_start();
    if (!out.start) fail("Invalid start_time format: '" + start->text + "'" + kExpected);
  }
  if (end) {
    out.end = convert_end();
    if (!out.end) fail("Invalid end_time format: '" + end->text + "'" + kExpected);
  }
  if (out.start && out.end) {
    // The order is checked on instants, not on text. If either bound cannot be parsed here, the
    // check is skipped and the range is returned as converted. Equal bounds pass, giving a range
    // of a single instant; a start of 2024-05-02T00:00:00Z with an end of 2024-05-01T23:59:59Z is
    // refused.
    auto s = instant(*out.start);
    auto e = instant(*out.end);
    if (s && e && *s > *e)
      fail("start_time '" + start->text + "' (" + *out.start +
           ") cannot be greater than end_time '" + end->text + "' (" + *out.end +
           "). Time range would be invalid.");
  }
  return out;
}

std::optional<Node> Mem0FilterEnhancer::enhance_filters(
    std::optional<Node> base_filters, const std::optional<std::vector<MetadataEntry>>& metadata,
    const Node& app_id, const Keywords& keywords, const std::optional<std::string>& start_time,
    const std::optional<std::string>& end_time) {
  // No usable base means no result at all: returning only the other conditions would give a filter
  // that is not tied to any user or agent.
  if (!base_filters || !base_filters->is_map() || base_filters->keys.empty()) return std::nullopt;
  Node filters = std::move(*base_filters);
  // The two time keys travel in the metadata but are expressed by add_time_filters, so they must
  // not become metadata clauses as well. With only those keys present, kept is empty and the step
  // is skipped; calling it anyway would wrap an "OR" root for nothing.
  if (metadata && !metadata->empty()) {
    std::vector<MetadataEntry> kept;
    for (const auto& e : *metadata)
      if (e.key != START_TIME_KEY && e.key != END_TIME_KEY) kept.push_back(e);
    if (!kept.empty()) filters = add_metadata_filters(std::move(filters), kept);
  }
  // Only null and empty text count as not given. A value of another kind, such as a held number 0,
  // still becomes a clause.
  bool app_id_given =
      app_id.kind != Node::Kind::Null && !(app_id.kind == Node::Kind::Text && app_id.text.empty());
  if (app_id_given) filters = add_app_id_filter(std::move(filters), app_id);
  // A first, rough check: blank text such as "  ", a list of blanks and the Other kind get past
  // it. They do no harm, because keywords_clauses then returns nothing and the tree stays as it
  // was.
  bool keywords_given = keywords.kind != Keywords::Kind::None &&
                        !(keywords.kind == Keywords::Kind::Text && keywords.text.empty()) &&
                        !(keywords.kind == Keywords::Kind::Sequence && keywords.entries.empty());
  if (keywords_given) filters = add_keyword_filters(std::move(filters), keywords);
  if (set(start_time) || set(end_time))
    filters = add_time_filters(std::move(filters), start_time, end_time);
  return filters;
}

// Each entry gets a clause of its own, so all of them must match: {"a": 1, "b": 2} adds
// {"metadata": {"a": 1}} and {"metadata": {"b": 2}}.
Node Mem0FilterEnhancer::add_metadata_filters(Node filters,
                                              const std::vector<MetadataEntry>& metadata) {
  std::vector<Node> clauses;
  for (const auto& e : metadata)
    clauses.push_back(Node::map("metadata", Node::map(e.key, e.value)));
  return append_clauses(std::move(filters), std::move(clauses));
}

Node Mem0FilterEnhancer::add_app_id_filter(Node filters, const Node& app_id) {
  std::vector<Node> clauses;
  clauses.push_back(Node::map("app_id", app_id));
  return append_clauses(std::move(filters), std::move(clauses));
}

Node Mem0FilterEnhancer::add_keyword_filters(Node filters, const Keywords& keywords) {
  std::vector<Node> clauses = keywords_clauses(keywords);
  // Returns before append_clauses, which would otherwise wrap an "OR" root, or throw on a tree
  // without a root operator, although there is nothing to add.
  if (clauses.empty()) return filters;
  return append_clauses(std::move(filters), std::move(clauses));
}

// A memory matches if it was created or updated within the range. With start s and end e, each
// field gives {"AND": [{field: {"gte": s}}, {field: {"lte": e}}]}, and the two are joined under
// "OR". With s alone the inner "AND" falls away, leaving {"OR": [{"created_at": {"gte": s}},
// {"updated_at": {"gte": s}}]}. Both bounds are inclusive. Past the first check at least one bound
// is set, so both fields contribute a part.
Node Mem0FilterEnhancer::add_time_filters(Node filters,
                                          const std::optional<std::string>& start_time,
                                          const std::optional<std::string>& end_time) {
  if (!set(start_time) && !set(end_time)) return filters;
  std::vector<Node> parts;
  for (const char* field : {"created_at", "updated_at"}) {
    std::vector<Node> conditions = build_field_conditions(field, start_time, end_time);
    if (!conditions.empty()) parts.push_back(build_and_conditions_from_list(std::move(conditions)));
  }
  return add_time_condition_to_filters(std::move(filters),
                                       build_or_conditions_from_list(std::move(parts)));
}

std::vector<Node> Mem0FilterEnhancer::build_field_conditions(
    const std::string& field_name, const std::optional<std::string>& start_time,
    const std::optional<std::string>& end_time) {
  std::vector<Node> out;
  if (set(start_time))
    out.push_back(Node::map(field_name, Node::map("gte", Node::str(*start_time))));
  if (set(end_time)) out.push_back(Node::map(field_name, Node::map("lte", Node::str(*end_time))));
  return out;
}

// A single condition is returned bare, without an operator around it. An empty list is not
// special: it gives {"AND": []}, so callers that want no clause have to check beforehand.
Node Mem0FilterEnhancer::build_and_conditions_from_list(std::vector<Node> conditions) {
  if (conditions.size() == 1) return std::move(conditions.front());
  return Node::map("AND", Node::list(std::move(conditions)));
}

Node Mem0FilterEnhancer::build_or_conditions_from_list(std::vector<Node> or_conditions) {
  if (or_conditions.size() == 1) return std::move(or_conditions.front());
  return Node::map("OR", Node::list(std::move(or_conditions)));
}

Node Mem0FilterEnhancer::add_time_condition_to_filters(Node filters, Node time_condition) {
  std::vector<Node> clauses;
  clauses.push_back(std::move(time_condition));
  return append_clauses(std::move(filters), std::move(clauses));
}

// Text gives one "icontains" clause with the text as received: blanks around it decide nothing
// unless there is nothing else, and they are not trimmed. A sequence gives one "in" clause with
// the usable entries in text form, so [" ", None, 7, "tea"] becomes {"keywords": {"in": ["7",
// "tea"]}}. The result has at most one clause, and is empty when no usable word is left.
std::vector<Node> Mem0FilterEnhancer::keywords_clauses(const Keywords& keywords) {
  if (keywords.kind == Keywords::Kind::Text) {
    if (strip_whitespace(keywords.text).empty()) return {};
    return {Node::map("keywords", Node::map("icontains", Node::str(keywords.text)))};
  }
  if (keywords.kind == Keywords::Kind::Sequence) {
    std::vector<Node> words;
    for (const auto& e : keywords.entries)
      if (is_nonempty(e)) words.push_back(Node::str(e.text));
    if (words.empty()) return {};
    return {Node::map("keywords", Node::map("in", Node::list(std::move(words))))};
  }
  return {};
}

// Only None and blank text are empty. Entries of other types count even when Python would treat
// them as false, so the number 0 is kept and searched for as "0".
bool Mem0FilterEnhancer::is_nonempty(const KeywordEntry& entry) {
  if (entry.kind == KeywordEntry::Kind::None) return false;
  if (entry.kind == KeywordEntry::Kind::Text) return !strip_whitespace(entry.text).empty();
  return true;
}

// ---- host boundary ------------------------------------------------------------------------------

namespace {

KeywordEntry keyword_entry(nb::handle value) {
  KeywordEntry e;
  // None is handled before the conversion to text, which would turn it into the word "None" and
  // make it look like a keyword.
  if (value.is_none()) {
    e.kind = KeywordEntry::Kind::None;
    return e;
  }
  e.kind = nb::isinstance<nb::str>(value) ? KeywordEntry::Kind::Text : KeywordEntry::Kind::Other;
  e.text = host::str(value);
  return e;
}

std::optional<std::string> opt_text(nb::handle value, const char* what) {
  return mem0_filter_strategy::ident_from_host(value, what);
}

nb::object text_or_none(const std::optional<std::string>& s) {
  return s ? nb::object(host::text(*s)) : nb::object(nb::none());
}

// Called from a catch block with the exception just caught. The specific types are tested first: a
// missing root operator becomes KeyError and a bad time range ValueError, while whatever remains,
// such as an "AND" entry that is not a list, becomes TypeError.
[[noreturn]] void rethrow_as_host(const std::exception& e) {
  if (dynamic_cast<const MissingRootError*>(&e)) throw nb::key_error(e.what());
  if (dynamic_cast<const TimeRangeError*>(&e)) throw nb::value_error(e.what());
  throw nb::type_error(e.what());
}

}  // namespace

// Only lists and tuples are read as sequences. A set, a dict or a generator becomes the Other
// kind, which yields no clause and raises no error.
Keywords keywords_from_host(nb::handle value) {
  Keywords k;
  if (value.is_none()) return k;
  if (nb::isinstance<nb::str>(value)) {
    k.kind = Keywords::Kind::Text;
    k.text = host::utf8(value);
  } else if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value)) {
    k.kind = Keywords::Kind::Sequence;
    for (nb::handle item : value) k.entries.push_back(keyword_entry(item));
  } else {
    k.kind = Keywords::Kind::Other;
  }
  return k;
}

// Text is copied into the Node so that enhance_filters can recognise an empty string; other values
// are kept as the caller's objects.
Node leaf_from_host(nb::handle value, HeldValues& held) {
  if (value.is_none()) return Node::null();
  if (nb::isinstance<nb::str>(value)) return Node::str(host::utf8(value));
  return held.hold(value);
}

std::optional<std::vector<MetadataEntry>> metadata_from_host(nb::handle metadata,
                                                             HeldValues& held) {
  // None gives nullopt, whereas an empty mapping gives an empty vector; enhance_filters treats the
  // two alike.
  if (metadata.is_none()) return std::nullopt;
  std::vector<MetadataEntry> out;
  nb::object items = metadata.attr("items")();
  for (nb::handle item : items) {
    nb::handle key = item[0];
    if (!nb::isinstance<nb::str>(key)) throw nb::type_error("metadata keys must be text");
    // Values are placed unchanged, so every value is kept as the caller's own object.
    out.push_back({host::utf8(key), held.hold(item[1])});
  }
  return out;
}

// Unpacks only the root level. {"AND": [a, b]} becomes a map whose "AND" is a list of two held
// clauses, which lets append_clauses add to it without knowing what a and b contain. Only a Python
// list is split this way; a tuple is held whole. The emptiness test comes before the type test, so
// a false value such as [] or 0 gives nullopt and not a TypeError.
std::optional<Node> tree_from_host(nb::handle tree, HeldValues& held) {
  if (tree.is_none() || !host::truthy(tree)) return std::nullopt;
  if (!nb::isinstance<nb::dict>(tree)) throw nb::type_error("base_filters must be a mapping");
  Node root = Node::map();
  for (auto [key, value] : nb::borrow<nb::dict>(tree)) {
    Node entry;
    if (nb::isinstance<nb::list>(value)) {
      entry = Node::list();
      for (nb::handle clause : value) entry.items.push_back(held.hold(clause));
    } else {
      entry = held.hold(value);
    }
    root.set(host::str(key), std::move(entry));
  }
  return root;
}

// Only None or a missing key means that a bound was not given; an empty string still goes to the
// converter. The converter gets the caller's original object, not the text made for messages.
TimeRange extract_time_range_host(nb::handle metadata, nb::handle logger) {
  if (metadata.is_none() || !host::truthy(metadata)) return {};
  nb::object raw_start = metadata.attr("get")(START_TIME_KEY);
  nb::object raw_end = metadata.attr("get")(END_TIME_KEY);
  std::optional<RawBound> start, end;
  if (!raw_start.is_none()) start = RawBound{host::str(raw_start)};
  if (!raw_end.is_none()) end = RawBound{host::str(raw_end)};
  // A None from convert_to_utc_iso becomes nullopt, which extract_time_range reports as an invalid
  // format. An exception raised by the Python function is not turned into that message.
  auto convert = [](nb::handle raw, bool is_end) -> std::optional<std::string> {
    nb::object fn = host::import_attr("vorn_memory.clients.utils", "convert_to_utc_iso");
    nb::dict kwargs;
    kwargs["is_end_time"] = nb::bool_(is_end);
    nb::object out = host::call_kw(fn, nb::make_tuple(raw), kwargs);
    if (out.is_none()) return std::nullopt;
    return host::utf8(out);
  };
  host::Logger log =
      logger.is_valid() && !logger.is_none() ? host::Logger(nb::borrow(logger)) : host::Logger();
  try {
    return Mem0FilterEnhancer::extract_time_range(
        start, end, [&] { return convert(raw_start, false); },
        [&] { return convert(raw_end, true); },
        // The message quotes caller text: it is an argument, never the format.
        [&](const std::string& message) { log.warning("%s", message); });
  } catch (const TimeRangeError& e) {
    throw nb::value_error(e.what());
  }
}

// Without a base tree this returns None before the other arguments are converted, so bad metadata
// raises nothing in that case. The Nodes refer to objects in held, which therefore has to live
// until to_host has built the result.
nb::object enhance_filters_host(nb::handle base_filters, nb::handle metadata, nb::handle app_id,
                                nb::handle keywords, nb::handle start_time, nb::handle end_time) {
  HeldValues held;
  try {
    auto base = tree_from_host(base_filters, held);
    if (!base) return nb::none();
    auto entries = metadata_from_host(metadata, held);
    Node app = leaf_from_host(app_id, held);
    auto result = Mem0FilterEnhancer::enhance_filters(
        std::move(base), entries, app, keywords_from_host(keywords),
        opt_text(start_time, "start_time"), opt_text(end_time, "end_time"));
    return result ? to_host(*result, held) : nb::none();
  } catch (const std::invalid_argument& e) {
    rethrow_as_host(e);
  }
}

void bind(nb::module_& m) {
  using detail::arg;
  using detail::opt;
  detail::ClassBuilder cls("Mem0FilterEnhancer", kModule);
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    a[0].attr("_logger") = client_support::class_named_logger(a[0]);
    return nb::none();
  });
  cls.method("extract_time_range", {arg("self"), arg("metadata")}, [](host::Args& a) {
    // Falls back to None when the instance has no _logger, for instance because a subclass did not
    // call __init__; a default host::Logger is then used.
    nb::object logger = nb::getattr(a[0], "_logger", nb::none());
    TimeRange r = extract_time_range_host(a[1], logger);
    return nb::object(nb::make_tuple(text_or_none(r.start), text_or_none(r.end)));
  });
  cls.method(
      "enhance_filters",
      {arg("self"), arg("base_filters"), opt("metadata"), opt("app_id"), opt("keywords"),
       opt("start_time"), opt("end_time")},
      [](host::Args& a) { return enhance_filters_host(a[1], a[2], a[3], a[4], a[5], a[6]); });

  // The internal steps, for callers that compose trees themselves.
  cls.static_method("_add_metadata_filters", {arg("filters"), arg("metadata")}, [](host::Args& a) {
    // Static methods have no self, so a[0] is already the first named argument. An absent or empty
    // tree becomes an empty map here, which append_clauses rejects with MissingRootError, whereas
    // enhance_filters answers None for the same input.
    HeldValues held;
    try {
      auto tree = tree_from_host(a[0], held);
      auto entries = metadata_from_host(a[1], held).value_or(std::vector<MetadataEntry>{});
      return to_host(Mem0FilterEnhancer::add_metadata_filters(tree.value_or(Node::map()), entries),
                     held);
    } catch (const std::invalid_argument& e) {
      rethrow_as_host(e);
    }
  });
  cls.static_method("_add_app_id_filter", {arg("filters"), arg("app_id")}, [](host::Args& a) {
    HeldValues held;
    try {
      auto tree = tree_from_host(a[0], held);
      Node app = leaf_from_host(a[1], held);
      return to_host(Mem0FilterEnhancer::add_app_id_filter(tree.value_or(Node::map()), app), held);
    } catch (const std::invalid_argument& e) {
      rethrow_as_host(e);
    }
  });
  cls.method("_add_keyword_filters", {arg("self"), arg("filters"), arg("keywords")},
             [](host::Args& a) {
               HeldValues held;
               try {
                 // The empty map that stands in for an absent tree is rejected only if there is a
                 // usable keyword to add; otherwise it comes back unchanged.
                 auto tree = tree_from_host(a[1], held);
                 return to_host(Mem0FilterEnhancer::add_keyword_filters(tree.value_or(Node::map()),
                                                                        keywords_from_host(a[2])),
                                held);
               } catch (const std::invalid_argument& e) {
                 rethrow_as_host(e);
               }
             });
  cls.static_method(
      "_add_time_filters", {arg("filters"), arg("start_time"), arg("end_time")}, [](host::Args& a) {
        HeldValues held;
        try {
          auto tree = tree_from_host(a[0], held);
          return to_host(Mem0FilterEnhancer::add_time_filters(tree.value_or(Node::map()),
                                                              opt_text(a[1], "start_time"),
                                                              opt_text(a[2], "end_time")),
                         held);
        } catch (const std::invalid_argument& e) {
          rethrow_as_host(e);
        }
      });
  cls.static_method("_build_field_conditions",
                    {arg("field_name"), arg("start_time"), arg("end_time")}, [](host::Args& a) {
                      HeldValues held;
                      return to_host(Node::list(Mem0FilterEnhancer::build_field_conditions(
                                         host::utf8(a[0]), opt_text(a[1], "start_time"),
                                         opt_text(a[2], "end_time"))),
                                     held);
                    });
  cls.static_method("_build_and_conditions_from_list", {arg("conditions")}, [](host::Args& a) {
    HeldValues held;
    std::vector<Node> items;
    // Conditions are held without a look inside, so any iterable of Python objects will do, and a
    // single one comes back without an operator.
    for (nb::handle c : a[0]) items.push_back(held.hold(c));
    return to_host(Mem0FilterEnhancer::build_and_conditions_from_list(std::move(items)), held);
  });
  cls.static_method("_build_or_conditions_from_list", {arg("or_conditions")}, [](host::Args& a) {
    HeldValues held;
    std::vector<Node> items;
    for (nb::handle c : a[0]) items.push_back(held.hold(c));
    return to_host(Mem0FilterEnhancer::build_or_conditions_from_list(std::move(items)), held);
  });
  cls.static_method("_add_time_condition_to_filters", {arg("filters"), arg("time_condition")},
                    [](host::Args& a) {
                      HeldValues held;
                      try {
                        auto tree = tree_from_host(a[0], held);
                        return to_host(Mem0FilterEnhancer::add_time_condition_to_filters(
                                           tree.value_or(Node::map()), held.hold(a[1])),
                                       held);
                      } catch (const std::invalid_argument& e) {
                        rethrow_as_host(e);
                      }
                    });
  cls.method("_keywords_clauses", {arg("self"), arg("val")}, [](host::Args& a) {
    HeldValues held;
    return to_host(Node::list(Mem0FilterEnhancer::keywords_clauses(keywords_from_host(a[1]))),
                   held);
  });
  cls.static_method("_is_nonempty", {arg("x")}, [](host::Args& a) {
    return nb::object(nb::bool_(Mem0FilterEnhancer::is_nonempty(keyword_entry(a[0]))));
  });
  m.attr("Mem0FilterEnhancer") = cls.build(
      "Parses a request's time range and adds metadata, application, keyword and time clauses to a "
      "base filter tree.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_enhancer
