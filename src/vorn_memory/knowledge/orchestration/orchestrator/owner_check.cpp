// The search's check that the facts it serves still have a memory in the store.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"
#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

namespace {

// The memory ids a graph fact's owners stand for (the fact as a chunk, or as the traversal
// answers it); empty when it names none.
nb::list owner_memory_ids(nb::handle chunk) {
  nb::list ids;
  nb::object metadata = nb::getattr(chunk, "metadata", nb::none());
  if (!host::is_mapping(metadata)) return ids;
  nb::object kind = metadata.attr("get")(k::KG_SOURCE_KIND_METADATA_KEY);
  if (kind.is_none()) kind = nb::getattr(chunk, "source", nb::none());
  if (!host::text_equals(kind, k::KG_SOURCE_KIND_VALUE)) return ids;
  nb::object owners = metadata.attr("get")(k::KG_OWNER_SOURCE_IDS_METADATA_KEY);
  if (!PyList_Check(owners.ptr())) return ids;
  const std::string prefix = std::string(k::KG_MEMORY_ROW_SOURCE_PREFIX) + ":";
  for (nb::handle owner : owners) {
    if (!host::is_text(owner)) continue;
    std::string text = host::utf8(owner);
    if (text.starts_with(prefix) && text.size() > prefix.size()) {
      ids.append(nb::str(text.substr(prefix.size()).c_str()));
    }
  }
  return ids;
}

// Graph facts that stand for memories: those whose owners must be vouched for by the store.
nb::list facts_of_memories_left_out(nb::handle chunks) {
  nb::list kept;
  for (nb::handle chunk : chunks) {
    if (nb::len(owner_memory_ids(chunk)) == 0) kept.append(chunk);
  }
  return kept;
}

}  // namespace

// A fact whose every owning memory is gone from this manager's collection is not served: its
// removal from the graph may have failed in another manager or process, or be waiting for the
// graph to come back. The memories are read from the store as they stand. A read that fails
// cannot vouch for any owner, so no fact of a memory is served (one warning per search): a
// deleted memory's fact must not come back while the store is away.
host::Coro without_facts_of_gone_memories(nb::object self, nb::object chunks) {
  nb::object read = memory_read_by_id(self);
  if (read.is_none() || !PyList_Check(chunks.ptr())) co_return chunks;
  nb::list ids;
  nb::object seen = new_set();
  for (nb::handle chunk : chunks) {
    for (nb::handle id : owner_memory_ids(chunk)) {
      if (add_first(seen, id)) ids.append(id);
    }
  }
  if (nb::len(ids) == 0) co_return chunks;
  nb::object gone = new_set();
  std::optional<std::string> failure;
  try {
    nb::object current = co_await host::cached_attr("asyncio", "to_thread")(read, ids);
    if (nb::len(current) != nb::len(ids)) {
      throw nb::value_error("memory read by id answered for other memories");
    }
    for (std::size_t i = 0; i < nb::len(ids); ++i) {
      if (!current[i].is_none()) continue;
      if (PySet_Add(gone.ptr(), ids[i].ptr()) < 0) throw nb::python_error();
    }
  } catch (...) {
    failure = host::type_name(ordinary_error_or_rethrow());
  }
  if (failure) {
    logger(self).warning(
        "knowledge_owner_reread_failed error_type=%s: graph facts left out of this search",
        *failure);
    co_return facts_of_memories_left_out(chunks);
  }
  nb::list kept;
  for (nb::handle chunk : chunks) {
    nb::list owners = owner_memory_ids(chunk);
    bool any_left = nb::len(owners) == 0;
    for (nb::handle id : owners) {
      if (!host::contains(gone, id)) any_left = true;
    }
    if (any_left) kept.append(chunk);
  }
  co_return kept;
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
