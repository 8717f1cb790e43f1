// Listing straight from the vector store and the walk of a whole scope.
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "host/own_steps.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/core/mem0_response_processor.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client/glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_elasticsearch/store.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches/mem0_sdk_patches.hpp"
#include "vorn_memory/detail/request_checks.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

namespace rp = core::mem0_response_processor;

// Payload keys a listing row holds apart from its "metadata".
nb::object row_core_keys() {
  nb::list keys;
  for (const char* k : {"data", "hash", "created_at", "updated_at", "id"}) keys.append(k);
  for (const char* k : kPromotedKeys) keys.append(k);
  return builtin("frozenset")(keys);
}

namespace {

bool is_str_or_none(nb::handle value) {
  return value.is_none() || PyUnicode_CheckExact(value.ptr());
}

bool digits_at(std::string_view text, std::initializer_list<std::size_t> at) {
  for (std::size_t i : at) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Whether the engine's normaliser would hand `value` back unchanged because it already is an
// aware UTC time in isoformat's own spelling (what the engine writes). Hour 24 is read as the
// next day's midnight, and an all-zero fraction is dropped, so those take the full path.
bool already_normal_utc(nb::handle value) {
  if (!PyUnicode_CheckExact(value.ptr()) || !PyUnicode_IS_ASCII(value.ptr())) return false;
  const std::string_view text(reinterpret_cast<const char*>(PyUnicode_DATA(value.ptr())),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr())));
  if (text.size() != 25 && text.size() != 32) return false;
  if (!digits_at(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  if (text[11] == '2' && text[12] == '4') return false;
  std::string_view zone = text.substr(19);
  if (text.size() == 32) {
    if (text[19] != '.' || !digits_at(text, {20, 21, 22, 23, 24, 25})) return false;
    if (text.substr(20, 6) == "000000") return false;
    zone = text.substr(26);
  }
  return zone == "+00:00";
}

nb::object normalized_time(const RowShape& shape, nb::handle value) {
  if (value.is_none() || already_normal_utc(value)) return nb::borrow(value);
  return shape.normalize(value);
}

// Names read and written for every row, interned once: a lookup by C string makes and hashes a
// new host string each time.
struct RowKeys {
  nb::handle data, hash, created_at, updated_at, id, memory, metadata;
  nb::handle promoted[std::size(kPromotedKeys)];
};

const RowKeys& row_keys() {
  static const RowKeys k = [] {
    RowKeys out{host::interned("data"),       host::interned("hash"),
                host::interned("created_at"), host::interned("updated_at"),
                host::interned("id"),         host::interned("memory"),
                host::interned("metadata"),   {}};
    for (std::size_t i = 0; i < std::size(kPromotedKeys); ++i) {
      out.promoted[i] = host::interned(kPromotedKeys[i]);
    }
    return out;
  }();
  return k;
}

// payload.get(key, fallback), for any mapping.
nb::object payload_get(nb::handle payload, nb::handle key, nb::handle fallback) {
  if (PyDict_CheckExact(payload.ptr())) {
    nb::object value = host::dict_item(payload, key);
    return value.is_valid() ? value : nb::borrow(fallback);
  }
  return payload.attr("get")(key, fallback);
}

void put(nb::dict& into, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(into.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// A row's item fields as the engine reads them from its payload; `plain` when the engine's own
// item class would dump them unchanged (text fields as they came), so no model is needed.
struct RowFields {
  nb::object memory, hash, created_at, updated_at;
  bool plain = false;
};

RowFields row_fields(nb::handle id, nb::handle payload, const RowShape& shape) {
  const RowKeys& k = row_keys();
  RowFields f{payload_get(payload, k.data, nb::str("")), payload_get(payload, k.hash, nb::none()),
              normalized_time(shape, payload_get(payload, k.created_at, nb::none())),
              normalized_time(shape, payload_get(payload, k.updated_at, nb::none()))};
  f.plain = shape.plain_items && PyUnicode_CheckExact(id.ptr()) &&
            PyUnicode_CheckExact(f.memory.ptr()) && is_str_or_none(f.hash) &&
            is_str_or_none(f.created_at) && is_str_or_none(f.updated_at);
  return f;
}

// The engine's item for a row, dumped without its score; the model is built only for a row it
// would have to convert or refuse.
nb::dict item_fields(nb::handle id, const RowFields& f, const RowShape& shape) {
  if (f.plain) {
    const RowKeys& k = row_keys();
    nb::dict formatted;
    put(formatted, k.id, id);
    put(formatted, k.memory, f.memory);
    put(formatted, k.hash, f.hash);
    put(formatted, k.metadata, nb::none());
    put(formatted, k.created_at, f.created_at);
    put(formatted, k.updated_at, f.updated_at);
    return formatted;
  }
  nb::dict kw = cs::make_dict({{"id", id},
                               {"memory", f.memory},
                               {"hash", f.hash},
                               {"created_at", f.created_at},
                               {"updated_at", f.updated_at}});
  nb::object item = host::call_kw(shape.item_cls, kw);
  nb::dict formatted = nb::borrow<nb::dict>(item.attr("model_dump")());
  if (host::contains(formatted, "score")) formatted.attr("pop")("score");
  return formatted;
}

// Copies the entries of an exact dict `payload` that are not row fields into `into`.
void copy_extra_keys(nb::handle payload, const RowShape& shape, nb::dict& into) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(payload.ptr(), &pos, &key, &value)) {
    const int core = PySet_Contains(shape.core_keys.ptr(), key);
    if (core < 0) throw nb::python_error();
    if (!core && PyDict_SetItem(into.ptr(), key, value) < 0) throw nb::python_error();
  }
}

// The metadata parsing gives the formatted row of a plain payload (an exact dict whose fields
// are plain): the row's fields other than id and memory, then the payload's own keys that the
// formatted row nests under "metadata".
nb::dict plain_row_metadata(const RowFields& f, nb::handle payload, const RowShape& shape) {
  const RowKeys& k = row_keys();
  nb::dict metadata;
  put(metadata, k.hash, f.hash);
  put(metadata, k.created_at, f.created_at);
  put(metadata, k.updated_at, f.updated_at);
  for (nb::handle key : k.promoted) {
    if (nb::object value = host::dict_item(payload, key); value.is_valid()) {
      put(metadata, key, value);
    }
  }
  copy_extra_keys(payload, shape, metadata);
  return metadata;
}

}  // namespace

nb::object format_list_row(nb::handle id, nb::handle payload, const RowShape& shape) {
  nb::dict formatted = item_fields(id, row_fields(id, payload, shape), shape);
  const bool plain = PyDict_CheckExact(payload.ptr());
  for (nb::handle k : row_keys().promoted) {
    if (plain) {
      if (nb::object value = host::dict_item(payload, k); value.is_valid()) {
        put(formatted, k, value);
      }
    } else if (host::contains(payload, k)) {
      put(formatted, k, nb::object(payload[k]));
    }
  }
  nb::dict extra;
  if (plain) {
    copy_extra_keys(payload, shape, extra);
  } else {
    for (nb::handle entry : payload.attr("items")()) {
      if (!host::contains(shape.core_keys, entry[0])) extra[entry[0]] = entry[1];
    }
  }
  if (nb::len(extra) > 0) formatted["metadata"] = extra;
  return formatted;
}

RowShape row_shape() {
  nb::object item_cls = host::import_attr("mem0.configs.base", "MemoryItem");
  // The engine's own item class dumps plain text fields unchanged; a replaced one is always used.
  const bool plain = item_cls.is(host::cached_attr("mem0.configs.base", "MemoryItem"));
  return RowShape{item_cls, mem0_sdk_patches::timestamp_normaliser(), row_core_keys(), plain};
}

// The rows of a listing answer: the page itself, or the first element of a list-of-pages answer.
nb::object listing_rows(nb::handle result) {
  if ((PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) && nb::len(result) > 0) {
    nb::object first = result[0];
    if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr())) return first;
  }
  return nb::borrow(result);
}

nb::object format_list_results(nb::handle result) {
  RowShape shape = row_shape();
  nb::list out;
  for (nb::handle row : listing_rows(result)) {
    out.append(format_list_row(row.attr("id"), row.attr("payload"), shape));
  }
  return out;
}

nb::object records_from_results(nb::handle results) {
  nb::list out;
  for (nb::handle row : results) {
    nb::object get = row.attr("get");
    nb::object metadata = get("metadata");
    nb::dict record = cs::make_dict({{"memory_id", get("id")}, {"content", get("memory")}});
    record["metadata"] = host::is_mapping(metadata) ? nb::object(copy_dict(metadata)) : nb::dict();
    for (const char* k : kSnapshotKeys) {
      if (host::contains(row, k)) record[k] = row[k];
    }
    out.append(record);
  }
  return out;
}

// How a page is asked of the store: the listing call, its arguments and the window of its
// answer to keep (a store that cannot skip rows is asked for everything up to the window).
struct PageRequest {
  nb::object list_fn;
  nb::dict kw;
  // The store whose own `list` this is, read as (id, score, payload) rows; else none.
  nb::object direct_store = nb::none();
  // Who asks the page, for a store read directly (its walk goes on from its own last page).
  nb::object walker = nb::none();
  nb::object count = nb::none();
  long long start = 0;
  long long size = -1;  // -1: keep the whole answer
};

PageRequest page_request(nb::handle self, nb::handle filters, nb::handle limit, nb::handle offset) {
  nb::object tree = host::truthy(filters) ? nb::borrow(filters) : nb::object(nb::dict());
  if (!tree_contains_scope_ids(tree)) host::raise_value_error(kMissingScopeIds);
  PageRequest request;
  nb::object store = self.attr("client").attr("vector_store");
  request.list_fn = store.attr("list");
  request.kw["filters"] = tree;
  if (mem0_sdk_elasticsearch::lists_rows_directly(store)) {
    request.direct_store = store;
    request.walker = mem0_sdk_elasticsearch::listing_walker();
    request.count = nb::borrow(limit);
    request.kw["limit"] = limit;
    request.kw["offset"] = offset;
    return request;
  }
  DeclaredNames names = declared_names(request.list_fn);
  const char* count = result_count_param_name(names);
  if (declares(names, "offset")) {
    request.kw[count] = limit;
    request.kw["offset"] = offset;
    return request;
  }
  request.start = nb::cast<long long>(offset);
  request.size = nb::cast<long long>(limit);
  request.kw[count] = request.start + request.size;
  return request;
}

// Runs in a worker thread: the listing call and the formatting of its rows.
nb::object listed_page(const PageRequest& request) {
  nb::object rows = format_list_results(host::call_kw(request.list_fn, request.kw));
  if (request.size < 0) return rows;
  PyObject* window =
      PySequence_GetSlice(rows.ptr(), request.start, request.start + request.size);
  if (!window) throw nb::python_error();
  return nb::steal(window);
}

// Runs in a worker thread: the listing call and its rows' chunks, as formatting every row and
// parsing each through `processor` would give them. A plain row's chunk is built straight from
// its payload; the formatted row in between is only made for the others, or when the
// processor's logger would record each row.
nb::object listed_chunks(const PageRequest& request, nb::handle processor) {
  const bool direct = !request.direct_store.is_none();
  nb::object rows =
      direct ? nb::object(mem0_sdk_elasticsearch::listed_rows(request.direct_store,
                                                              request.kw["filters"], request.count,
                                                              request.kw["offset"], nb::none(),
                                                              request.walker))
             : listing_rows(host::call_kw(request.list_fn, request.kw));
  if (!host::truthy(rows)) return nb::none();
  const host::Logger log = cs::logger_of(processor);
  const bool quiet = !log.enabled_for(10) && !log.enabled_for(20);
  const rp::RetrieveParser parser(log);
  RowShape shape = row_shape();
  nb::list merged;
  for (nb::handle row : rows) {
    nb::object id = direct ? nb::object(row[0]) : nb::object(row.attr("id"));
    nb::object payload = direct ? nb::object(row[2]) : nb::object(row.attr("payload"));
    if (quiet && PyDict_CheckExact(payload.ptr())) {
      RowFields fields = row_fields(id, payload, shape);
      if (fields.plain) {
        nb::dict metadata = plain_row_metadata(fields, payload, shape);
        nb::object chunk;
        if (parsed_safely([&] { chunk = parser.retrieved_chunk(id, fields.memory, metadata); })) {
          merged.append(chunk);
        }
        continue;
      }
    }
    append_parsed(parser, format_list_row(id, payload, shape), merged);
  }
  return merged;
}

// Runs in a worker thread: a page's chunks, de-duplicated, or none for an empty page. The rows
// are built in one step while the client's parsing is its own and the store skips rows itself.
nb::object page_chunks(const PageRequest& request, nb::handle self) {
  std::optional<nb::object> processor =
      request.size < 0 ? own_retrieve_parsing(self) : std::nullopt;
  nb::object chunks;
  if (processor) {
    chunks = listed_chunks(request, *processor);
  } else {
    nb::object rows = listed_page(request);
    chunks = host::truthy(rows) ? nb::object(parse_all(self, rows)) : nb::none();
  }
  if (chunks.is_none()) return chunks;
  return host::import_attr("vorn_memory.clients.utils", "dedupe_chunks")(chunks);
}

nb::object page_job(const PageRequest& request) {
  return nb::cpp_function([request]() { return listed_page(request); });
}

// One worker job lists and formats a page: the rows never cost the caller's loop.
host::Coro formatted_page(nb::object self, nb::object filters, nb::object limit,
                          nb::object offset) {
  PageRequest request = page_request(self, filters, limit, offset);
  co_return co_await to_thread(page_job(request), nb::tuple());
}

nb::object listing_filters(nb::handle self, nb::handle user_id, nb::handle agent_id,
                           nb::handle scopes, nb::handle metadata, nb::handle keywords,
                           bool with_keywords) {
  nb::dict kw = cs::make_dict({{"user_id", user_id},
                               {"agent_id", agent_id},
                               {"scopes", scopes},
                               {"metadata", metadata},
                               {"app_id", self.attr("app_id")}});
  if (with_keywords) kw["keywords"] = keywords;
  return host::call_kw(self.attr("filter_builder").attr("build_search_filters"), kw);
}

host::Coro all_memories_in_scope(nb::object self, nb::object user_id, nb::object agent_id,
                                 nb::object scopes, nb::object metadata) {
  check_metadata_identifiers(metadata, user_id, agent_id);
  nb::object tree = self.attr("_to_sdk_filters")(
      listing_filters(self, user_id, agent_id, scopes, metadata, nb::none(), false));
  if (tree.is_none()) co_return nb::list();
  nb::object store = self.attr("client").attr("vector_store");
  if (store_reads_directly(store)) {
    nb::object rows = co_await to_thread(scope_walker(), nb::make_tuple(store, tree));
    co_return records_from_results(rows);
  }
  nb::list records;
  // The walk stops on a page without rows, a short page, or - against a store that ignores the
  // offset - a page that brings nothing new.
  core::mem0_base_client::ScopeWalk walk(SCOPE_ENUMERATION_PAGE_SIZE,
                                         core::mem0_base_client::MAX_SCOPE_PAGES);
  long long offset = 0;
  while (true) {
    nb::object rows = co_await self.attr("_get_formatted_memories_page")(
        user_id, agent_id, tree, SCOPE_ENUMERATION_PAGE_SIZE, offset);
    nb::object page = records_from_results(rows);
    if (core::mem0_base_client::accept_page(walk, self, page, records) !=
        core::mem0_base_client::PageOutcome::Continue) {
      break;
    }
    offset += SCOPE_ENUMERATION_PAGE_SIZE;
  }
  co_return records;
}

nb::object scope_set(std::initializer_list<const char*> members) {
  nb::set s;
  for (const char* m : members) s.add(scope_member(m));
  return s;
}

// The client's own listing steps, as its class was built; a listing takes the one-job path only
// while the instance still reaches exactly these (a subclass or a patch is always honoured).
host::Step g_page_step;
host::Step g_parse_step;
host::Step g_safe_parse_step;

void remember_listing_steps(nb::handle cls) {
  g_page_step = host::Step(cls, "_get_formatted_memories_page");
  g_parse_step = host::Step(cls, "_chunks_from_retrieve_payloads_parallel");
  g_safe_parse_step = host::Step(cls, "_safe_process_retrieve_payload");
}

std::optional<nb::object> own_retrieve_parsing(nb::handle self) {
  if (!g_safe_parse_step.original().is_valid() || !g_safe_parse_step.method_is_own(self)) {
    return std::nullopt;
  }
  nb::object processor = self.attr("response_processor");
  if (!rp::retrieve_parsing_is_own(processor)) return std::nullopt;
  return processor;
}

bool listing_steps_are_the_clients_own(nb::handle self) {
  return g_page_step.original().is_valid() && g_page_step.method_is_own(self) &&
         g_parse_step.method_is_own(self);
}

// The window of a store that refused a read past it ("Result window is too large, from + size
// must be less than or equal to: [10000] ..."), else -1.
long long result_window_refused(nb::handle error) {
  nb::object api_error;
  try {
    api_error = host::import_attr("elasticsearch", "ApiError");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return -1;
  }
  if (!host::isinstance(error, api_error)) return -1;
  nb::object found = host::import_attr("re", "search")(
      R"(Result window is too large, from \+ size must be less than or equal to: \[(\d+)\])",
      nb::str(error));
  if (found.is_none()) return -1;
  return host::saturating_index(nb::int_(found.attr("group")(1)));
}

host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size) {
  scopes = core::mem0_base_client::check_scoped_request("memory.list", user_id, agent_id, scopes,
                                                        metadata);
  page = detail::checked_count(page, "page", "memory.list", 1, false);
  page_size = detail::checked_count(page_size, "page_size", "memory.list", 1, false);

  // Elasticsearch reads no deeper than its largest result window, 2^31 - 1 rows.
  detail::check_page_reach(page, page_size, "memory.list", 2147483647LL);
  // Built before the await: initializer lists inside a co_await expression trip GCC.
  nb::object log_kwargs =
      cs::make_dict({{"page", page}, {"page_size", page_size}, {"keywords", keywords}});
  nb::object operation = core::mem0_base_client::scoped_params(
      "list_memories", user_id, agent_id, scopes, scope_set({"USER"}), log_kwargs);
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(operation);
  if (resolved.is_none()) co_return nb::list();
  detail::check_condition_identifiers(metadata, user_id, agent_id, "memory.list");
  nb::object tree;
  bool invalid = false;
  try {
    tree = listing_filters(self, user_id, agent_id, resolved, metadata, keywords, true);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    // The builder's message quotes the caller's time texts; only the kind is logged.
    cs::logger_of(self).error("memory_filter_validation_failed error_type=%s",
                              host::type_name(e.value()));
    invalid = true;
  }
  if (invalid) co_return nb::list();
  tree = self.attr("_to_sdk_filters")(tree);
  if (tree.is_none()) co_return nb::list();
  const long long offset = page_offset(nb::cast<long long>(page), nb::cast<long long>(page_size));
  nb::object chunks;
  long long window = -1;
  try {
    if (listing_steps_are_the_clients_own(self)) {
      // The page is listed, formatted and parsed in one worker job instead of two.
      PageRequest request = page_request(self, tree, page_size, nb::int_(offset));
      nb::object job = nb::cpp_function(
          [request, client = self]() -> nb::object { return page_chunks(request, client); });
      chunks = co_await to_thread(job, nb::tuple());
    } else {
      nb::object rows = co_await self.attr("_get_formatted_memories_page")(user_id, agent_id,
                                                                           tree, page_size, offset);
      if (host::truthy(rows)) {
        chunks = co_await self.attr("_chunks_from_retrieve_payloads_parallel")(rows);
      }
    }
  } catch (nb::python_error& e) {
    window = result_window_refused(e.value());
    if (window < 0) throw;
  }
  // A page past the store's result window is the caller's mistake, not an outage.
  if (window >= 0) detail::refuse_page_reach("memory.list", window);
  if (!chunks.is_valid() || chunks.is_none()) co_return nb::list();
  nb::object ordered = self.attr("important_policy").attr("sort_chunks_by_importance")(chunks);
  self.attr("_log_method_success")("list_memories");
  co_return ordered;
}

// Every ordinary error of the operation gives the contained result; cancellation passes.
host::Coro contained(nb::object self, const char* method, nb::object fallback,
                     nb::object conditions, host::Coro body) {
  nb::object failure;
  try {
    nb::object result = co_await host::in_lane(core::mem0_base_client::operation_lane(method),
                                               engine_call(self, std::move(body).into_host()));
    co_return result;
  } catch (...) {
    failure = cs::current_exception_object();
    // Refused input, a configuration the engine refused and a provider error already named
    // (an outage met while the engine was built) are the caller's to see, as the same outage
    // met later is.
    if (!is_ordinary_error(failure) || cs::is_library_error(failure)) throw;
  }
  const std::string operation =
      std::string("memory.") + (std::string_view(method) == "list_memories" ? "list" : method);
  raise_if_condition_refused(self, failure, operation.c_str(), conditions);
  raise_if_store_outage(self, failure, operation.c_str());
  co_return self.attr("_handle_error")(method, failure, fallback);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
