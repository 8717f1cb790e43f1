// Host glue shared by the maintenance Elasticsearch store's parts (client, scan, retention
// deletes, lease, retry queue): lenient readers of client answers and the few host values they
// all need. The module's bindings are assembled in elasticsearch.cpp from each part's binder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/memory_maintenance/store/elasticsearch/elasticsearch.hpp"

namespace vorn_memory::memory_maintenance::store::elasticsearch {

using detail::elasticsearch::HostTable;

inline constexpr const char* kScannerClass = "ElasticsearchMemoryMaintenanceScanner";
inline constexpr const char* kLeaseClass = "ElasticsearchMaintenanceLease";

bool is_int(nb::handle h);  // an int that is not a bool
bool is_list(nb::handle h);
using host::list_copy;
// The value of a host int that fits in 64 bits.
std::optional<long long> int_value(nb::handle h);
// mapping.get(key) for any mapping; None for anything else.
nb::object get(nb::handle mapping, const char* key);
bool lt(nb::handle a, nb::handle b);
bool le(nb::handle a, nb::handle b);
using host::is_ordinary_error;

host::Logger logger();
// asyncio.to_thread for the store's own requests, whose failures their callers tell: in the
// worker the Elasticsearch client's retry and back-off notices and their tracebacks go to DEBUG.
nb::object own_thread();
// own_thread for the store's own requests of `self` (a scanner or a lease), where also a failure
// of the store itself (unreachable, refusing the credentials, failing) becomes the library's error
// (store_outage_error), the store named once at WARNING while it keeps failing.
nb::object store_thread(nb::handle self);
nb::object module_attr(const char* name);
nb::object utc();
nb::object utc_now();
nb::object seconds(int n);

nb::object make_chunk(nb::handle id, nb::handle content, nb::handle metadata, nb::handle score);
std::optional<std::string> bound_text(nb::handle lookback_since);
nb::object host_body(const Value& body, const HostTable& table = HostTable{});
nb::object build_chunk_from_hit(nb::handle hit);
nb::object extract_search_after_values(nb::handle hit);
// A client answer's body (an ObjectApiResponse's .body), or the answer itself.
nb::object body_of(nb::handle response);
std::optional<long long> status_of(const nb::python_error& e);

nb::object build_elasticsearch_client(nb::handle config);
bool default_use_ssl();
// Runs `body` with a client of its own for the store `config` names, with a short time-out and no
// retries, closed afterwards: at process exit the shared client's pools cannot be trusted.
void with_exit_client(nb::handle config, const std::function<void(nb::handle)>& body);

// A binding whose operation gives nothing back.
template <class Body>
std::function<nb::object(host::Args&)> none_after(Body body) {
  return [body](host::Args& a) -> nb::object {
    body(a);
    return nb::none();
  };
}

// Each part publishes its own names; the scanner class collects the methods of every part.
void bind_client(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner);
void bind_scan(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner);
void bind_retention(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner);
void bind_lease(nb::module_& m, detail::ClassBuilder& scanner);
void bind_retry(detail::ModuleFunctions& fn, detail::ClassBuilder& scanner);

}  // namespace vorn_memory::memory_maintenance::store::elasticsearch
