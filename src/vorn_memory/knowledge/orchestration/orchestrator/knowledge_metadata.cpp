// The knowledge metadata of memory rows and calls, and the collaborators an orchestrator builds.
#include "vorn_memory/knowledge/orchestration/orchestrator/glue.hpp"
#include "vorn_memory/knowledge/constants.hpp"

namespace vorn_memory::knowledge::orchestration::orchestrator::glue {

using namespace nb::literals;

// Builds the metadata that goes with memory and graph calls, and the optional parts a hybrid
// search needs. Caller metadata first loses its reserved keys, then gets the default graph
// namespace, and only then the source id and, for a single row, the memory id; what is set later
// replaces what the caller sent. The builders fill a new dict and leave the caller's object as it
// was. Further helpers decide which chunks may be ingested and to which user and agent a row
// belongs.
nb::dict strip_reserved_kg_metadata(nb::handle metadata) {
  nb::dict out;
  if (metadata.is_none() || !host::truthy(metadata)) return out;
  nb::object reserved = mod("_RESERVED_KG_METADATA_KEYS");
  for (nb::handle item : metadata.attr("items")()) {
    nb::object key = item[0];
    if (host::truthy(reserved.attr("__contains__")(key))) continue;
    out[key] = item[1];
  }
  return out;
}

nb::dict build_knowledge_metadata_defaults(nb::handle metadata) {
  nb::dict out = strip_reserved_kg_metadata(metadata);
  out[k::KG_GRAPH_NAMESPACE_METADATA_KEY] = k::KG_DEFAULT_GRAPH_NAMESPACE;
  return out;
}

// Needs the caller's metadata as it came in, before the reserved keys are stripped. A falsy id
// such as an empty string counts as missing.
nb::object resolve_source_id(nb::handle metadata) {
  if (!metadata.is_none() && host::truthy(metadata)) {
    nb::object value = metadata.attr("get")(k::KG_SOURCE_ID_METADATA_KEY);
    if (host::truthy(value)) return value;
  }
  // Random, so two calls without an id give two different sources: resolve once and pass the
  // result on.
  return nb::str(host::import_attr("uuid", "uuid4")());
}

nb::dict build_add_metadata(nb::handle metadata, nb::handle source_id) {
  nb::dict out = build_knowledge_metadata_defaults(metadata);
  out[k::KG_SOURCE_ID_METADATA_KEY] = source_id;
  return out;
}

nb::object build_seed_resolver(nb::handle extractor) {
  if (extractor.is_none()) return nb::none();
  return mod("TextToGraphKnowledgeSeedResolver")("extractor"_a = extractor);
}

nb::object build_hybrid_retriever(nb::handle memory_client, nb::handle knowledge_client,
                                  nb::handle reranking_search, nb::handle seed_resolver) {
  // None makes the search fall back to its plain road. Without an extractor or a given resolver
  // there is no seed resolver, so a knowledge client alone is not enough.
  if (knowledge_client.is_none() || seed_resolver.is_none()) return nb::none();
  return mod("HybridMemoryRetriever")(
      "memory_client"_a = memory_client, "knowledge_client"_a = knowledge_client,
      "retrieval_reranking_search"_a = reranking_search, "seed_resolver"_a = seed_resolver);
}

nb::object metadata_string_or_none(nb::handle metadata, nb::handle key) {
  nb::object value = metadata.attr("get")(key);
  // The type is tested before any conversion, so a stored number 7 gives none and not "7", while "
  // bob " gives "bob".
  if (!PyUnicode_Check(value.ptr())) return nb::none();
  std::string text = host::strip(host::str(value));
  if (text.empty()) return nb::none();
  return nb::str(text.c_str(), text.size());
}

bool is_ingestable_memory_chunk(nb::handle chunk) {
  if (!is_chunk(chunk)) return false;
  // Acknowledgement and error chunks carry an id and text but are no stored memory.
  if (!clients::mem0::core::mem0_response_processor::is_memory_chunk(chunk)) return false;
  if (!host::truthy(id_of(chunk))) return false;
  nb::object content = nb::getattr(chunk, "content", nb::none());
  // Stops None before strip is called on it; the strip below then rejects text that is only
  // blanks, which is truthy.
  if (!host::truthy(content)) return false;
  return host::truthy(content.attr("strip")());
}

// Derived from the memory id alone, so the same row gets the same source id each time, unlike the
// random one of resolve_source_id.
nb::str build_memory_row_source_id(nb::handle memory_id) {
  std::string out = std::string(k::KG_MEMORY_ROW_SOURCE_PREFIX) + ":" + host::str(memory_id);
  return nb::str(out.c_str(), out.size());
}

nb::list build_chunk_messages(nb::handle chunk) {
  nb::list out;
  out.append(mod("Message").attr("user")(chunk.attr("content")));
  return out;
}

nb::dict build_chunk_knowledge_metadata(nb::handle metadata, nb::handle chunk,
                                        nb::handle source_id) {
  nb::dict out = build_knowledge_metadata_defaults(metadata);
  out[k::KG_SOURCE_ID_METADATA_KEY] = source_id;
  out[k::MEMORY_ID_METADATA_KEY] = id_of(chunk);
  return out;
}

namespace {

bool is_nonempty_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && nb::len(v) > 0; }

}  // namespace

// The row's owners: the caller's ids when both are given, else the row's partition (which knows
// that an assistant row's stored user and agent ids point the other way), else the caller's and
// the stored ids.
nb::tuple resolve_knowledge_identity(nb::handle chunk, nb::handle user_id, nb::handle agent_id) {
  // One id alone does not decide: with user "u1" and no agent, a partition found below supplies
  // both owners and "u1" is not used.
  if (!user_id.is_none() && !agent_id.is_none()) {
    return nb::make_tuple(user_id, agent_id);
  }
  nb::dict metadata = copy_of(nb::getattr(chunk, "metadata", nb::none()));
  nb::object partition = mod("resolve_memory_partition")(metadata);
  if (!partition.is_none()) {
    return nb::make_tuple(partition.attr("user_id"), partition.attr("agent_id"));
  }
  // Each side falls back by itself: user "u1", no agent and a stored agent id " a7 " give ("u1",
  // "a7"). Either side may end as none.
  nb::object user = is_nonempty_text(user_id)
                        ? nb::borrow(user_id)
                        : metadata_string_or_none(metadata, nb::str("user_id"));
  nb::object agent = is_nonempty_text(agent_id)
                         ? nb::borrow(agent_id)
                         : metadata_string_or_none(metadata, nb::str("agent_id"));
  return nb::make_tuple(user, agent);
}

// The row's metadata overlaid with the operation's metadata (none counts as empty for both).
nb::dict merged_row_metadata(nb::handle chunk, nb::handle metadata) {
  nb::dict out = copy_of(nb::getattr(chunk, "metadata", nb::none()));
  // The operation wins on shared keys: a row's {a: 1, b: 2} with {b: 3} gives {a: 1, b: 3}.
  out.update(copy_of(metadata));
  return out;
}

}  // namespace vorn_memory::knowledge::orchestration::orchestrator::glue
