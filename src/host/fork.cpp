#include "host/fork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "host/calls.hpp"
#include "host/function.hpp"
#include "host/module_tree.hpp"

namespace host {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void raise_generation() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Resources to drop in a child: (weak reference, drop). Touched with the GIL held only; never
// freed, so nothing here runs at interpreter teardown.
struct Registered {
  nb::object ref;
  nb::object drop;
};
std::vector<Registered>& registry() {
  static auto* r = new std::vector<Registered>();
  return *r;
}
std::vector<nb::object>& kept() {
  static auto* k = new std::vector<nb::object>();
  return *k;
}

void drop_all_in_child() {
  // A copy: a drop runs host code, which may register another resource.
  std::vector<Registered> now = registry();
  for (const Registered& r : now) {
    nb::object resource = r.ref();
    if (resource.is_none()) continue;
    try {
      r.drop(resource);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable(r.drop);
    }
  }
}

void prune() {
  std::vector<Registered>& r = registry();
  std::erase_if(r, [](const Registered& e) { return e.ref().is_none(); });
}

}  // namespace

nb::object after_fork_in_child(const char* module, const char* name, const char* doc,
                               std::function<void()> reset) {
  nb::object hook = make_function(FunctionSpec{.name = name, .module = module, .doc = doc},
                                  [reset = std::move(reset)](Args&) -> nb::object {
                                    reset();
                                    return nb::none();
                                  });
  nb::object os = import("os");
  if (nb::hasattr(os, "register_at_fork")) {
    os.attr("register_at_fork")(nb::arg("after_in_child") = hook);
  }
  return hook;
}

std::uint64_t fork_generation() {
  // The C-level hook: it also counts forks made outside os.fork, and runs before any host code.
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &raise_generation); });
  return g_generation.load(std::memory_order_relaxed);
}

void drop_in_child(nb::handle resource, nb::object drop) {
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    after_fork_in_child("vorn.fork", "_drop_inherited_connections",
                        "In a forked child: let go of every connection inherited from the parent.",
                        &drop_all_in_child);
  }
  // Pruned now and then so a process that builds clients all day keeps a short list.
  if (registry().size() >= 64 && (registry().size() & (registry().size() - 1)) == 0) prune();
  registry().push_back(Registered{cached_attr("weakref", "ref")(resource), std::move(drop)});
}

void keep_inherited(nb::handle inherited) { kept().push_back(nb::borrow(inherited)); }

void close_inherited_socket(nb::handle sock) {
  if (sock.is_none() || !nb::hasattr(sock, "detach")) return;
  // detach() hands the descriptor over without closing the socket's state (an SSL socket drops
  // its TLS object unsent); closing the descriptor ends this process's reference only.
  nb::object fd = sock.attr("detach")();
  const long long n = nb::cast<long long>(fd);
  if (n >= 0) ::close(static_cast<int>(n));
}

void forget_loop_clients(nb::handle holder, const char* attr) {
  nb::object clients = nb::getattr(holder, attr, nb::none());
  if (clients.is_none()) return;
  keep_inherited(clients);
  nb::setattr(holder, attr, nb::dict());
}

}  // namespace host
