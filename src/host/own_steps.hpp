// Replaceable steps: tests and callers swap a step by assigning a module attribute or a method;
// a caller takes its C++ path directly only while the name still holds the object it held when
// the module was built, and otherwise calls whatever the name holds now.
#pragma once

#include "host/common.hpp"

namespace host {

// One watched name: `owner.name` (a module attribute, or a method of a class).
class Step {
 public:
  Step() = default;
  // What `owner.name` holds now is the original; owner and original are kept for the process.
  Step(nb::handle owner, const char* name);

  // owner.name still holds the original.
  bool attr_is_own() const;
  // `obj.name` is the original bound to `obj` (or the original itself, for a static method).
  // A lookup that fails counts as replaced, so the caller's own lookup raises as before.
  bool method_is_own(nb::handle obj) const;
  // The same for an object whose attribute lookup is known to be the class's entry unless its
  // instance dict `dict` holds the name.
  bool method_is_own(nb::handle obj, nb::handle dict) const;
  nb::handle original() const { return original_; }

 private:
  PyObject* owner_ = nullptr;
  PyObject* name_ = nullptr;
  PyObject* original_ = nullptr;
  PyObject* in_class_ = nullptr;  // for a class owner: what its namespace holds under the name
  // The owner is a class of metatype `type` (which has no attribute of this name) and the
  // original is a plain function, so the class's namespace entry is what the name yields.
  bool plain_class_ = false;
};

}  // namespace host
