#include "host/round_trips.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace host {
namespace {

struct Slot {
  // Queued: waiting in the group's queue; Sending: in a request in flight.
  enum class State { Queued, Sending, Answered, Alone };
  nb::object item;
  nb::object result;  // set under the GIL before the state leaves Queued
  State state = State::Queued;
};

// Lock order: the GIL, then `mutex`. Nobody waits for the GIL while holding `mutex`.
struct Group {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::shared_ptr<Slot>> queued;
  int in_flight = 0;  // requests sent and not yet settled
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
      --group_.in_flight;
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
                            const SendOne& send_one, const SendMany& send_many,
                            std::optional<std::chrono::milliseconds> patience) {
  using Clock = std::chrono::steady_clock;
  nb::object held;
  Group& group = group_of(owner, kind, held);
  auto slot = std::make_shared<Slot>();
  slot->item = nb::borrow(item);
  const bool patient = patience.has_value();
  const Clock::time_point deadline = Clock::now() + patience.value_or(std::chrono::milliseconds::zero());
  // Whether a caller whose item is still queued takes the queue now: nothing is in flight, or
  // its patience ran out.
  auto may_send = [&] {
    return group.in_flight == 0 || (patient && Clock::now() >= deadline);
  };
  {
    std::lock_guard<std::mutex> hold(group.mutex);
    group.queued.push_back(slot);
  }
  for (;;) {
    std::vector<std::shared_ptr<Slot>> batch;
    {
      std::lock_guard<std::mutex> hold(group.mutex);
      if (slot->state == Slot::State::Answered || slot->state == Slot::State::Alone) break;
      if (slot->state == Slot::State::Queued && may_send()) {
        ++group.in_flight;
        batch.swap(group.queued);
        for (auto& one : batch) one->state = Slot::State::Sending;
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
    auto woken = [&] {
      return slot->state == Slot::State::Answered || slot->state == Slot::State::Alone ||
             (slot->state == Slot::State::Queued && group.in_flight == 0);
    };
    if (patient && slot->state == Slot::State::Queued) {
      group.answered.wait_until(hold, deadline, woken);
    } else {
      group.answered.wait(hold, woken);
    }
  }
  if (slot->state == Slot::State::Answered) return std::move(slot->result);
  return send_one(slot->item);
}

}  // namespace host
