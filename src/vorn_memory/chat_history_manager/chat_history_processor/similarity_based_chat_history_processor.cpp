/*
 * Condenses a chat history by comparing embeddings: a pair stays when its score against the user
 * message reaches the threshold. `process` embeds the user message, or reuses the last embedding
 * if the message is unchanged, then embeds the rendered pairs in one request and hands both to the
 * similarity function. `retained_positions` checks the scores and picks the positions to keep, so
 * the result preserves input order. The cached message and its embedding live on the instance and
 * are shared by successive calls.
 */
#include "vorn_memory/chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"

#include <stdexcept>

#include "host/host.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::
    similarity_based_chat_history_processor {

namespace {

namespace contract = chat_history_processor;
using detail::arg;
using detail::opt;

constexpr const char* kClass = "SimilarityBasedChatHistoryProcessor";

// -1.0 is both the error marker of `PyFloat_AsDouble` and a possible score, such as the cosine of
// opposite vectors, so only the error flag tells them apart.
double as_double(nb::handle value) {
  double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// The comparison runs on the Python object itself, so integers and other numeric types work
// unconverted. A value that cannot be compared with an integer raises its own error instead of
// counting as out of range.
bool within_unit_range(nb::handle threshold) {
  auto compare = [&](long bound, int op) {
    int r = PyObject_RichCompareBool(threshold.ptr(), nb::int_(bound).ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
  };
  // Written as "0 <= t <= 1" so that NaN, which lies in no range, is refused as well.
  return compare(0, Py_GE) && compare(1, Py_LE);
}

host::Coro process(nb::object self, nb::object message_pairs, nb::object user_message) {
  // Nothing to compare against: every pair stays, no embedding is asked for.
  if (user_message.is_none() || (host::is_text(user_message) && host::is_blank(user_message)))
    co_return nb::list(message_pairs);
  // The invoker may be synchronous or asynchronous: its result is awaited only when
  // `inspect.isawaitable` says so, here for the message and below for the pairs.
  nb::object invoke = self.attr("em_invoker").attr("invoke");
  nb::object is_awaitable = host::import_attr("inspect", "isawaitable");

  // The cache key and its embedding change together, and only once the embedding is in: a failed
  // call leaves the previous entry intact, and an overlapping call never pairs one message's key
  // with another message's vector.
  nb::object query_embedding;
  // The test is by equality, not identity, so an equal message in a new object reuses the
  // embedding. The constructor sets the key to None, which a text message does not equal, so the
  // first one is embedded.
  if (user_message.not_equal(self.attr("_user_message"))) {
    query_embedding = invoke(user_message);
    if (host::truthy(is_awaitable(query_embedding))) query_embedding = co_await query_embedding;
    self.attr("_user_message") = user_message;
    // The local `query_embedding` is used from here on rather than the attribute, which another
    // call may replace during the await below.
    self.attr("_user_message_embedding") = query_embedding;
  } else {
    query_embedding = self.attr("_user_message_embedding");
  }

  nb::list pairs(message_pairs);
  nb::list texts;
  nb::object format = self.attr("_format_message_pairs");
  // One text per pair, in pair order, so that score i can be read as the score of `pairs[i]`.
  for (nb::handle pair : pairs) texts.append(format(pair));
  nb::object vectors = invoke(texts);
  if (host::truthy(is_awaitable(vectors))) vectors = co_await vectors;

  nb::object scores = self.attr("similarity_func")(query_embedding, vectors);
  std::vector<double> values;
  for (nb::handle score : scores) values.push_back(as_double(score));
  std::vector<size_t> kept;
  try {
    // The threshold is read from the instance on each call, so a changed attribute takes effect at
    // once. A count mismatch becomes a ValueError for the Python caller.
    kept = retained_positions(values, pairs.size(), as_double(self.attr("threshold")));
  } catch (const std::length_error& e) {
    host::raise_value_error(e.what());
  }
  nb::list result;
  for (size_t i : kept) result.append(pairs[i]);
  co_return result;
}

}  // namespace

std::string render_pair(std::string_view user_text, std::string_view assistant_text) {
  std::string out = "user: ";
  out.append(user_text).append("\nassistant: ").append(assistant_text);
  return out;
}

// With a threshold of 0.8, the scores 0.9, 0.8 and 0.5 keep positions 0 and 1, as the bound is
// inclusive. A NaN score compares false, so its pair is left out.
std::vector<std::size_t> retained_positions(const std::vector<double>& scores,
                                            std::size_t pair_count, double threshold) {
  if (scores.size() != pair_count) {
    throw std::length_error("similarity_func returned " + std::to_string(scores.size()) +
                            " scores for " + std::to_string(pair_count) + " message pairs");
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] >= threshold) out.push_back(i);
  }
  return out;
}

void bind(nb::module_& m) {
  m.doc() = "Chat history condensing by embedding similarity to the user message.";
  nb::object base = host::import_attr(contract::kModule, "BaseChatHistoryProcessor");
  nb::object cosine = host::import_attr("vorn_core.utils.similarity", "cosine");

  detail::ClassBuilder cls(kClass, kModule);
  cls.method(
      "__init__",
      {arg("self"), arg("em_invoker"), opt("threshold", nb::float_(DEFAULT_THRESHOLD)),
       opt("similarity_func", cosine)},
      [](host::Args& a) {
        nb::object self = a[0];
        // The check runs before any attribute is set, so a refused threshold leaves no partly
        // configured processor. The error carries its details in `debug_info`, passed by keyword.
        if (!within_unit_range(a[2])) {
          nb::dict debug_info;
          debug_info["class_name"] = "ChatHistoryConfigurationError";
          nb::list fields;
          fields.append("threshold");
          debug_info["invalid_fields"] = fields;
          debug_info["constraint"] = "between 0 and 1";
          nb::object error_cls =
              host::import_attr("vorn_memory.errors", "ChatHistoryConfigurationError");
          nb::dict kw;
          kw["debug_info"] = debug_info;
          nb::object error = host::call_kw(error_cls, nb::tuple(), kw);
          host::raise(error);
        }
        self.attr("em_invoker") = a[1];
        self.attr("threshold") = a[2];
        self.attr("similarity_func") = a[3];
        // Key and embedding start out as None together; `process` replaces both once it has
        // embedded a message.
        self.attr("_user_message") = nb::none();
        self.attr("_user_message_embedding") = nb::none();
        return nb::object(nb::none());
      },
      "Keeps the embedding invoker, the threshold (0 to 1, inclusive) and the similarity "
      "function; the user-message embedding cache starts empty.");
  cls.async_method(
      "process", {arg("self"), arg("message_pairs"), arg("user_message")},
      [](host::Args a) { return process(a[0], a[1], a[2]); },
      "Returns, in input order, the pairs whose similarity to the user message reaches the "
      "threshold.");
  // Static, because `process` calls it with the pair alone; being looked up through `self`, it can
  // still be overridden in a subclass.
  cls.static_method(
      "_format_message_pairs", {arg("message_pair")},
      [](host::Args& a) {
        auto [user, assistant] = contract::pair_texts(a[0]);
        std::string text = render_pair(user, assistant);
        return nb::object(host::text(text));
      },
      "Renders one pair as a user line and an assistant line.");
  m.attr(kClass) = cls.build(
      "Chat history processor that keeps the message pairs whose embedding is similar enough "
      "to the user message's.",
      nb::make_tuple(base));
}

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::similarity_based_chat_history_processor
