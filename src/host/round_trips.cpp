#include "host/round_trips.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace host {
namespace {

struct Slot {
  enum class State { Queued, Answered, Alone };
  nb::object item;
  nb::object result;  // set under the GIL before the state leaves Queued
  State state = State::Queued;
};

// Lock order: the GIL, then `mutex`. Nobody waits for the GIL while holding `mutex`.
struct Group {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::shared_ptr<Slot>> queued;
  bool sending = false;
  pid_t pid = getpid();
};

void drop_group(PyObject* capsule) noexcept {
  auto* group = static_cast<Group*>(PyCapsule_GetPointer(capsule, nullptr));
  // A child made by fork may have inherited the lock held by a thread it does not have: such a
  // group is left as it is, not destroyed.
  if (group != nullptr && group->pid == getpid()) delete group;
  PyErr_Clear();
}

// The owner's group of `kind`, made on first use; `held` keeps it alive for the caller.
Group& group_of(nb::handle owner, const char* kind, nb::object& held) {
  held = nb::getattr(owner, kind, nb::none());
  if (!held.is_none() && PyCapsule_CheckExact(held.ptr())) {
    auto* group = static_cast<Group*>(PyCapsule_GetPointer(held.ptr(), nullptr));
    if (group == nullptr) throw nb::python_error();
    if (group->pid == getpid()) return *group;
  }
  auto* group = new Group();
  PyObject* capsule = PyCapsule_New(group, nullptr, drop_group);
  if (capsule == nullptr) {
    delete group;
    throw nb::python_error();
  }
  held = nb::steal(capsule);
  nb::setattr(owner, kind, held);
  return *group;
}

// Gives every slot of a sent batch its state and wakes the waiting callers, also when the send
// ended in an error that is not the host's.
class Settle {
 public:
  Settle(Group& group, std::vector<std::shared_ptr<Slot>>& batch) : group_(group), batch_(batch) {}
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;
  ~Settle() {
    {
      std::lock_guard<std::mutex> hold(group_.mutex);
      for (auto& slot : batch_) {
        slot->state = slot->result.is_valid() ? Slot::State::Answered : Slot::State::Alone;
      }
      group_.sending = false;
    }
    group_.answered.notify_all();
  }

 private:
  Group& group_;
  std::vector<std::shared_ptr<Slot>>& batch_;
};

void send_batch(Group& group, std::vector<std::shared_ptr<Slot>>& batch,
                const SendMany& send_many) {
  Settle settle(group, batch);
  std::vector<nb::object> items;
  items.reserve(batch.size());
  for (auto& slot : batch) items.push_back(slot->item);
  std::vector<nb::object> results;
  try {
    results = send_many(items);
  } catch (nb::python_error&) {
    return;  // every caller sends its own and sees its own error
  }
  for (std::size_t i = 0; i < batch.size() && i < results.size(); ++i) {
    batch[i]->result = std::move(results[i]);
  }
}

}  // namespace

nb::object share_round_trip(nb::handle owner, const char* kind, nb::handle item,
                            const SendOne& send_one, const SendMany& send_many) {
  nb::object held;
  Group& group = group_of(owner, kind, held);
  auto slot = std::make_shared<Slot>();
  slot->item = nb::borrow(item);
  {
    std::lock_guard<std::mutex> hold(group.mutex);
    group.queued.push_back(slot);
  }
  for (;;) {
    std::vector<std::shared_ptr<Slot>> batch;
    {
      std::lock_guard<std::mutex> hold(group.mutex);
      if (slot->state != Slot::State::Queued) break;
      if (!group.sending) {
        group.sending = true;
        batch.swap(group.queued);
      }
    }
    if (batch.size() == 1) {
      // Alone: its own request, while the next callers queue behind it.
      Settle settle(group, batch);
      return send_one(slot->item);
    }
    if (!batch.empty()) {
      send_batch(group, batch, send_many);
      continue;
    }
    nb::gil_scoped_release released;
    std::unique_lock<std::mutex> hold(group.mutex);
    group.answered.wait(hold,
                        [&] { return slot->state != Slot::State::Queued || !group.sending; });
  }
  if (slot->state == Slot::State::Answered) return std::move(slot->result);
  return send_one(slot->item);
}

}  // namespace host
