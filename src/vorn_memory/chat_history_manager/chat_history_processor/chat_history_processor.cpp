/*
 * Defines the Python base class that the processors derive from, plus the helpers that turn a
 * message pair into plain text. `pair_texts` checks the pair through `pair_messages`, then gathers
 * each message's text parts and joins them. The processors call it from their own formatters, so
 * both read messages the same way and differ only in the layout around the texts.
 */
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::chat_history_processor {

namespace {

using detail::arg;

std::string message_text(nb::handle message) {
  std::vector<std::string> parts;
  for (nb::handle part : message.attr("contents")) {
    if (host::is_text(part)) parts.push_back(host::utf8(part));
  }
  return join_text_parts(parts);
}

// Reached only when an implementation delegates to the contract's operation.
host::Coro not_implemented() {
  // The raise comes first, yet the `co_return` below has to stay: it is what makes this function a
  // coroutine.
  host::raise(nb::handle(PyExc_NotImplementedError)());
  co_return nb::none();
}

}  // namespace

std::string join_text_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The newline goes before each part but the first, so "a" and "b" give two lines with no
    // trailing break, and no parts give an empty string.
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

nb::tuple pair_messages(nb::handle message_pair) {
  // Converting to a tuple first lets a list or other iterable serve as a pair, and gives a size to
  // check.
  nb::tuple messages = nb::tuple(nb::borrow(message_pair));
  if (messages.size() != 2) {
    host::raise_value_error("a message pair holds exactly 2 messages, got " +
                            std::to_string(messages.size()));
  }
  return messages;
}

std::pair<std::string, std::string> pair_texts(nb::handle message_pair) {
  nb::tuple messages = pair_messages(message_pair);
  return {message_text(messages[0]), message_text(messages[1])};
}

void bind(nb::module_& m) {
  m.doc() = "The contract of chat history processors.";
  nb::dict ns;
  ns["__doc__"] =
      "Chooses, from the user and assistant message pairs of a retrieved history, the pairs to "
      "keep for the current user message.";
  ns["process"] = host::abstract_method(host::make_async_function(
      detail::spec(kModule, "process",
                   "Return the pairs to keep, possibly fewer and in another order than given.",
                   {arg("self"), arg("message_pairs"), arg("user_message")},
                   "BaseChatHistoryProcessor.process"),
      [](host::Args&) { return not_implemented(); }));
  m.attr("BaseChatHistoryProcessor") =
      host::make_abstract_class("BaseChatHistoryProcessor", nb::tuple(), ns, kModule);
}

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::chat_history_processor
