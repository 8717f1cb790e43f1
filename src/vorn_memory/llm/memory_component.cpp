/*
 * Binds the request and response records and two component classes to Python, and turns memory
 * messages into a system text and a message text. A call enters through execute, which has
 * build_request copy the inputs into a MemoryLLMRequest and hands that to run_memory. The default
 * component renders the messages with format_prompt and passes both texts to invoke_memory_lm,
 * which checks the inherited _invoke_lm, awaits it and wraps its output in a MemoryLLMResponse.
 * These steps reach each other through attributes of self, so a subclass can replace any one of
 * them. The record classes are looked up by name during a call, so bind must have run first.
 */
#include "vorn_memory/llm/memory_component.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host.hpp"
#include "vorn_memory/detail/binding.hpp"

namespace vorn_memory::llm::memory_component {

namespace {

using detail::arg;
using detail::kwonly;
using detail::varkw;

constexpr const char* kSystemRole = "system";
constexpr const char* kDefaultRole = "user";
constexpr const char* kResponseFormatKey = "response_format";
constexpr const char* kMissingInvokeLm =
    "Memory LM components require one callable inherited `_invoke_lm` runtime from "
    "`LMComponent`.";

// Parameter kinds as inspect numbers them.
enum Kind { kPositionalOnly = 0, kPositionalOrKeyword = 1, kVarPositional = 2, kKeywordOnly = 3,
            kVarKeyword = 4 };

// Resolves the class through the Python module at call time, because the records do not exist
// until bind has run.
nb::object cls_of(const char* name) { return host::import_attr(kModule, name); }

using host::call_kw;
using host::is_mapping;

// Calls dict(mapping): the top level is new, but nested values are still shared with the caller's
// object.
nb::object shallow_dict(nb::handle mapping) {
  return nb::borrow<nb::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

// The parameters of a signature: a name -> parameter mapping, or the parameters of a Signature.
nb::object parameters_of(nb::handle signature) {
  // resolve_signature already returns the bare mapping, which has no such attribute and passes
  // through unchanged; a caller may equally hand in a whole Signature.
  if (nb::hasattr(signature, "parameters")) return signature.attr("parameters");
  return nb::borrow(signature);
}

int kind_of(nb::handle parameter) { return nb::cast<int>(parameter.attr("kind")); }

// A `**kwargs` parameter takes any keyword, so both signature checks below accept such a function
// without looking at single names.
bool has_var_keyword(nb::handle parameters) {
  for (nb::handle p : parameters.attr("values")()) {
    if (kind_of(p) == kVarKeyword) return true;
  }
  return false;
}

// Prompt text travels as UTF-8 with lone surrogates in their three-byte form, so any host text
// comes back out of the plain rules exactly as it went in.
std::string text_form(nb::handle value) { return host::str(value); }

// None gives empty text, and a list gives one line per item, so ["a", "b"] becomes "a\nb". Only
// real lists are split: a tuple falls through to the last line and is rendered whole by str.
std::string stringify_content(nb::handle content) {
  if (content.is_none()) return std::string();
  if (PyList_Check(content.ptr())) {
    std::string out;
    // A flag is used rather than a test for empty output, because an empty first item must still
    // be followed by its separator: ["", "a"] gives "\na".
    bool first = true;
    for (nb::handle item : content) {
      if (!first) out += "\n";
      first = false;
      out += text_form(item);
    }
    return out;
  }
  return text_form(content);
}

// Reduces host messages to plain role and content pairs for format_prompt. Each message must offer
// a dict-like `get`; a missing content arrives as None and becomes empty text.
std::pair<std::string, std::string> format_host_messages(nb::handle messages) {
  std::vector<PromptMessage> prompt;
  for (nb::handle message : messages) {
    // A missing, None or empty role falls back to "user". Others are lower-cased, so "System"
    // becomes "system" and meets the exact comparison in format_prompt.
    nb::object role = message.attr("get")("role");
    std::string role_text =
        host::truthy(role) ? host::utf8(host::lower(host::to_text(role))) : kDefaultRole;
    prompt.push_back({role_text, stringify_content(message.attr("get")("content"))});
  }
  return format_prompt(prompt);
}

// build_request(self, *, messages, response_format=None, tools=None, tool_choice="auto",
//               runtime_kwargs=None)
// Parameters of build_request and execute, in binding order (execute's last one collects the
// further keywords).
enum RequestParam : size_t {
  // These values index the bound arguments, so they must keep the order of the parameter lists
  // given in bind_base. The last slot holds a runtime_kwargs value for build_request and the dict
  // of collected keywords for execute.
  kSelf, kMessages, kResponseFormat, kTools, kToolChoice, kRuntimeKwargs
};

// Copies what it is given, so that later changes to the top level of the caller's messages or
// tools do not reach the request.
nb::object build_request(host::Args& a) {
  nb::list messages;
  for (nb::handle item : a[kMessages]) {
    // Items that are not mappings are dropped without an error, so the request may hold fewer
    // messages than were passed.
    if (is_mapping(item)) messages.append(shallow_dict(item));
  }
  nb::handle format_hint = a[kResponseFormat];
  // A hint of another kind, such as a class or a string, becomes None, and invoke_memory_lm then
  // passes no response format at all.
  nb::object response_format = is_mapping(format_hint) ? shallow_dict(format_hint) : nb::none();
  // None and an empty list stay distinct: no tools given remains None, while a sequence without a
  // single mapping ends up as [].
  nb::object tools = nb::none();
  if (!a[kTools].is_none()) {
    nb::list copied;
    for (nb::handle item : a[kTools]) {
      if (is_mapping(item)) copied.append(shallow_dict(item));
    }
    tools = copied;
  }
  nb::handle given_kwargs = a[kRuntimeKwargs];
  // None and empty input both become a new dict, so invoke_memory_lm can call `get` on it without
  // a None check.
  nb::object runtime_kwargs = host::truthy(given_kwargs) ? shallow_dict(given_kwargs) : nb::dict();
  nb::dict kw;
  kw["messages"] = messages;
  kw["response_format"] = response_format;
  kw["tools"] = tools;
  kw["tool_choice"] = a[kToolChoice];
  kw["runtime_kwargs"] = runtime_kwargs;
  return call_kw(cls_of("MemoryLLMRequest"), kw);
}

// The arguments are taken by value so that the coroutine frame holds them; a reference could
// dangle once the body has suspended.
host::Coro execute(host::Args a) {
  nb::object self = a[kSelf];
  nb::dict kw;
  kw["messages"] = a[kMessages];
  kw["response_format"] = a[kResponseFormat];
  kw["tools"] = a[kTools];
  kw["tool_choice"] = a[kToolChoice];
  // Further keywords travel as one dict: execute(messages=m, event_emitter=e) gives runtime_kwargs
  // {"event_emitter": e}. A keyword that is itself called runtime_kwargs is collected like the
  // others and so ends up nested one level deeper.
  kw["runtime_kwargs"] = a[kRuntimeKwargs];
  nb::object request = call_kw(self.attr("build_request"), kw);
  nb::object result = self.attr("run_memory")(request);
  // An override of run_memory may be a plain method or a coroutine; only an awaitable result is
  // awaited, and anything else is returned as it is.
  if (host::is_awaitable(result)) {
    result = co_await std::move(result);
  }
  co_return result;
}

// Looks up _invoke_lm on the instance, so overrides count and a bound method's signature leaves
// out self. A missing or non-callable attribute raises TypeError here, before any prompt is sent.
nb::object resolve_signature(nb::handle self) {
  nb::object fn = nb::getattr(self, "_invoke_lm", nb::none());
  if (fn.is_none() || !PyCallable_Check(fn.ptr())) {
    host::raise_type_error(kMissingInvokeLm);
  }
  try {
    return host::cached_attr("inspect", "signature")(fn).attr("parameters");
  } catch (nb::python_error& e) {
    // inspect.signature raises one of these two when it cannot describe a callable. That is
    // answered with None, meaning unknown; other errors go on to the caller.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::none();
    throw;
  }
}

// Raises TypeError when a required keyword is not among the parameter names. An unknown signature
// (None) passes unchecked, so a callable that cannot be inspected is still tried.
void validate_contract(nb::handle self, nb::handle signature) {
  if (signature.is_none()) return;
  nb::object parameters = parameters_of(signature);
  if (has_var_keyword(parameters)) return;
  std::set<std::string> names;
  for (nb::handle name : parameters) names.insert(host::str(name));
  std::vector<std::string> required;
  bool missing = false;
  for (nb::handle name : self.attr("_required_invoke_lm_kwargs")) {
    std::string n = host::str(name);
    if (!names.count(n)) missing = true;
    // Every required name is collected, not just the missing ones, because the message states the
    // whole contract.
    required.push_back(std::move(n));
  }
  if (!missing) return;
  // The names come from a frozenset, whose order is not fixed; sorting keeps the message stable,
  // ending in "event_emitter, messages_text, system_instruction."
  std::sort(required.begin(), required.end());
  std::string message =
      "Memory LM components require inherited `LMComponent._invoke_lm` to accept keyword "
      "arguments: ";
  for (size_t i = 0; i < required.size(); ++i) message += (i ? ", " : "") + required[i];
  message += ".";
  host::raise_type_error(message);
}

// Here an unknown signature answers false, the opposite of validate_contract: an optional keyword
// can be left out, whereas passing one that is not accepted would fail the call.
bool supports_optional_kwarg(nb::handle signature, nb::handle name) {
  if (signature.is_none()) return false;
  nb::object parameters = parameters_of(signature);
  if (has_var_keyword(parameters)) return true;
  if (!host::contains(parameters, name)) return false;
  int kind = kind_of(parameters[name]);
  // A positional-only parameter or a `*args` that happens to have this name cannot be filled by
  // keyword, so finding the name alone is not enough.
  return kind == kPositionalOrKeyword || kind == kKeywordOnly;
}

// invoke_memory_lm(self, *, request, system_instruction, messages_text)
host::Coro invoke_memory_lm(host::Args a) {
  // The plain indices follow the parameter order in bind_base: self, request, system_instruction,
  // messages_text.
  nb::object self = a[0];
  nb::object request = a[1];
  nb::object runtime_kwargs = request.attr("runtime_kwargs");
  // Absent gives None, and the keyword is still passed below because it belongs to the required
  // set.
  nb::object event_emitter = runtime_kwargs.attr("get")("event_emitter");
  nb::object signature = self.attr("_resolve_inherited_invoke_lm_signature")();
  // Checked before the call, so an unsuitable _invoke_lm fails with a message naming the contract
  // rather than with a bare keyword error from the call itself.
  self.attr("_validate_inherited_invoke_lm_contract")(signature);
  nb::dict kw;
  kw["event_emitter"] = event_emitter;
  kw["system_instruction"] = a[2];
  kw["messages_text"] = a[3];
  nb::object response_format = request.attr("response_format");
  // The key is left out altogether, not sent as None, when there is no format or when _invoke_lm
  // does not take it. In the second case the format is dropped silently.
  if (!response_format.is_none() &&
      host::truthy(self.attr("_supports_optional_invoke_lm_kwarg")(signature, kResponseFormatKey))) {
    // Another copy, so that _invoke_lm cannot alter the top level of the format stored on the
    // request.
    kw[kResponseFormatKey] = shallow_dict(response_format);
  }
  // The result is awaited unconditionally, so _invoke_lm has to return an awaitable.
  nb::object output = co_await call_kw(self.attr("_invoke_lm"), kw);
  nb::dict response_kw;
  response_kw["output"] = output;
  co_return call_kw(cls_of("MemoryLLMResponse"), response_kw);
}

// The default answer to a request: both prompt texts are rendered before the first suspension,
// then handed to invoke_memory_lm through self.
host::Coro run_memory(host::Args a) {
  nb::object self = a[0];
  nb::object request = a[1];
  auto [system_instruction, messages_text] = format_host_messages(request.attr("messages"));
  nb::dict kw;
  kw["request"] = request;
  kw["system_instruction"] = host::text(system_instruction);
  kw["messages_text"] = host::text(messages_text);
  nb::object response = co_await call_kw(self.attr("invoke_memory_lm"), kw);
  co_return response;
}

// The set of required keywords is frozen because validate_contract relies on it for every instance
// of the class; prompt_vars is left an ordinary set.
nb::object text_set(std::initializer_list<const char*> items, bool frozen) {
  nb::set s;
  for (const char* item : items) s.add(nb::str(item));
  if (!frozen) return s;
  return host::cached_attr("builtins", "frozenset")(s);
}

void bind_records(nb::module_& m) {
  nb::object dict_type = nb::borrow<nb::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  // runtime_kwargs names the dict type instead of giving a dict as its default, since a single
  // default object would be shared between requests.
  m.attr("MemoryLLMRequest") = host::make_record(
      "MemoryLLMRequest",
      {{"messages"},
       {"response_format", nb::none()},
       {"tools", nb::none()},
       {"tool_choice", nb::str("auto")},
       {"runtime_kwargs", nb::object(), nb::object(), dict_type}},
      kModule, /*frozen=*/false, /*slots=*/true);
  m.attr("MemoryLLMRequest").attr("__doc__") =
      "One memory request, normalised for a memory language-model component.";
  m.attr("MemoryLLMResponse") = host::make_record(
      "MemoryLLMResponse", {{"output"}, {"metadata", nb::object(), nb::object(), dict_type}},
      kModule, /*frozen=*/false, /*slots=*/true);
  m.attr("MemoryLLMResponse").attr("__doc__") =
      "The provider-neutral answer of a memory language-model component.";
}

// Reads the two template attributes from the module, so bind must set them first, and leaves
// BaseMemoryLMComponent there for bind_default.
void bind_base(nb::module_& m) {
  nb::object none = nb::none();
  nb::object auto_choice = nb::str("auto");
  detail::ClassBuilder c("BaseMemoryLMComponent", kModule);
  c.attr("prompt_vars", text_set({"system_instruction", "messages_text"}, false));
  c.attr("default_system_template", m.attr("_DEFAULT_SYSTEM_TEMPLATE"));
  c.attr("default_user_template", m.attr("_DEFAULT_USER_TEMPLATE"));
  c.attr("_required_invoke_lm_kwargs",
         text_set({"system_instruction", "messages_text", "event_emitter"}, true));
  c.method("build_request",
           {arg("self"), kwonly("messages"), kwonly("response_format", none),
            kwonly("tools", none), kwonly("tool_choice", auto_choice),
            kwonly("runtime_kwargs", none)},
           build_request,
           "Builds a MemoryLLMRequest from copies of the engine's inputs: mapping messages and "
           "tools only, a mapping response format or none, the runtime keywords copied.");
  c.async_method("execute",
                 {arg("self"), kwonly("messages"), kwonly("response_format", none),
                  kwonly("tools", none), kwonly("tool_choice", auto_choice), varkw("kwargs")},
                 [](host::Args& a) { return execute(a); },
                 "Main entry: builds the request (further keywords become its runtime keywords) "
                 "and answers it with run_memory.");
  // The body is only a placeholder that gives the method its signature and docstring; the wrapped
  // version set just below replaces it.
  c.method(
      "run_memory", {arg("self"), arg("request")},
      [](host::Args&) -> nb::object { return nb::none(); },
      "Answers a MemoryLLMRequest with a MemoryLLMResponse, or an awaitable of one.");
  // Marked abstract after it is defined, which together with ABC among the bases keeps a class
  // without its own run_memory from being instantiated.
  c.attr("run_memory", host::abstract_method(c.get("run_memory")));
  c.async_method("invoke_memory_lm",
                 {arg("self"), kwonly("request"), kwonly("system_instruction"),
                  kwonly("messages_text")},
                 [](host::Args& a) { return invoke_memory_lm(a); },
                 "Runs the inherited language-model invocation with the prepared prompt texts "
                 "and wraps its output in a MemoryLLMResponse.");
  c.method(
      "_resolve_inherited_invoke_lm_signature", {arg("self")},
      [](host::Args& a) { return resolve_signature(a[0]); },
      "The parameters of the inherited _invoke_lm, or None when they cannot be inspected.");
  c.method(
      "_validate_inherited_invoke_lm_contract", {arg("self"), arg("signature")},
      [](host::Args& a) -> nb::object {
        validate_contract(a[0], a[1]);
        return nb::none();
      },
      "Refuses an _invoke_lm that cannot take the keywords this component passes.");
  c.method(
      "_supports_optional_invoke_lm_kwarg", {arg("self"), arg("signature"), arg("kwarg_name")},
      [](host::Args& a) -> nb::object { return nb::bool_(supports_optional_kwarg(a[1], a[2])); },
      "Whether _invoke_lm takes this optional keyword by name.");
  // The marker needs the finished function, so execute is fetched from the builder, wrapped and
  // stored again under the same name.
  nb::object main_marker = host::import_attr("vorn_core.schema.component", "main");
  c.attr("execute", main_marker(c.get("execute")));
  nb::object bases =
      nb::make_tuple(host::import_attr("vorn_inference.component", "LMComponent"),
                     host::import_attr("abc", "ABC"));
  m.attr("BaseMemoryLMComponent") = c.build(
      "Abstract memory-aware language-model component: normalises the engine's request and "
      "runs the inherited LMComponent invocation.",
      nb::borrow<nb::tuple>(bases));
}

// Supplying run_memory is all the default component adds; the remaining steps come from the base
// class, which must already be on the module.
void bind_default(nb::module_& m) {
  detail::ClassBuilder c("MemoryLMComponent", kModule);
  c.async_method("run_memory", {arg("self"), arg("request")},
                 [](host::Args& a) { return run_memory(a); },
                 "Renders the request's messages into the system instruction and the message "
                 "text and runs the language model on them.");
  m.attr("MemoryLMComponent") = c.build(
      "The default memory language-model component.",
      nb::make_tuple(m.attr("BaseMemoryLMComponent")));
}

}  // namespace

// Sorts contents by role while keeping their order. The pairs (system, "A"), (user, "hi"),
// (system, ""), (assistant, "ok") give "A" and "user: hi\n\nassistant: ok".
std::pair<std::string, std::string> format_prompt(const std::vector<PromptMessage>& messages) {
  std::string system;
  std::string text;
  for (const PromptMessage& message : messages) {
    if (message.role == kSystemRole) {
      // Without this skip an empty system message after "A" would leave a trailing blank line.
      if (message.content.empty()) continue;
      system += (system.empty() ? "" : "\n\n") + message.content;
    } else {
      // Messages of other roles are kept even when empty, as "user: ", so the text is empty only
      // before the first of them.
      text += (text.empty() ? "" : "\n\n") + message.role + ": " + message.content;
    }
  }
  return {system, text};
}

// The order matters: bind_base reads the templates set here, and bind_default derives from the
// class bind_base creates.
void bind(nb::module_& m) {
  m.doc() = "Memory language-model request, response and components.";
  // The placeholder names in both templates must match the prompt_vars of the base component.
  m.attr("_DEFAULT_SYSTEM_TEMPLATE") = "{system_instruction}";
  m.attr("_DEFAULT_USER_TEMPLATE") = "{messages_text}";
  m.attr("_SYSTEM_ROLE") = kSystemRole;
  m.attr("_DEFAULT_ROLE") = kDefaultRole;
  m.attr("_RESPONSE_FORMAT_KEY") = kResponseFormatKey;
  bind_records(m);
  bind_base(m);
  bind_default(m);

  // Shares format_host_messages with run_memory, so Python callers get the same two texts that the
  // default component sends.
  m.attr("_format_memory_messages_for_prompt") = host::make_function(
      detail::spec(kModule, "_format_memory_messages_for_prompt",
                   "The system instruction and the message-batch text of memory messages.",
                   {arg("messages")}),
      [](host::Args& a) -> nb::object {
        auto [system, text] = format_host_messages(a[0]);
        return nb::make_tuple(host::text(system), host::text(text));
      });
  m.attr("_stringify_memory_message_content") = host::make_function(
      detail::spec(kModule, "_stringify_memory_message_content",
                   "Prompt text of one message content: list items by line, None as empty text.",
                   {arg("content")}),
      [](host::Args& a) -> nb::object {
        return host::text(stringify_content(a[0]));
      });
}

}  // namespace vorn_memory::llm::memory_component
