#include "vorn_memory/detail/elasticsearch/search_answer.hpp"

#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "host/round_trips.hpp"
#include "host/saturating_index.hpp"
#include "vorn_memory/detail/elasticsearch/own_calls.hpp"
#include "vorn_memory/detail/elasticsearch/primaries.hpp"

namespace vorn_memory::detail {

namespace {

nb::object body_of(nb::handle response) {
  if (host::is_mapping(response)) return nb::borrow(response);
  if (nb::hasattr(response, "body")) return response.attr("body");
  return nb::none();
}

// mapping.get(key) for a mapping; none for anything else.
nb::object member(nb::handle mapping, const char* key) {
  if (!host::is_mapping(mapping)) return nb::none();
  return mapping.attr("get")(key);
}

}  // namespace

std::optional<long long> refusing_failed_count(long long failed) {
  if (failed <= 0) return std::nullopt;
  return failed;
}

std::string partial_results_message(std::string_view operation, long long failed,
                                    std::string_view total,
                                    std::optional<std::string_view> failure_type) {
  std::string message = "Elasticsearch " + std::string(operation) +
                        " returned partial results: " + std::to_string(failed) + " of " +
                        std::string(total) + " shards failed";
  if (failure_type) message += " (" + std::string(*failure_type) + ")";
  return message;
}

std::optional<long long> failed_shard_count(nb::handle response) {
  nb::object failed = member(member(body_of(response), "_shards"), "failed");
  // bool is an int to the host; a flag is not a count.
  if (!PyLong_Check(failed.ptr()) || PyBool_Check(failed.ptr())) return std::nullopt;
  return refusing_failed_count(host::saturating_index(failed));
}

void require_all_shards(nb::handle response, std::string_view operation) {
  std::optional<long long> failed = failed_shard_count(response);
  if (!failed) return;
  nb::object shards = member(body_of(response), "_shards");
  nb::object failures = member(shards, "failures");
  std::optional<std::string> failure_type;
  if (nb::isinstance<nb::list>(failures) && nb::len(failures) > 0) {
    nb::object type = member(member(nb::borrow<nb::list>(failures)[0], "reason"), "type");
    if (host::is_text(type)) failure_type = host::utf8(type);
  }
  std::string message = partial_results_message(operation, *failed,
                                                 host::str(member(shards, "total")), failure_type);
  nb::handle error_cls = host::cached_attr("elasticsearch", "TransportError");
  host::raise(error_cls(host::text(message)));
}

namespace {

nb::object complete_read(nb::handle client, const char* method, nb::handle kwargs,
                         std::string_view operation) {
  nb::dict options = nb::borrow<nb::dict>(host::cached_attr("builtins", "dict")(kwargs));
  options["allow_partial_search_results"] = false;
  // The library's own read: a failure is told by its caller, the client's notices go to DEBUG.
  elasticsearch::OwnClientCalls quiet;
  // Another process may have made the index a moment ago: its shards may not run yet.
  nb::object response = elasticsearch::read_when_started(
      client, host::mapping_get(options, "index"),
      [&] { return host::call_kw(client.attr(method), options); });
  require_all_shards(response, operation);
  return response;
}

nb::object read_by_id(nb::handle client, const char* method, nb::handle kwargs) {
  nb::dict options = nb::borrow<nb::dict>(host::cached_attr("builtins", "dict")(kwargs));
  elasticsearch::OwnClientCalls quiet;
  return elasticsearch::read_when_started(
      client, host::mapping_get(options, "index"),
      [&] { return host::call_kw(client.attr(method), options); });
}

nb::object job_of(nb::handle client, const char* method, nb::handle kwargs,
                  std::string_view operation) {
  nb::object held_client = nb::borrow(client);
  nb::object held_kwargs = host::cached_attr("builtins", "dict")(kwargs);
  return nb::cpp_function([held_client, held_kwargs, method, name = std::string(operation)]() {
    return complete_read(held_client, method, held_kwargs, name);
  });
}

}  // namespace

nb::object es_search(nb::handle client, nb::handle kwargs, std::string_view operation) {
  return complete_read(client, "search", kwargs, operation);
}

nb::object es_open_point_in_time(nb::handle client, nb::handle kwargs,
                                 std::string_view operation) {
  return complete_read(client, "open_point_in_time", kwargs, operation);
}

namespace {

// An answer of a multi-search that is whole: hits, nothing timed out, no shard failed.
bool whole_answer(nb::handle answer) {
  return host::is_mapping(answer) && member(answer, "error").is_none() &&
         host::is_mapping(member(answer, "hits")) && !host::truthy(member(answer, "timed_out")) &&
         !failed_shard_count(answer).has_value();
}

}  // namespace

nb::object es_search_shared(nb::handle owner, const char* kind, nb::handle client,
                            nb::handle index, nb::handle body, std::string_view operation) {
  return host::share_round_trip(
      owner, kind, body,
      [&](nb::handle one) {
        nb::dict kwargs;
        kwargs["index"] = index;
        kwargs["body"] = one;
        return es_search(client, kwargs, operation);
      },
      [&](const std::vector<nb::object>& bodies) {
        nb::list searches;
        for (const auto& one : bodies) {
          nb::dict header;
          header["index"] = index;
          header["allow_partial_search_results"] = false;
          searches.append(header);
          searches.append(one);
        }
        elasticsearch::OwnClientCalls quiet;
        nb::object answers =
            member(body_of(client.attr("msearch")(nb::arg("searches") = searches)), "responses");
        std::vector<nb::object> out(bodies.size());
        if (!nb::isinstance<nb::list>(answers) || nb::len(answers) != bodies.size()) return out;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          nb::object answer = nb::borrow<nb::list>(answers)[i];
          if (whole_answer(answer)) out[i] = answer;
        }
        return out;
      },
      host::kRemotePatience);
}

nb::object es_get(nb::handle client, nb::handle kwargs) {
  return read_by_id(client, "get", kwargs);
}

nb::object es_mget(nb::handle client, nb::handle kwargs) {
  return read_by_id(client, "mget", kwargs);
}

nb::object es_mget_job(nb::handle client, nb::handle kwargs) {
  nb::object held_client = nb::borrow(client);
  nb::object held_kwargs = host::cached_attr("builtins", "dict")(kwargs);
  return nb::cpp_function(
      [held_client, held_kwargs]() { return read_by_id(held_client, "mget", held_kwargs); });
}

nb::object es_search_job(nb::handle client, nb::handle kwargs, std::string_view operation) {
  return job_of(client, "search", kwargs, operation);
}

nb::object es_open_point_in_time_job(nb::handle client, nb::handle kwargs,
                                     std::string_view operation) {
  return job_of(client, "open_point_in_time", kwargs, operation);
}

}  // namespace vorn_memory::detail
