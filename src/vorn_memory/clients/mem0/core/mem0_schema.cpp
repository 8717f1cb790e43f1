/*
 * Builds two pydantic model classes when the module is bound and sets them as module attributes.
 * Both are put together the same way: one dict holds the annotations that give the field types,
 * another holds the configuration, the field defaults and the docstring, and make_model turns the
 * two into a class. The imports run inside bind, so one that fails makes the binding fail.
 */
#include "vorn_memory/clients/mem0/core/mem0_schema.hpp"

#include "host/host.hpp"

namespace vorn_memory::clients::mem0::core::mem0_schema {

namespace {

constexpr const char* kModule = "vorn_memory.clients.mem0.core.mem0_schema";

using host::call_kw;

// pydantic.Field(default, description=...); `default` null for a required field.
nb::object field(nb::handle pydantic, nb::object default_value, const char* description) {
  nb::dict kw;
  kw["description"] = description;
  // A null object and Python None mean different things here: nb::object() leaves the arguments
  // empty, so the field is required, while nb::none() is a valid object and becomes the default
  // None, as for prompt.
  nb::tuple args = default_value.is_valid() ? nb::make_tuple(default_value) : nb::tuple();
  return call_kw(pydantic.attr("Field"), args, kw);
}

nb::object record_config(nb::handle pydantic) {
  nb::dict kw;
  // Frozen refuses assignment to a field, not changes inside its value: a messages list can still
  // be altered in place.
  kw["frozen"] = true;
  kw["validate_assignment"] = true;
  // Unknown arguments are dropped without an error, so a misspelt optional field silently leaves
  // its default in force.
  kw["extra"] = "ignore";
  return call_kw(pydantic.attr("ConfigDict"), nb::tuple(), kw);
}

}  // namespace

void bind(nb::module_& m) {
  nb::object pydantic = nb::module_::import_("pydantic");
  nb::object typing = nb::module_::import_("typing");
  nb::object builtins = nb::module_::import_("builtins");
  nb::object str_t = builtins.attr("str");
  nb::object base = pydantic.attr("BaseModel");

  {
    nb::dict ann;
    ann["role"] = typing.attr("Literal")[nb::make_tuple("user", "assistant", "system")];
    ann["content"] = str_t;
    nb::dict ns;
    ns["model_config"] = record_config(pydantic);
    ns["role"] = field(pydantic, nb::object(), "The role of the message sender");
    ns["content"] = field(pydantic, nb::object(), "The content of the message");
    ns["__doc__"] = "One chat turn in the memory engine's message form.";
    m.attr("Mem0Message") = host::make_model("Mem0Message", nb::make_tuple(base), ann, ns, kModule);
  }
  {
    nb::object api_version = host::import_attr("vorn_memory.enums", "ApiVersion");
    nb::object output_format = host::import_attr("vorn_memory.enums", "OutputFormat");
    nb::dict ann;
    // The entries are plain dicts with string keys and unchecked values, so the role and content
    // rules of Mem0Message do not apply to them.
    ann["messages"] =
        typing.attr("List")[typing.attr("Dict")[nb::make_tuple(str_t, typing.attr("Any"))]];
    ann["version"] = api_version;
    ann["output_format"] = output_format;
    ann["infer"] = builtins.attr("bool");
    ann["prompt"] = typing.attr("Optional")[str_t];
    ann["async_mode"] = builtins.attr("bool");
    nb::dict ns;
    ns["model_config"] = record_config(pydantic);
    ns["messages"] = field(pydantic, nb::object(), "List of message dictionaries to add");
    ns["version"] = field(pydantic, api_version.attr("V2"), "API version to use for the operation");
    ns["output_format"] =
        field(pydantic, output_format.attr("V1_1"), "Output format for the API response");
    ns["infer"] = field(pydantic, nb::bool_(true), "Whether to perform inference on the messages");
    // Optional in the annotation only admits None; it is this default that lets a caller leave the
    // prompt out.
    ns["prompt"] = field(pydantic, nb::none(), "Custom instructions for the operation");
    ns["async_mode"] =
        field(pydantic, nb::bool_(false), "Whether to perform the operation in async mode");
    ns["__doc__"] = "The arguments of one memory engine add call.";
    m.attr("Mem0AddParams") =
        host::make_model("Mem0AddParams", nb::make_tuple(base), ann, ns, kModule);
  }
}

}  // namespace vorn_memory::clients::mem0::core::mem0_schema
