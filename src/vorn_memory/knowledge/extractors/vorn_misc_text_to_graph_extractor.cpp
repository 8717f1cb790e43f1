/*
 * Turns a batch of messages into a graph payload by way of a Python graph transformer kept on the
 * instance. extract first arranges cleanup for the running loop, then flattens the messages into
 * one text, wraps it in a single chunk and awaits the transformer. The nodes and relationships of
 * the first document returned are mapped to host Node and Edge objects, and relationships also to
 * one-line facts. When there is no text or no document, the payload has empty lists but still
 * carries its metadata. The helpers keep no state of their own, and bind also exposes most of them
 * as static methods on the Python class.
 */
#include "vorn_memory/knowledge/extractors/vorn_misc_text_to_graph_extractor.hpp"

#include <string>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/clients/utils.hpp"
#include "vorn_memory/detail/binding.hpp"
#include "vorn_memory/detail/built_resources.hpp"
#include "vorn_memory/knowledge/stores/graph_data_store_knowledge_client/ownership.hpp"

namespace vorn_memory::knowledge::extractors::vorn_misc_text_to_graph_extractor {

namespace {

using namespace nb::literals;
using detail::arg;
using detail::kwonly;

constexpr const char* kClass = "VornMiscTextToGraphExtractor";
// The defaults stand in only for a type that is None. bind copies them to module attributes, but
// the conversions read these constants, so changing the Python attributes does not change the
// results.
constexpr const char* kDefaultNodeType = "Node";
constexpr const char* kDefaultRelationshipType = "Relationship";
constexpr const char* kExtractorName = "vorn_misc_lm_based_graph_transformer";
constexpr const char* kCleanupRegistrationFailed =
    "knowledge_runtime_cleanup_registration_failed error_type=%s";

using host::is_mapping;
using host::is_text;
using host::strip;
// A non-blank text, trimmed; None otherwise.
nb::object trimmed_text(nb::handle value) {
  auto t = host::stripped_text(value);
  return t ? nb::object(*t) : nb::none();
}
// A missing attribute reads as None, so callers need only one check for absent and None.
nb::object field(nb::handle o, const char* name) { return nb::getattr(o, name, nb::none()); }
// Only None takes the fallback; an empty string is kept as it is.
nb::object text_or(nb::handle value, const char* fallback) {
  return value.is_none() ? nb::str(fallback) : host::to_text(value);
}
// Returns a fresh dict, so the node or edge built from it does not share its top level with the
// raw object. Missing, None or empty properties give an empty dict.
nb::dict properties_of(nb::handle raw) {
  nb::object properties = field(raw, "properties");
  nb::dict out;
  if (host::truthy(properties)) out.update(properties);
  return out;
}
// Joined as host text: any code point, lone surrogates included, passes through unchanged.
nb::object concat(std::initializer_list<nb::handle> parts) {
  nb::list items;
  for (nb::handle p : parts) items.append(p);
  return nb::str("").attr("join")(items);
}

// The order is the priority, for mappings and objects alike: the first key with non-blank text
// wins, so {"text": " ", "content": "hi"} gives "hi".
const char* const kPartKeys[] = {"text", "content", "value"};

// A mapping with no usable text key is not dropped: the whole mapping is rendered as JSON text and
// goes into the conversation.
nb::object mapping_part_text(nb::handle mapping) {
  for (const char* key : kPartKeys) {
    nb::object t = trimmed_text(mapping.attr("get")(key));
    if (!t.is_none()) return t;
  }
  return nb::str(stores::graph_data_store_knowledge_client::sorted_json_text(mapping).c_str());
}

// Tries the forms from most to least specific: plain text, mapping, an object whose model_dump
// gives a mapping, an object with one of the text attributes, and last its string form.
nb::object extract_content_part_text(nb::handle part) {
  if (is_text(part)) return strip(part);
  if (is_mapping(part)) return mapping_part_text(part);
  nb::object dump = field(part, "model_dump");
  // field gives None for an object without model_dump, and None is not callable, so such parts
  // fall through to the attribute lookup.
  if (dump.is_valid() && PyCallable_Check(dump.ptr())) {
    nb::object dumped = dump();
    if (is_mapping(dumped)) return mapping_part_text(dumped);
  }
  for (const char* key : kPartKeys) {
    nb::object t = trimmed_text(field(part, key));
    if (!t.is_none()) return t;
  }
  return strip(host::to_text(part));
}

// "contents" is read only when "content" is missing or None; an empty "content" string does not
// fall back to it. Only a list is taken apart piece by piece, and any other value that is not text
// is rendered whole. The parts "Hi " and {"text": "there"} give "Hi there".
nb::object extract_message_text(nb::handle message) {
  nb::object raw = field(message, "content");
  if (raw.is_none()) raw = field(message, "contents");
  if (is_text(raw)) return strip(raw);
  if (PyList_Check(raw.ptr())) {
    nb::list parts;
    for (nb::handle part : raw) {
      nb::object text = extract_content_part_text(part);
      // Empty parts are left out so that the join does not produce doubled spaces.
      if (nb::len(text) > 0) parts.append(text);
    }
    return strip(nb::str(" ").attr("join")(parts));
  }
  if (raw.is_none()) return nb::str("");
  return strip(host::to_text(raw));
}

// Messages without text add no line, so a batch of only such messages gives an empty string, which
// extract takes as nothing to do. A user message "Hi" followed by an empty reply gives just "user:
// Hi".
nb::object build_conversation_text(nb::handle messages) {
  nb::list lines;
  for (nb::handle message : messages) {
    nb::object content = extract_message_text(message);
    if (nb::len(content) == 0) continue;
    nb::object role = nb::hasattr(message, "role") ? nb::object(host::to_text(message.attr("role")))
                                                   : nb::object(nb::str("unknown"));
    lines.append(concat({role, nb::str(": "), content}));
  }
  return strip(nb::str("\n").attr("join")(lines));
}

// The id depends only on the user, the agent and the text, so the same conversation gets the same
// id again. The first 12 hex digits of the SHA-256 digest are kept, which is 48 bits: user "u1"
// and agent "a1" give "kg:u1:a1:" and those 12 digits.
nb::object build_chunk_id(nb::handle user_id, nb::handle agent_id, nb::handle text) {
  std::string digest = clients::utils::sha256_hex(host::utf8(text)).substr(0, 12);
  return concat({nb::str("kg:"), host::to_text(user_id), nb::str(":"), host::to_text(agent_id),
                 nb::str(":"), nb::str(digest.c_str())});
}

nb::dict build_payload_metadata(nb::handle metadata, nb::handle source_id) {
  nb::dict out;
  out["extractor_name"] = kExtractorName;
  // Any source id other than None is recorded, an empty string included, although extract does not
  // use an empty one as the chunk id.
  if (!source_id.is_none()) out["source_id"] = source_id;
  if (is_mapping(metadata) && host::truthy(metadata)) {
    // A shallow copy, so later changes to the caller's top-level entries do not reach the payload.
    // Empty metadata leaves the key out altogether.
    nb::dict copy;
    copy.update(metadata);
    out["source_metadata"] = copy;
  }
  return out;
}

// Nodes and edge endpoints both get their ids here, which keeps an edge's source_id and target_id
// equal to the ids of the nodes it joins. A missing node or id gives an empty string rather than
// an error.
nb::object node_id_text(nb::handle raw_node) {
  if (raw_node.is_none()) return nb::str("");
  nb::object id = field(raw_node, "id");
  return id.is_none() ? nb::str("") : host::to_text(id);
}

nb::object to_node(nb::handle raw) {
  return host::import_attr("vorn_core.schema", "Node")(
      "id"_a = node_id_text(raw), "type"_a = text_or(field(raw, "type"), kDefaultNodeType),
      "metadata"_a = properties_of(raw));
}

// Built from the endpoints and the type alone, as in "a:KNOWS:b", so two relationships that agree
// in all three share one id whatever their properties are.
nb::object build_edge_id(nb::handle source_id, nb::handle relationship_type,
                         nb::handle target_id) {
  return concat({source_id, nb::str(":"), relationship_type, nb::str(":"), target_id});
}

// An edge is produced even when an endpoint has no id; that side is then an empty string.
// relationship_to_fact is stricter and yields no text when a label is empty.
nb::object to_edge(nb::handle raw) {
  nb::object source = node_id_text(field(raw, "source"));
  nb::object target = node_id_text(field(raw, "target"));
  nb::object type = text_or(field(raw, "type"), kDefaultRelationshipType);
  return host::import_attr("vorn_core.schema", "Edge")(
      "id"_a = build_edge_id(source, type, target), "type"_a = type, "source_id"_a = source,
      "target_id"_a = target, "metadata"_a = properties_of(raw));
}

// Prefers a human-readable property over the id, in the order listed: {"name": " ", "title":
// "Ada"} gives "Ada", since blank values are passed over. Non-empty properties must offer a get
// method, as a dict does.
nb::object resolve_node_label(nb::handle raw_node) {
  if (raw_node.is_none()) return nb::str("");
  nb::object properties = field(raw_node, "properties");
  if (host::truthy(properties)) {
    for (const char* key : {"name", "label", "title", "text", "value"}) {
      nb::object t = trimmed_text(properties.attr("get")(key));
      if (!t.is_none()) return t;
    }
  }
  return strip(node_id_text(raw_node));
}

// Uses labels where to_edge uses ids, for example "Ada -[KNOWS]-> Bob". An empty string tells
// extract to leave the fact out, so a payload can hold fewer facts than edges.
nb::object relationship_to_fact(nb::handle raw) {
  nb::object source = resolve_node_label(field(raw, "source"));
  nb::object target = resolve_node_label(field(raw, "target"));
  nb::object type = strip(text_or(field(raw, "type"), kDefaultRelationshipType));
  if (nb::len(source) == 0 || nb::len(target) == 0 || nb::len(type) == 0) return nb::str("");
  return concat({source, nb::str(" -["), type, nb::str("]-> "), target});
}

// The invoker's resources are released when each loop that used them closes: a loop after the
// first gets its own registration. A model built for this extractor goes with it, also on a
// running loop; one the host handed in stays the host's. A loop that refuses the registry costs a
// warning, not the extraction.
void register_runtime_cleanup(nb::handle self) {
  nb::object invoker = field(self.attr("_transformer"), "lm_invoker");
  nb::object release = invoker.is_none() ? nb::none() : field(invoker, "release_resources");
  // A transformer without an invoker, or an invoker without a callable release_resources, has
  // nothing to register, and the flag stays unset.
  if (!release.is_valid() || !PyCallable_Check(release.ptr())) return;
  // Raises RuntimeError when no loop is running. This stands outside the try block, so that error
  // reaches the caller instead of becoming a warning.
  nb::object loop = host::cached_attr("asyncio", "get_running_loop")();
  nb::object logger = host::import_attr(kModule, "_LOGGER");
  try {
    host::release_on_loop_close(self, "lm_invoker_release", release, loop,
                                detail::when_owner_goes(self, invoker));
  } catch (nb::python_error& e) {
    // Only ordinary exceptions are turned into a warning; KeyboardInterrupt, SystemExit and the
    // like carry on upwards.
    if (!e.matches(PyExc_Exception)) throw;
    nb::object type_name = nb::handle(e.type()).attr("__name__");
    host::Logger(logger).warning(kCleanupRegistrationFailed, type_name);
    return;
  }
  nb::setattr(self, "_cleanup_registered", nb::bool_(true));
}

nb::object payload(nb::list nodes, nb::list edges, nb::list facts, nb::dict metadata) {
  return host::import_attr("vorn_memory.knowledge.models.schema", "ExtractedGraphPayload")(
      "nodes"_a = nodes, "edges"_a = edges, "facts"_a = facts, "metadata"_a = metadata);
}

// The arguments are taken by value because the coroutine frame must own the Python references
// across the await.
host::Coro extract(nb::object self, nb::object messages, nb::object user_id, nb::object agent_id,
                   nb::object metadata, nb::object source_id) {
  // Comes before the work so that the release is already arranged if the conversion fails. It runs
  // for an empty batch too.
  register_runtime_cleanup(self);
  nb::object text = build_conversation_text(messages);
  if (nb::len(text) == 0) {
    co_return payload(nb::list(), nb::list(), nb::list(),
                      build_payload_metadata(metadata, source_id));
  }
  // Only a non-empty text source id names the chunk; None, "" or a value of another type leads to
  // the derived id.
  nb::object chunk_id = (is_text(source_id) && nb::len(source_id) > 0)
                            ? source_id
                            : build_chunk_id(user_id, agent_id, text);
  nb::object chunk_metadata =
      (is_mapping(metadata) && host::truthy(metadata)) ? metadata : nb::dict();
  nb::list chunks;
  chunks.append(host::import_attr("vorn_core.schema", "Chunk")(
      "id"_a = chunk_id, "content"_a = text, "metadata"_a = chunk_metadata));
  // The transformer runs the host's model: host code, not the library's own work.
  nb::object conversion = host::call_as_host([&]() -> nb::object {
    return self.attr("_transformer").attr("convert_to_graph_documents")(chunks);
  });
  nb::object documents = co_await std::move(conversion);
  if (documents.is_none() || !host::truthy(documents)) {
    co_return payload(nb::list(), nb::list(), nb::list(),
                      build_payload_metadata(metadata, source_id));
  }
  // Only the first document is read, as a single chunk was sent. PyIter_Next returns null both at
  // the end and on failure, so the error check below separates an empty result from an iterator
  // that raised.
  nb::object document = nb::steal(PyIter_Next(nb::iter(documents).ptr()));
  if (!document.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    co_return payload(nb::list(), nb::list(), nb::list(),
                      build_payload_metadata(metadata, source_id));
  }
  nb::list nodes, edges, facts;
  for (nb::handle raw : document.attr("nodes")) nodes.append(to_node(raw));
  // Walked twice, for edges and then for facts, so it has to be a collection that can be iterated
  // again.
  nb::object relationships = document.attr("relationships");
  for (nb::handle raw : relationships) edges.append(to_edge(raw));
  for (nb::handle raw : relationships) {
    nb::object fact = relationship_to_fact(raw);
    if (nb::len(fact) > 0) facts.append(fact);
  }
  co_return payload(nodes, edges, facts, build_payload_metadata(metadata, source_id));
}

// Both attributes are set here because register_runtime_cleanup and extract read the transformer
// from the instance, not from C++ state.
nb::object init(host::Args& a) {
  nb::setattr(a[0], "_transformer", a[1]);
  nb::setattr(a[0], "_cleanup_registered", nb::bool_(false));
  return nb::none();
}

}  // namespace

void bind(nb::module_& m) {
  m.doc() = "Text-to-graph extraction over the language-model graph transformer.";
  nb::object none = nb::none();
  m.attr("_DEFAULT_NODE_TYPE") = kDefaultNodeType;
  m.attr("_DEFAULT_RELATIONSHIP_TYPE") = kDefaultRelationshipType;
  m.attr("_EXTRACTOR_NAME") = kExtractorName;
  host::Logger log = host::get_logger(kModule);
  m.attr("_LOGGER") = log.handle().is_valid() ? nb::borrow(log.handle()) : nb::object(none);

  using host::Args;
  // Gives the lambdas one common function type. The one for payload metadata names its return type
  // because build_payload_metadata returns a dict rather than a plain object.
  auto fn = [](auto f) { return std::function<nb::object(Args&)>(f); };
  detail::ClassBuilder cls(kClass, kModule);
  cls.method("__init__", {arg("self"), arg("transformer")}, init,
             "Adapt the given graph transformer; nothing is checked until the first extract.");
  // The indexes passed to extract follow the order of this parameter list, so a parameter added or
  // moved here must be changed there too.
  cls.async_method(
      "extract",
      {arg("self"), kwonly("messages"), kwonly("user_id"), kwonly("agent_id"),
       kwonly("metadata", none), kwonly("source_id", none)},
      [](Args a) { return extract(a[0], a[1], a[2], a[3], a[4], a[5]); },
      "Extract one graph payload from a message batch.");
  cls.method(
      "_register_runtime_cleanup", {arg("self")},
      [](Args& a) {
        register_runtime_cleanup(a[0]);
        return nb::none();
      },
      "Register the transformer invoker's release with the running loop, once.");
  cls.static_method("_build_chunk_id", {kwonly("user_id"), kwonly("agent_id"), kwonly("text")},
                    fn([](Args& a) { return build_chunk_id(a[0], a[1], a[2]); }),
                    "\"kg:<user>:<agent>:\" and the digest prefix of the text.");
  cls.static_method(
      "_build_payload_metadata", {arg("metadata"), arg("source_id")},
      fn([](Args& a) -> nb::object { return build_payload_metadata(a[0], a[1]); }),
      "The extractor name, source id and source metadata of a payload.");
  cls.static_method("_build_conversation_text", {arg("messages")},
                    fn([](Args& a) { return build_conversation_text(a[0]); }),
                    "One role-prefixed line per message with text.");
  cls.static_method("_extract_message_text", {arg("message")},
                    fn([](Args& a) { return extract_message_text(a[0]); }),
                    "The text of one message.");
  cls.static_method("_extract_content_part_text", {arg("content_part")},
                    fn([](Args& a) { return extract_content_part_text(a[0]); }),
                    "The text of one content part.");
  cls.static_method("_to_node", {arg("raw_node")}, fn([](Args& a) { return to_node(a[0]); }),
                    "A graph node of one raw node.");
  cls.static_method("_to_edge", {arg("raw_relationship")},
                    fn([](Args& a) { return to_edge(a[0]); }), "A graph edge of one raw relationship.");
  cls.static_method(
      "_build_edge_id", {kwonly("source_id"), kwonly("relationship_type"), kwonly("target_id")},
      fn([](Args& a) { return build_edge_id(a[0], a[1], a[2]); }),
      "\"<source>:<type>:<target>\".");
  cls.static_method("_relationship_to_fact", {arg("raw_relationship")},
                    fn([](Args& a) { return relationship_to_fact(a[0]); }),
                    "\"<source> -[<type>]-> <target>\", or empty when a part is missing.");
  cls.static_method("_resolve_node_label", {arg("raw_node")},
                    fn([](Args& a) { return resolve_node_label(a[0]); }),
                    "A raw node's readable label.");
  // Imported while this module is being bound, so the contract module must be importable by then.
  nb::object base =
      host::import_attr("vorn_memory.knowledge.contracts.base", "BaseTextToGraphExtractor");
  m.attr(kClass) = cls.build(
      "Adapt the language-model graph transformer to the text-to-graph extractor contract.",
      nb::make_tuple(base));
}

}  // namespace vorn_memory::knowledge::extractors::vorn_misc_text_to_graph_extractor
