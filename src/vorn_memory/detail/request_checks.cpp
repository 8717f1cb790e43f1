#include "vorn_memory/detail/request_checks.hpp"

#include <string>

namespace vorn_memory::detail {

namespace {

[[noreturn]] void refuse(const char* parameter, const char* operation, const char* constraint) {
  nb::dict debug_info;
  debug_info["class_name"] = "MemoryInputError";
  debug_info["operation"] = operation;
  debug_info["error_type"] = "TypeError";
  nb::list fields;
  fields.append(parameter);
  debug_info["invalid_fields"] = fields;
  debug_info["constraint"] = constraint;
  std::string message = std::string("The memory request is invalid: '") + parameter +
                        "' must be " + constraint + ".";
  nb::dict kwargs;
  kwargs["message"] = host::text(message);
  kwargs["debug_info"] = debug_info;
  host::raise(host::call_kw(host::import_attr("vorn_memory.errors", "MemoryInputError"), kwargs));
}

bool is_sequence_argument(nb::handle value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

bool looks_like_message(nb::handle item) {
  return nb::hasattr(item, "role") && nb::hasattr(item, "contents");
}

}  // namespace

void check_identifier(nb::handle value, const char* parameter, const char* operation) {
  if (!value.is_none() && !host::is_text(value)) refuse(parameter, operation, "text or None");
}

void check_identifier_list(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  bool ok = is_sequence_argument(value);
  if (ok) {
    for (nb::handle item : value) {
      if (!host::is_text(item)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) refuse(parameter, operation, "a list of text identifiers or None");
}

void check_messages(nb::handle value, const char* parameter, const char* operation) {
  if (value.is_none()) return;
  bool ok = is_sequence_argument(value);
  if (ok) {
    for (nb::handle item : value) {
      if (!looks_like_message(item)) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) refuse(parameter, operation, "a list of messages or None");
}

void check_metadata(nb::handle value, const char* parameter, const char* operation) {
  if (!value.is_none() && !host::is_mapping(value))
    refuse(parameter, operation, "a mapping or None");
}

}  // namespace vorn_memory::detail
