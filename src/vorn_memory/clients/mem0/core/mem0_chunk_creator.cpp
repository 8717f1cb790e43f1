/*
 * Turns the records of deleted memories into Chunk objects that report the deletion. The Python
 * class bound here walks the records it is given and builds one chunk for each through a local
 * helper, in the same order and without dropping duplicates. Nothing is deleted here.
 */
#include "vorn_memory/clients/mem0/core/mem0_chunk_creator.hpp"

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_chunk_creator {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_chunk_creator";

nb::object deleted_chunk(nb::handle record, nb::handle chunk_cls) {
  // A missing id becomes empty text. Without the None check, str() would turn it into the word
  // "None"; an id of 7 becomes "7".
  nb::object raw_id = record.attr("get")("memory_id");
  nb::object id = raw_id.is_none() ? nb::object(nb::str("")) : nb::object(nb::str(raw_id));
  // A new dict for each record, so that changing one chunk's metadata cannot affect another's.
  nb::dict metadata;
  metadata["message"] = "Memory deleted successfully";
  metadata["event"] = "DELETE";
  nb::dict kw;
  kw["id"] = id;
  // A record without memory text still reports its delete: Chunk content is always text.
  nb::object content = record.attr("get")("content");
  kw["content"] = content.is_none() ? nb::object(nb::str("")) : content;
  kw["metadata"] = metadata;
  kw["score"] = nb::none();
  nb::object out = host::call_kw(chunk_cls, nb::tuple(), kw);
  return out;
}

}  // namespace

void bind(nb::module_& m) {
  using detail::arg;
  detail::ClassBuilder cls("Mem0ChunkCreator", kModule);
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    a[0].attr("_logger") = client_support::class_named_logger(a[0]);
    return nb::none();
  });
  cls.method("create_deleted_chunks", {arg("self"), arg("filtered_memories")}, [](host::Args& a) {
    // Looked up once per call, ahead of the loop, and therefore even when there are no records.
    nb::object chunk_cls = host::import_attr("vorn_core", "Chunk");
    nb::list out;
    for (nb::handle record : a[1]) out.append(deleted_chunk(record, chunk_cls));
    return nb::object(out);
  });
  m.attr("Mem0ChunkCreator") = cls.build("Builds one chunk per memory a delete removed.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_chunk_creator
