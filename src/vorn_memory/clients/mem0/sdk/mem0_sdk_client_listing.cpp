// Listing straight from the vector store and the walk of a whole scope.
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_client_glue.hpp"
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_patches.hpp"

namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue {

// Payload keys a listing row holds apart from its "metadata".
nb::object row_core_keys() {
  // Any payload key outside this set ends up under "metadata" in format_list_row, so a new
  // top-level row field has to be added here as well.
  nb::list keys;
  for (const char* k : {"data", "hash", "created_at", "updated_at", "id"}) keys.append(k);
  // Promoted keys are copied to the top level of the row; leaving them out here would make them
  // appear a second time under "metadata".
  for (const char* k : kPromotedKeys) keys.append(k);
  return builtin("frozenset")(keys);
}

// A payload {"data": "x", "hash": "h", "color": "red"} gives memory "x", hash "h" and, as long as
// "color" is not a promoted key, metadata {"color": "red"}. A missing "data" becomes an empty
// text, while a missing hash becomes None.
nb::object format_list_row(nb::handle id, nb::handle payload, const RowShape& shape) {
  nb::object get = payload.attr("get");
  nb::dict kw = cs::make_dict({{"id", id},
                               {"memory", get("data", "")},
                               {"hash", get("hash")},
                               {"created_at", shape.normalize(get("created_at"))},
                               {"updated_at", shape.normalize(get("updated_at"))}});
  nb::object item = host::call_kw(shape.item_cls, kw);
  nb::dict formatted = nb::borrow<nb::dict>(item.attr("model_dump")());
  // A listing ranks nothing, so a score from the model would mislead; the check keeps pop from
  // raising KeyError.
  if (host::contains(formatted, "score")) formatted.attr("pop")("score");
  // Presence decides, not truth: a promoted key stored as None is copied as None, and an absent
  // one gets no entry from this loop.
  for (const char* k : kPromotedKeys) {
    if (host::contains(payload, k)) formatted[k] = payload[k];
  }
  nb::dict extra;
  for (nb::handle entry : payload.attr("items")()) {
    if (!host::contains(shape.core_keys, entry[0])) extra[entry[0]] = entry[1];
  }
  // Without extras the entry stays as model_dump left it, so readers must not count on a mapping
  // here.
  if (nb::len(extra) > 0) formatted["metadata"] = extra;
  return formatted;
}

RowShape row_shape() {
  // Resolved once per listing and shared by its rows, which spares an import lookup for each row.
  return RowShape{host::import_attr("mem0.configs.base", "MemoryItem"),
                  mem0_sdk_patches::timestamp_normaliser(),
                  row_core_keys()};
}

nb::object format_list_results(nb::handle result) {
  nb::object rows = nb::borrow(result);
  // Accepts both a flat list of rows and rows nested in an outer sequence: ([r1, r2], 2) is read
  // as r1, r2, while [r1, r2] is used as it is. Only the first element is inspected, so a row must
  // not itself be a list or tuple. The length test guards the index on an empty result.
  if ((PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) && nb::len(result) > 0) {
    nb::object first = result[0];
    if (PyList_Check(first.ptr()) || PyTuple_Check(first.ptr())) rows = first;
  }
  RowShape shape = row_shape();
  nb::list out;
  for (nb::handle row : rows) out.append(format_list_row(row.attr("id"), row.attr("payload"), shape));
  return out;
}

nb::object records_from_results(nb::handle results) {
  nb::list out;
  for (nb::handle row : results) {
    nb::object get = row.attr("get");
    nb::object metadata = get("metadata");
    nb::dict record = cs::make_dict({{"memory_id", get("id")}, {"content", get("memory")}});
    // Anything but a mapping, None included, becomes a fresh empty dict, so consumers can read
    // "metadata" without a type check.
    record["metadata"] = host::is_mapping(metadata) ? nb::object(copy_dict(metadata)) : nb::dict();
    for (const char* k : kSnapshotKeys) {
      if (host::contains(row, k)) record[k] = row[k];
    }
    out.append(record);
  }
  return out;
}

host::Coro formatted_page(nb::object self, nb::object filters, nb::object limit,
                          nb::object offset) {
  nb::object tree = host::truthy(filters) ? filters : nb::object(nb::dict());
  // Checked before the store is touched: a tree without scope ids raises ValueError instead of
  // starting a read.
  if (!tree_contains_scope_ids(tree)) host::raise_value_error(kMissingScopeIds);
  nb::object list_fn = self.attr("client").attr("vector_store").attr("list");
  DeclaredNames names = declared_names(list_fn);
  // Stores name their row limit differently, so the keyword is taken from the parameters the list
  // method declares.
  const char* count = result_count_param_name(names);
  if (declares(names, "offset")) {
    nb::dict kw;
    kw["filters"] = tree;
    kw[count] = limit;
    kw["offset"] = offset;
    nb::object raw = co_await to_thread(list_fn, nb::tuple(), kw);
    co_return format_list_results(raw);
  }
  // A store that cannot skip rows is asked for everything up to the window, which is then cut.
  const long long start = nb::cast<long long>(offset), size = nb::cast<long long>(limit);
  nb::dict kw;
  kw["filters"] = tree;
  // With offset 40 and limit 20 the store is asked for 60 rows and rows 40 to 59 are kept. Pages
  // fit together only if the store returns the same order on each call.
  kw[count] = start + size;
  nb::object raw = co_await to_thread(list_fn, nb::tuple(), kw);
  nb::object rows = format_list_results(raw);
  // Slicing clamps at the end: 45 rows give 5 for that window, and 30 rows give an empty list
  // rather than an error.
  PyObject* window = PySequence_GetSlice(rows.ptr(), start, start + size);
  if (!window) throw nb::python_error();
  // The slice is a new reference, so it is stolen; borrowing it would leak the list.
  co_return nb::steal(window);
}

nb::object listing_filters(nb::handle self, nb::handle user_id, nb::handle agent_id,
                           nb::handle scopes, nb::handle metadata, nb::handle keywords,
                           bool with_keywords) {
  // The app id comes from the client, not from the caller, so a listing cannot choose another one
  // through these arguments.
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
  // No tree means an empty result; going on would hand the store a listing without its filters.
  if (tree.is_none()) co_return nb::list();
  nb::object store = self.attr("client").attr("vector_store");
  if (store_reads_directly(store)) {
    // The whole walk runs in one worker thread, which keeps the event loop free and skips the page
    // loop below.
    nb::object rows = co_await to_thread(scope_walker(), nb::make_tuple(store, tree));
    co_return records_from_results(rows);
  }
  nb::list records;
  // The walk stops on a page without rows, a short page, or - against a store that ignores the
  // offset - a page that brings nothing new.
  core::mem0_base_client::ScopeWalk walk(SCOPE_ENUMERATION_PAGE_SIZE,
                                         core::mem0_base_client::MAX_SCOPE_PAGES);
  // Offset and walk state live outside the loop, because the stop decision compares pages over the
  // whole run.
  long long offset = 0;
  while (true) {
    nb::object rows = co_await self.attr("_get_formatted_memories_page")(
        user_id, agent_id, tree, SCOPE_ENUMERATION_PAGE_SIZE, offset);
    nb::object page = records_from_results(rows);
    if (core::mem0_base_client::accept_page(walk, self, page, records) !=
        core::mem0_base_client::PageOutcome::Continue) {
      break;
    }
    // Moves by the requested size, not by the rows received; a short page has already ended the
    // loop.
    offset += SCOPE_ENUMERATION_PAGE_SIZE;
  }
  co_return records;
}

nb::object scope_set(std::initializer_list<const char*> members) {
  nb::set s;
  for (const char* m : members) s.add(scope_member(m));
  return s;
}

host::Coro list_body(nb::object self, nb::object user_id, nb::object agent_id, nb::object scopes,
                     nb::object metadata, nb::object keywords, nb::object page,
                     nb::object page_size) {
  // Built before the await: initializer lists inside a co_await expression trip GCC.
  nb::object log_kwargs =
      cs::make_dict({{"page", page}, {"page_size", page_size}, {"keywords", keywords}});
  nb::object operation = core::mem0_base_client::scoped_params(
      "list_memories", user_id, agent_id, scopes, scope_set({"USER"}), log_kwargs);
  nb::object resolved = co_await self.attr("_prepare_scoped_operation")(operation);
  if (resolved.is_none()) co_return nb::list();
  // Stands outside the try below, so an error raised here reaches the caller instead of turning
  // into an empty list.
  check_metadata_identifiers(metadata, user_id, agent_id);
  nb::object tree;
  bool invalid = false;
  try {
    tree = listing_filters(self, user_id, agent_id, resolved, metadata, keywords, true);
  } catch (nb::python_error& e) {
    // Only ValueError, the builder's refusal of its input, becomes an empty list; other errors
    // travel on.
    if (!e.matches(PyExc_ValueError)) throw;
    // The builder's message quotes the caller's time texts; only the kind is logged.
    cs::logger_of(self).error("memory_filter_validation_failed error_type=%s",
                              host::type_name(e.value()));
    invalid = true;
  }
  // Returning here rather than in the handler releases the caught Python error first.
  if (invalid) co_return nb::list();
  tree = self.attr("_to_sdk_filters")(tree);
  if (tree.is_none()) co_return nb::list();
  const long long offset = page_offset(nb::cast<long long>(page), nb::cast<long long>(page_size));
  nb::object rows =
      co_await self.attr("_get_formatted_memories_page")(user_id, agent_id, tree, page_size, offset);
  if (!host::truthy(rows)) co_return nb::list();
  nb::object chunks = co_await self.attr("_chunks_from_retrieve_payloads_parallel")(rows);
  // Sorting comes after the store has cut the page, so importance orders the chunks within one
  // page, not across pages.
  nb::object ordered = self.attr("important_policy").attr("sort_chunks_by_importance")(chunks);
  self.attr("_log_method_success")("list_memories");
  co_return ordered;
}

// Every ordinary error of the operation gives the contained result; cancellation passes.
host::Coro contained(nb::object self, const char* method, nb::object fallback, host::Coro body) {
  // Declared outside the try because the steps after the handler still need the error object.
  nb::object failure;
  try {
    nb::object result = co_await std::move(body);
    co_return result;
  } catch (...) {
    failure = cs::current_exception_object();
    // Refused input is the caller's to see, not a provider failure to contain.
    if (!is_ordinary(failure) || is_input_error(failure)) throw;
  }
  // "list_memories" is reported as "memory.list"; another method, say "search", would give
  // "memory.search".
  const std::string operation =
      std::string("memory.") + (std::string_view(method) == "list_memories" ? "list" : method);
  // Must precede _handle_error, otherwise an outage would be turned into the fallback instead of
  // being raised.
  raise_if_store_outage(self, failure, operation.c_str());
  co_return self.attr("_handle_error")(method, failure, fallback);
}

}  // namespace vorn_memory::clients::mem0::sdk::mem0_sdk_client::glue
