// A host lock (threading.Lock and the like) held for one C++ scope. Acquiring a host lock
// releases the GIL while it waits, so a thread holding the GIL never blocks another that needs
// it to finish and release.
#pragma once

#include <utility>

#include "host/common.hpp"

namespace host {

class HeldLock {
 public:
  explicit HeldLock(nb::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
  ~HeldLock() {
    try {
      lock_.attr("release")();
    } catch (...) {
      // Releasing a lock this scope holds does not fail; a destructor has nowhere to report it.
    }
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  nb::object lock_;
};

}  // namespace host
