// The device side's defaults: the interface and setup class GUIDs, and what a
// model answers for the requests it does not handle itself.
#include "machine_impl.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

namespace sim {

// ---------------------------------------------------------------------------
// Guids

static std::wstring guidText(const Guid &g) {
  // The text is 38 characters and a terminator, so 64 is ample. Digits come out in lower case with
  // leading zeros kept: kHidInterfaceGuid gives {4d1e55b2-f16f-11cf-88cb-001111000030}.
  wchar_t buffer[64];
  std::swprintf(buffer, 64, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buffer;
}
std::wstring Guid::text() const { return guidText(*this); }
bool Guid::operator==(const Guid &o) const {
  return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}
const Guid kHidInterfaceGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const Guid kUsbDeviceInterfaceGuid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const Guid kHidClassGuid = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
const Guid kUsbClassGuid = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const Guid kMediaClassGuid = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// ---------------------------------------------------------------------------
// The model's defaults

uint32_t HidDeviceModel::setFeature(const HidTarget &, const uint8_t *, uint32_t) { return err::kGenFailure; }
uint32_t HidDeviceModel::getFeature(const HidTarget &, uint8_t *, uint32_t) { return err::kGenFailure; }
uint32_t HidDeviceModel::outputReport(const HidTarget &, const uint8_t *, uint32_t) { return err::kGenFailure; }
uint32_t HidDeviceModel::getInputReport(const HidTarget &, uint8_t *, uint32_t) { return err::kGenFailure; }
uint32_t HidDeviceModel::getString(const HidTarget &, int kind, uint32_t index, std::wstring &out) {
  // This local copy must live until the function returns, because both s and the iterator below
  // point into it.
  const UsbIdentity id = identity();
  const std::wstring *s = nullptr;
  if (kind == 1)
    s = &id.manufacturer;
  else if (kind == 2)
    s = &id.product;
  else if (kind == 3)
    s = &id.serialNumber;
  // Kinds 1 to 3 ignore the index. An empty string counts as one the device does not have: the
  // request fails and out keeps its old value.
  if (s) {
    if (s->empty())
      return err::kGenFailure;
    out = *s;
    return 0;
  }
  // Only kind 4 uses the index. With an entry at index 5, kind 4 returns it, while kind 7 with the
  // same index fails. The iterator is read only after both tests have passed.
  auto it = id.indexedStrings.find(index);
  if (kind != 4 || it == id.indexedStrings.end())
    return err::kGenFailure;
  out = it->second;
  return 0;
}
// Only the address is kept, so the context must outlive its use by the model. An override that
// still relies on context_ has to call this one or store the address itself.
void HidDeviceModel::attached(DeviceContext &context) { context_.store(&context); }
void HidDeviceModel::detached() {}
nlohmann::json HidDeviceModel::dump() const { return nlohmann::json::object(); }

} // namespace sim
