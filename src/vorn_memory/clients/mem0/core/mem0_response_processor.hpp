// Engine answers (JSON-like host values) turned into lists of Chunk: memory rows, acknowledgement
// chunks for queued work, and error chunks in place of parts that cannot be read.
//
// Acknowledgement and error chunks are not memories: their metadata carries CHUNK_KIND_KEY, with a
// value of the library's own marker class, so graph ingestion, retrieval bookkeeping and
// de-duplication can tell them from memory rows, whose metadata may hold that key as the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "host/common.hpp"
#include "host/logging.hpp"

namespace vorn_memory::clients::mem0::core::mem0_response_processor {

inline constexpr const char* CHUNK_KIND_KEY = "vorn_chunk_kind";
inline constexpr const char* CHUNK_KIND_ERROR = "error";
inline constexpr const char* CHUNK_KIND_ADD_ACK = "add_acknowledgement";
inline constexpr const char* CHUNK_KIND_DELETE_ACK = "delete_acknowledgement";

// "error_<whole seconds>_<32 random hex digits>": unique, so two errors never merge.
std::string make_error_chunk_id(std::int64_t epoch_seconds);
// Local wall-clock time without offset, ISO-8601 with "T" and six fraction digits (left out when
// the microseconds are zero).
std::string format_local_timestamp(std::int64_t epoch_micros);

// True unless the chunk's metadata marks it as an acknowledgement or error chunk.
bool is_memory_chunk(nb::handle chunk);
// Whether a CHUNK_KIND_KEY value is the library's marker (not a caller's value).
bool is_chunk_kind_marker(nb::handle value);

// Whether `processor.process_retrieve_response` is still the class's own method, so a caller
// parsing many answers may call the C++ parsing below instead of the host method per answer.
bool retrieve_parsing_is_own(nb::handle processor);

// What every chunk is built from, looked up once for a run of rows.
struct ChunkParts {
  ChunkParts();
  nb::handle chunk_class;  // held for the process
  nb::object retrieve_event;
  nb::object validator;  // the class's pydantic validator, while construction only runs that
  // The class's field names as a chunk's fields set, while a chunk of plain values may be built
  // as validation would build it (no validators, private attributes or post-init); else none.
  nb::object fields = nb::none();
};

// Parses retrieve answers as `processor.process_retrieve_response` does, any number of them: the
// processor's logger is found and its levels are asked once, while a line written per answer or
// per row is still written per answer or per row when its level is on.
class RetrieveParser {
 public:
  explicit RetrieveParser(nb::handle processor);
  explicit RetrieveParser(host::Logger log);
  // Appends the chunks `process_retrieve_response(result)` returns to `into`: all of them, or
  // none when parsing raises.
  void append(nb::handle result, nb::list& into) const;
  // The chunk parsing gives a listing row of this id and content whose metadata (a fresh dict,
  // taken over) holds the row's other fields.
  nb::object retrieved_chunk(nb::handle id, nb::handle content, nb::dict metadata) const;

 private:
  void append_rows(nb::handle result, nb::list& into) const;
  host::Logger log_;
  bool debug_;
  bool info_;
  ChunkParts parts_;
};

void bind(nb::module_& m);

}  // namespace vorn_memory::clients::mem0::core::mem0_response_processor
