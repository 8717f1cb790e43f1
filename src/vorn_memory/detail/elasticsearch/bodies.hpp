// Plain request pieces of the Elasticsearch store: the default index bodies, the kNN counts a node
// accepts and the painless scripts of the scripted writes.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_memory/detail/elasticsearch/value.hpp"

namespace vorn_memory::detail::elasticsearch {

// Default creation bodies of the memory index and of a secondary collection; `dims` is set.
Value primary_index_body(long long embedding_model_dims);
Value secondary_index_body(long long vector_size, const std::string& distance);

// The kNN result count the request asks for and its candidate count, or nullopt when the count
// asks for no rows (a node refuses k < 1). Candidates stay within [k, the node's maximum].
struct KnnCounts {
  long long k;
  long long num_candidates;
};
std::optional<KnnCounts> knn_counts(long long count, long long multiplier);

// The cosine similarity behind a kNN score of a cosine (or dot_product) index, which the node
// reports as (1 + cos) / 2; kept within [-1, 1], as a quantised index can pass 1 by a hair.
double cosine_from_knn_score(double knn_score);

// Whether kNN scores of a vector field with this similarity are (1 + cos) / 2.
bool knn_score_is_halved_cosine(std::string_view similarity);

// The requests of one page of a listing through one point in time. The rows before the page
// are passed over by the node in the page's own request (`from`) when both fit in the window, else
// a window at a time (their sort values only); then the page's rows are taken. Every request after
// the first goes on from the last row the one before it gave (its sort values, a `Cursor`); a walk
// that starts from the cursor the previous page left passes nothing over. A request answered
// short ends the walk. Rows of the page found gone from the store since the point in time are
// not served: the walk asks for as many more after them.
template <class Cursor>
class DeepPageWalk {
 public:
  struct Request {
    long long size;
    bool with_rows;
    const Cursor* after;  // null for the first request, unless the walk started from a cursor
    long long from;       // rows the node passes over inside this request
  };

  DeepPageWalk(long long offset, long long count, long long window,
               std::optional<Cursor> start = std::nullopt)
      : offset_(start ? 0 : offset), count_(count), window_(window), after_(std::move(start)) {
    if (offset_ <= window_ - std::min(count_, window_)) from_ = passed_ = offset_;
  }

  std::optional<Request> next() const {
    if (!more_) return std::nullopt;
    const Cursor* after = after_ ? &*after_ : nullptr;
    if (passed_ < offset_) return Request{std::min(window_, offset_ - passed_), false, after, 0};
    if (taken_ < count_) {
      return Request{std::min(window_, count_ - taken_), true, after, rows_asked_ ? 0 : from_};
    }
    return std::nullopt;
  }

  // What `asked` got: how many rows, and the last one's cursor when there were any; `served` (at
  // most `got`) of a page's rows are kept when the others were found gone.
  void answered(const Request& asked, long long got, std::optional<Cursor> last,
                std::optional<long long> served = std::nullopt) {
    if (asked.with_rows) {
      taken_ += served ? std::min(*served, got) : got;
      rows_asked_ = true;
    } else {
      passed_ += got;
    }
    more_ = got == asked.size;
    if (got > 0) after_ = std::move(last);
  }

  // Whether the page came whole with rows possibly after it: the next page may go on from last().
  bool page_full() const { return more_ && taken_ == count_; }
  const Cursor* last() const { return after_ ? &*after_ : nullptr; }

 private:
  long long offset_, count_, window_;
  long long from_ = 0, passed_ = 0, taken_ = 0;
  bool more_ = true, rows_asked_ = false;
  std::optional<Cursor> after_;
};

// Statuses read in bulk answers, and the scripted writes' conflict retries and metadata key.
inline constexpr long long kBulkDeleteSuccessStatus = 200;
inline constexpr long long kNotFoundStatus = 404;
inline constexpr long long kUpdateRetryOnConflict = 3;
inline constexpr const char* kRetrievedAtKey = "retrieved_at";

// Scripted writes keep a memory's retrieval time from moving back.
extern const char* const kRetrievedAtScript;
extern const char* const kMetadataUpdateScript;

}  // namespace vorn_memory::detail::elasticsearch
