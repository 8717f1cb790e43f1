// Lenient readers of client answers and the host values every part of the store uses.
#include "vorn_memory/memory_maintenance/store/elasticsearch/host.hpp"

#include "vorn_memory/builder/memory_manager/shared.hpp"
#include "vorn_memory/detail/elasticsearch/connection.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"
#include "vorn_memory/detail/setting_text.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using namespace nb::literals;
namespace shared = builder::memory_manager::shared;

// Reads client answers leniently and carries the store's blocking calls to worker threads. The
// readers build on get, which gives None for a missing key or a non-mapping, so nested lookups
// chain without checks, and a value of the wrong type becomes None, nullopt or an empty dict.
// store_thread wraps own_thread: a job runs in the worker, a failure recognised there is
// normalized and logged, and the normalized error is raised in place of the original. Whether a
// failure was already named is a flag on the shared client, set by the first failure and cleared
// by the next success.
bool is_int(nb::handle h) { return PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr()); }
bool is_list(nb::handle h) { return PyList_Check(h.ptr()); }
std::optional<long long> int_value(nb::handle h) {
  if (!is_int(h)) return std::nullopt;
  int overflow = 0;
  // An int beyond 64 bits sets overflow and leaves no Python error pending, so 2**63 comes back as
  // nullopt and not as an exception.
  long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
  if (overflow) return std::nullopt;
  return v;
}

nb::object get(nb::handle mapping, const char* key) {
  if (mapping.is_valid() && PyDict_Check(mapping.ptr())) {
    nb::str name(key);
    // Dict subclasses take this path too, so a get or __missing__ of their own is not consulted;
    // other mappings go through their get method below.
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    // A null result means either an absent key or a failed lookup; only the pending error tells
    // them apart, and it must not be left set.
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
  }
  if (!mapping.is_valid() || mapping.is_none() || !host::is_mapping(mapping)) return nb::none();
  return mapping.attr("get")(key);
}

bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  // Values without an ordering raise here: a naive datetime against an aware one is a TypeError,
  // not false.
  if (r < 0) throw nb::python_error();
  return r == 1;
}
bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }


host::Logger logger() { return host::get_logger(kModule); }

nb::object own_thread() {
  return nb::cpp_function([](nb::handle fn, nb::args args, nb::kwargs kwargs) {
    nb::object call = nb::borrow(fn);
    // The call and its arguments are packed into one job without parameters so that the
    // OwnClientCalls guard is constructed in the worker thread and lasts exactly as long as the
    // call. to_thread returns a coroutine, so nothing runs until the caller awaits it.
    nb::object job = nb::cpp_function([call, args, kwargs]() -> nb::object {
      detail::elasticsearch::OwnClientCalls quiet;
      return call(*args, **kwargs);
    });
    return host::import_attr("asyncio", "to_thread")(job);
  });
}

namespace {

constexpr const char* kStoreFailureNamed = "_store_failure_named";

// What keeps the store's state: its client, which a scanner shares with its leases.
nb::object failure_holder(nb::handle self) { return nb::getattr(self, "_client", self); }

// The first failure of a run of them says where the store is, what happened and what to check.
void name_store_failure(nb::handle self, nb::handle error, nb::handle normalized) {
  nb::object holder = failure_holder(self);
  if (host::truthy(nb::getattr(holder, kStoreFailureNamed, nb::bool_(false)))) return;
  // Set before any logging, so later failures return above until a success in store_thread clears
  // the flag.
  nb::setattr(holder, kStoreFailureNamed, nb::bool_(true));
  nb::object section = nb::getattr(self, "_config", nb::none());
  const std::string address = host::is_mapping(section)
                                  ? detail::elasticsearch::store_address(section)
                                  : std::string("(the memory store)");
  // A connection failure is tested first because it carries its own reason and advice; the refusal
  // and the general failure below have only the normalized error's text.
  if (std::optional<detail::elasticsearch::StoreConnectionFailure> why =
          detail::elasticsearch::store_connection_failure(error)) {
    logger().warning("memory_maintenance_store_unreachable address=%s reason=%s: %s. Check %s.",
                     host::text(address), host::text(why->reason), host::text(why->what),
                     host::text(why->check));
    return;
  }
  if (host::isinstance(normalized, host::cached_attr("vorn_memory.errors", "Mem0AuthError"))) {
    // A truthy value here lowers the refusal to DEBUG. The flag on the holder is already set by
    // then, so repeats stay silent either way.
    if (host::truthy(module_attr("_REFUSAL_NAMED_THIS_WINDOW").attr("get")())) {
      logger().debug("memory_maintenance_store_credentials_rejected address=%s: %s",
                     host::text(address), nb::str(normalized));
      return;
    }
    logger().warning("memory_maintenance_store_credentials_rejected address=%s: %s",
                     host::text(address), nb::str(normalized));
    return;
  }
  logger().warning("memory_maintenance_store_failed address=%s error_type=%s: %s",
                   host::text(address), host::text(host::type_name(error)), nb::str(normalized));
}

}  // namespace

nb::object store_thread(nb::handle self) {
  nb::object owner = nb::borrow(self);
  return nb::cpp_function([owner](nb::handle fn, nb::args args, nb::kwargs kwargs) {
    nb::object call = nb::borrow(fn);
    nb::object job = nb::cpp_function([owner, call, args, kwargs]() -> nb::object {
      try {
        nb::object result = call(*args, **kwargs);
        // A call that succeeds ends the run of failures, so the next outage is named again. The
        // holder is the client, so a lease's success also clears the flag for its scanner.
        nb::setattr(failure_holder(owner), kStoreFailureNamed, nb::bool_(false));
        return result;
      } catch (nb::python_error& e) {
        nb::object normalized =
            detail::elasticsearch::store_outage_error(e.value(), "memory.maintenance");
        if (!normalized.is_valid())
          normalized = detail::elasticsearch::not_the_store_error(e.value(), "memory.maintenance");
        // Neither classifier claimed the error, so it goes on unchanged and the store's failure
        // flag is left alone.
        if (!normalized.is_valid()) throw;
        name_store_failure(owner, e.value(), normalized);
        host::raise_bare(normalized);
      }
    });
    return own_thread()(job);
  });
}

nb::object module_attr(const char* name) { return host::import_attr(kModule, name); }

nb::object utc() { return host::cached_attr("datetime", "timezone").attr("utc"); }
nb::object utc_now() { return host::cached_attr("datetime", "datetime").attr("now")(utc()); }
nb::object seconds(int n) { return host::cached_attr("datetime", "timedelta")("seconds"_a = n); }

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle metadata, nb::handle score) {
  nb::handle cls = host::cached_attr("vorn_core", "Chunk");
  if (!host::is_text(id)) {
    // The chunk model requires a text id; a row without one is built unvalidated, as it stands.
    return cls.attr("model_construct")("id"_a = nb::none(), "content"_a = content,
                                       "metadata"_a = metadata, "score"_a = score);
  }
  return cls("id"_a = id, "content"_a = content, "metadata"_a = metadata, "score"_a = score);
}

std::optional<std::string> bound_text(nb::handle lookback_since) {
  // No lower bound stays nullopt; any other value must be a datetime, or the formatter throws.
  if (lookback_since.is_none()) return std::nullopt;
  return format_elasticsearch_utc_timestamp(lookback_since);
}

nb::object host_body(const Value& body, const HostTable& table) {
  return to_host(body, table);
}

nb::object build_chunk_from_hit(nb::handle hit) {
  nb::object id = get(hit, "_id");
  nb::object score = get(hit, "_score");
  nb::object source = get(hit, "_source");
  nb::object raw = get(source, "metadata");
  // The metadata falls back to an empty dict when _source or its metadata is missing or no
  // mapping, so a malformed hit still gives a chunk, with empty content.
  nb::dict metadata = host::is_mapping(raw) ? shared::dict_of(raw) : nb::dict();
  nb::object data = get(metadata, "data");
  return make_chunk(id, host::is_text(data) ? data : nb::str(""), metadata, score);
}

nb::object extract_search_after_values(nb::handle hit) {
  nb::object sort = get(hit, "sort");
  // An empty sort list counts as no cursor, the same as a missing one.
  if (is_list(sort) && nb::len(sort) > 0) return list_copy(sort);
  return nb::none();
}

nb::object body_of(nb::handle response) {
  PyObject* body = PyObject_GetAttrString(response.ptr(), "body");
  if (body) return nb::steal(body);
  // Only a missing attribute means the answer is itself the body; an error raised while reading
  // the attribute is passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::borrow(response);
}

std::optional<long long> status_of(const nb::python_error& e) {
  return elasticsearch_status_code(e.value());
}

nb::object response_as_dict(nb::handle response) {
  nb::object taken = body_of(response);
  if (host::is_mapping(taken)) return taken;
  return nb::dict();
}

std::optional<long long> elasticsearch_status_code(nb::handle error) {
  // Another server's 404 is no answer about the store's documents ("no lock", "no queue yet").
  if (detail::elasticsearch::is_foreign_http_answer(error)) return std::nullopt;
  nb::object meta = nb::getattr(error, "meta", nb::none());
  nb::object status = meta.is_none() ? nb::none() : nb::getattr(meta, "status", nb::none());
  // The status under meta wins, and status_code is read only when that one is no usable int. A
  // bool is refused by int_value, so True never reads as status 1.
  if (std::optional<long long> s = int_value(status)) return s;
  return int_value(nb::getattr(error, "status_code", nb::none()));
}

bool is_resource_already_exists_error(nb::handle error) {
  // An error without a status is nullopt, which compares unequal, so it is not taken for an
  // existing index.
  if (elasticsearch_status_code(error) != HTTP_BAD_REQUEST) return false;
  nb::object body = response_as_dict(nb::getattr(error, "body", nb::none()));
  // When the error entry is plain text and not a mapping, this gives an empty dict, the type reads
  // as None and the answer is false.
  nb::object data = response_as_dict(get(body, "error"));
  return host::text_equals(get(data, "type"), "resource_already_exists_exception");
}

std::string format_elasticsearch_utc_timestamp(nb::handle value) {
  if (!host::isinstance(value, host::import_attr("datetime", "datetime"))) {
    throw nb::type_error("an Elasticsearch timestamp needs a datetime");
  }
  nb::object t = nb::borrow(value);
  // An aware time is converted, so 02:30+02:00 is written as 00:30. A naive one has no offset to
  // convert from, and its fields are taken as UTC already.
  if (!value.attr("utcoffset")().is_none()) t = value.attr("astimezone")(utc());
  UtcFields f;
  f.year = nb::cast<int>(t.attr("year"));
  f.month = nb::cast<int>(t.attr("month"));
  f.day = nb::cast<int>(t.attr("day"));
  f.hour = nb::cast<int>(t.attr("hour"));
  f.minute = nb::cast<int>(t.attr("minute"));
  f.second = nb::cast<int>(t.attr("second"));
  f.microsecond = nb::cast<int>(t.attr("microsecond"));
  return format_store_timestamp(f);
}

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
