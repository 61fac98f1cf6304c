// Device-change events: delivered to the event sink on the bus thread, one at
// a time with no machine lock held, and logged for Machine::notifications().
#include "machine_impl.h"

#include <cstring>

namespace sim {

// ---------------------------------------------------------------------------
// Notifications

void Impl::deliverNow(const Note &note, bool *answer) {
  static const char *const kinds[] = {"arrival", "removal", "queryRemove", "queryRemoveFailed", "removePending",
                                      "removeComplete"};
  // The names are indexed by the enum value, so their order has to match Note::Kind.
  std::string line = kinds[note.kind];
  if (note.kind == Note::Arrived || note.kind == Note::Removed)
    line += " " + narrow(note.guid.text()) + " " + narrow(note.path);
  else
    line += " " + narrow(note.instanceId);
  DeviceEventSink *target = nullptr;
  {
    // The pointer is copied and the count raised under one lock, so the sink can then be called
    // unlocked while delivering shows that it is in use.
    std::lock_guard<std::mutex> lock(sinkMutex);
    target = sink;
    if (target)
      ++delivering;
  }
  // With no sink there is nobody to object, so a query-remove counts as granted.
  bool granted = true;
  if (target) {
    uint8_t guid[16];
    std::memcpy(guid, &note.guid, 16);
    switch (note.kind) {
    case Note::Arrived: target->interfaceArrived(guid, note.path); break;
    case Note::Removed: target->interfaceRemoved(guid, note.path); break;
    case Note::QueryRemove: granted = target->queryRemove(note.node); break;
    case Note::QueryRemoveFailed: target->queryRemoveFailed(note.node); break;
    case Note::RemovePending: target->removePending(note.node); break;
    case Note::RemoveComplete: target->removeComplete(note.node); break;
    }
    std::lock_guard<std::mutex> lock(sinkMutex);
    --delivering;
    sinkCv.notify_all();
  }
  if (note.kind == Note::QueryRemove && !granted)
    line += " -> denied";
  // Callers that do not need the verdict pass null.
  if (answer)
    *answer = granted;
  // Logged after the sink has returned, because a query's line includes its denial.
  std::lock_guard<std::mutex> lock(mutex);
  notifications.push_back(line);
}

void Impl::deliver(std::vector<Note> notes) {
  if (notes.empty())
    return;
  if (bus.onBusThread()) {
    for (auto &n : notes)
      deliverNow(n, nullptr);
    return;
  }
  // The lambda owns a copy of the notes, as the caller's vector is gone when the task runs.
  bus.post(0, [this, notes] {
    for (auto &n : notes)
      deliverNow(n, nullptr);
  });
}

} // namespace sim
