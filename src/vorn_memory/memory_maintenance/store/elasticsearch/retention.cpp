// Conditional retention deletes: each candidate deleted under the version it was judged at (the
// version its scan page read; a candidate handed in without one is read again first).
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include <exception>

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/memory_maintenance/retention_utils.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

namespace shared = builder::memory_manager::shared;

using namespace nb::literals;
using detail::arg;
using detail::kwonly;

namespace {

// The partition and importance rules, looked up by name on their module (a patched rule is the
// one used) once per batch rather than once per document.
struct RecheckRules {
  nb::object resolve_partition, is_important;
  retention_utils::UtcMicros cutoff;
};

RecheckRules recheck_rules(nb::handle cutoff) {
  constexpr const char* kPartition = "vorn_memory.utils.memory_partition";
  return {host::import_attr(kPartition, "resolve_memory_partition"),
          host::import_attr(kPartition, "is_important_memory"),
          retention_utils::micros_from_datetime(cutoff)};
}

// (still a delete candidate, has a malformed "retrieved_at")
std::pair<bool, bool> is_current_retention_candidate(nb::handle document,
                                                     const RecheckRules& rules) {
  if (!host::is_mapping(document)) return {false, false};
  nb::object found = get(document, "found");
  if (found.ptr() == Py_False) return {false, false};
  nb::object source = get(document, "_source");
  nb::object raw = get(source, "metadata");
  nb::dict metadata = host::is_mapping(raw) ? shared::dict_of(raw) : nb::dict();
  if (rules.resolve_partition(metadata).is_none()) return {false, false};
  if (host::truthy(rules.is_important(metadata))) return {false, false};
  retention_utils::Recheck verdict = retention_utils::recheck(
      retention_utils::resolve(retention_utils::read_timestamp_fields(metadata)), rules.cutoff);
  return {verdict.still_expired, verdict.invalid_retrieved_at};
}

nb::object validated_retention_bulk_delete_item(nb::handle item) {
  nb::object outcome = get(item, "delete");
  if (!host::is_mapping(item) || !host::is_mapping(outcome) || !host::is_text(get(outcome, "_id"))) {
    throw nb::value_error("Elasticsearch retention delete returned an invalid bulk item");
  }
  return outcome;
}

nb::list validated_retention_bulk_delete_items(nb::handle response, nb::handle attempted_ids) {
  nb::object body = body_of(response);
  nb::object items = host::is_mapping(body) ? get(body, "items") : nb::none();
  if (!is_list(items)) {
    throw nb::value_error("Elasticsearch retention delete returned an invalid bulk response");
  }
  if (nb::len(items) != nb::len(attempted_ids)) {
    throw nb::value_error("Elasticsearch retention delete returned an incomplete bulk response");
  }
  nb::list outcomes;
  for (nb::handle item : items) outcomes.append(validated_retention_bulk_delete_item(item));
  nb::set returned;
  bool repeated = false;
  for (nb::handle outcome : outcomes) {
    nb::object id = get(outcome, "_id");
    if (returned.contains(id)) repeated = true;
    returned.add(id);
  }
  if (repeated || !returned.equal(host::import_attr("builtins", "set")(attempted_ids))) {
    throw nb::value_error(
        "Elasticsearch retention delete response identifiers do not match the request");
  }
  return outcomes;
}

nb::tuple split_retention_bulk_delete_ids(nb::handle outcomes) {
  nb::set deleted, conflicted, failed;
  for (nb::handle outcome : outcomes) {
    nb::object id = get(outcome, "_id");
    std::optional<long long> status = int_value(get(outcome, "status"));
    if (status == BULK_DELETE_SUCCESS_STATUS) {
      deleted.add(id);
    } else if (status == HTTP_VERSION_CONFLICT) {
      conflicted.add(id);
    } else {
      failed.add(id);
    }
  }
  return nb::make_tuple(deleted, conflicted, failed);
}

nb::object retention_delete_result(nb::handle deleted, nb::handle skipped, nb::handle conflict,
                                   nb::handle failed) {
  return host::import_attr("vorn_memory.memory_maintenance.store.scanner",
                           "RetentionDeleteResult")(
      "deleted_ids"_a = deleted, "skipped_recheck_ids"_a = skipped, "conflict_ids"_a = conflict,
      "failed_ids"_a = failed);
}

nb::object classified_retention_deletes(nb::handle deleted, nb::handle skipped_recheck_ids,
                                       nb::handle conflicted, nb::handle failed) {
  if (nb::len(conflicted) > 0) {
    logger().info("memory_retention_delete_conflicted count=%s", nb::int_(nb::len(conflicted)));
  }
  if (nb::len(failed) > 0) {
    logger().warning("memory_retention_delete_failed count=%s", nb::int_(nb::len(failed)));
  }
  return retention_delete_result(deleted, skipped_recheck_ids, conflicted, failed);
}

nb::object classify_retention_bulk_deletes(nb::handle response, nb::handle attempted_ids,
                                           nb::handle skipped_recheck_ids) {
  nb::list outcomes = validated_retention_bulk_delete_items(response, attempted_ids);
  nb::tuple split = split_retention_bulk_delete_ids(outcomes);
  return classified_retention_deletes(split[0], skipped_recheck_ids, split[1], split[2]);
}

// Moves the ids of `pending` that a real-time read no longer finds into `deleted`. Raises when
// the read fails or its answer cannot be read.
host::Coro move_gone_ids(nb::object self, nb::set deleted, nb::set pending) {
  nb::list wanted;
  for (nb::handle id : pending) wanted.append(id);
  nb::dict request;
  request["index"] = self.attr("_collection_name");
  request["ids"] = wanted;
  request["source"] = false;
  nb::object response =
      co_await store_thread(self)(detail::es_mget_job(self.attr("_client"), request));
  nb::object body = body_of(response);
  nb::object docs = host::is_mapping(body) ? get(body, "docs") : nb::none();
  if (!is_list(docs)) {
    throw nb::value_error("Elasticsearch retention recheck returned an invalid mget response");
  }
  for (nb::handle document : docs) {
    if (!host::is_mapping(document) || get(document, "found").ptr() != Py_False) continue;
    nb::object id = get(document, "_id");
    if (!pending.contains(id)) continue;
    pending.discard(id);
    deleted.add(id);
  }
  co_return nb::none();
}

// A conditional delete of a row that is gone meets a version conflict too. The client resends a
// batch whose answer was lost, and the resend finds the rows the first attempt deleted: those
// are deleted, not kept, and must be reported (and mirrored) as such. A conflicted row that a
// real-time read no longer finds moves to the deleted set.
host::Coro settle_gone_conflicts(nb::object self, nb::set deleted, nb::set conflicted) {
  try {
    co_await move_gone_ids(self, deleted, conflicted);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    // The deletes are done; their outcome stands as the bulk answer gave it.
    logger().warning("memory_retention_conflict_recheck_failed count=%s error_type=%s",
                     nb::int_(nb::len(conflicted)), host::text(host::type_name(e.value())));
  }
  co_return nb::none();
}

// A bulk whose answer never came (a time-out, a dropped connection) may have deleted some or all
// of its rows: the rows are gone and the next scan cannot find them, so they must be reported and
// mirrored now. A real-time re-read tells: rows it no longer finds were deleted, the others
// failed. None when the re-read fails too; the bulk's own error then stands.
host::Coro settle_lost_answer(nb::object self, nb::set attempted, nb::set skipped) {
  nb::set deleted, failed;
  for (nb::handle id : attempted) failed.add(id);
  try {
    co_await move_gone_ids(self, deleted, failed);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    logger().warning("memory_retention_lost_answer_recheck_failed count=%s error_type=%s",
                     nb::int_(nb::len(attempted)), host::text(host::type_name(e.value())));
    co_return nb::none();
  }
  logger().warning("memory_retention_delete_answer_lost count=%s deleted=%s",
                   nb::int_(nb::len(attempted)), nb::int_(nb::len(deleted)));
  co_return classified_retention_deletes(deleted, skipped, nb::set(), failed);
}

host::Coro delete_retention_candidates(nb::object self, nb::object candidates, nb::object cutoff) {
  nb::list ids;
  nb::set collected;
  for (nb::handle candidate : candidates) {
    nb::object id = nb::getattr(candidate, "id", nb::none());
    if (!host::truthy(id) || collected.contains(id)) continue;
    collected.add(id);
    ids.append(id);
  }
  if (nb::len(ids) == 0) {
    co_return retention_delete_result(nb::set(), nb::set(), nb::set(), nb::set());
  }

  nb::object collection = self.attr("_collection_name");
  nb::list operations;
  nb::set attempted;
  auto add_delete = [&](nb::handle id, nb::handle seq_no, nb::handle primary_term) {
    nb::dict action;
    action["_index"] = collection;
    action["_id"] = id;
    action["if_seq_no"] = seq_no;
    action["if_primary_term"] = primary_term;
    nb::dict line;
    line["delete"] = action;
    operations.append(line);
    attempted.add(id);
  };
  // A row judged on a retention scan page is deleted under the version that page read: the same
  // guarantee as a re-read, without one. Rows handed in otherwise are re-read.
  nb::object versions = nb::getattr(self, "_retention_versions", nb::none());
  nb::list reread;
  for (nb::handle id : ids) {
    nb::object version =
        host::is_mapping(versions) ? versions.attr("pop")(id, nb::none()) : nb::none();
    if (nb::isinstance<nb::tuple>(version) && nb::len(version) == 2) {
      add_delete(id, version[0], version[1]);
    } else {
      reread.append(id);
    }
  }
  nb::list docs;
  if (nb::len(reread) > 0) {
    nb::list includes;
    includes.append("metadata");
    nb::dict request;
    request["index"] = collection;
    request["ids"] = reread;
    request["source_includes"] = includes;
    nb::object response =
        co_await store_thread(self)(detail::es_mget_job(self.attr("_client"), request));
    nb::object body = body_of(response);
    nb::object read = host::is_mapping(body) ? get(body, "docs") : nb::none();
    if (!is_list(read)) {
      throw nb::value_error("Elasticsearch retention recheck returned an invalid mget response");
    }
    docs = nb::borrow<nb::list>(host::import_attr("builtins", "list")(read));
  }
  long invalid_markers = 0;
  RecheckRules rules = recheck_rules(cutoff);
  for (nb::handle document : docs) {
    auto [candidate, invalid] = is_current_retention_candidate(document, rules);
    if (invalid) ++invalid_markers;
    if (!candidate) continue;
    nb::object id = get(document, "_id");
    nb::object seq_no = get(document, "_seq_no");
    nb::object primary_term = get(document, "_primary_term");
    if (!host::is_text(id) || !is_int(seq_no) || !is_int(primary_term)) continue;
    add_delete(id, seq_no, primary_term);
  }
  nb::set skipped;
  for (nb::handle id : ids)
    if (!attempted.contains(id)) skipped.add(id);
  if (invalid_markers > 0) {
    logger().warning("memory_retention_recheck_skipped_invalid_retrieved_at count=%s",
                     nb::int_(invalid_markers));
  }
  if (nb::len(skipped) > 0) {
    logger().info("memory_retention_delete_recheck_skipped count=%s", nb::int_(nb::len(skipped)));
  }
  if (nb::len(operations) == 0) {
    co_return retention_delete_result(nb::set(), skipped, nb::set(), nb::set());
  }
  // No refresh wait per batch: the run refreshes once before it reports its deletions.
  nb::object bulk;
  std::exception_ptr lost;
  try {
    bulk = co_await store_thread(self)(self.attr("_client").attr("bulk"),
                                       "operations"_a = operations);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    lost = std::current_exception();
  }
  if (lost) {
    nb::object settled = co_await settle_lost_answer(self, attempted, skipped);
    if (settled.is_none()) std::rethrow_exception(lost);
    co_return settled;
  }
  nb::tuple split =
      split_retention_bulk_delete_ids(validated_retention_bulk_delete_items(bulk, attempted));
  nb::set deleted = nb::borrow<nb::set>(split[0]), conflicted = nb::borrow<nb::set>(split[1]);
  if (nb::len(conflicted) > 0) co_await settle_gone_conflicts(self, deleted, conflicted);
  co_return classified_retention_deletes(deleted, skipped, conflicted, split[2]);
}

host::Coro refresh_retention_deletes(nb::object self) {
  co_await store_thread(self)(self.attr("_client").attr("indices").attr("refresh"),
                              "index"_a = self.attr("_collection_name"));
  co_return nb::none();
}

}  // namespace

void bind_retention(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner) {
  fn("_is_current_retention_candidate", "", {arg("document"), kwonly("cutoff")},
     [](host::Args& a) -> nb::object {
       auto [candidate, invalid] = is_current_retention_candidate(a[0], recheck_rules(a[1]));
       return nb::make_tuple(nb::bool_(candidate), nb::bool_(invalid));
     });
  fn("_classify_retention_bulk_deletes", "",
     {arg("response"), kwonly("attempted_ids"), kwonly("skipped_recheck_ids")},
     [](host::Args& a) { return classify_retention_bulk_deletes(a[0], a[1], a[2]); });
  fn("_validated_retention_bulk_delete_items", "", {kwonly("response"), kwonly("attempted_ids")},
     [](host::Args& a) -> nb::object { return validated_retention_bulk_delete_items(a[0], a[1]); });
  fn("_validated_retention_bulk_delete_item", "", {arg("item")},
     [](host::Args& a) { return validated_retention_bulk_delete_item(a[0]); });
  fn("_split_retention_bulk_delete_ids", "", {arg("delete_items")},
     [](host::Args& a) -> nb::object { return split_retention_bulk_delete_ids(a[0]); });

  scanner.async_method(
      "delete_retention_candidates", {arg("self"), arg("candidates"), arg("cutoff")},
      [](host::Args& a) { return delete_retention_candidates(a[0], a[1], a[2]); },
      "Delete the candidates still expired at the version they were judged at (read again when "
      "the scan gave none), each under that version.");
  scanner.async_method(
      "refresh_retention_deletes", {arg("self")},
      [](host::Args& a) { return refresh_retention_deletes(a[0]); },
      "Make the deletions of a retention run visible to every read.");
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
