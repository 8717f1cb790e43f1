// Context variables set for a scope of C++ code.
#pragma once

#include "host/common.hpp"

namespace host {

// A new context variable named `name`, holding `default_value` wherever it was never set.
nb::object context_var(const char* name, nb::handle default_value = nb::none());

// Sets a context variable to `value` for the life of the guard in the current context (nothing
// to do when it holds that object already); resets it when the guard goes, keeping an error that
// unwinds through it (a reset from another context is skipped: that context never saw the change).
class ContextVarScope {
 public:
  ContextVarScope(nb::handle var, nb::handle value);
  ContextVarScope(const ContextVarScope&) = delete;
  ContextVarScope& operator=(const ContextVarScope&) = delete;
  ~ContextVarScope();

 private:
  nb::handle var_;
  PyObject* token_ = nullptr;
};

}  // namespace host
