// Host classes created from C++, with host bases and metaclasses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/common.hpp"

namespace host {

// `class name(*bases, metaclass=..., **kwds): ns`, with __module__/__qualname__ set. Goes through
// types.new_class, so the most derived metaclass wins and its __prepare__ namespace is used.
// Host functions in `ns` whose __qualname__ is still their bare name get "name.<attr>".
nb::object make_class(const std::string& name, nb::tuple bases, nb::dict ns,
                      const std::string& module, nb::handle metaclass = nb::handle(),
                      nb::dict kwds = nb::dict());

// Marks a host function abstract (sets __isabstractmethod__) and returns it.
nb::object abstract_method(nb::object fn);
// A class with abc.ABCMeta: ns entries marked abstract make incomplete subclasses uninstantiable.
nb::object make_abstract_class(const std::string& name, nb::tuple bases, nb::dict ns,
                               const std::string& module);

// enum.StrEnum with the given (member name, value) pairs in order.
nb::object make_str_enum(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         const std::string& module);

// A frozen, slotted value record (a dataclass): fields in order, defaults optional.
struct RecordField {
  std::string name{};
  nb::object default_value{};    // null handle: required (unless default_factory is set)
  nb::object type{};             // null handle: typing.Any
  nb::object default_factory{};  // for mutable defaults; called per instance
};
// `weakref` adds a __weakref__ slot to a slotted record.
nb::object make_record(const std::string& name, const std::vector<RecordField>& fields,
                       const std::string& module, bool frozen = true, bool slots = true,
                       bool weakref = false);

// A pydantic model subclass. `annotations` maps field name -> type; `ns` may hold defaults,
// model_config and validators made with field_validator/model_validator below. Plain host
// functions in `ns` are methods: they are added to the model's ignored_types.
nb::object make_model(const std::string& name, nb::tuple bases, nb::dict annotations, nb::dict ns,
                      const std::string& module);
// pydantic's decorators applied to a host function. As with def-functions, a first parameter
// named `cls` makes the validator a classmethod and `self` an instance method (model "after").
nb::object field_validator(nb::object fn, const std::vector<std::string>& fields,
                           const char* mode = "after");
nb::object model_validator(nb::object fn, const char* mode = "after");

}  // namespace host
