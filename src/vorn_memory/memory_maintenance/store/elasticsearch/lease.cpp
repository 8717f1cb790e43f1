// The distributed maintenance lease: one lock document, written under version conditions.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/elasticsearch/primaries.hpp"
#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

#include <memory>
#include <mutex>

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;
using detail::arg;
using detail::kwonly;

namespace {

void lease_init(nb::handle self, nb::handle client, nb::handle lock_index, nb::handle key,
                nb::handle config) {
  self.attr("_client") = client;
  self.attr("_lock_index") = lock_index;
  self.attr("_scheduler_key") = key;
  // The store's client settings, for a release that must not depend on the shared client.
  self.attr("_config") = config;
  // Set at the first acquire; None means this contender never tried, so it holds nothing.
  self.attr("_lock_id") = nb::none();
  self.attr("_owner_token") = host::import_attr("secrets", "token_urlsafe")(24);
}

// One lock document per store. The lock index is the store's own (named after its collection, in
// its cluster), so a fixed id inside it is one lease however the store is reached, and anyone who
// may write the lock can name it: no cluster-wide identity (and no right to read one) is needed.
nb::object resolve_lock_id(nb::handle self) {
  nb::object current = self.attr("_lock_id");
  if (!current.is_none()) return current;
  nb::object lock_id = nb::str(LEASE_DOCUMENT_ID);
  self.attr("_lock_id") = lock_id;
  return lock_id;
}

void ensure_lock_index(nb::handle self) {
  // Another worker may be creating it this moment: the lock's read would fail on missing shards.
  detail::elasticsearch::create_with_primaries(self.attr("_client"), self.attr("_lock_index"),
                                               host_body(lock_index_body()),
                                               &is_resource_already_exists_error);
}

nb::object read_lock_document(nb::handle client, nb::handle index, nb::handle id) {
  nb::object response;
  try {
    nb::dict request;
    request["index"] = index;
    request["id"] = id;
    response = detail::es_get(client, request);
  } catch (nb::python_error& e) {
    if (status_of(e) == HTTP_NOT_FOUND) return nb::none();
    throw;
  }
  nb::object body = response_as_dict(response);
  nb::object source = get(body, "_source");
  if (!host::is_mapping(source)) return nb::none();
  nb::object seq_no = get(body, "_seq_no");
  nb::object primary_term = get(body, "_primary_term");
  if (!is_int(seq_no) || !is_int(primary_term)) return nb::none();
  nb::dict lock = shared::dict_of(source);
  lock["_seq_no"] = seq_no;
  lock["_primary_term"] = primary_term;
  return lock;
}

nb::object get_lock_document(nb::handle self) {
  return read_lock_document(self.attr("_client"), self.attr("_lock_index"),
                            self.attr("_lock_id"));
}

nb::dict build_lock_payload(nb::handle self, nb::handle now) {
  nb::dict payload;
  payload["owner_token"] = self.attr("_owner_token");
  nb::object expiry = now + seconds(LEASE_DURATION_SEC);
  payload["expires_at"] = host::text(format_elasticsearch_utc_timestamp(expiry));
  return payload;
}

nb::object extract_lease_expiry(nb::handle lock) {
  nb::object expires_at = get(lock, "expires_at");
  if (!host::is_text(expires_at)) return nb::none();
  nb::object normalized = host::cached_attr("builtins", "str").attr("replace")(expires_at, "Z", "+00:00");
  nb::object parsed;
  try {
    parsed = host::import_attr("datetime", "datetime").attr("fromisoformat")(normalized);
  } catch (nb::python_error& e) {
    if (!host::isinstance(e.value(), PyExc_ValueError)) throw;
    return nb::none();
  }
  if (parsed.attr("utcoffset")().is_none()) return nb::none();
  return parsed.attr("astimezone")(utc());
}

bool lease_is_expired(nb::handle self, nb::handle lock, nb::handle now) {
  nb::object expiry = self.attr("_extract_lease_expiry")(lock);
  return expiry.is_none() || le(expiry, now);
}

bool owned_by(nb::handle self, nb::handle lock) {
  nb::object token = get(lock, "owner_token");
  return !token.is_none() && token.equal(self.attr("_owner_token"));
}

// After a conflict: the token is this instance's secret, so a lock carrying it was written by
// this instance, typically by a write whose answer was lost and that the client then resent.
bool conflict_left_our_lock(nb::handle self) {
  nb::object lock = self.attr("_get_lock_document")();
  return !lock.is_none() && owned_by(self, lock);
}

// Overwrites the lock under the version of `lock`; false when another writer got there first.
bool conditional_lock_write(nb::handle self, nb::handle lock, nb::handle payload) {
  try {
    self.attr("_client").attr("index")(
        "index"_a = self.attr("_lock_index"), "id"_a = self.attr("_lock_id"),
        "document"_a = payload, "if_seq_no"_a = get(lock, "_seq_no"),
        "if_primary_term"_a = get(lock, "_primary_term"), "refresh"_a = "wait_for");
  } catch (nb::python_error& e) {
    if (status_of(e) == HTTP_VERSION_CONFLICT) return conflict_left_our_lock(self);
    throw;
  }
  return true;
}

// Earlier releases kept the lock under "<cluster uuid>:<lock index>". A live lock of that form
// belongs to a worker that has not been upgraded yet and is honoured; it can only have been written
// by a credential that reads the cluster's identity, so one that cannot is not checked.
bool legacy_lock_is_live(nb::handle self, nb::handle now) {
  nb::object uuid;
  try {
    uuid = get(response_as_dict(self.attr("_client").attr("info")()), "cluster_uuid");
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    return false;
  }
  if (!host::is_text(uuid) || host::is_blank(uuid) || host::text_equals(uuid, "_na_")) {
    return false;
  }
  nb::object legacy_id = nb::str("{}:{}").attr("format")(uuid, self.attr("_lock_index"));
  nb::object lock = read_lock_document(self.attr("_client"), self.attr("_lock_index"), legacy_id);
  return !lock.is_none() && !host::truthy(self.attr("_lease_is_expired")(lock, "now"_a = now));
}

void release_with(nb::handle self, nb::handle client, nb::handle refresh);

bool take_lock(nb::handle self, nb::handle now) {
  nb::object payload = self.attr("_build_lock_payload")(now);
  try {
    self.attr("_client").attr("index")("index"_a = self.attr("_lock_index"),
                                       "id"_a = self.attr("_lock_id"), "document"_a = payload,
                                       "op_type"_a = "create", "refresh"_a = "wait_for");
    return true;
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_VERSION_CONFLICT) throw;
  }
  nb::object lock = self.attr("_get_lock_document")();
  if (lock.is_none()) return false;
  bool expired = host::truthy(self.attr("_lease_is_expired")(lock, "now"_a = now));
  // Our own live lock: an earlier create landed though its answer never arrived.
  if (!expired) return owned_by(self, lock);
  return conditional_lock_write(self, lock, payload);
}

bool acquire_sync(nb::handle self) {
  resolve_lock_id(self);
  self.attr("_ensure_lock_index")();
  nb::object now = utc_now();
  if (!take_lock(self, now)) return false;
  if (!legacy_lock_is_live(self, now)) return true;
  logger().info("memory_maintenance_lease_held_by_earlier_release lock_index=%s",
                self.attr("_lock_index"));
  release_with(self, self.attr("_client"), nb::str("wait_for"));
  return false;
}

bool renew_sync(nb::handle self) {
  if (self.attr("_lock_id").is_none()) return false;  // never acquired
  nb::object now = utc_now();
  nb::object lock = self.attr("_get_lock_document")();
  if (lock.is_none() || !owned_by(self, lock)) return false;
  nb::object expiry = self.attr("_extract_lease_expiry")(lock);
  if (!expiry.is_none() && lt(now, expiry - seconds(LEASE_RENEWAL_MARGIN_SEC))) return true;
  return conditional_lock_write(self, lock, self.attr("_build_lock_payload")(now));
}

void release_with(nb::handle self, nb::handle client, nb::handle refresh) {
  if (self.attr("_lock_id").is_none()) return;  // never acquired
  nb::object lock = read_lock_document(client, self.attr("_lock_index"), self.attr("_lock_id"));
  if (lock.is_none() || !owned_by(self, lock)) return;
  try {
    client.attr("delete")("index"_a = self.attr("_lock_index"), "id"_a = self.attr("_lock_id"),
                          "if_seq_no"_a = get(lock, "_seq_no"),
                          "if_primary_term"_a = get(lock, "_primary_term"), "refresh"_a = refresh);
  } catch (nb::python_error& e) {
    if (status_of(e) != HTTP_VERSION_CONFLICT) throw;
  }
}

void release_sync(nb::handle self) {
  release_with(self, self.attr("_client"), nb::str("wait_for"));
}

// The release of a run that is being cancelled, typically at process exit. The shared client
// cannot be trusted then: interpreter exit drains the connection pools of live clients (urllib3
// closes them from a weakref finalizer that runs before this library's exit hook) while the
// pools stay open, so a request on them waits for a connection for ever. A client of its own,
// with a short time-out and no retries, bounds the release; a lock it cannot delete expires.
void release_bounded(nb::handle self) {
  if (self.attr("_lock_id").is_none()) return;
  nb::object config = self.attr("_config");
  if (!host::is_mapping(config)) {
    release_sync(self);
    return;
  }
  // Nobody waits to search the lock index at exit: the delete is visible to gets at once.
  with_exit_client(config,
                   [&](nb::handle bounded) { release_with(self, bounded, nb::str("false")); });
}

}  // namespace

void with_exit_client(nb::handle config, const std::function<void(nb::handle)>& body) {
  nb::object own = module_attr("_build_elasticsearch_client")(config);
  try {
    body(own.attr("options")("request_timeout"_a = LEASE_EXIT_RELEASE_TIMEOUT_SEC,
                             "max_retries"_a = 0, "retry_on_timeout"_a = false));
  } catch (...) {
    own.attr("close")();
    throw;
  }
  own.attr("close")();
}

namespace {

// The week's completion record, beside the lock: the run token of the last pass that finished
// and what that week's passes covered (the runtime reads and combines the coverage).
nb::object completed_pass_sync(nb::handle self) {
  nb::object record = read_lock_document(self.attr("_client"), self.attr("_lock_index"),
                                         nb::str(COMPLETION_DOCUMENT_ID));
  nb::object token = get(record, "run_token");
  if (!host::is_text(token)) return nb::none();
  nb::dict pass;
  pass["run_token"] = token;
  pass["covered"] = get(record, "covered");
  return pass;
}

nb::object completed_run_token_sync(nb::handle self) {
  nb::object pass = completed_pass_sync(self);
  return pass.is_none() ? nb::none() : nb::object(pass["run_token"]);
}

void record_completion_sync(nb::handle self, nb::handle run_token, nb::handle covered) {
  nb::dict document;
  document["run_token"] = run_token;
  if (!covered.is_none()) document["covered"] = covered;
  document["completed_at"] = host::text(format_elasticsearch_utc_timestamp(utc_now()));
  document["owner_token"] = self.attr("_owner_token");
  self.attr("_client").attr("index")("index"_a = self.attr("_lock_index"),
                                     "id"_a = COMPLETION_DOCUMENT_ID, "document"_a = document,
                                     "refresh"_a = "wait_for");
}

// Argument positions of the bindings below.
constexpr size_t kSelf = 0;
constexpr size_t kClient = 1, kLockIndex = 2, kSchedulerKey = 3, kConfig = 4;  // __init__
constexpr size_t kNow = 1;                                         // _build_lock_payload
constexpr size_t kLock = 1, kLockNow = 2;                          // _lease_is_expired
constexpr size_t kSchedulerKeyArg = 1;                             // create_maintenance_lease

host::Coro run_lease_body(nb::object self, const char* body) {
  nb::object result = co_await store_thread(self)(self.attr(body));
  co_return result;
}

// A caller that gives up on an acquire cannot stop its worker thread, and a lock the thread takes
// after that has no run left to give it back: every run of the store would be refused until it
// expired. The thread and the abandoned caller agree under this mutex on who releases it.
struct AcquireHandoff {
  std::mutex mutex;
  bool abandoned = false;
  bool finished = false;
  bool held = false;
};

void release_abandoned(nb::handle self) {
  try {
    self.attr("_release_bounded")();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e.value())) throw;
    logger().warning("memory_maintenance_abandoned_lease_release_failed error_type=%s",
                     host::text(host::type_name(e.value())));
  }
}

host::Coro acquire(nb::object self) {
  auto handoff = std::make_shared<AcquireHandoff>();
  nb::object job = nb::cpp_function([self, handoff]() -> bool {
    bool held = false;
    try {
      held = host::truthy(self.attr("_acquire_sync")());
    } catch (...) {
      std::lock_guard<std::mutex> guard(handoff->mutex);
      handoff->finished = true;
      throw;
    }
    bool release = false;
    {
      std::lock_guard<std::mutex> guard(handoff->mutex);
      handoff->finished = true;
      handoff->held = held;
      release = held && handoff->abandoned;
    }
    if (!release) return held;
    release_abandoned(self);
    return false;
  });
  try {
    nb::object held = co_await store_thread(self)(job);
    co_return held;
  } catch (nb::python_error& e) {
    if (is_ordinary_error(e.value())) throw;
    bool release = false;
    {
      std::lock_guard<std::mutex> guard(handoff->mutex);
      handoff->abandoned = true;
      release = handoff->finished && handoff->held;
    }
    if (release) release_abandoned(self);
    throw;
  }
}

host::Coro run_lease_call(nb::object self, nb::object body, nb::object argument) {
  nb::object result = co_await store_thread(self)(body, argument);
  co_return result;
}

}  // namespace

void bind_lease(nb::module_& m, detail::ClassBuilder& scanner) {
  detail::ClassBuilder lease(kLeaseClass, kModule);
  lease.method("__init__",
               {arg("self"), kwonly("client"), kwonly("lock_index"), kwonly("scheduler_key"),
                kwonly("config", nb::none())},
               none_after([](host::Args& a) {
                 lease_init(a[kSelf], a[kClient], a[kLockIndex], a[kSchedulerKey], a[kConfig]);
               }));
  lease.async_method(
      "acquire", {arg("self")},
      [](host::Args& a) { return acquire(a[kSelf]); },
      "Take the lease when it is free or expired; true only when this instance holds it now.");
  lease.async_method(
      "renew", {arg("self")}, [](host::Args& a) { return run_lease_body(a[kSelf], "_renew_sync"); },
      "Confirm the lease, pushing its expiry forward in its last minute; false once it is lost.");
  lease.async_method(
      "release", {arg("self")},
      [](host::Args& a) { return run_lease_body(a[kSelf], "_release_sync"); },
      "Delete the lock when this instance still holds it.");
  lease.async_method(
      "completed_run_token", {arg("self")},
      [](host::Args& a) { return run_lease_body(a[kSelf], "_completed_run_token_sync"); },
      "The run token of the store's last finished maintenance pass, or None.");
  lease.async_method(
      "completed_pass", {arg("self")},
      [](host::Args& a) { return run_lease_body(a[kSelf], "_completed_pass_sync"); },
      "The store's last finished maintenance pass ({\"run_token\", \"covered\"}), or None.");
  lease.async_method(
      "record_completion", {arg("self"), arg("run_token"), kwonly("covered", nb::none())},
      [](host::Args& a) -> host::Coro {
        return run_lease_call(
            nb::borrow(a[kSelf]),
            host::import_attr("functools", "partial")(a[kSelf].attr("_record_completion_sync"),
                                                      "covered"_a = a[2]),
            nb::borrow(a[1]));
      },
      "Record that this run token's pass over the store has finished and what it covered "
      "(held lease only).");
  lease.method("_completed_run_token_sync", {arg("self")},
               [](host::Args& a) { return completed_run_token_sync(a[kSelf]); });
  lease.method("_completed_pass_sync", {arg("self")},
               [](host::Args& a) { return completed_pass_sync(a[kSelf]); });
  lease.method("_record_completion_sync",
               {arg("self"), arg("run_token"), kwonly("covered", nb::none())},
               none_after([](host::Args& a) { record_completion_sync(a[kSelf], a[1], a[2]); }));
  lease.method("_release_bounded", {arg("self")},
               none_after([](host::Args& a) { release_bounded(a[kSelf]); }));
  lease.method("_acquire_sync", {arg("self")},
               [](host::Args& a) -> nb::object { return nb::bool_(acquire_sync(a[kSelf])); });
  lease.method("_renew_sync", {arg("self")},
               [](host::Args& a) -> nb::object { return nb::bool_(renew_sync(a[kSelf])); });
  lease.method("_release_sync", {arg("self")},
               none_after([](host::Args& a) { release_sync(a[kSelf]); }));
  lease.method("_resolve_lock_id", {arg("self")},
               [](host::Args& a) { return resolve_lock_id(a[kSelf]); });
  lease.method("_ensure_lock_index", {arg("self")},
               none_after([](host::Args& a) { ensure_lock_index(a[kSelf]); }));
  lease.method("_get_lock_document", {arg("self")},
               [](host::Args& a) { return get_lock_document(a[kSelf]); });
  lease.method("_build_lock_payload", {arg("self"), arg("now")},
               [](host::Args& a) -> nb::object { return build_lock_payload(a[kSelf], a[kNow]); });
  lease.method("_extract_lease_expiry", {arg("self"), arg("lock")},
               [](host::Args& a) { return extract_lease_expiry(a[kLock]); });
  lease.method("_lease_is_expired", {arg("self"), arg("lock"), kwonly("now")},
               [](host::Args& a) -> nb::object {
                 return nb::bool_(lease_is_expired(a[kSelf], a[kLock], a[kLockNow]));
               });
  lease.method("_lease_duration", {arg("self")},
               [](host::Args&) { return seconds(LEASE_DURATION_SEC); });
  lease.method("_lease_renewal_margin", {arg("self")},
               [](host::Args&) { return seconds(LEASE_RENEWAL_MARGIN_SEC); });
  m.attr(kLeaseClass) =
      lease.build("Distributed Elasticsearch lease for one vector-store maintenance run.");

  scanner.method(
      "create_maintenance_lease", {arg("self"), arg("scheduler_key")},
      [](host::Args& a) -> nb::object {
        nb::str lock_index(a[kSelf].attr("_collection_name") + nb::str(LOCK_INDEX_SUFFIX));
        return module_attr(kLeaseClass)("client"_a = a[kSelf].attr("_client"),
                                        "lock_index"_a = lock_index,
                                        "scheduler_key"_a = a[kSchedulerKeyArg],
                                        "config"_a = a[kSelf].attr("_config"));
      },
      "A new lease contender for this store's lock document.");
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
