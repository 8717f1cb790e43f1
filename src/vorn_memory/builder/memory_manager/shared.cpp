/*
 * Prepares configuration payloads for the memory builder: it copies and merges them, normalizes
 * provider names and guardrail phrases, checks conversation-store paths, and exposes all this to
 * Python through `bind`. Cloning runs in three stages: listed runtime objects are lifted out of
 * shallow copies, the rest is deep-copied, and the same objects are put back into the clone. Path
 * checks work on plain bytes and throw `PathError`, which the Python-facing wrappers turn into a
 * value error. The two field tables drive the splitting and are also published as read-only module
 * attributes.
 */
#include "vorn_memory/builder/memory_manager/shared.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/host.hpp"
#include "vorn_memory/builder/default_resolver.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::builder::memory_manager::shared {

namespace dr = vorn_memory::builder::default_resolver;
using detail::arg;
using detail::posonly;

// Each row names a section, the provider it must have, and the config fields to carry over by
// reference. A field applies only under its own provider: an `lm_invoker` in an `llm` section with
// provider `openai` is deep-copied like any other value.
const std::vector<ProviderFields>& non_copyable_provider_fields() {
  static const std::vector<ProviderFields> table = {
      {"llm", "vorn_inference", {"lm_invoker", "lm_component"}},
      {"embedding", "vorn_inference", {"em_invoker"}},
      {"reranker", "vorn_retrieval_similarity", {"em_invoker"}},
  };
  return table;
}

// Rows hold a key path and the fields to lift from the mapping at its end. A path must have at
// least one key, because the split writes through `path.back()`.
const std::vector<BackendOptionFields>& non_copyable_backend_option_fields() {
  static const std::vector<BackendOptionFields> table = {
      {{"knowledge_graph", "text_to_graph"}, {"lm_invoker"}},
  };
  return table;
}

// ----- conversation-store path -----------------------------------------------------------------

namespace {

// Also used for a value that is not text at all, so callers get one message for both cases.
constexpr const char* kEmptyPath = "conversation_store_path must be a non-empty string";
constexpr const char* kTraversal =
    "conversation_store_path must not contain path traversal segments";
constexpr const char* kNotDirectory = "conversation_store_path parent must be a directory";
constexpr const char* kNotWritable = "conversation_store_path parent directory is not writable";
constexpr const char* kNotCreatable = "conversation_store_path parent directory is not creatable";
constexpr const char* kNoHome = "conversation_store_path home directory cannot be determined";
constexpr const char* kNul = "conversation_store_path must not contain NUL characters";

// A path as its components: "." parts and repeated separators carry no meaning.
struct PurePath {
  bool absolute = false;
  std::vector<std::string> parts;

  // Splits purely on text, without touching the file system. For example `/a//./b/` becomes
  // absolute with parts `a` and `b`. A `..` part is kept rather than resolved, so that validation
  // can still see and reject it.
  static PurePath parse(std::string_view s) {
    PurePath p;
    p.absolute = !s.empty() && s.front() == '/';
    size_t i = 0;
    // The bound includes `s.size()`: after a trailing slash, or for empty input, one last empty
    // part is read and dropped. Then `i` becomes `size + 1` and the loop ends.
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view part = s.substr(i, j - i);
      if (!part.empty() && part != ".") p.parts.emplace_back(part);
      i = j + 1;
    }
    return p;
  }
  // With no parts left the result is still a usable path: `/` when absolute, `.` for the current
  // directory when relative.
  std::string str() const {
    if (parts.empty()) return absolute ? "/" : ".";
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += '/';
      out += parts[i];
    }
    return out;
  }
  // The parent of `/` or `.` is itself, so a loop that climbs must also stop on empty `parts`.
  PurePath parent() const {
    PurePath p = *this;
    if (!p.parts.empty()) p.parts.pop_back();
    return p;
  }
};

// Any `stat` failure counts as absent, including a dangling symbolic link or a directory that may
// not be searched.
bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
// `stat` follows symbolic links, so a link to a directory passes.
bool path_is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// access() answers for the real user, which is who the engine's file will belong to.
bool path_writable(const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }

// Returns a view into the caller's text, valid only as long as that text is. All-blank input gives
// an empty view.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A null `user` means the real user of the process. An unknown user gives `rc == 0` with `found`
// null, so both must be tested; an entry too large for the buffer gives a nonzero `rc` and also
// ends in `nullopt`.
std::optional<std::string> home_of(const char* user) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = user ? ::getpwnam_r(user, &pw, buf.data(), buf.size(), &found)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  // `pw_dir` points into `buf`, so the text must be copied before returning.
  return std::string(found->pw_dir);
}

}  // namespace

// Text without a leading `~` comes back unchanged. With HOME set to `/home/u/`, `~/db` becomes
// `/home/u/db`, while `~app/db` takes the home of user `app` from the password database. `nullopt`
// means no home was found.
std::optional<std::string> expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  std::optional<std::string> home;
  // A slash position of 1 means no user name follows the tilde. A bare `~` lands here too, since
  // its missing slash was set to `path.size()`, which is 1.
  if (slash == 1) {
    const char* env = std::getenv("HOME");
    home = env ? std::optional<std::string>(env) : home_of(nullptr);
  } else {
    home = home_of(std::string(path.substr(1, slash - 1)).c_str());
  }
  if (!home) return std::nullopt;
  while (!home->empty() && home->back() == '/') home->pop_back();
  // The tail keeps its own leading slash, which is why trailing slashes were removed from the home
  // first.
  std::string out = *home + std::string(path.substr(slash));
  // A home of `/` was stripped to nothing, so a bare `~` would otherwise yield an empty path.
  return out.empty() ? std::string("/") : out;
}

// Climbs from the path itself, not from its parent. If only `/data` exists, `/data/new/sub` gives
// `/data`; a relative path with nothing existing ends at `.`.
std::string find_existing_parent_directory(const std::string& path) {
  PurePath cur = PurePath::parse(path);
  while (!path_exists(cur.str()) && !cur.parts.empty()) cur = cur.parent();
  // The nearest existing entry may be a regular file, under which no directory can be made. For
  // `/f/x` where `/f` is a file, the climb stops at `/f` and this throws.
  if (!path_is_dir(cur.str())) throw PathError(kNotDirectory);
  return cur.str();
}

// Checks the path without creating anything. The result is the trimmed and expanded text, not the
// normalized form, so repeated slashes survive in it.
std::string validate_conversation_store_path(std::string_view raw) {
  std::string_view trimmed = trim_ascii(raw);
  if (trimmed.empty()) throw PathError(kEmptyPath);
  // The in-memory marker is not a file path, so it must leave before expansion and the directory
  // checks.
  if (trimmed == IN_MEMORY_CONVERSATION_STORE_PATH) return std::string(trimmed);
  // The file-system calls would silently cut the path at the first NUL.
  if (trimmed.find('\0') != std::string_view::npos) throw PathError(kNul);
  std::optional<std::string> expanded = expand_user(trimmed);
  if (!expanded) throw PathError(kNoHome);
  PurePath p = PurePath::parse(*expanded);
  // Runs after expansion so that a `..` coming from the home directory is caught as well. Whole
  // components are compared, so a name such as `a..b` is accepted.
  for (const std::string& part : p.parts) {
    if (part == "..") throw PathError(kTraversal);
  }
  // A bare file name such as `store.db` has `.` as its parent, so the current directory is what
  // gets checked.
  std::string parent = p.parent().str();
  if (path_exists(parent)) {
    if (!path_is_dir(parent)) throw PathError(kNotDirectory);
    if (!path_writable(parent)) throw PathError(kNotWritable);
    return *expanded;
  }
  // The parent is missing, so what counts is whether the nearest existing ancestor is writable:
  // for `/data/new/x.db` with only `/data` present, that is `/data`. The search may itself throw
  // the not-a-directory error.
  if (!path_writable(find_existing_parent_directory(parent))) throw PathError(kNotCreatable);
  return *expanded;
}

// ----- host side -------------------------------------------------------------------------------

namespace {

// Goes through the mapping's own `get`, so a missing key reads as None instead of raising.
nb::object get(nb::handle mapping, nb::handle key) { return mapping.attr("get")(key); }

// Takes `key` out of the copy and records where it came from. The copy is what is cloned, so it
// alone decides: a mapping whose `in` disagrees with its items cannot make the removal fail.
void take_out(nb::dict reduced, nb::handle key, nb::handle where, nb::list& found) {
  if (!reduced.contains(key)) return;
  // The triple takes its reference before the key is deleted, and it is this very object that the
  // restore step puts back.
  found.append(nb::make_tuple(where, key, reduced[key]));
  nb::del(reduced[key]);
}

// Tuples rather than lists, because the results also serve as dictionary keys in `bind`.
nb::tuple str_tuple(const std::vector<const char*>& items) {
  nb::list l;
  for (const char* s : items) l.append(s);
  return nb::tuple(l);
}

// Returns the mapping itself, not a copy, so writes to it reach `config`. An empty path gives
// `config` back if it is a mapping.
nb::object get_nested_dict(nb::handle config, nb::handle path) {
  nb::object cur = nb::borrow(config);
  for (nb::handle key : path) {
    // Tested before each step, so a scalar or None halfway along the path yields None rather than
    // failing on the lookup.
    if (!host::is_mapping(cur)) return nb::none();
    cur = get(cur, key);
  }
  return host::is_mapping(cur) ? cur : nb::none();
}

// Writes into `config` as it goes. A value on the path that is not a mapping is replaced: `{"a":
// 1}` with path `("a", "b")` becomes `{"a": {"b": {}}}`.
nb::object ensure_nested_dict(nb::handle config, nb::handle path) {
  nb::object cur = nb::borrow(config);
  for (nb::handle key : path) {
    nb::object next = get(cur, key);
    if (!host::is_mapping(next)) {
      next = nb::dict();
      cur[key] = next;
    }
    cur = next;
  }
  return cur;
}

// For path `("a", "b")` the parent is found or made at `("a",)` and `b` is set in it. The path
// must accept negative indexes and slices, as lists and tuples do.
void set_nested_dict(nb::handle config, nb::handle path, nb::handle value) {
  nb::object last = path.attr("__getitem__")(-1);  // an empty path fails here, before any write
  nb::object parent = ensure_nested_dict(
      config, path.attr("__getitem__")(nb::slice(nb::none(), nb::int_(-1), nb::none())));
  parent[last] = value;
}

// Returns the reduced payload and a list of (section, field, value) triples. Only mappings that
// lose a field are copied, so the caller's `config` is never written to, but untouched sections
// remain shared with it.
nb::tuple split_non_copyable_provider_fields(nb::handle config) {
  nb::dict payload = dict_of(config);
  nb::list preserved;
  for (const ProviderFields& entry : non_copyable_provider_fields()) {
    nb::object section = get(payload, nb::str(entry.section));
    if (!host::is_mapping(section)) continue;
    nb::object provider = get(section, nb::str("provider"));
    nb::object cfg = get(section, nb::str("config"));
    if (!host::text_equals(provider, entry.provider) || !host::is_mapping(cfg)) continue;
    nb::dict reduced = dict_of(cfg);
    nb::list found;
    for (const char* field : entry.fields)
      take_out(reduced, nb::str(field), nb::str(entry.section), found);
    // Nothing was taken out, so the section stays as it is and needs no copy.
    if (nb::len(found) == 0) continue;
    // The section needs its own copy before `config` is replaced; assigning into the original
    // would strip the field from the caller's payload.
    nb::dict section_copy = dict_of(section);
    section_copy["config"] = reduced;
    payload[entry.section] = section_copy;
    for (nb::handle t : found) preserved.append(t);
  }
  return nb::make_tuple(payload, preserved);
}

// Changes `cloned` in place. `setdefault` rebuilds a section or its `config` if it has gone
// missing since the split.
void restore_non_copyable_provider_fields(nb::handle cloned, nb::handle preserved) {
  for (nb::handle triple : preserved) {
    nb::object section = cloned.attr("setdefault")(triple[0], nb::dict());
    nb::object cfg = section.attr("setdefault")("config", nb::dict());
    cfg[triple[1]] = triple[2];
  }
}

// Like the provider split, but the first item of each triple is the whole key path, which the
// matching restore walks again.
nb::tuple split_non_copyable_backend_option_fields(nb::handle config) {
  nb::dict payload = dict_of(config);
  nb::list preserved;
  for (const BackendOptionFields& entry : non_copyable_backend_option_fields()) {
    nb::tuple path = str_tuple(entry.path);
    // The target is read from `config`, not from `payload`, so table paths must stay distinct and
    // not nest. Otherwise a later row would overwrite the reduced mapping of an earlier one.
    nb::object target = get_nested_dict(config, path);
    if (target.is_none()) continue;
    nb::dict reduced = dict_of(target);
    nb::list found;
    for (const char* field : entry.fields) take_out(reduced, nb::str(field), path, found);
    if (nb::len(found) == 0) continue;
    // New mappings along the path so no mapping of `config` is written.
    nb::object cur = payload;
    // Copies every mapping above the last key. For `("knowledge_graph", "text_to_graph")` this
    // runs once, giving `payload` its own `knowledge_graph`, into which the reduced
    // `text_to_graph` is then placed.
    for (size_t i = 0; i + 1 < entry.path.size(); ++i) {
      nb::dict next = dict_of(cur[entry.path[i]]);
      cur[entry.path[i]] = next;
      cur = next;
    }
    cur[entry.path.back()] = reduced;
    for (nb::handle t : found) preserved.append(t);
  }
  return nb::make_tuple(payload, preserved);
}

void restore_non_copyable_backend_option_fields(nb::handle cloned, nb::handle preserved) {
  for (nb::handle triple : preserved) {
    nb::object target = ensure_nested_dict(cloned, triple[0]);
    target[triple[1]] = triple[2];
  }
}

}  // namespace

// Calls Python's `dict(h)`, so the result is a new, shallow copy whose values are shared. A failed
// call leaves a Python error pending, which is rethrown here.
nb::dict dict_of(nb::handle h) {
  PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), h.ptr());
  if (!r) throw nb::python_error();
  return nb::steal<nb::dict>(r);
}

// The second split must take the first one's payload, or the provider fields would return to what
// is deep-copied. The preserved lists bypass `deepcopy`, so the clone holds the same runtime
// objects as the original.
nb::dict clone_memory_config_payload(nb::handle config) {
  nb::tuple first = split_non_copyable_provider_fields(config);
  nb::tuple second = split_non_copyable_backend_option_fields(first[0]);
  nb::dict clone = nb::borrow<nb::dict>(host::deepcopy(second[0]));
  restore_non_copyable_provider_fields(clone, first[1]);
  restore_non_copyable_backend_option_fields(clone, second[1]);
  return clone;
}

// Incoming values win. `{"a": {"x": 1, "y": 2}}` merged with `{"a": {"y": 3}, "b": 4}` gives
// `{"a": {"x": 1, "y": 3}, "b": 4}`. Neither input is written to, but values that are not merged
// are shared with the result.
nb::dict deep_merge_dicts(nb::handle base, nb::handle incoming) {
  nb::dict result = dict_of(base);
  nb::object items = incoming.attr("items")();  // anything but a mapping fails here
  for (nb::handle kv : items) {
    nb::object key = kv[0];
    nb::object value = kv[1];
    nb::object current = get(result, key);
    // Recursion needs a mapping on both sides. In all other cases the incoming value replaces the
    // old one whole, so lists are not joined and an explicit None overwrites.
    if (host::is_mapping(current) && host::is_mapping(value)) {
      result[key] = deep_merge_dicts(current, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

// A callable `get_backend_options` takes precedence over reading `config` as a mapping. An absent
// option, or one that is not a mapping, gives an empty dict; otherwise the caller gets a shallow
// copy.
nb::dict extract_backend_option(nb::handle config, const char* key) {
  nb::object value;
  nb::object getter = nb::getattr(config, "get_backend_options", nb::none());
  if (!getter.is_none() && PyCallable_Check(getter.ptr())) {
    value = get(getter(), nb::str(key));
  } else if (host::is_mapping(config)) {
    value = get(config, nb::str(key));
  } else {
    return nb::dict();
  }
  return host::is_mapping(value) ? dict_of(value) : nb::dict();
}

// Values that are not text, are empty or are blank all reach the error at the end, where the label
// tells the user which section is at fault.
nb::str normalize_provider_name(nb::handle provider, nb::handle section_label) {
  if (host::is_text(provider)) {
    nb::str name = nb::borrow<nb::str>(provider.attr("strip")());
    if (nb::len(name) > 0) return name;
  }
  host::raise_value_error(host::str(section_label) + " provider must be provided");
}

namespace {

constexpr const char* kPhraseError = "guardrail phrase must be a non-empty string";

// Lower-cases the phrase and reduces each run of white space to one space: `"  Ignore\tALL  rules
// "` becomes `"ignore all rules"`. A blank phrase leaves nothing after the split and is an error.
nb::str normalize_guardrail_phrase_text(nb::handle phrase) {
  if (!host::is_text(phrase)) host::raise_value_error(kPhraseError);
  // The host's own lower-casing and white-space split: the guardrail matches host text.
  nb::object words = phrase.attr("lower")().attr("split")();
  nb::str out = nb::borrow<nb::str>(nb::str(" ").attr("join")(words));
  if (nb::len(out) == 0) host::raise_value_error(kPhraseError);
  return out;
}

}  // namespace

// None means no phrases. Duplicates are found after normalizing, so `["Foo  Bar", "foo bar"]`
// gives one entry. A single invalid phrase fails the whole call.
nb::list normalize_guardrail_phrase_list(nb::handle phrases) {
  nb::list out;
  if (phrases.is_none()) return out;
  nb::set seen;
  for (nb::handle phrase : phrases) {
    nb::str normal = normalize_guardrail_phrase_text(phrase);
    if (seen.contains(normal)) continue;
    seen.add(normal);
    out.append(normal);
  }
  return out;
}

nb::str validated_conversation_store_path(nb::handle raw) {
  if (!host::is_text(raw)) host::raise_value_error(kEmptyPath);
  // File names are the file system's bytes: surrogate-escaped text maps back exactly.
  nb::bytes trimmed =
      nb::borrow<nb::bytes>(host::cached_attr("os", "fsencode")(host::strip(raw)));
  try {
    // The view carries an explicit length, so an embedded NUL reaches the check for it instead of
    // ending the text early.
    std::string valid =
        validate_conversation_store_path(std::string_view(trimmed.c_str(), trimmed.size()));
    return nb::borrow<nb::str>(
        host::cached_attr("os", "fsdecode")(nb::bytes(valid.data(), valid.size())));
  } catch (const PathError& e) {
    host::raise_value_error(e.message);
  }
}

// ----- module ----------------------------------------------------------------------------------

namespace {

// Going through the module attribute lets the integer readers use whatever function the module
// holds under that name at the time of the call.
nb::object shared_attr(const char* name) { return host::import_attr(kModule, name); }

}  // namespace

void bind(nb::module_& m) {
  detail::ModuleFunctions fn(m, kModule);
  // Imported first because its default values become fields of `BuilderDefaults` below.
  nb::object resolver = host::import("vorn_memory.builder.default_resolver");

  nb::object defaults_cls = host::make_record(
      "BuilderDefaults",
      {{"openai_embedder_model", resolver.attr("DEFAULT_OPENAI_EMBEDDER_MODEL")},
       {"elasticsearch_auto_create_index",
        resolver.attr("DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX")},
       {"elasticsearch_use_ssl", resolver.attr("DEFAULT_ELASTICSEARCH_USE_SSL")},
       {"elasticsearch_verify_certs", resolver.attr("DEFAULT_ELASTICSEARCH_VERIFY_CERTS")},
       {"knowledge_graph_strict_mode", nb::bool_(KNOWLEDGE_GRAPH_STRICT_MODE)},
       {"knowledge_graph_use_structured_output", nb::bool_(KNOWLEDGE_GRAPH_USE_STRUCTURED_OUTPUT)},
       {"knowledge_graph_neo4j_max_connection_pool_size",
        nb::int_(KNOWLEDGE_GRAPH_NEO4J_MAX_CONNECTION_POOL_SIZE)}},
      kModule);

  // Each field's default is its own name, so `CONFIG_KEYS.llm` equals `"llm"`.
  std::vector<host::RecordField> key_fields;
  for (const char* k : {"memory_store", "embedding", "llm", "reranker", "knowledge_graph",
                        "memory_input_guardrail"}) {
    key_fields.push_back({k, nb::str(k)});
  }
  nb::object keys_cls = host::make_record("ConfigKeys", key_fields, kModule);
  // A property computed from the instance's fields rather than a record field of its own. With the
  // defaults it yields `("memory_store", "embedding", "llm")`, which leaves the other three keys
  // optional.
  keys_cls.attr("required_sections") = nb::borrow<nb::object>(
      reinterpret_cast<PyObject*>(&PyProperty_Type))(host::make_function(
      {"required_sections",
       "ConfigKeys.required_sections",
       kModule,
       "The sections the builder requires, in order.",
       {arg("self")}},
      [](host::Args& a) -> nb::object {
        return nb::make_tuple(a[0].attr("memory_store"), a[0].attr("embedding"), a[0].attr("llm"));
      }));

  std::vector<host::RecordField> provider_fields;
  for (const char* k : {"elasticsearch", "vorn_inference", "vorn_retrieval_similarity",
                        "vorn_guardrail_phrase_matcher", "llm_reranker", "openai"}) {
    provider_fields.push_back({k, nb::str(k)});
  }
  nb::object providers_cls = host::make_record("ProviderNames", provider_fields, kModule);

  m.attr("BuilderDefaults") = defaults_cls;
  m.attr("ConfigKeys") = keys_cls;
  m.attr("ProviderNames") = providers_cls;
  m.attr("DEFAULTS") = defaults_cls();
  m.attr("CONFIG_KEYS") = keys_cls();
  m.attr("PROVIDERS") = providers_cls();

  // The proxies are read-only views built from the same C++ tables the split functions use, so a
  // new row in a table shows up here as well.
  nb::object proxy = host::import_attr("types", "MappingProxyType");
  nb::dict provider_table;
  for (const ProviderFields& e : non_copyable_provider_fields()) {
    // Keyed by section and provider together, for example `("llm", "vorn_inference")` to
    // `("lm_invoker", "lm_component")`.
    provider_table[nb::make_tuple(e.section, e.provider)] = str_tuple(e.fields);
  }
  m.attr("NON_COPYABLE_PROVIDER_FIELDS") = proxy(provider_table);
  nb::dict backend_table;
  for (const BackendOptionFields& e : non_copyable_backend_option_fields()) {
    backend_table[str_tuple(e.path)] = str_tuple(e.fields);
  }
  m.attr("NON_COPYABLE_BACKEND_OPTION_FIELDS") = proxy(backend_table);

  m.attr("IN_MEMORY_CONVERSATION_STORE_PATH") = IN_MEMORY_CONVERSATION_STORE_PATH;
  m.attr("DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME") = DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME;
  nb::list phrases;
  for (const char* p : DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES) phrases.append(p);
  m.attr("DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES") = nb::tuple(phrases);
  m.attr("MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV") = MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV;
  m.attr("MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV") = MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV;
  m.attr("MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV") = MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV;
  m.attr("logger") = host::get_logger(kModule).handle();
  m.attr("default_resolver") = resolver;

  // Copy and merge.
  fn("clone_memory_config_payload",
     "Deep-copy a configuration payload, sharing the runtime objects named in the tables.",
     {arg("config")},
     [](host::Args& a) -> nb::object { return clone_memory_config_payload(a[0]); });
  fn("split_non_copyable_provider_fields", "Take the provider runtime fields out of a payload.",
     {arg("config")},
     [](host::Args& a) -> nb::object { return split_non_copyable_provider_fields(a[0]); });
  fn("restore_non_copyable_provider_fields", "Put preserved provider runtime fields back.",
     {arg("cloned_config"), arg("preserved_fields")}, [](host::Args& a) -> nb::object {
       restore_non_copyable_provider_fields(a[0], a[1]);
       return nb::none();
     });
  fn("split_non_copyable_backend_option_fields",
     "Take the backend-option runtime fields out of a payload.", {arg("config")},
     [](host::Args& a) -> nb::object { return split_non_copyable_backend_option_fields(a[0]); });
  fn("restore_non_copyable_backend_option_fields",
     "Put preserved backend-option runtime fields back.",
     {arg("cloned_config"), arg("preserved_fields")}, [](host::Args& a) -> nb::object {
       restore_non_copyable_backend_option_fields(a[0], a[1]);
       return nb::none();
     });
  fn("get_nested_dict", "The mapping at a key path, or None.", {arg("config"), arg("path")},
     [](host::Args& a) -> nb::object { return get_nested_dict(a[0], a[1]); });
  fn("ensure_nested_dict", "The mapping at a key path, created where missing.",
     {arg("config"), arg("path")},
     [](host::Args& a) -> nb::object { return ensure_nested_dict(a[0], a[1]); });
  fn("set_nested_dict", "Set the last key of a path, creating the mappings above it.",
     {arg("config"), arg("path"), arg("value")}, [](host::Args& a) -> nb::object {
       set_nested_dict(a[0], a[1], a[2]);
       return nb::none();
     });
  fn("deep_merge_dicts", "Merge `incoming` into a new mapping made from `base`, recursively.",
     {arg("base"), arg("incoming")},
     [](host::Args& a) -> nb::object { return deep_merge_dicts(a[0], a[1]); });

  // Extraction and validation.
  fn("extract_knowledge_graph_config", "The knowledge-graph option of a configuration, or {}.",
     {arg("config")},
     [](host::Args& a) -> nb::object { return extract_backend_option(a[0], "knowledge_graph"); });
  fn("extract_memory_input_guardrail_config",
     "The memory-input guardrail option of a configuration, or {}.", {arg("config")},
     [](host::Args& a) -> nb::object {
       return extract_backend_option(a[0], "memory_input_guardrail");
     });
  fn("normalize_provider_name", "The provider name without surrounding white space.",
     {posonly("provider"), posonly("section_label")},
     [](host::Args& a) -> nb::object { return normalize_provider_name(a[0], a[1]); });
  fn("normalize_guardrail_phrase_text", "A guardrail phrase in its normal form.", {arg("phrase")},
     [](host::Args& a) -> nb::object { return normalize_guardrail_phrase_text(a[0]); });
  fn("normalize_guardrail_phrase_list",
     "Guardrail phrases in normal form, each once, in first-occurrence order.", {arg("phrases")},
     [](host::Args& a) -> nb::object { return normalize_guardrail_phrase_list(a[0]); });
  fn("validate_conversation_store_path",
     "Check a local conversation-store path and return the path to store.",
     {arg("conversation_store_path")},
     [](host::Args& a) -> nb::object { return validated_conversation_store_path(a[0]); });
  fn("find_existing_parent_directory", "The nearest existing ancestor-or-self directory.",
     {arg("path")}, [](host::Args& a) -> nb::object {
       // `fspath` accepts path objects as well as text, and rejects other types before any
       // file-system call.
       nb::object fspath = host::import_attr("os", "fspath")(a[0]);
       try {
         // File names are the file system's bytes: surrogate-escaped text maps back exactly.
         nb::bytes raw = nb::borrow<nb::bytes>(host::cached_attr("os", "fsencode")(fspath));
         std::string found =
             find_existing_parent_directory(std::string(raw.c_str(), raw.size()));
         return host::import_attr("pathlib", "Path")(
             host::cached_attr("os", "fsdecode")(nb::bytes(found.data(), found.size())));
       } catch (const PathError& e) {
         host::raise_value_error(e.message);
       }
     });

  // Environment readers: plain delegation to the default resolver, looked up at call time; the
  // integer conversion is this module's, logged on this module's logger.
  fn("get_required_env", "The variable's value; fails when it is unset or empty.", {arg("name")},
     [](host::Args& a) -> nb::object {
       return host::import_attr("vorn_memory.builder.default_resolver", "get_required_env")(a[0]);
     });
  fn("get_optional_env", "The variable's value, or None when it is unset or empty.", {arg("name")},
     [](host::Args& a) -> nb::object {
       return host::import_attr("vorn_memory.builder.default_resolver", "get_optional_env")(a[0]);
     });
  fn("parse_int_env_value", "The variable's text as an integer.", {arg("name"), arg("raw_value")},
     [](host::Args& a) -> nb::object {
       const nb::object &name_arg = a[0], &raw_value = a[1];
       // A value that is not text goes to Python's own `int`, with that function's conversions and
       // errors.
       if (!host::is_text(raw_value)) {
         return nb::borrow<nb::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(raw_value);
       }
       std::string name = host::str(name_arg);
       try {
         return nb::int_(dr::parse_int_env_value(name, host::utf8(raw_value)));
       } catch (const dr::EnvError& e) {
         dr::raise_env_error(e, kModule);
       }
     });
  fn("get_required_int_env", "The variable's value as an integer.", {arg("name")},
     [](host::Args& a) -> nb::object {
       // An unset or empty variable fails in this first call, so parsing only sees a value.
       nb::object raw = shared_attr("get_required_env")(a[0]);
       return shared_attr("parse_int_env_value")(a[0], raw);
     });
  fn("get_optional_int_env", "The variable's value as an integer, or None when unset or empty.",
     {arg("name")}, [](host::Args& a) -> nb::object {
       nb::object raw = shared_attr("get_optional_env")(a[0]);
       // Only an absent or empty variable gives None; text that is present but malformed still
       // fails in the parser.
       if (raw.is_none()) return nb::none();
       return shared_attr("parse_int_env_value")(a[0], raw);
     });
  for (const char* name :
       {"build_default_elasticsearch_config", "build_default_openai_embedding_config",
        "build_default_openai_llm_config"}) {
    // The function is called long after this loop has ended, so the lambda must own its copy of
    // the name rather than refer to the loop variable.
    std::string target = name;
    fn(name, "The default resolver's section of the same name, read from the environment.", {},
       [target](host::Args&) -> nb::object {
         return host::import_attr("vorn_memory.builder.default_resolver", target.c_str())();
       });
  }

  // Limits what a star import brings in. Helpers such as `get_nested_dict` and the split and
  // restore functions are bound above but left out here, so they must be imported by name.
  nb::list all;
  for (const char* name : {"CONFIG_KEYS",
                           "DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME",
                           "DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES",
                           "DEFAULTS",
                           "IN_MEMORY_CONVERSATION_STORE_PATH",
                           "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV",
                           "MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV",
                           "MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV",
                           "PROVIDERS",
                           "clone_memory_config_payload",
                           "build_default_elasticsearch_config",
                           "build_default_openai_embedding_config",
                           "build_default_openai_llm_config",
                           "deep_merge_dicts",
                           "default_resolver",
                           "extract_memory_input_guardrail_config",
                           "find_existing_parent_directory",
                           "get_optional_env",
                           "get_optional_int_env",
                           "get_required_env",
                           "get_required_int_env",
                           "normalize_provider_name",
                           "normalize_guardrail_phrase_list",
                           "validate_conversation_store_path"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

}  // namespace vorn_memory::builder::memory_manager::shared
