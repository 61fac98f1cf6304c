// Shared pieces of the simulator tests: a sink that records what the machine
// delivers, and small device builders.
#pragma once

#include "devices/generic/generic_hid_model.h"
#include "sim/kernel_bridge.h"
#include "sim/machine.h"

#include <atomic>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

namespace simtest {

// Works on its own copy, so the caller's string stays as it is. Separators and digits pass through
// unchanged.
inline std::wstring lower(std::wstring t) {
  for (auto &c : t)
    c = static_cast<wchar_t>(std::towlower(c));
  return t;
}
inline std::wstring upper(std::wstring t) {
  for (auto &c : t)
    c = static_cast<wchar_t>(std::towupper(c));
  return t;
}

// The machine may deliver events while the test's own thread is reading, so the list is guarded by
// a mutex and the deny switch is atomic. Events are stored as plain text, which lets tests compare
// them by prefix.
class RecordingSink : public sim::DeviceEventSink {
public:
  void interfaceArrived(const uint8_t guid[16], const std::wstring &path) override { add("arrived", guid, path); }
  void interfaceRemoved(const uint8_t guid[16], const std::wstring &path) override { add("removed", guid, path); }
  // The question is recorded before it is answered, so a veto leaves its queryRemove in the list
  // too.
  bool queryRemove(uint64_t node) override {
    add("queryRemove", node);
    return !deny;
  }
  void queryRemoveFailed(uint64_t node) override { add("queryRemoveFailed", node); }
  void removePending(uint64_t node) override { add("removePending", node); }
  void removeComplete(uint64_t node) override { add("removeComplete", node); }

  // Copies and clears under one lock, so an event arriving in between isn't lost. The next call
  // returns just what came later.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    auto out = events;
    events.clear();
    return out;
  }
  std::atomic<bool> deny{false};

private:
  void add(const char *what, const uint8_t guid[16], const std::wstring &path) {
    // Copied bytewise because the argument is a plain byte array, which can't be compared with a
    // Guid directly. A GUID other than the HID one is labelled "usb".
    sim::Guid g;
    std::memcpy(&g, guid, 16);
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(what) + " " + (g == sim::kHidInterfaceGuid ? "hid " : "usb ") +
                     std::string(path.begin(), path.end()));
  }
  void add(const char *what, uint64_t node) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::string(what) + " " + std::to_string(node));
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// A composite device as the audio devices are: two audio interfaces and a HID
// interface with two top-level collections.
inline sim::GenericHidConfig compositeConfig(uint16_t vid, uint16_t pid) {
  sim::GenericHidConfig c = sim::GenericHidConfig::simple(vid, pid);
  c.identity.serialNumber = L"";
  sim::UsbInterface audio;
  audio.hid = false;
  audio.number = 0;
  sim::UsbInterface stream = audio;
  stream.number = 1;
  // Taken from the simple configuration before its interface list is replaced below. Number 3 is
  // what shows up as MI_03 in the ids.
  sim::UsbInterface hid = c.identity.interfaces[0];
  hid.number = 3;
  // A separate copy, so it can be changed and appended without touching the first collection. A
  // length of 0 leaves it without output and feature reports.
  sim::HidCollection second = hid.collections[0];
  second.usagePage = 0x000C;
  second.inputReportLength = 3;
  second.outputReportLength = 0;
  second.featureReportLength = 0;
  hid.collections.push_back(second);
  c.identity.interfaces = {audio, stream, hid};
  return c;
}

} // namespace simtest
