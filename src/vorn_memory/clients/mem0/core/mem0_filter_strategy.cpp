/*
 * Turns a user identifier, an agent identifier and a list of memory scopes into a base filter
 * tree, and binds the same logic as a Python class. A lookup trims both identifiers, reduces the
 * scopes to one key, derives a mode from which identifiers remain, and calls the builder stored
 * under that pair. The builders assemble their trees from a few small clause helpers and report
 * "no filter" as nullopt, which Python sees as None. The C++ constructor and the Python __init__
 * both find builders by position in one ordered table, so its order must match their mode and
 * scope arrays.
 */
#include "vorn_memory/clients/mem0/core/mem0_filter_strategy.hpp"

#include <algorithm>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_filter_strategy {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_filter_strategy";

// The builders can be called straight from Python with untrimmed identifiers, so each checks for
// empty text itself. A blank such as " " still counts as present here; only normalize_identifier
// removes it.
bool present(const Ident& id) { return id.has_value() && !id->empty(); }

Node clause(const char* key, const std::string& value) { return Node::map(key, Node::str(value)); }
// Nests one map in another: key "source" with value "u1" gives {"metadata": {"source": "u1"}}.
Node metadata_clause(const char* key, const std::string& value) {
  return Node::map("metadata", clause(key, value));
}
// The root holds a list even for a single clause, so every tree made here has the same shape: one
// "AND" or "OR" key over a list.
Node tree(const char* root, std::vector<Node> clauses) {
  return Node::map(root, Node::list(std::move(clauses)));
}

// For u = "u1" and a = "a1" this gives {"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}},
// {"metadata": {"target": "a1"}}]}. Both parameters are strings, so swapping them compiles and
// silently selects other memories.
Node user_scope_tree(const std::string& u, const std::string& a) {
  return tree("AND",
              {clause("user_id", u), metadata_clause("source", u), metadata_clause("target", a)});
}
// The mirror of user_scope_tree: the agent's identifier goes under "user_id" and as the source,
// the user's under "agent_id" and as the target.
Node assistant_scope_tree(const std::string& u, const std::string& a) {
  return tree("AND", {clause("user_id", a), clause("agent_id", u), metadata_clause("source", a),
                      metadata_clause("target", u)});
}

}  // namespace

// The host's str.strip() over UTF-8.
std::string strip_whitespace(std::string_view s) { return std::string(host::strip_utf8(s)); }

// ---- the nine builders --------------------------------------------------------------------------

std::optional<Node> Mem0FilterStrategy::build_user_only_user_scope(const Ident& u, const Ident&) {
  if (!present(u)) return std::nullopt;
  return tree("AND", {clause("user_id", *u)});
}

std::optional<Node> Mem0FilterStrategy::build_user_only_assistant_scope(const Ident& u,
                                                                        const Ident&) {
  if (!present(u)) return std::nullopt;
  // Assistant memories keep the user's identifier under "agent_id", matching assistant_scope_tree.
  return tree("AND", {clause("agent_id", *u)});
}

std::optional<Node> Mem0FilterStrategy::build_user_only_both_scopes(const Ident& u, const Ident&) {
  if (!present(u)) return std::nullopt;
  // The user's identifier sits in a different field in each scope, so either match has to be
  // enough; "AND" would demand the same identifier in both fields.
  return tree("OR", {clause("agent_id", *u), clause("user_id", *u)});
}

// USER memories carry the agent in the engine's "agent_id" (ASSISTANT memories carry it in
// "user_id"), so an agent-only USER read filters on "agent_id"; "user_id" would read, and a delete
// would remove, the agent's own ASSISTANT memories across all of its users.
std::optional<Node> Mem0FilterStrategy::build_agent_only_user_scope(const Ident&, const Ident& a) {
  if (!present(a)) return std::nullopt;
  return tree("AND", {clause("agent_id", *a)});
}

std::optional<Node> Mem0FilterStrategy::build_agent_only_assistant_scope(const Ident&,
                                                                         const Ident& a) {
  if (!present(a)) return std::nullopt;
  return tree("AND", {clause("user_id", *a)});
}

std::optional<Node> Mem0FilterStrategy::build_agent_only_both_scopes(const Ident&, const Ident& a) {
  if (!present(a)) return std::nullopt;
  return tree("OR", {clause("agent_id", *a), clause("user_id", *a)});
}

std::optional<Node> Mem0FilterStrategy::build_both_ids_user_scope(const Ident& u, const Ident& a) {
  // One missing identifier yields no filter at all, not a wider filter on the other one. The check
  // must also come before the optionals are dereferenced.
  if (!present(u) || !present(a)) return std::nullopt;
  return user_scope_tree(*u, *a);
}

std::optional<Node> Mem0FilterStrategy::build_both_ids_assistant_scope(const Ident& u,
                                                                       const Ident& a) {
  if (!present(u) || !present(a)) return std::nullopt;
  return assistant_scope_tree(*u, *a);
}

std::optional<Node> Mem0FilterStrategy::build_both_ids_both_scopes(const Ident& u, const Ident& a) {
  if (!present(u) || !present(a)) return std::nullopt;
  // Each "AND" tree becomes one clause of the "OR", so the conditions of the two directions cannot
  // mix.
  return tree("OR", {user_scope_tree(*u, *a), assistant_scope_tree(*u, *a)});
}

const std::vector<std::pair<const char*, FilterBuilder>>& Mem0FilterStrategy::named_builders() {
  // Rows of three: the mode changes every three entries, the scope within them, in the order user,
  // assistant, both. The names are also the Python method names. Being static, the table stays
  // valid for callers that keep the reference.
  static const std::vector<std::pair<const char*, FilterBuilder>> table = {
      {"_build_user_only_user_scope", &build_user_only_user_scope},
      {"_build_user_only_assistant_scope", &build_user_only_assistant_scope},
      {"_build_user_only_both_scopes", &build_user_only_both_scopes},
      {"_build_agent_only_user_scope", &build_agent_only_user_scope},
      {"_build_agent_only_assistant_scope", &build_agent_only_assistant_scope},
      {"_build_agent_only_both_scopes", &build_agent_only_both_scopes},
      {"_build_both_ids_user_scope", &build_both_ids_user_scope},
      {"_build_both_ids_assistant_scope", &build_both_ids_assistant_scope},
      {"_build_both_ids_both_scopes", &build_both_ids_both_scopes},
  };
  return table;
}

Mem0FilterStrategy::Mem0FilterStrategy() {
  const auto& named = named_builders();
  const Mode modes[] = {Mode::UserOnly, Mode::AgentOnly, Mode::Both};
  const ScopeKey scopes[] = {ScopeKey::User, ScopeKey::Assistant, ScopeKey::Both};
  // Position is mode * 3 + scope: m = 1 (agent only) and s = 2 (both) give 5,
  // build_agent_only_both_scopes.
  for (std::size_t m = 0; m < 3; ++m)
    for (std::size_t s = 0; s < 3; ++s) builders_[{modes[m], scopes[s]}] = named[m * 3 + s].second;
}

// Missing, empty and whitespace-only identifiers all become nullopt, while " bob " becomes "bob".
// After this step, having a value is enough to prove the identifier is not empty.
Ident Mem0FilterStrategy::normalize_identifier(const Ident& id) {
  std::string trimmed = strip_whitespace(id.value_or(std::string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<Node> Mem0FilterStrategy::get_base_filters(
    const Ident& user_id, const Ident& agent_id,
    const std::optional<std::vector<std::string>>& scopes) const {
  Ident u = normalize_identifier(user_id);
  Ident a = normalize_identifier(agent_id);
  if (!u && !a) return std::nullopt;

  // Repeats are dropped before counting, so SCOPE_USER given twice still selects the user scope.
  // Missing scopes act as an empty list and end in nullopt below.
  std::vector<std::string> distinct;
  for (const auto& s : scopes.value_or(std::vector<std::string>{}))
    if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(s);

  ScopeKey key;
  // The match is exact: an unknown scope beside a known one raises the count and leads to nullopt;
  // it is not ignored.
  if (distinct.size() == 1 && distinct[0] == SCOPE_USER) {
    key = ScopeKey::User;
  } else if (distinct.size() == 1 && distinct[0] == SCOPE_ASSISTANT) {
    key = ScopeKey::Assistant;
  } else if (distinct.size() == BOTH_SCOPES_LENGTH &&
             std::find(distinct.begin(), distinct.end(), SCOPE_USER) != distinct.end() &&
             std::find(distinct.begin(), distinct.end(), SCOPE_ASSISTANT) != distinct.end()) {
    key = ScopeKey::Both;
  } else {
    return std::nullopt;
  }
  // At least one identifier is set at this point, so the last case can only be the agent alone.
  Mode mode = (u && a) ? Mode::Both : u ? Mode::UserOnly : Mode::AgentOnly;
  auto it = builders_.find({mode, key});
  if (it == builders_.end()) return std::nullopt;
  return it->second(u, a);
}

// ---- host boundary ------------------------------------------------------------------------------

Ident ident_from_host(nb::handle value, const char* what) {
  // None becomes nullopt, but empty text stays an empty string; the later checks treat both as
  // missing. Other types raise a TypeError naming the parameter.
  if (value.is_none()) return std::nullopt;
  if (!nb::isinstance<nb::str>(value))
    throw nb::type_error((std::string(what) + " must be text or None").c_str());
  return host::utf8(value);
}

std::optional<std::vector<std::string>> scopes_from_host(nb::handle scopes) {
  if (scopes.is_none()) return std::nullopt;
  std::vector<std::string> out;
  // Members that are not text cannot name a scope; each stays a distinct, unmatched entry.
  std::size_t foreign = 0;
  // Python's own set() removes duplicates by host equality. It raises for unhashable members,
  // splits a bare string into characters, and gives no fixed order, so the scope matching must not
  // depend on order.
  nb::object distinct = nb::module_::import_("builtins").attr("set")(scopes);
  for (nb::handle item : distinct) {
    // One non-text member beside SCOPE_USER makes two distinct entries, so get_base_filters
    // returns no filter. The counter keeps two such members from merging into one.
    if (nb::isinstance<nb::str>(item))
      out.push_back(host::utf8(nb::str(item)));
    else
      out.push_back(std::string("\x01") + std::to_string(foreign++));
  }
  return out;
}

void bind(nb::module_& m) {
  using detail::arg;
  using detail::opt;
  nb::object typing = nb::module_::import_("typing");
  nb::object builtins = nb::module_::import_("builtins");
  nb::object str_t = builtins.attr("str");
  nb::object clause_t = typing.attr("Dict")[nb::make_tuple(str_t, typing.attr("Any"))];
  nb::object filter_dict =
      typing.attr("Dict")[nb::make_tuple(str_t, typing.attr("List")[clause_t])];
  nb::object opt_str = typing.attr("Optional")[str_t];
  m.attr("FilterDict") = filter_dict;
  // Python's Callable takes its parameter types as a list, hence a list inside the tuple.
  nb::list builder_args;
  builder_args.append(opt_str);
  builder_args.append(opt_str);
  m.attr("FilterBuilder") =
      typing.attr("Callable")[nb::make_tuple(builder_args, typing.attr("Optional")[filter_dict])];
  m.attr("BOTH_SCOPES_LENGTH") = BOTH_SCOPES_LENGTH;
  nb::object scope = host::import_attr("vorn_memory.enums", "MemoryScope");
  m.attr("BOTH_SCOPES_SET") =
      builtins.attr("frozenset")(nb::make_tuple(scope.attr("USER"), scope.attr("ASSISTANT")));

  detail::ClassBuilder cls("Mem0FilterStrategy", kModule);
  for (const auto& [name, fn] : Mem0FilterStrategy::named_builders()) {
    // The lambda outlives the loop, so it captures its own copy of the function pointer.
    FilterBuilder builder = fn;
    cls.static_method(name, {arg("user_id"), arg("agent_id")}, [builder](host::Args& a) {
      HeldValues held;
      // No trimming happens on this path: " u1 " is filtered on with its spaces, unlike in
      // get_base_filters.
      auto result = builder(ident_from_host(a[0], "user_id"), ident_from_host(a[1], "agent_id"));
      return result ? to_host(*result, held) : nb::none();
    });
  }
  const std::pair<const char*, const char*> normalizers[] = {{"_normalize_user_id", "user_id"},
                                                             {"_normalize_agent_id", "agent_id"}};
  for (const auto& [name, param] : normalizers) {
    // The pointer refers to a string literal, so it remains valid whenever the lambda later needs
    // it for an error message.
    const char* what = param;
    cls.static_method(name, {arg(param)}, [what](host::Args& a) {
      Ident out = Mem0FilterStrategy::normalize_identifier(ident_from_host(a[0], what));
      return out ? nb::object(host::text(*out)) : nb::object(nb::none());
    });
  }
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    // The builder table, keyed by (mode, scope key) like the engine-facing lookup.
    nb::object scope = host::import_attr("vorn_memory.enums", "MemoryScope");
    nb::object keys[] = {scope.attr("USER"), scope.attr("ASSISTANT"), nb::str("both")};
    const char* modes[] = {"user_only", "agent_only", "both"};
    nb::handle self = a[0];
    nb::dict table;
    const auto& named = Mem0FilterStrategy::named_builders();
    // Entry 7 gets the key ("both", ASSISTANT), from 7 / 3 = 2 and 7 % 3 = 1. Reading the builder
    // through self lets a subclass's override land in the table.
    for (std::size_t i = 0; i < named.size(); ++i)
      table[nb::make_tuple(modes[i / 3], keys[i % 3])] = nb::getattr(self, named[i].first);
    self.attr("_builders") = table;
    return nb::none();
  });
  cls.method("get_base_filters", {arg("self"), arg("user_id"), arg("agent_id"), arg("scopes")},
             [](host::Args& a) {
               // Built on the first call and shared by all Python instances; the lookup uses this
               // object's C++ table, not the instance's _builders.
               static const Mem0FilterStrategy strategy;
               HeldValues held;
               auto result = strategy.get_base_filters(ident_from_host(a[1], "user_id"),
                                                       ident_from_host(a[2], "agent_id"),
                                                       scopes_from_host(a[3]));
               return result ? to_host(*result, held) : nb::none();
             });
  m.attr("Mem0FilterStrategy") = cls.build(
      "Turns user and agent identifiers and memory scopes into the engine's base filter tree.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_filter_strategy
