/*
 * Condenses a chat history by asking a language model which pairs matter for the current message.
 * `process` cuts the pairs into batches, gives each pair a temporary identifier, renders the batch
 * as text and awaits one model request per batch. The identifiers that come back are mapped to
 * positions in the batch and from there to the original pairs. A batch whose request fails or
 * whose answer is unreadable adds nothing, while the other batches still count. The pure steps are
 * free functions without Python objects.
 */
#include "vorn_memory/chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"

#include <stdexcept>
#include <unordered_map>

#include "host/host.hpp"
#include "vorn_memory/chat_history_manager/chat_history_processor/chat_history_processor.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::chat_history_manager::chat_history_processor::
    lm_based_chat_history_processor {

namespace {

namespace cs = clients::mem0::client_support;
namespace contract = chat_history_processor;
using detail::arg;
using detail::opt;

constexpr const char* kClass = "LMBasedChatHistoryProcessor";

// `PyNumber_Index` takes integers and integer-like objects only, so a batch size of 5.0 raises
// TypeError instead of being rounded. Since -1 is also a valid result, the error flag decides
// whether the conversion failed.
long long as_integer(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  long long out = PyLong_AsLongLong(index.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Each pair gets a new identifier on every call, so one that the model repeats from another batch
// matches nothing in the current one.
std::string new_pair_id() { return host::str(host::import_attr("uuid", "uuid4")()); }

// The parameters are owned objects, not handles: they are kept in the coroutine frame and must
// stay alive across the awaits. Batches run one after the other, so the result follows batch order
// first and the model's order within a batch second.
host::Coro process(nb::object self, nb::object message_pairs, nb::object user_message) {
  nb::list pairs(message_pairs);
  std::vector<Batch> plan;
  // The batch size is read on each call, so a zero set at construction surfaces here, as a
  // ValueError. Conversion errors from `as_integer` are Python errors already and pass through.
  try {
    plan = batches(pairs.size(), as_integer(self.attr("batch_size")));
  } catch (const std::invalid_argument& e) {
    host::raise_value_error(e.what());
  }
  nb::list result;
  for (const Batch& batch : plan) {
    nb::dict batch_map;
    std::vector<std::string> ids;
    // `ids` and `batch_map` are filled in step: `ids[k]` names `pairs[batch.begin + k]`, which the
    // lookup at the end of the loop relies on.
    for (size_t i = batch.begin; i < batch.end; ++i) {
      ids.push_back(new_pair_id());
      batch_map[host::text(ids.back())] = pairs[i];
    }
    // Both steps are called through `self`, so a subclass can replace either one.
    nb::object text = self.attr("_format_batch_context")(batch_map);
    nb::object selected = co_await self.attr("_get_selected_ids")(text, user_message);
    // None means the answer could not be read. It cannot be iterated, so the batch is skipped here
    // and the next one goes on.
    if (selected.is_none()) continue;
    std::vector<std::optional<std::string>> answer;
    for (nb::handle entry : selected) {
      answer.emplace_back(host::utf8_if_text(entry));
    }
    // Positions count from the start of the batch: with a batch size of 5, position 2 in the
    // second batch is pair 5 + 2 = 7.
    for (size_t pos : selected_positions(ids, answer)) result.append(pairs[batch.begin + pos]);
  }
  co_return result;
}

// One model request for one batch; every ordinary failure selects nothing instead of failing the
// retrieval.
host::Coro get_selected_ids(nb::object self, nb::object batch_text, nb::object user_message) {
  host::Logger logger = cs::logger_of(self);
  // Declared outside the `try` so that the type name outlives the handler and can be logged after
  // it.
  std::string error_type;
  try {
    nb::dict request;
    request["message_pairs"] = batch_text;
    request["user_message"] = user_message;
    nb::object output = co_await self.attr("lm_request_processor").attr("process")(request);
    if (!host::is_mapping(output)) {
      logger.warning("Language model output is not a dictionary.");
      co_return nb::none();
    }
    nb::object output_key = self.attr("lm_output_key");
    // A missing key yields None, which fails the list check below and is logged like a value of
    // the wrong type.
    nb::object value = output.attr("get")(output_key);
    if (PyList_Check(value.ptr())) co_return value;
    logger.warning("chat_history_lm_output_invalid expected_key=%s actual_type=%s", output_key,
                   host::type_name(value));
    co_return nb::none();
  } catch (...) {
    nb::object error = cs::current_exception_object();
    // Exceptions that derive only from BaseException, such as asyncio's CancelledError, must reach
    // the caller; swallowing them would keep a cancelled task running.
    if (!host::isinstance(error, nb::handle(PyExc_Exception))) throw;  // cancellation
    error_type = host::type_name(error);
  }
  logger.error("chat_history_lm_processing_failed fallback=empty_selection error_type=%s",
               error_type);
  // The caller treats this empty list like None: no pair of this batch is kept. Only the return
  // value tells a failed request from an unreadable answer.
  co_return nb::list();
}

}  // namespace

std::string render_pair(std::string_view id, std::string_view user_text,
                        std::string_view assistant_text) {
  std::string out = "<Pair>\nid: ";
  out.append(id).append("\nuser: ").append(user_text);
  out.append("\nassistant: ").append(assistant_text).append("\n</Pair>");
  return out;
}

// Twelve pairs with a batch size of 5 give [0, 5), [5, 10) and [10, 12). With no pairs, or a
// negative size, the plan is empty and `process` returns an empty list without asking the model.
std::vector<Batch> batches(std::size_t count, long long batch_size) {
  // A step of zero would never move `begin` forward, so the loop below would not end.
  if (batch_size == 0) throw std::invalid_argument("batch_size must not be zero");
  std::vector<Batch> out;
  if (batch_size < 0) return out;
  const auto size = static_cast<std::size_t>(batch_size);
  for (std::size_t begin = 0; begin < count; begin += size) {
    // Taking the minimum with what remains shortens the last batch and keeps `end` within `count`,
    // even for a very large batch size.
    out.push_back({begin, begin + std::min(size, count - begin)});
  }
  return out;
}

// For the identifiers a, b, c and the answer c, x, a, c the result is 2, 0: x is unknown and the
// second c is already taken.
std::vector<std::size_t> selected_positions(const std::vector<std::string>& batch_ids,
                                            const std::vector<std::optional<std::string>>& answer) {
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < batch_ids.size(); ++i) position.emplace(batch_ids[i], i);
  std::vector<bool> taken(batch_ids.size(), false);
  std::vector<std::size_t> out;
  for (const auto& entry : answer) {
    if (!entry) continue;
    auto it = position.find(*entry);
    if (it == position.end() || taken[it->second]) continue;
    taken[it->second] = true;
    out.push_back(it->second);
  }
  return out;
}

void bind(nb::module_& m) {
  m.doc() = "Chat history condensing by a language model that names the relevant pairs.";
  m.attr("DEFAULT_LM_OUTPUT_KEY") = DEFAULT_LM_OUTPUT_KEY;

  nb::object base = host::import_attr(contract::kModule, "BaseChatHistoryProcessor");
  nb::object uses_lm = host::import_attr("vorn_inference", "UsesLM");
  nb::object none = nb::none();

  detail::ClassBuilder cls(kClass, kModule);
  cls.method(
      "__init__",
      {arg("self"), arg("lm_request_processor"),
       opt("lm_output_key", nb::str(DEFAULT_LM_OUTPUT_KEY)),
       opt("batch_size", nb::int_(DEFAULT_BATCH_SIZE)), opt("formatter_fn", none)},
      [](host::Args& a) {
        nb::object self = a[0];
        self.attr("lm_request_processor") = a[1];
        self.attr("lm_output_key") = a[2];
        self.attr("batch_size") = a[3];
        // The default is looked up on the instance's class, so a subclass that overrides
        // `_format_message_pairs` gets its own version. It is a static method, so the stored
        // function takes just the identifier and the pair, as a custom formatter must.
        self.attr("formatter_fn") =
            a[4].is_none() ? nb::getattr(self.type(), "_format_message_pairs") : a[4];
        self.attr("_logger") = cs::class_named_logger(self);
        return nb::object(nb::none());
      },
      "Keeps the request processor, the output key, the batch size and the pair formatter "
      "(the class's own when none is given); nothing is validated.");
  cls.async_method(
      "process", {arg("self"), arg("message_pairs"), arg("user_message")},
      [](host::Args a) { return process(a[0], a[1], a[2]); },
      "Asks the model batch by batch and returns, batch by batch, the pairs it named in the "
      "order it named them.");
  cls.method(
      "_format_batch_context", {arg("self"), arg("message_pairs_map")},
      [](host::Args& a) {
        nb::object formatter = a[0].attr("formatter_fn");
        nb::list rendered;
        // A dict yields its items in insertion order, so the model sees the pairs in the order in
        // which `process` added them.
        for (nb::handle item : a[1].attr("items")()) {
          nb::tuple entry = nb::borrow<nb::tuple>(item);
          rendered.append(formatter(entry[0], entry[1]));
        }
        return nb::object(nb::str("\n\n").attr("join")(rendered));
      },
      "Renders every pair of the batch map and separates them by one empty line.");
  cls.async_method(
      "_get_selected_ids", {arg("self"), arg("message_pairs"), arg("user_message")},
      [](host::Args a) { return get_selected_ids(a[0], a[1], a[2]); },
      "Returns the identifiers the model chose, None when its answer cannot be read, or an "
      "empty list when the request failed.");
  cls.static_method(
      "_format_message_pairs", {arg("id_"), arg("message_pair")},
      [](host::Args& a) {
        auto [user, assistant] = contract::pair_texts(a[1]);
        std::string text = render_pair(host::str(a[0]), user, assistant);
        return nb::object(host::text(text));
      },
      "Renders one pair between <Pair> tags, under its identifier.");
  m.attr(kClass) = cls.build(
      "Chat history processor that asks a language model, in batches, which stored message "
      "pairs matter for the current user message.",
      nb::make_tuple(base, uses_lm));
}

}  // namespace vorn_memory::chat_history_manager::chat_history_processor::lm_based_chat_history_processor
