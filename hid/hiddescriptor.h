// Identity of a HID device to open: abstract here, a device interface path on Windows.
#pragma once

#include <memory>
#include <string>

class HidDescriptorHandleBase {
public:
  virtual ~HidDescriptorHandleBase() = default;
  virtual std::wstring toString() const { return std::wstring(); }
  virtual bool equals(const HidDescriptorHandleBase *other) const {
    (void)other;
    return false;
  }
};

class WindowsDeviceDescriptorHandle : public HidDescriptorHandleBase {
public:
  explicit WindowsDeviceDescriptorHandle(const std::wstring &path) : devicePath(path) {}

  std::wstring path() const { return devicePath; }
  std::wstring toString() const override { return devicePath; }
  // Same type and exactly the same path; letter case counts.
  bool equals(const HidDescriptorHandleBase *other) const override {
    auto *w = dynamic_cast<const WindowsDeviceDescriptorHandle *>(other);
    return w != nullptr && w->devicePath == devicePath;
  }

private:
  std::wstring devicePath;
};

inline std::wstring descriptorString(const std::shared_ptr<HidDescriptorHandleBase> &descriptor) {
  return descriptor ? descriptor->toString() : std::wstring();
}
