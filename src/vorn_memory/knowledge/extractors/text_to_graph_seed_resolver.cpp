/*
 * Turns a search query into ranked starting points for a graph traversal. The query goes as one
 * user message to the injected extractor, and the ids of the nodes it returns become candidate
 * seeds. Candidates are normalised, filtered for generic words, deduplicated without regard to
 * case, scored and cut to a limit. Text cleaning and scoring work on plain UTF-8 data, while the
 * host side converts Python objects and does the case folding. The resolver keeps the extractor, a
 * default limit and the set of generic values, all set in its constructor.
 */
#include "vorn_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::extractors::text_to_graph_seed_resolver {

// ---- plain data ------------------------------------------------------------------------------

bool is_space(char32_t c) {
  // These are the code points Python's str.split treats as whitespace, including the separators
  // 0x1C to 0x1F. Zero-width space, 0x200B, is not among them.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the string does not grow
  // again.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the number of continuation bytes. A stray continuation
    // byte such as 0x80 matches no pattern and yields -1.
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    // The length test keeps the continuation loop inside the input when a sequence is cut short.
    // Such a byte becomes one replacement character and decoding resumes at the next byte.
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
      out.push_back(0xFFFD);  // not produced by host text; kept total rather than thrown
      ++i;
      continue;
    }
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three extra bytes. For C3 A9, 0xC3 gives 3, and shifting by six and adding 0x29 gives 0xE9.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

// Inverse of decode_utf8 for valid text. The thresholds pick the shortest form, so 0xE9 is at
// least 0x80 and below 0x800 and becomes the two bytes C3 A9.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Runs of whitespace produce no empty words, so blank text gives an empty vector.
std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (char32_t c : text) {
    if (is_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes it ready for the next
      // word.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no separator after it and would be lost without this step.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

namespace {

// The four ranges cover the 32 ASCII punctuation marks, underscore and hyphen included. Other
// Unicode punctuation stays in the seed.
bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

}  // namespace

std::string normalize_seed_text(std::string_view utf8) {
  std::u32string text = decode_utf8(utf8);
  // Whitespace goes first so that punctuation at the ends is exposed, then punctuation is trimmed
  // once. With quotes and a question mark around it, New York loses both, but punctuation behind
  // an inner space stays. Text made of punctuation alone leaves begin equal to end and gives an
  // empty string.
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  while (begin < end && is_ascii_punctuation(text[begin])) ++begin;
  while (end > begin && is_ascii_punctuation(text[end - 1])) --end;
  std::u32string joined;
  // Splitting and rejoining collapses inner whitespace to single spaces and drops whatever the
  // punctuation trim uncovered at the ends.
  for (const auto& word : split_words(std::u32string_view(text).substr(begin, end - begin))) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += word;
  }
  return encode_utf8(joined);
}

// The base score is the length in code points, so longer names tend to win, and a long seed absent
// from the query can still beat a short one found in it. For the query "who knows Ada Lovelace",
// the seed "Ada Lovelace" of type "Person" scores 12 + 10 + 3 + 1 = 26. The folded fields must be
// case-folded by the caller.
double seed_score(const SeedScoreInput& in) {
  std::u32string seed = decode_utf8(in.seed_text);
  double score = static_cast<double>(seed.size());
  if (in.folded_query.find(in.folded_seed) != std::string_view::npos) score += 10.0;
  if (split_words(seed).size() >= 2) score += 3.0;
  // A missing type earns no bonus, and neither does a type that merely repeats the seed.
  if (in.folded_type && *in.folded_type != in.folded_seed) score += 1.0;
  return score;
}

// ---- host side -------------------------------------------------------------------------------

namespace {

using namespace nb::literals;
namespace k = constants;
using detail::arg;
using detail::kwonly;

constexpr const char* kClass = "TextToGraphKnowledgeSeedResolver";
constexpr const char* kDefaultUserId = "__knowledge_seed_resolver_user__";
constexpr const char* kDefaultAgentId = "__knowledge_seed_resolver_agent__";
constexpr const char* kSeedSource = "text_to_graph";
// Lookups use case-folded text, so entries here must be lower case to match.
constexpr const char* kGenericSeedValues[] = {
    "agent",        "assistant", "connection", "entity", "graph",  "headquarter",
    "headquarters", "knowledge", "location",   "memory", "node",   "organization",
    "path",         "person",    "query",      "relationship", "thing", "unknown"};

std::string utf8_of(nb::handle text) { return host::utf8(text); }
std::string casefold(nb::handle text) { return utf8_of(text.attr("casefold")()); }
// Whitespace-only text does not count as empty here, and neither does a value that is not a
// string.
bool is_empty_text(nb::handle o) { return o.is_none() || (PyUnicode_Check(o.ptr()) && nb::len(o) == 0); }

nb::object normalize(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    host::raise(nb::handle(PyExc_TypeError)("seed values must be strings"));
  }
  return nb::str(normalize_seed_text(utf8_of(value)).c_str());
}

// Caller values extend the built-in set and do not replace it. They get the same normalising and
// folding as candidates, so " Company! " is stored as "company" and matches a node named
// "Company".
nb::object build_generic_seed_values(nb::handle values) {
  nb::object builtin = host::import_attr(kModule, "_GENERIC_SEED_VALUES");
  if (values.is_none() || !host::truthy(values)) return builtin;
  nb::list collected;
  for (nb::handle v : builtin) collected.append(v);
  for (nb::handle v : values) {
    nb::object normalized = normalize(v);
    // A value that normalises to nothing adds no entry; empty seeds are rejected separately.
    if (nb::len(normalized) == 0) continue;
    collected.append(normalized.attr("casefold")());
  }
  return host::import_attr("builtins", "frozenset")(collected);
}

// Expects seed_text already normalised. Empty text counts as generic, and so does a seed that
// equals its own type apart from case, such as "City" of type "city", since it names a category
// and not a particular node.
bool is_generic_seed_value(nb::handle seed_text, nb::handle seed_type, nb::handle generic_values) {
  nb::object folded = seed_text.attr("casefold")();
  if (nb::len(folded) == 0) return true;
  int found = PySequence_Contains(generic_values.ptr(), folded.ptr());
  // A negative result means a Python exception is already set, so it is passed on and not read as
  // a match.
  if (found < 0) throw nb::python_error();
  if (found) return true;
  return !seed_type.is_none() && casefold(seed_type) == utf8_of(folded);
}

double score_seed(nb::handle query, nb::handle seed_text, nb::handle seed_type) {
  std::string seed = utf8_of(seed_text), folded_seed = casefold(seed_text),
              folded_query = casefold(query);
  std::optional<std::string> folded_type;
  if (!seed_type.is_none()) folded_type = casefold(seed_type);
  // The view points into folded_type, which must stay alive until seed_score returns.
  std::optional<std::string_view> type_view;
  if (folded_type) type_view = *folded_type;
  return seed_score({seed, folded_seed, folded_query, type_view});
}

// Gives None for absent metadata, a missing key, a None value or blank text, so callers have one
// case to test. Other values need a strip method.
nb::object resolve_metadata_value(nb::handle metadata, nb::handle key) {
  if (metadata.is_none()) return nb::none();
  nb::object value = metadata.attr("get")(key);
  if (value.is_none()) return nb::none();
  nb::object trimmed = value.attr("strip")();
  return nb::len(trimmed) == 0 ? nb::none() : trimmed;
}

nb::dict build_seed_node_properties(nb::handle seed_text, nb::handle user_id,
                                    nb::handle metadata) {
  nb::dict properties;
  properties[k::KG_NODE_NAME_METADATA_KEY] = seed_text;
  properties[k::KG_GRAPH_NAMESPACE_METADATA_KEY] = k::KG_DEFAULT_GRAPH_NAMESPACE;
  // A missing user leaves the key out altogether, so the seed carries no user property instead of
  // an empty one.
  if (!is_empty_text(user_id)) properties[k::KG_USER_ID_METADATA_KEY] = user_id;
  // No application here: a node's app_id is its last writer's. The traversal keeps the facts the
  // caller's application owns, by its owner entries.
  (void)metadata;
  return properties;
}

// The id depends on the query text alone, so repeating a query, with or without surrounding
// whitespace, gives the same id. It keeps the first 12 characters of the digest.
nb::object build_source_id(nb::handle query) {
  std::string digest = clients::utils::sha256_hex(utf8_of(query.attr("strip")()));
  return nb::str(("kg-query:" + digest.substr(0, 12)).c_str());
}

nb::list select_seeds(nb::handle self, nb::handle query, nb::handle payload_nodes,
                      nb::handle user_id, nb::handle metadata, nb::handle top_k) {
  nb::object generic = self.attr("_generic_seed_values");
  nb::object seed_cls = host::import_attr("vorn_memory.knowledge.models.schema", "KnowledgeSeed");
  std::vector<std::pair<double, nb::object>> candidates;
  nb::object taken = nb::steal(PySet_New(nullptr));
  if (!taken.is_valid()) throw nb::python_error();
  for (nb::handle node : payload_nodes) {
    nb::object raw = nb::getattr(node, "id", nb::none());
    // A node with a missing or empty id becomes empty text, which the generic check below then
    // drops without an error.
    nb::object raw_text = host::truthy(raw) ? nb::str(raw) : nb::str("");
    nb::object seed_text = normalize(raw_text);
    nb::object type = nb::getattr(node, "type", nb::none());
    nb::object seed_type = type.is_none() ? nb::none() : nb::object(nb::str(type));
    if (is_generic_seed_value(seed_text, seed_type, generic)) continue;
    // Seeds that differ only in case count as duplicates and the first one wins. If "Paris" is
    // followed by "paris", the second is skipped before scoring, even if its type would have
    // scored higher.
    nb::object key = seed_text.attr("casefold")();
    if (host::contains(taken, key)) continue;
    if (PySet_Add(taken.ptr(), key.ptr()) < 0) throw nb::python_error();
    double score = score_seed(query, seed_text, seed_type);
    nb::object seed = seed_cls("node_properties"_a = build_seed_node_properties(seed_text, user_id, metadata),
                               "seed_text"_a = seed_text, "source"_a = kSeedSource);
    candidates.emplace_back(score, std::move(seed));
  }
  // The sort is by descending score, and its stability keeps candidates with equal scores in the
  // extractor's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  long long limit = nb::cast<long long>(top_k);
  nb::list seeds;
  // The signed comparison makes a zero or negative limit give an empty list.
  for (size_t i = 0; i < candidates.size() && static_cast<long long>(i) < limit; ++i) {
    seeds.append(candidates[i].second);
  }
  return seeds;
}

// Parameters are owned objects taken by value, so the coroutine holds its own references while it
// is suspended.
host::Coro resolve(nb::object self, nb::object query, nb::object user_id, nb::object agent_id,
                   nb::object metadata, nb::object top_k) {
  nb::object trimmed = query.attr("strip")();
  // A blank query ends here, before the extractor is called.
  if (nb::len(trimmed) == 0) co_return nb::list();
  // None and zero both fall back to the instance default. Leaving top_k out does not, because the
  // binding below supplies 3.
  nb::object limit_source =
      (!top_k.is_none() && host::truthy(top_k)) ? top_k : self.attr("_default_top_k");
  nb::object builtins = host::import("builtins");
  // The lower bound turns a negative limit such as -2 into 1.
  nb::object limit = builtins.attr("max")(1, limit_source);
  nb::list messages;
  messages.append(host::import_attr("vorn_inference.schema", "Message").attr("user")(trimmed));
  // Arguments are settled before the await: no temporaries live across the suspension.
  nb::object extractor_user = is_empty_text(user_id) ? nb::object(nb::str(kDefaultUserId)) : user_id;
  nb::object extractor_agent =
      is_empty_text(agent_id) ? nb::object(nb::str(kDefaultAgentId)) : agent_id;
  nb::object source_id = build_source_id(trimmed);
  nb::object call1 = self.attr("_extractor").attr("extract")(
      "messages"_a = messages, "user_id"_a = extractor_user, "agent_id"_a = extractor_agent,
      "metadata"_a = metadata, "source_id"_a = source_id);
  nb::object payload = co_await std::move(call1);
  co_return select_seeds(self, trimmed, payload.attr("nodes"), user_id, metadata, limit);
}

nb::object init(host::Args& a) {
  nb::handle self = a[0], extractor = a[1], default_top_k = a[2], generic = a[3];
  if (extractor.is_none()) {
    host::raise(nb::handle(PyExc_ValueError)("extractor must be provided"));
  }
  // A value that does not compare with integers gets the host's own TypeError.
  int too_small = PyObject_RichCompareBool(default_top_k.ptr(), nb::int_(1).ptr(), Py_LT);
  if (too_small < 0) throw nb::python_error();
  if (too_small) host::raise_value_error("default_top_k must be at least 1");
  // Attributes are set after the checks on extractor and limit, so a rejected argument of either
  // kind leaves none of them behind.
  nb::setattr(self, "_extractor", extractor);
  nb::setattr(self, "_default_top_k", default_top_k);
  nb::setattr(self, "_generic_seed_values", build_generic_seed_values(generic));
  return nb::none();
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Resolve search queries into ranked knowledge-graph traversal seeds.";
  nb::object none = nb::none();
  m.attr("_DEFAULT_RESOLVER_USER_ID") = kDefaultUserId;
  m.attr("_DEFAULT_RESOLVER_AGENT_ID") = kDefaultAgentId;
  // These three values repeat the literals in seed_score, which does not read them. A change to a
  // bonus has to be made in both places.
  m.attr("_QUERY_MATCH_SCORE_BONUS") = nb::float_(10.0);
  m.attr("_MULTI_WORD_SEED_SCORE_BONUS") = nb::float_(3.0);
  m.attr("_TYPE_DIVERSITY_SCORE_BONUS") = nb::float_(1.0);
  nb::list generic;
  for (const char* v : kGenericSeedValues) generic.append(v);
  // build_generic_seed_values reads this attribute back from the module, so it must exist before a
  // resolver is constructed.
  m.attr("_GENERIC_SEED_VALUES") = host::import_attr("builtins", "frozenset")(generic);

  using host::Args;
  detail::ModuleFunctions def(m, kModule);
  def("_normalize_seed_text", "Trim whitespace and end punctuation, collapse spaces.",
      {arg("value")}, [](Args& a) { return normalize(a[0]); });
  def("_is_generic_seed_value", "Whether a candidate is too generic to start a traversal.",
      {kwonly("seed_text"), kwonly("seed_type"), kwonly("generic_seed_values")},
      [](Args& a) -> nb::object { return nb::bool_(is_generic_seed_value(a[0], a[1], a[2])); });
  def("_score_seed", "The ranking score of one seed candidate.",
      {kwonly("query"), kwonly("seed_text"), kwonly("seed_type")},
      [](Args& a) -> nb::object { return nb::float_(score_seed(a[0], a[1], a[2])); });

  detail::ClassBuilder cls(kClass, kModule);
  cls.method("__init__",
             {arg("self"), kwonly("extractor"), kwonly("default_top_k", nb::int_(3)),
              kwonly("generic_seed_values", none)},
             init, "Resolve seeds through the given extractor.");
  // The index order here must match the parameter list, with self at a[0] and top_k at a[5].
  cls.async_method(
      "resolve",
      {arg("self"), kwonly("query"), kwonly("user_id", none), kwonly("agent_id", none),
       kwonly("metadata", none), kwonly("top_k", nb::int_(3))},
      [](Args& a) { return resolve(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Resolve one query into ranked traversal seeds.");
  // Gives the static helpers one callable type returning nb::object, including the one whose
  // function returns a dict.
  auto fn = [](auto f) { return std::function<nb::object(Args&)>(f); };
  cls.static_method("_build_source_id", {arg("query")},
                    fn([](Args& a) { return build_source_id(a[0]); }),
                    "\"kg-query:\" and the digest prefix of the trimmed query.");
  cls.method(
      "_select_seeds",
      {arg("self"), kwonly("query"), kwonly("payload_nodes"), kwonly("user_id"),
       kwonly("metadata"), kwonly("top_k")},
      [](Args& a) -> nb::object { return select_seeds(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Rank the extracted nodes into at most top_k seeds.");
  cls.static_method("_build_generic_seed_values", {arg("generic_seed_values")},
                    fn([](Args& a) { return build_generic_seed_values(a[0]); }),
                    "The built-in generic values with the caller's, normalised and folded.");
  cls.static_method(
      "_build_seed_node_properties",
      {kwonly("seed_text"), kwonly("user_id"), kwonly("metadata")},
      fn([](Args& a) -> nb::object { return build_seed_node_properties(a[0], a[1], a[2]); }),
      "The node properties a seed's traversal starts from.");
  cls.static_method("_resolve_metadata_value", {arg("metadata"), arg("key")},
                    fn([](Args& a) { return resolve_metadata_value(a[0], a[1]); }),
                    "The trimmed metadata value, or None when missing or blank.");
  // The contracts module must be importable at this point. Deriving from the abstract class makes
  // the resolver an instance of the contract, whose resolve operation is implemented above.
  nb::object base =
      host::import_attr("vorn_memory.knowledge.contracts.base", "BaseKnowledgeSeedResolver");
  m.attr(kClass) = cls.build("Resolve natural-language queries into ranked traversal seeds.",
                             nb::make_tuple(base));
}

}  // namespace vorn_memory::knowledge::extractors::text_to_graph_seed_resolver
