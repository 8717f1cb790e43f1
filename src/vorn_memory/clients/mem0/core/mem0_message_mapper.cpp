/*
 * Turns the chat turns of a memory add into Mem0Message records for the engine, one for each turn
 * and in the same order. mapping_messages runs map_turns and catches the input problems that arise
 * there, whether host errors or an InputProblem thrown by the mapper. Those leave as a new
 * MemoryInputError that names only the kind of failure, raised through a method of the mapper
 * object. Other host errors pass through unchanged. bind builds the host class around these
 * functions.
 */
#include "vorn_memory/clients/mem0/core/mem0_message_mapper.hpp"

#include <optional>
#include <string>

#include "host/host.hpp"
#include "vorn_memory/clients/mem0/client_support.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::clients::mem0::core::mem0_message_mapper {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_message_mapper";
constexpr const char* kOperation = "memory.add.message_mapping";

// An input problem found by the mapper itself, named by the host error kind it stands for.
struct InputProblem {
  const char* kind;
};

bool supported_role(nb::handle role) {
  if (!nb::isinstance<nb::str>(role)) return false;
  std::string r = host::utf8(role);
  return r == "user" || r == "assistant" || r == "system";
}

std::string kind_name(nb::handle type) {
  return host::utf8(nb::getattr(type, "__name__"));
}

nb::object map_turns(nb::handle messages, const host::Logger& log) {
  // Taking the length first makes input without one, such as a generator, fail with a TypeError
  // before any turn is read.
  Py_ssize_t count = PyObject_Length(messages.ptr());
  if (count < 0) throw nb::python_error();
  log.debug("Converting %s messages to Mem0 format", static_cast<long long>(count));
  nb::object record = host::import_attr("vorn_memory.clients.mem0.core.mem0_schema", "Mem0Message");
  nb::list out;
  long long i = 0;
  for (nb::handle turn : messages) {
    nb::object contents = turn.attr("contents");
    // Empty contents must stop here: contents[0] on an empty list would raise IndexError, which
    // mapping_messages does not convert.
    if (contents.is_none() || !host::truthy(contents)) throw InputProblem{"ValueError"};
    nb::object first = contents[0];
    if (!nb::isinstance<nb::str>(first)) throw InputProblem{"TypeError"};
    nb::object content = client_support::engine_text(first.attr("strip")());
    nb::object role = turn.attr("role").attr("value");
    // An unknown role is only logged; the record still receives it unchanged, and it is for
    // Mem0Message to accept or refuse it.
    if (!supported_role(role))
      log.warning("Message %s has unsupported role '%s', using as-is", i, host::str(role));
    nb::dict kw;
    kw["role"] = role;
    kw["content"] = content;
    nb::object msg = host::call_kw(record, nb::tuple(), kw);
    out.append(msg);
    log.debug("Converted message %s: role='%s', content_length=%s", i, host::str(role),
              static_cast<long long>(PyObject_Length(content.ptr())));
    ++i;
  }
  log.info("Successfully converted %s messages to Mem0 format",
           static_cast<long long>(nb::len(out)));
  return out;
}

[[noreturn]] void raise_normalized(nb::handle normalized) {
  if (normalized.is_none()) {
    host::raise_bare(nb::module_::import_("builtins")
                         .attr("AssertionError")(
                             "Normalized input error must be set after exception handling."));
  }
  host::raise_bare(nb::borrow(normalized));
}

nb::object mapping_messages(nb::handle self, nb::handle messages) {
  host::Logger log = client_support::logger_of(self);
  std::optional<std::string> failure;
  try {
    return map_turns(messages, log);
  } catch (nb::python_error& e) {
    // Matching includes subclasses, so a UnicodeDecodeError counts as a ValueError and is
    // converted under its own name. KeyError or IndexError match none of the three and go on to
    // the caller as they are.
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_ValueError))
      throw;
    failure = kind_name(e.type());
  } catch (const InputProblem& p) {
    failure = p.kind;
  }
  // The caught failure is gone here: nothing of it but its kind's name travels on.
  nb::dict debug_info;
  debug_info["class_name"] = "MemoryInputError";
  debug_info["error_type"] = *failure;
  debug_info["operation"] = kOperation;
  nb::object cls = host::import_attr("vorn_memory.errors", "MemoryInputError");
  nb::dict kw;
  kw["debug_info"] = debug_info;
  nb::object normalized = host::call_kw(cls, nb::tuple(), kw);
  log.error("memory_input_mapping_failed operation=%s error_code=%s error_type=%s", kOperation,
            nb::object(normalized.attr("code")), *failure);
  // Called as an attribute of the object, so a subclass can replace how the error is raised.
  self.attr("_raise_normalized_input_error")(normalized);
  raise_normalized(normalized);  // not reached: the call above raises
}

}  // namespace

void bind(nb::module_& m) {
  using detail::arg;
  detail::ClassBuilder cls("Mem0MessageMapper", kModule);
  cls.method("__init__", {arg("self")}, [](host::Args& a) {
    host::Logger logger = host::get_logger(kModule);
    // The attribute is set even without a usable logger, as None, so reading _logger later does
    // not fail for want of the attribute.
    a[0].attr("_logger") =
        logger.handle().is_valid() ? nb::borrow(logger.handle()) : nb::object(nb::none());
    return nb::none();
  });
  cls.method("mapping_messages", {arg("self"), arg("messages")},
             [](host::Args& a) { return mapping_messages(a[0], a[1]); });
  cls.method("_raise_normalized_input_error", {arg("self"), arg("normalized_error")},
             [](host::Args& a) -> nb::object { raise_normalized(a[1]); });
  m.attr("Mem0MessageMapper") = cls.build("Maps chat turns of a memory add to engine messages.");
}

}  // namespace vorn_memory::clients::mem0::core::mem0_message_mapper
