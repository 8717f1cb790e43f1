/*
 * Mends the engine's history from the store in two passes: pages of recently written rows go to
 * the client's row mender, then one call asks for the deletions the history lacks. Both passes
 * share one time window, and the ids each returns gather in four lists that become the result
 * record. The lease is renewed before each page is read. A phase failure ends the work but still
 * answers with the ids gathered so far and the error's class name.
 */
#include "vorn_memory/memory_maintenance/reconcile/history.hpp"

#include <string>

#include "host/host.hpp"
#include "vorn_memory/memory_maintenance/errors.hpp"
#include "vorn_memory/memory_maintenance/reconcile/report.hpp"

namespace vorn_memory::memory_maintenance::reconcile {

using namespace nb::literals;

// How far back a pass mends the engine's history from the store (a week's writes and a day), and
// the page it reads.
namespace {

constexpr long long kHistoryMendLookbackDays = 8;
constexpr long long kHistoryMendPageSize = 500;

}  // namespace

host::Coro mend_history(nb::object memory_client, nb::object scanner, nb::object renew_lease) {
  nb::object result_cls =
      host::import_attr("vorn_memory.memory_maintenance.job", "MemoryHistoryMendResult");
  nb::list added, updated, deleted, unsettled;
  // Builds the answer from the lists as they stand when called, so a pass that fails on its third
  // page still reports what the first two mended.
  auto outcome = [&](nb::object error) {
    return nb::make_tuple(result_cls("added_memory_ids"_a = added, "updated_memory_ids"_a = updated,
                                     "deleted_memory_ids"_a = deleted,
                                     "unsettled_memory_ids"_a = unsettled),
                          error);
  };
  // A client without both menders, or a scanner without a callable scan_page, gives an empty
  // result with no error: there is nothing to mend with, so the run isn't marked failed.
  nb::object rows_mend = nb::getattr(memory_client, "_mend_history_from_store", nb::none());
  nb::object deletions_mend = nb::getattr(memory_client, "_mend_history_deletions", nb::none());
  if (rows_mend.is_none() || deletions_mend.is_none()) co_return outcome(nb::none());
  nb::object scan = host::member_or_null(scanner, "scan_page");
  if (!host::is_callable(scan)) co_return outcome(nb::none());
  nb::object utc = host::import_attr("datetime", "timezone").attr("utc");
  nb::object timedelta = host::import_attr("datetime", "timedelta");
  nb::object now = host::import_attr("datetime", "datetime").attr("now")(utc);
  nb::object since = now - timedelta("days"_a = kHistoryMendLookbackDays);
  nb::object settle = host::import_attr(kRuntimeModule, "_HISTORY_MEND_SETTLE_SECONDS");
  // Both bounds come from the same now: at noon on 10 March, with a settle time of 300 seconds,
  // since is noon on 2 March and settled_before is 11:55 on 10 March.
  nb::object settled_before = now - timedelta("seconds"_a = settle);
  std::string error_type;
  try {
    for (long long page = 1;; ++page) {
      co_await errors::renew_lease_or_raise(renew_lease);
      nb::object rows = co_await scan("page"_a = page, "page_size"_a = kHistoryMendPageSize,
                                      "lookback_since"_a = since);
      // Only an empty or None page ends the loop; a short page is followed by one more read.
      if (rows.is_none() || !host::truthy(rows)) break;
      nb::object mended = co_await rows_mend(rows, settled_before);
      if (host::is_mapping(mended)) {
        added.attr("extend")(mended.attr("get")("ADD", nb::list()));
        updated.attr("extend")(mended.attr("get")("UPDATE", nb::list()));
        unsettled.attr("extend")(mended.attr("get")("UNSETTLED", nb::list()));
      }
    }
    nb::object gone = co_await deletions_mend(since, settled_before);
    if (host::is_mapping(gone)) {
      deleted.attr("extend")(gone.attr("get")("DELETE", nb::list()));
      unsettled.attr("extend")(gone.attr("get")("UNSETTLED", nb::list()));
    }
  } catch (nb::python_error& e) {
    // Errors that aren't phase failures, a lost lease or a stop among them, leave here without an
    // answer.
    if (!errors::is_phase_failure(e)) throw;
    error_type = host::utf8(nb::handle(e.type()).attr("__name__"));
  }
  if (error_type.empty()) co_return outcome(nb::none());
  logger().warning("memory_maintenance_history_mend_failed error_type=%s", error_type);
  co_return outcome(nb::str(error_type.c_str()));
}

}  // namespace vorn_memory::memory_maintenance::reconcile
