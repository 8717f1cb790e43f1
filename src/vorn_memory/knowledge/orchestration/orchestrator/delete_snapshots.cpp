// What a delete captures of its memories before they go, for their graph clean-up.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

nb::object make_snapshot(nb::handle memory_id, nb::handle user_id, nb::handle agent_id,
                         nb::handle metadata) {
  return mod("_MemoryDeleteTargetSnapshot")("memory_id"_a = memory_id, "user_id"_a = user_id,
                                            "agent_id"_a = agent_id, "metadata"_a = metadata);
}

nb::list build_direct_delete_target_snapshots(nb::handle memory_ids, nb::handle metadata) {
  nb::list out;
  nb::object seen = new_set();
  for (nb::handle id : memory_ids) {
    if (!host::truthy(id) || !add_first(seen, id)) continue;
    out.append(make_snapshot(id, nb::none(), nb::none(), copy_of(metadata)));
  }
  return out;
}

nb::list build_delete_target_snapshots(nb::handle chunks, nb::handle memory_ids,
                                       nb::handle user_id, nb::handle agent_id) {
  nb::object allowed = new_set();
  if (!memory_ids.is_none() && host::truthy(memory_ids)) {
    for (nb::handle id : memory_ids) {
      if (PySet_Add(allowed.ptr(), id.ptr()) < 0) throw nb::python_error();
    }
  }
  const bool restricted = PySet_GET_SIZE(allowed.ptr()) > 0;
  nb::object taken = new_set();
  nb::list out;
  for (nb::handle row : chunks) {
    if (!is_chunk(row)) continue;
    nb::object id = id_of(row);
    if (!host::truthy(id)) continue;
    if (restricted && !host::contains(allowed, id)) continue;
    if (host::contains(taken, id)) continue;
    nb::tuple identity = resolve_knowledge_identity(row, user_id, agent_id);
    out.append(make_snapshot(id, identity[0], identity[1],
                             copy_of(nb::getattr(row, "metadata", nb::none()))));
    add_first(taken, id);
  }
  return out;
}

nb::object build_knowledge_delete_target(nb::handle snapshot) {
  nb::object memory_id = snapshot.attr("memory_id");
  nb::str source_id = build_memory_row_source_id(memory_id);
  nb::object user_id = snapshot.attr("user_id");
  nb::object agent_id = snapshot.attr("agent_id");
  nb::dict metadata = build_knowledge_metadata_defaults(snapshot.attr("metadata"));
  return mod("KnowledgeDeleteTarget")("memory_id"_a = memory_id, "source_id"_a = source_id,
                                      "user_id"_a = user_id, "agent_id"_a = agent_id,
                                      "metadata"_a = metadata);
}

namespace {

// The listing and the search that pick the rows of a delete use the delete's own default scopes
// (user and assistant): the memory client's listing and search default to the user scope alone,
// which would leave the assistant-scope rows of a scoped delete behind.
nb::object snapshot_scopes(nb::handle scopes) {
  if (!scopes.is_none()) return nb::borrow(scopes);
  nb::object scope = host::import_attr("vorn_memory.enums", "MemoryScope");
  nb::object out = new_set();
  add_first(out, scope.attr("USER"));
  add_first(out, scope.attr("ASSISTANT"));
  return out;
}

}  // namespace

host::Coro resolve_delete_snapshots_from_list(host::Args a) {
  nb::object self = a[0], memory_ids = a[1], user_id = a[2], agent_id = a[3], scopes = a[4],
             metadata = a[5];
  const bool has_ids = !memory_ids.is_none() && host::truthy(memory_ids);
  const bool has_owner = host::truthy(user_id) || host::truthy(agent_id);
  if (has_ids && !has_owner) co_return build_direct_delete_target_snapshots(memory_ids, metadata);
  if (!has_owner) co_return nb::list();
  const long page_size = nb::cast<long>(mod("_DELETE_LIST_PAGE_SIZE"));
  nb::object list = self.attr("_memory_client").attr("list_memories");
  nb::object list_scopes = snapshot_scopes(scopes);
  nb::list rows;
  nb::object seen = new_set();
  // A memory client whose pages are cut from one read of the rows up to the page's end is asked
  // for those rows whole, so a memory deleted behind the walk moves no other past it. Its
  // provider is known once the first page was read.
  bool from_start = false;
  for (long page = 1;; ++page) {
    if (page == 2) {
      nb::object provider = nb::getattr(self.attr("_memory_client"), "client", nb::none());
      from_start = host::truthy(nb::getattr(provider, "_pages_from_the_start", nb::bool_(false)));
    }
    const long ask = from_start ? page * page_size : page_size;
    nb::object call = list("user_id"_a = user_id, "agent_id"_a = agent_id,
                           "scopes"_a = list_scopes, "metadata"_a = metadata,
                           "page"_a = from_start ? 1 : page, "page_size"_a = ask);
    nb::object found = co_await std::move(call);
    if (!host::truthy(found)) break;
    bool anything_new = false;
    for (nb::handle row : found) {
      nb::object id = id_of(row);
      if (PyObject_Hash(id.ptr()) == -1) {
        // An id that cannot be remembered counts as new; its hashing error is not ours.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        anything_new = true;
        rows.append(row);
      } else if (add_first(seen, id)) {  // each memory once, whatever pages repeat
        anything_new = true;
        rows.append(row);
      }
    }
    if (static_cast<long>(nb::len(found)) < ask) break;
    // A client that ignores the page number would otherwise be paged forever.
    if (!anything_new) break;
  }
  co_return build_delete_target_snapshots(rows, memory_ids, user_id, agent_id);
}

host::Coro resolve_delete_snapshots_from_query(host::Args a) {
  nb::object self = a[0], user_id = a[2], agent_id = a[3];
  if (!host::truthy(user_id) && !host::truthy(agent_id)) co_return nb::list();
  nb::object call = self.attr("_memory_client")
                        .attr("search")("query"_a = a[1], "user_id"_a = user_id,
                                        "agent_id"_a = agent_id,
                                        "scopes"_a = snapshot_scopes(a[4]), "metadata"_a = a[5],
                                        "threshold"_a = a[6], "top_k"_a = a[7]);
  nb::object rows = co_await std::move(call);
  co_return build_delete_target_snapshots(rows, nb::none(), user_id, agent_id);
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
