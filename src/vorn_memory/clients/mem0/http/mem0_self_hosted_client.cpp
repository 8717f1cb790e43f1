// The self-hosted client's logic: the host side of filters and identifiers, one HTTP client per
// event loop, the request layer with its read retries, the scope lanes and the operations. The
// binding is in mem0_self_hosted_client_binding.cpp, the plain rules in the _rules files.
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "vorn_memory/clients/mem0/errors.hpp"
#include "vorn_memory/clients/mem0/http/mem0_self_hosted_client_ops.hpp"
#include "vorn_memory/clients/mem0/http/row_filter.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client {

namespace ops {

namespace {

constexpr int kMaxFilterDepth = 100;

// The placeholder address kept when MEM0_USER_EMAIL is unset; it reaches nothing.
constexpr const char* kPlaceholderEmail = "self-hosted@vorn-memory.invalid";

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

using host::raise_value_error;

bool is_nonempty_text(nb::handle v) { return nb::isinstance<nb::str>(v) && nb::len(v) > 0; }

// The host's own view of the environment (surrogate-escaped bytes included).
nb::object env_value(const char* name) {
  return host::import_attr("os", "environ").attr("get")(name);
}

}  // namespace

// Host values to the scan's tree. Keys must be text (as the host's lower() requires); the depth
// is bounded so a self-containing mapping is refused instead of exhausting the stack.
FilterNode to_filter_node(nb::handle value, int depth) {
  if (depth > kMaxFilterDepth) {
    raise_value_error("filters nest too deeply");
  }
  FilterNode node;
  if (nb::isinstance<nb::str>(value)) {
    node.kind = FilterNode::Kind::Text;
    node.text = host::utf8(value);
  } else if (host::is_mapping(value)) {
    node.kind = FilterNode::Kind::Map;
    for (nb::handle item : value.attr("items")()) {
      nb::handle key = item[0];
      if (!nb::isinstance<nb::str>(key)) {
        host::raise(
            nb::handle(PyExc_AttributeError)(nb::str("'{}' object has no attribute 'lower'")
                                                 .format(nb::getattr(key.type(), "__name__"))));
      }
      node.keys.push_back(host::utf8(key));
      node.items.push_back(to_filter_node(item[1], depth + 1));
    }
  } else if (nb::isinstance<nb::list>(value)) {
    node.kind = FilterNode::Kind::List;
    for (nb::handle item : value) node.items.push_back(to_filter_node(item, depth + 1));
  }
  return node;
}

namespace {

std::vector<std::string> keys_of(nb::handle container) {
  std::vector<std::string> keys;
  for (nb::handle k : container) {
    if (nb::isinstance<nb::str>(k)) keys.push_back(host::utf8(k));
  }
  return keys;
}

}  // namespace

nb::object parse_filters(nb::handle maybe_filters) {
  if (host::is_mapping(maybe_filters)) return nb::borrow(maybe_filters);
  if (nb::isinstance<nb::str>(maybe_filters)) {
    try {
      return host::json_loads(host::utf8(maybe_filters));
    } catch (nb::python_error&) {
      return nb::none();
    }
  }
  return nb::none();
}

FoundIdentifiers extract_identifiers(nb::handle maybe_filters) {
  FoundIdentifiers ids;
  if (!host::truthy(maybe_filters)) return ids;
  nb::object parsed = parse_filters(maybe_filters);
  if (parsed.is_none()) return ids;
  scan_identifiers(to_filter_node(parsed, 0), ids);
  return ids;
}

namespace {

// The identifiers a request may name to the server: those every memory of the tree must carry,
// the tree's own identifier clauses at its top or in its "AND" lists. An identifier named in a
// condition on the memories ("metadata"), or in one branch of an "OR" or a "NOT", selects among
// the rows and is checked on them; named to the server it would select other memories.
void scan_conjunctive_identifiers(nb::handle node, FoundIdentifiers& ids, int depth) {
  if (depth > kMaxFilterDepth) raise_value_error("filters nest too deeply");
  if (depth == 0 && nb::isinstance<nb::list>(node)) {  // a list of trees, all of which hold
    for (nb::handle tree : node) scan_conjunctive_identifiers(tree, ids, depth + 1);
    return;
  }
  if (!host::is_mapping(node)) return;
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    if (host::text_equals(key, "AND") && nb::isinstance<nb::list>(value)) {
      for (nb::handle clause : value) scan_conjunctive_identifiers(clause, ids, depth + 1);
    } else if (nb::isinstance<nb::str>(key) && is_identifier_key_name(host::utf8(key)) &&
               is_nonempty_text(value)) {
      record_identifier(ids, host::utf8(key), host::utf8(value));
    }
  }
}

FoundIdentifiers request_identifiers(nb::handle maybe_filters) {
  FoundIdentifiers ids;
  if (!host::truthy(maybe_filters)) return ids;
  nb::object parsed = parse_filters(maybe_filters);
  if (parsed.is_none()) return ids;
  to_filter_node(parsed, 0);  // refuses keys that are not text and trees nested too deeply
  scan_conjunctive_identifiers(parsed, ids, 0);
  return ids;
}

}  // namespace

nb::dict ids_to_dict(const FoundIdentifiers& ids) {
  nb::dict out;
  for (const auto& [k, v] : ids) out[host::text(k)] = host::text(v);
  return out;
}

void ensure_identifiers(nb::handle self, nb::handle container, nb::handle kwargs) {
  std::vector<std::string> set_keyword_keys;
  for (const char* k : IDENTIFIER_KEYS) {
    if (host::contains(kwargs, k) && host::truthy(kwargs[k])) set_keyword_keys.emplace_back(k);
  }
  nb::object filters = host::contains(kwargs, "filters") ? nb::borrow(kwargs["filters"]) : nb::none();
  FoundIdentifiers tree_ids = request_identifiers(filters);
  nb::object default_user_id = nb::getattr(self, "default_user_id", nb::none());
  const bool has_default = is_nonempty_text(default_user_id);
  for (const Placement& p :
       plan_identifier_placement(keys_of(container), set_keyword_keys, tree_ids, has_default)) {
    nb::str key(p.key.c_str());
    switch (p.source) {
      case PlacementSource::Keyword:
        container[key] = kwargs[key];
        break;
      case PlacementSource::Tree:
        for (const auto& [k, v] : tree_ids) {
          if (k == p.key) container[key] = host::text(v);
        }
        break;
      case PlacementSource::Default:
        container[key] = default_user_id;
        break;
    }
  }
}

void validate_identifiers_present(nb::handle container, nb::handle message) {
  if (!identifiers_present(keys_of(container))) {
    host::raise_value_error(host::utf8(host::to_text(message)));
  }
}

nb::dict prepare_params(nb::handle self) {
  nb::dict params;
  nb::object org = self.attr("org_id");
  nb::object project = self.attr("project_id");
  const bool has_org = host::truthy(org);
  const bool has_project = host::truthy(project);
  if (has_org && has_project) {
    params["org_id"] = org;
    params["project_id"] = project;
  } else if (has_org || has_project) {
    raise_value_error(ORG_PROJECT_ID_ERROR);
  }
  return params;
}

nb::dict prepare_payload(nb::handle messages, nb::handle options) {
  nb::dict body;
  body["messages"] = messages;
  for (nb::handle item : options.attr("items")()) {
    if (!item[1].is_none()) body[item[0]] = item[1];
  }
  return body;
}

void extract_common_params(nb::handle container, nb::handle keys, nb::handle options) {
  for (nb::handle key : keys) {
    if (host::contains(options, key) && !options[key].is_none()) container[key] = options[key];
  }
}

void process_scopes(nb::handle container, nb::handle options) {
  if (!host::contains(options, "scopes")) return;
  nb::object scopes = options["scopes"];
  if (!host::truthy(scopes)) return;
  if (nb::isinstance<nb::list>(scopes) || nb::isinstance<nb::tuple>(scopes)) {
    container["scopes"] = scopes;
  } else {
    container["scopes"] = nb::str(scopes);
  }
}

namespace {

// Query parameters travel as text: a mapping becomes JSON text, so a server can read it back.
nb::dict query_safe(nb::dict params) {
  for (nb::handle item : params.attr("items")()) {
    if (host::is_mapping(item[1])) params[item[0]] = host::text(host::json_dumps(item[1]));
  }
  return params;
}

std::string memory_path_of(nb::handle memory_id) {
  return memory_path(host::utf8(nb::str(memory_id)));
}

// ---- one HTTP client per event loop -------------------------------------------------------------

// An HTTP client this object created serves one loop; every other loop (or thread) gets its own.
// An HTTP client the caller passed in (or set) is the caller's.
nb::object http_client_for_running_loop(nb::handle self) {
  nb::object current = self.attr("async_client");
  nb::object created = nb::getattr(self, "_created_async_client", nb::none());
  if (created.is_none() || !current.is(created)) return current;
  return cs::loop_http_client(self, created, "_created_async_client_used");
}

// ---- request layer -----------------------------------------------------------------------------

}  // namespace

host::Coro send(nb::object self, nb::object method, nb::object path, nb::object params,
                nb::object json) {
  std::string p = host::utf8(path);
  size_t start = p.find_first_not_of('/');
  p = start == std::string::npos ? std::string() : p.substr(start);
  nb::object client = http_client_for_running_loop(self);
  nb::dict kwargs;
  kwargs["params"] = params.is_none() ? nb::object(nb::none())
                                      : nb::object(query_safe(nb::cast<nb::dict>(params)));
  kwargs["json"] = json;
  nb::object request = client.attr("request");
  nb::object pending = host::call_kw(request, nb::make_tuple(method, host::text(p)), kwargs);
  nb::object response = co_await std::move(pending);
  const int status = nb::cast<int>(response.attr("status_code"));
  if (status == 307 || status == 308) {
    nb::object loc = response.attr("headers").attr("get")("location", "");
    std::string location = host::utf8(nb::str(loc));
    if (location.rfind("http://", 0) == 0) {
      std::string message = INSECURE_REDIRECT_ERROR_MESSAGE;
      message.replace(message.find("{loc}"), 5, location);
      host::raise(nb::handle(PyExc_RuntimeError)(message.c_str()));
    }
  }
  response.attr("raise_for_status")();
  co_return response;
}

host::Coro make_api_request(nb::object self, nb::object method, nb::object endpoint,
                            nb::object body) {
  nb::object params = self.attr("_prepare_params")();
  nb::dict kwargs = cs::make_dict({{"params", params}, {"json", body}});
  nb::object fn = self.attr("_send");
  nb::object pending = host::call_kw(fn, nb::make_tuple(method, endpoint), kwargs);
  nb::object response = co_await std::move(pending);
  co_return response.attr("json")();
}

namespace {

nb::object call_send(nb::handle self, const char* method, const std::string& path,
                     nb::handle params, nb::handle json = nb::none()) {
  nb::dict kwargs = cs::make_dict({{"params", params}, {"json", json}});
  nb::object fn = self.attr("_send");
  nb::object pending = host::call_kw(fn, nb::make_tuple(method, host::text(path)), kwargs);
  return pending;
}

// A read changes nothing, so a read that failed on the way (a reset, a time-out) or that the
// server or a gateway refused for now (429, a server error) is sent again, at most kReadAttempts
// times in all, after a short wait: the server's Retry-After when it gives one, never more than
// kMaxReadRetryWait. Every read of this client goes through it, the ones that confirm a write
// above all: one failed read must not turn an applied write into an unknown one, and one refused
// listing must not end a delete of a scope.
constexpr int kReadAttempts = 3;
constexpr double kReadRetryWaits[kReadAttempts - 1] = {0.25, 0.5};
constexpr double kMaxReadRetryWait = 2.0;

bool read_may_succeed_later(nb::handle error) {
  if (host::isinstance(error, host::import_attr("httpx", "TransportError"))) return true;
  if (!cs::is_http_status_error(error)) return false;
  const int status = nb::cast<int>(error.attr("response").attr("status_code"));
  return status == 429 || status >= 500;
}

double read_retry_wait(nb::handle error, int attempt) {
  double wait = kReadRetryWaits[attempt];
  if (cs::is_http_status_error(error)) {
    nb::object header = error.attr("response").attr("headers").attr("get")("Retry-After");
    if (nb::isinstance<nb::str>(header)) {
      if (auto seconds = errors::parse_retry_after(host::utf8(header))) {
        wait = std::min(static_cast<double>(*seconds), kMaxReadRetryWait);
      }
    }
  }
  return wait;
}

// The decoded answer of a read (a search is a POST that reads).
host::Coro read_retrying(nb::object self, std::string method, std::string path, nb::object params,
                         nb::object json) {
  for (int attempt = 0;; ++attempt) {
    double wait = 0;
    try {
      nb::object response = co_await call_send(self, method.c_str(), path, params, json);
      co_return response.attr("json")();
    } catch (nb::python_error& e) {
      if (attempt + 1 >= kReadAttempts || !read_may_succeed_later(e.value())) throw;
      wait = read_retry_wait(e.value(), attempt);
    }
    co_await host::import_attr("asyncio", "sleep")(wait);
  }
}

void call_ensure_identifiers(nb::handle self, nb::handle container, nb::handle options) {
  nb::object fn = self.attr("_ensure_identifiers");
  host::call_kw(fn, nb::make_tuple(container), options);
}

// ---- operations --------------------------------------------------------------------------------

}  // namespace

host::Coro op_add(nb::object self, nb::object messages, nb::dict options) {
  nb::object fmt =
      host::contains(options, "output_format") ? nb::object(options["output_format"]) : nb::none();
  if (!fmt.is_none() && fmt.equal(nb::str("v1.0"))) {
    options["output_format"] = DEFAULT_OUTPUT_FORMAT;
    host::warn(nb::handle(PyExc_DeprecationWarning), DEPRECATION_WARNING_MESSAGE, 2);
  } else if (fmt.is_none()) {
    options["output_format"] = DEFAULT_OUTPUT_FORMAT;
  }
  nb::object payload = self.attr("_prepare_payload")(messages, options);
  self.attr("_process_scopes")(payload, options);
  call_ensure_identifiers(self, payload, options);
  nb::object result =
      co_await self.attr("_make_api_request")("POST", API_ENDPOINT_MEMORIES, payload);
  co_return result;
}

namespace {

// ---- scope lanes -------------------------------------------------------------------------------

// The server reads the identifiers at the top level of a request only, so a tree whose branches
// carry different identifiers (one branch per scope lane) cannot be answered by one request:
// the client asks each lane on its own, with the lane's identifiers, and merges the answers.
constexpr std::size_t kMaxLanes = 16;
constexpr const char* TOO_MANY_LANES_ERROR = "filters split into more than 16 identifier lanes";

bool is_single_key(nb::handle node, const char* key) {
  return host::is_mapping(node) && nb::len(node) == 1 && host::contains(node, key);
}

bool carries_identifiers(nb::handle node) {
  FoundIdentifiers ids;
  scan_identifiers(to_filter_node(node, 0), ids);
  return !ids.empty();
}

void add_lane(std::vector<nb::object>& lanes, nb::object lane) {
  if (lanes.size() >= kMaxLanes) raise_value_error(TOO_MANY_LANES_ERROR);
  lanes.push_back(std::move(lane));
}

// An "OR" whose branches carry identifiers gives one lane per branch; an "AND" gives one lane per
// combination of its clauses' lanes, the conditions shared by every lane repeated in each.
std::vector<nb::object> lanes_of(nb::handle node, int depth = 0) {
  // Bounded like the identifier scan, so a self-containing tree is refused, not recursed into.
  if (depth > kMaxFilterDepth) raise_value_error("filters nest too deeply");
  if (is_single_key(node, "OR")) {
    nb::object branches = node["OR"];
    if (nb::isinstance<nb::list>(branches) && nb::len(branches) > 0 && carries_identifiers(node)) {
      std::vector<nb::object> lanes;
      for (nb::handle branch : branches) {
        for (nb::object& lane : lanes_of(branch, depth + 1)) add_lane(lanes, std::move(lane));
      }
      return lanes;
    }
  }
  if (is_single_key(node, "AND") && nb::isinstance<nb::list>(node["AND"])) {
    std::vector<std::vector<nb::object>> choices;
    bool split = false;
    for (nb::handle clause : node["AND"]) {
      choices.push_back(lanes_of(clause, depth + 1));
      split = split || choices.back().size() > 1;
    }
    if (split) {
      std::vector<nb::list> combos(1);
      for (const std::vector<nb::object>& alternatives : choices) {
        std::vector<nb::list> next;
        for (const nb::list& combo : combos) {
          for (const nb::object& alternative : alternatives) {
            if (next.size() >= kMaxLanes) raise_value_error(TOO_MANY_LANES_ERROR);
            nb::list grown;
            for (nb::handle c : combo) grown.append(c);
            // A lane that is itself an "AND" joins the clauses of this one.
            if (alternatives.size() > 1 && is_single_key(alternative, "AND") &&
                nb::isinstance<nb::list>(alternative["AND"])) {
              for (nb::handle c : alternative["AND"]) grown.append(c);
            } else {
              grown.append(alternative);
            }
            next.push_back(grown);
          }
        }
        combos = std::move(next);
      }
      std::vector<nb::object> lanes;
      for (nb::list& combo : combos) {
        nb::dict lane;
        lane["AND"] = combo;
        lanes.push_back(lane);
      }
      return lanes;
    }
  }
  return {nb::borrow(node)};
}

// The server hands a search's filters to the engine, which reads a metadata condition as a plain
// key and refuses a "metadata" mapping: a tree is sent in the engine's form, as the in-process
// client sends it.
nb::object engine_search_filters(nb::handle filters) {
  nb::object tree = parse_filters(filters);
  if (!host::is_mapping(tree)) return nb::borrow(filters);
  return sdk::mem0_sdk_client::glue::to_sdk_filters(tree);
}

// The lanes of a request's "filters" option; empty when one request can carry it as it is.
std::vector<nb::object> request_lanes(nb::handle options) {
  if (!host::contains(options, "filters")) return {};
  nb::object filters = options["filters"];
  if (filters.is_none() || !host::truthy(filters)) return {};
  nb::object tree = parse_filters(filters);
  if (!host::is_mapping(tree)) return {};
  std::vector<nb::object> lanes = lanes_of(tree);
  if (lanes.size() <= 1) return {};
  return lanes;
}

nb::dict lane_options(nb::handle options, nb::handle lane) {
  nb::dict out;
  for (nb::handle item : options.attr("items")()) out[item[0]] = item[1];
  out["filters"] = lane;
  return out;
}

// The rows of every lane's answer, each memory once, in lane order.
nb::object merge_lane_answers(nb::handle answers) {
  nb::list rows;
  nb::set seen;
  for (nb::handle answer : answers) {
    nb::object items;
    if (host::is_mapping(answer)) {
      items = answer.attr("get")("results");
    } else if (nb::isinstance<nb::list>(answer)) {
      items = nb::borrow(answer);
    }
    if (items.is_valid() && items.is_none()) continue;
    if (!items.is_valid() || !nb::isinstance<nb::list>(items)) {
      raise_value_error("the server answered a lane without a list of memories");
    }
    for (nb::handle row : items) {
      nb::object id = host::is_mapping(row) ? nb::object(row.attr("get")("id")) : nb::none();
      if (!id.is_none() && PyObject_Hash(id.ptr()) != -1) {
        if (host::truthy(seen.attr("__contains__")(id))) continue;
        seen.add(id);
      } else if (PyErr_Occurred()) {
        PyErr_Clear();  // an id that cannot be hashed cannot be compared either
      }
      rows.append(row);
    }
  }
  nb::dict merged;
  merged["results"] = rows;
  return merged;
}

// The lanes are asked at the same time; the first failure is the failure of the request.
host::Coro each_lane(std::vector<nb::object> lanes, nb::object options,
                     std::function<nb::object(nb::dict)> one_request) {
  nb::list pending;
  for (const nb::object& lane : lanes) pending.append(one_request(lane_options(options, lane)));
  nb::object gather = host::import_attr("asyncio", "gather");
  nb::object answers = co_await host::call_kw(gather, nb::tuple(pending), nb::dict());
  co_return merge_lane_answers(answers);
}

host::Coro op_search(nb::object self, nb::object query, nb::dict options);
host::Coro op_get_all(nb::object self, nb::object page, nb::object page_size, nb::dict options);

host::Coro get_all_lanes(nb::object self, nb::object page, nb::object page_size,
                         nb::dict options);
nb::object narrowing_tree(nb::handle options);
nb::list rows_matching(nb::handle rows, nb::handle tree, const char* operation);
bool is_count(nb::handle v);

// Whether a tree conditions the metadata beyond the scope's own "source" and "target" texts.
bool conditions_metadata(nb::handle node, int depth = 0) {
  if (depth > kMaxFilterDepth) return true;
  if (nb::isinstance<nb::list>(node)) {
    for (nb::handle item : node)
      if (conditions_metadata(item, depth + 1)) return true;
    return false;
  }
  if (!host::is_mapping(node)) return false;
  for (nb::handle item : node.attr("items")()) {
    if (host::text_equals(item[0], "metadata") && host::is_mapping(item[1])) {
      for (nb::handle key : item[1]) {
        if (!host::text_equals(key, "source") && !host::text_equals(key, "target")) return true;
      }
    } else if (conditions_metadata(item[1], depth + 1)) {
      return true;
    }
  }
  return false;
}

// How many of the scope's rows a search's conditions are compared with before the search.
constexpr int kKindProbeRows = 100;

// The server's search answers only the rows its store matched, so a condition the rows' stored
// values cannot be compared with would read as "nothing matched" where a listing and a delete
// refuse it: the scope's listed rows are checked against the conditions first.
host::Coro refuse_incomparable_search(nb::object self, nb::dict options) {
  nb::object tree = narrowing_tree(options);
  if (tree.is_none() || !conditions_metadata(tree)) co_return nb::none();
  nb::dict listing;
  for (nb::handle item : options.attr("items")()) {
    if (host::text_equals(item[0], "filters") || host::text_equals(item[0], "scopes") ||
        (nb::isinstance<nb::str>(item[0]) && is_identifier_key_name(host::utf8(item[0])))) {
      listing[item[0]] = item[1];
    }
  }
  nb::object answer =
      co_await get_all_lanes(self, nb::int_(1), nb::int_(kKindProbeRows), listing);
  nb::object rows = host::is_mapping(answer) ? nb::object(answer.attr("get")("results")) : answer;
  if (nb::isinstance<nb::list>(rows)) rows_matching(rows, tree, "memory.search");
  co_return nb::none();
}

// The tree a search sends, for a server whose search store matches a value only of the stored
// value's JSON kind, compares date texts as texts and has no substring test, "ne" for a missing
// key or "nin" over flags: the caller's metadata conditions stay here, where the rows are checked
// as a listing checks them. Only the scope's own texts ("source", "target") go, which it compares
// as they are. Dropping a condition only widens: an AND clause left without conditions goes, and
// an OR with a branch left without conditions goes whole. None when nothing is left.
nb::object server_comparable(nb::handle node, int depth) {
  if (depth > kMaxFilterDepth || !host::is_mapping(node)) return nb::borrow(node);
  nb::dict out;
  for (nb::handle item : node.attr("items")()) {
    nb::handle key = item[0], value = item[1];
    const bool conjunction = host::text_equals(key, "AND");
    if ((conjunction || host::text_equals(key, "OR")) && nb::isinstance<nb::list>(value)) {
      nb::list kept;
      bool widened_to_all = false;
      for (nb::handle branch : value) {
        nb::object b = server_comparable(branch, depth + 1);
        if (b.is_none()) {
          widened_to_all = true;
        } else {
          kept.append(b);
        }
      }
      if (nb::len(kept) > 0 && (conjunction || !widened_to_all)) out[key] = kept;
    } else if (host::text_equals(key, "metadata") && host::is_mapping(value)) {
      nb::dict own;
      for (nb::handle entry : value.attr("items")()) {
        const bool scope_text = (host::text_equals(entry[0], "source") ||
                                 host::text_equals(entry[0], "target")) &&
                                host::is_text(entry[1]) && !host::text_equals(entry[1], "*");
        if (scope_text) own[entry[0]] = entry[1];
      }
      if (nb::len(own) > 0) out[key] = own;
    } else {
      out[key] = value;
    }
  }
  if (nb::len(out) == 0) return nb::none();
  return out;
}

// How much larger each further request of a search with conditions is. The server does not page
// a search, so each request answers from the top again and costs it an embedding of the query:
// fewer, larger requests cost less than doubling (6 instead of 10 to pass 2,000 rows from 5).
constexpr int kSearchGrowth = 4;

// One lane's search. With conditions on the metadata the server is asked without them, and
// asked again for more rows while too few of its rows meet the conditions and its answer was
// full: only a short answer (or one that did not grow) says the scope has no more, so memories
// that meet the conditions are found however many that fail them rank above. The rows that meet
// the conditions are the answer, best first as the server ranked them, at most `top_k`.
host::Coro search_checked(nb::object self, nb::object query, nb::dict options) {
  nb::object tree = narrowing_tree(options);
  if (tree.is_none() || !conditions_metadata(tree)) {
    co_return co_await op_search(self, query, options);
  }
  nb::dict sent;
  for (nb::handle item : options.attr("items")()) sent[item[0]] = item[1];
  nb::object comparable = server_comparable(tree, 0);
  if (comparable.is_none()) {
    sent.attr("pop")("filters", nb::none());
  } else {
    sent["filters"] = comparable;
  }
  nb::object top_k = host::mapping_get(options, "top_k");
  const bool counted = is_count(top_k);
  nb::object ask = counted ? top_k : nb::none();
  nb::object answer, rows;
  nb::list kept;
  std::size_t answered_before = 0;
  for (;;) {
    if (counted) sent["top_k"] = ask;
    answer = co_await op_search(self, query, sent);
    rows = host::is_mapping(answer) ? nb::object(answer.attr("get")("results")) : answer;
    if (!nb::isinstance<nb::list>(rows)) co_return answer;
    kept = rows_matching(rows, tree, "memory.search");
    const std::size_t answered = nb::len(rows);
    // A server that ignores `top_k` answers the same rows however many are asked for.
    if (!counted || nb::int_(nb::len(kept)) >= top_k || nb::int_(answered) < ask ||
        answered <= answered_before) {
      break;
    }
    answered_before = answered;
    ask = ask * nb::int_(kSearchGrowth);
  }
  nb::object cut = counted ? nb::object(kept)[nb::slice(nb::int_(0), top_k, nb::none())]
                           : nb::object(kept);
  if (!host::is_mapping(answer)) co_return cut;
  nb::dict out;
  for (nb::handle item : answer.attr("items")()) out[item[0]] = item[1];
  out["results"] = cut;
  co_return out;
}

}  // namespace

host::Coro search_lanes(nb::object self, nb::object query, nb::dict options) {
  co_await refuse_incomparable_search(self, options);
  std::vector<nb::object> lanes = request_lanes(options);
  if (lanes.empty()) co_return co_await search_checked(self, query, options);
  co_return co_await each_lane(std::move(lanes), options, [&](nb::dict lane) {
    return search_checked(self, query, lane).into_host("AsyncSelfHostedMemoryClient._search_lane");
  });
}

namespace {

host::Coro get_all_lanes(nb::object self, nb::object page, nb::object page_size,
                         nb::dict options);

bool is_count(nb::handle v) {
  if (!nb::isinstance<nb::int_>(v) || nb::isinstance<nb::bool_>(v)) return false;
  const int at_least_one = PyObject_RichCompareBool(v.ptr(), nb::int_(1).ptr(), Py_GE);
  if (at_least_one < 0) nb::raise_python_error();
  return at_least_one == 1;
}

// The tree a listing's rows are narrowed by here, or none when it has no conditions the client
// can check (a condition it cannot check is refused by the caller, which narrows again).
nb::object narrowing_tree(nb::handle options) {
  if (!host::contains(options, "filters")) return nb::none();
  nb::object filters = options["filters"];
  if (filters.is_none() || !host::truthy(filters)) return nb::none();
  nb::object tree = parse_filters(filters);
  if (tree.is_none()) return nb::none();
  try {
    row_filter::check_supported(tree);
  } catch (const row_filter::Unsupported&) {
    return nb::none();
  }
  return tree;
}

// The rows that satisfy the tree (none: every row). A row that is no mapping is left for the
// record conversion to refuse.
nb::list rows_matching(nb::handle rows, nb::handle tree, const char* operation) {
  nb::list kept;
  try {
    for (nb::handle row : rows) {
      if (tree.is_none() || !host::is_mapping(row) || row_filter::row_matches(tree, row)) {
        kept.append(row);
      }
    }
  } catch (const row_filter::KindRefused&) {
    detail::refuse_input("metadata", operation, detail::COMPARABLE_CONDITIONS_RULE, "ValueError");
  }
  return kept;
}

// How often a narrowed page asks for twice as many rows before it takes what it has.
constexpr int kMaxPageWidening = 10;

}  // namespace

// A server may ignore paging (the released one answers the same first rows, at most 20 in the
// store's order, for every page), and the lanes of both scopes page apart. So a page is cut here:
// every lane is asked for the rows up to the end of the page, as its first page, the lanes are
// merged and the page taken from them. A server may ignore the filters too: the rows are narrowed
// before the page is cut, asking for more while the server's answer still grows, so a page is
// short only at the end of what the server shows. The pages of one listing then never repeat or
// skip a row and hold at most `page_size` rows, whatever the server does with paging and filters.
host::Coro get_all_pages(nb::object self, nb::object page, nb::object page_size,
                         nb::dict options) {
  if (!is_count(page_size) || !(page.is_none() || is_count(page))) {
    co_return co_await get_all_lanes(self, page, page_size, options);
  }
  nb::object first = page.is_none() ? nb::object(nb::int_(1)) : page;
  nb::object start = (first - nb::int_(1)) * page_size;
  nb::object reach = first * page_size;
  nb::object tree = narrowing_tree(options);
  nb::object ask = reach;
  nb::object answer, rows;
  nb::list kept;
  std::size_t answered_before = 0;
  for (int widened = 0;; ++widened) {
    answer = co_await get_all_lanes(self, nb::int_(1), ask, options);
    rows = host::is_mapping(answer) ? nb::object(answer.attr("get")("results")) : answer;
    if (!nb::isinstance<nb::list>(rows)) co_return answer;
    kept = rows_matching(rows, tree, "memory.list");
    const std::size_t answered = nb::len(rows);
    // Widened only while narrowing dropped rows and a lane may hold more (it answered as many as
    // asked for, so together at least as many): otherwise the server has shown all it will.
    const bool lane_may_hold_more = nb::int_(answered) >= ask;
    if (nb::len(kept) == answered || !lane_may_hold_more || widened >= kMaxPageWidening ||
        answered <= answered_before || nb::int_(nb::len(kept)) >= reach) {
      break;
    }
    answered_before = answered;
    ask = ask * nb::int_(2);
  }
  nb::object cut = nb::object(kept)[nb::slice(start, reach, nb::none())];
  if (!host::is_mapping(answer)) co_return cut;
  nb::dict out;
  for (nb::handle item : answer.attr("items")()) out[item[0]] = item[1];
  out["results"] = cut;
  co_return out;
}

namespace {

host::Coro get_all_lanes(nb::object self, nb::object page, nb::object page_size,
                         nb::dict options) {
  std::vector<nb::object> lanes = request_lanes(options);
  if (lanes.empty()) co_return co_await op_get_all(self, page, page_size, options);
  co_return co_await each_lane(std::move(lanes), options, [&](nb::dict lane) {
    return op_get_all(self, page, page_size, lane)
        .into_host("AsyncSelfHostedMemoryClient._get_all_lane");
  });
}

// The library writes every memory with the server's "agent_id" equal to its metadata "target"
// (a user's memories under the agent, the agent's own under the user). A read whose conditions
// require the target names that agent to the server too: the server then answers from the memories
// of that one user and agent, not from a window of the user's memories across all agents.
void place_agent_of_target(nb::handle container, nb::handle options) {
  if (host::contains(container, "agent_id") || !host::contains(options, "filters")) return;
  nb::object filters = options["filters"];
  if (filters.is_none() || !host::truthy(filters)) return;
  nb::object tree = parse_filters(filters);
  if (!host::is_mapping(tree)) return;
  if (auto target = conjunctive_metadata_text(to_filter_node(tree, 0), "target")) {
    container["agent_id"] = host::text(*target);
  }
}

host::Coro op_search(nb::object self, nb::object query, nb::dict options) {
  nb::dict payload;
  payload["query"] = query;
  self.attr("_extract_common_params")(
      payload, nb::make_tuple("top_k", "threshold", "version", "keyword", "rerank"), options);
  self.attr("_process_scopes")(payload, options);
  if (host::contains(options, "filters") && !options["filters"].is_none())
    payload["filters"] = engine_search_filters(options["filters"]);
  call_ensure_identifiers(self, payload, options);
  place_agent_of_target(payload, options);
  self.attr("_validate_identifiers_present")(payload, SEARCH_IDENTIFIER_ERROR);
  nb::object params = self.attr("_prepare_params")();
  co_return co_await read_retrying(self, "POST", API_ENDPOINT_SEARCH, params, payload);
}

host::Coro op_get_all(nb::object self, nb::object page, nb::object page_size, nb::dict options) {
  nb::object query = self.attr("_prepare_params")();
  self.attr("_extract_common_params")(query, nb::make_tuple("version", "keyword"), options);
  self.attr("_process_scopes")(query, options);
  if (!page.is_none()) query["page"] = page;
  if (!page_size.is_none()) query["page_size"] = page_size;
  if (host::contains(options, "filters") && !options["filters"].is_none())
    query["filters"] = options["filters"];
  call_ensure_identifiers(self, query, options);
  place_agent_of_target(query, options);
  self.attr("_validate_identifiers_present")(query, GET_ALL_IDENTIFIER_ERROR);
  co_return co_await read_retrying(self, "GET", API_ENDPOINT_MEMORIES, query, nb::none());
}

}  // namespace

host::Coro op_get(nb::object self, nb::object memory_id) {
  nb::object query = self.attr("_prepare_params")();
  co_return co_await read_retrying(self, "GET", memory_path_of(memory_id), query, nb::none());
}

host::Coro op_update(nb::object self, nb::object memory_id, nb::object text, nb::object metadata) {
  nb::dict payload;
  if (!text.is_none()) {
    payload["text"] = text;
    payload["data"] = text;
  }
  if (!metadata.is_none()) payload["metadata"] = metadata;
  nb::dict event = cs::make_dict({{"memory_id", memory_id}, {"sync_type", "async"}});
  module_attr("capture_client_event")("client.update", self, event);
  nb::object query = self.attr("_prepare_params")();
  nb::object response = co_await call_send(self, "PUT", memory_path_of(memory_id), query, payload);
  co_return response.attr("json")();
}

namespace {

constexpr int kMaxDeleteRounds = 1000;

}  // namespace

host::Coro op_delete(nb::object self, nb::object memory_id, nb::dict options) {
  if (host::truthy(memory_id)) {
    std::string path = memory_path_of(memory_id);
    nb::object query = self.attr("_prepare_params")();
    nb::object response = co_await call_send(self, "DELETE", path, query);
    co_return response.attr("json")();
  }
  nb::object query = self.attr("_prepare_params")();
  self.attr("_extract_common_params")(query, nb::make_tuple("version"), options);
  self.attr("_process_scopes")(query, options);
  if (host::contains(options, "filters") && !options["filters"].is_none()) {
    nb::object filters = options["filters"];
    // The server reads identifiers only; anything narrower would silently widen the delete.
    if (host::truthy(filters)) {
      nb::object parsed = parse_filters(filters);
      if (parsed.is_none() || !filter_tree_is_identifier_only(to_filter_node(parsed, 0))) {
        raise_value_error(FILTERED_DELETE_REFUSED_ERROR);
      }
    }
    query["filters"] = filters;
  }
  call_ensure_identifiers(self, query, options);
  self.attr("_validate_identifiers_present")(query, DELETE_IDENTIFIER_ERROR);
  // The released server removes at most 100 memories a call: the delete is sent again while a
  // listing of the same identifiers still finds memories, and stops when a round removed nothing.
  nb::object answer;
  nb::object left_before;
  for (int round = 0; round < kMaxDeleteRounds; ++round) {
    nb::object response = co_await call_send(self, "DELETE", API_ENDPOINT_MEMORIES, query);
    answer = response.attr("json")();
    nb::object body =
        co_await read_retrying(self, "GET", API_ENDPOINT_MEMORIES, query, nb::none());
    nb::object rows = host::is_mapping(body) ? nb::object(body.attr("get")("results")) : body;
    nb::object left = nb::set();
    if (nb::isinstance<nb::list>(rows)) {
      for (nb::handle row : rows) {
        if (host::is_mapping(row)) left.attr("add")(nb::str(row.attr("get")("id")));
      }
    }
    if (nb::len(left) == 0 || (left_before.is_valid() && left.equal(left_before))) break;
    left_before = left;
  }
  co_return answer;
}

host::Coro op_batch_delete(nb::object self, nb::object memory_ids) {
  nb::list ids;
  for (nb::handle item : memory_ids) {
    if (!host::is_mapping(item) || !host::contains(item, "memory_id")) continue;
    nb::object id = item["memory_id"];
    if (host::truthy(id)) ids.append(id);
  }
  nb::dict result;
  if (nb::len(ids) == 0) {
    result["deleted"] = 0;
    result["ids"] = nb::list();
    co_return result;
  }
  long long deleted = 0;
  nb::list errors, unknown;
  for (nb::handle id_handle : ids) {
    nb::object id = nb::borrow(id_handle);
    nb::object error;
    try {
      nb::object query = self.attr("_prepare_params")();
      co_await call_send(self, "DELETE", memory_path_of(id), query);
      ++deleted;
    } catch (...) {
      error = cs::current_exception_object();
      // Cancellation ends the batch; the deletions already made stand.
      if (!host::isinstance(error, nb::handle(PyExc_Exception))) throw;
    }
    bool outcome_unknown = false;
    if (error.is_valid() && cs::answer_may_be_lost(error)) {
      // The server may have deleted it before its answer was lost: gone means deleted. A read
      // that cannot say leaves the outcome unknown, never "not deleted".
      try {
        nb::object row = co_await op_get(self, id);
        if (row.is_none()) {
          error = nb::object();
          ++deleted;
        }
      } catch (nb::python_error& e) {
        if (!host::isinstance(e.value(), nb::handle(PyExc_Exception))) throw;
        outcome_unknown = true;
      }
    }
    if (error.is_valid()) {
      nb::dict entry = cs::make_dict({{"id", id}, {"error", nb::str(error)}});
      (outcome_unknown ? unknown : errors).append(entry);
    }
  }
  result["deleted"] = deleted;
  result["ids"] = ids;
  if (nb::len(errors) > 0) result["errors"] = errors;
  if (nb::len(unknown) > 0) result["unknown"] = unknown;
  co_return result;
}

// The server may have ignored a read's filters: keep only the rows that satisfy them. A condition
// that cannot be checked here is refused rather than passed.
nb::object filter_listed_rows(nb::handle rows, nb::handle filters, nb::handle operation) {
  if (filters.is_none() || !host::truthy(filters)) return nb::list(rows);
  const std::string op = host::utf8(host::to_text(operation));
  nb::object tree = parse_filters(filters);
  if (tree.is_none()) {
    host::raise(cs::make_input_error(op.c_str(), "filters", "not a filter tree"));
  }
  try {
    row_filter::check_supported(tree);
  } catch (const row_filter::Unsupported& e) {
    host::raise(cs::make_input_error(
        op.c_str(), "metadata",
        std::string("a condition the client cannot check on the server's rows: ") + e.what()));
  }
  return rows_matching(rows, tree, op.c_str());
}

namespace {

// ---- construction ------------------------------------------------------------------------------

// The constructor's parameters, in their published order.
enum ConstructParam : std::size_t {
  kSelf,
  kApiKey,
  kHost,
  kOrgId,
  kProjectId,
  kClient,
  kApiPrefix,
  kDefaultUserId,
  kDefaultUid,
  kDefaultAgentId,
};

}  // namespace

nb::object construct(host::Args& a) {
  const nb::object &self = a[kSelf], &api_key = a[kApiKey], &host_arg = a[kHost],
                   &org_id = a[kOrgId], &project_id = a[kProjectId], &client = a[kClient],
                   &api_prefix = a[kApiPrefix], &default_user_id = a[kDefaultUserId],
                   &default_uid = a[kDefaultUid], &default_agent_id = a[kDefaultAgentId];

  nb::object email = env_value("MEM0_USER_EMAIL");
  self.attr("user_email") = is_nonempty_text(email) ? email : nb::str(kPlaceholderEmail);

  if (is_nonempty_text(default_user_id)) {
    self.attr("default_user_id") = default_user_id;
  } else {
    self.attr("default_user_id") = env_value("MEM0_DEFAULT_USER_ID");
  }

  nb::object key;
  if (is_nonempty_text(api_key)) {
    key = api_key;
  } else {
    key = env_value("MEM0_API_KEY");
  }
  self.attr("api_key") = key;
  std::string raw_host =
      is_nonempty_text(host_arg) ? host::utf8(host_arg) : DEFAULT_HOST;
  const bool platform = compose_base_url(DEFAULT_HOST, "") == compose_base_url(raw_host, "");
  const bool has_key = host::truthy(key);
  // The platform always needs its key. A self-hosted server in local mode takes none, and refuses
  // any key it does not know, so a client without one sends no key at all.
  if (!has_key && platform) raise_value_error(API_KEY_MISSING_ERROR);

  nb::object engine_user_id = module_attr("get_user_id")();
  self.attr("user_id") =
      host::truthy(engine_user_id)
          ? engine_user_id
          : nb::object(nb::str(md5_hex(has_key ? host::utf8(key) : std::string()).c_str()));

  std::string prefix =
      is_nonempty_text(api_prefix) ? host::utf8(api_prefix) : std::string();
  std::string base_url = compose_base_url(raw_host, prefix);

  self.attr("org_id") = org_id;
  self.attr("project_id") = project_id;
  self.attr("default_uid") = default_uid;
  self.attr("default_agent_id") = default_agent_id;

  nb::dict headers;
  if (platform) {
    headers["Authorization"] = nb::str(AUTH_TOKEN_PREFIX) + nb::str(key);
  } else if (has_key) {
    headers[API_KEY_HEADER] = key;
  }
  headers[MEM0_USER_ID_HEADER] = self.attr("user_id");

  if (!client.is_none()) {
    client.attr("base_url") = host::import_attr("httpx", "URL")(host::text(base_url));
    client.attr("headers").attr("update")(headers);
    self.attr("async_client") = client;
    self.attr("_created_async_client") = nb::none();
  } else {
    nb::dict kwargs = cs::make_dict({{"base_url", host::text(base_url)},
                                     {"headers", headers},
                                     {"timeout", DEFAULT_TIMEOUT},
                                     {"follow_redirects", false}});
    nb::object created = host::call_kw(host::import_attr("httpx", "AsyncClient"), kwargs);
    self.attr("async_client") = created;
    self.attr("_created_async_client") = created;
  }
  self.attr("_created_async_client_used") = false;
  self.attr("_base_url") = host::text(base_url);

  // The base address stays out of the event: it may carry credentials or internal host names.
  nb::dict event;
  event[TELEMETRY_KEY_SYNC_TYPE] = SYNC_TYPE_ASYNC;
  module_attr("capture_client_event")(TELEMETRY_EVENT_INIT, self, event);
  return nb::none();
}

}  // namespace ops

}  // namespace vorn_memory::clients::mem0::http::mem0_self_hosted_client
