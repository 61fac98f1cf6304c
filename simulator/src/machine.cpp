#include "hid_file.h"
#include "machine_impl.h"

#include "sim/audio.h"
#include "sim/services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iostream>
#include <stdexcept>

namespace sim {

// ---------------------------------------------------------------------------
// Text helpers

std::string hexBytes(const uint8_t *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const size_t shown = std::min<size_t>(length, 64);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i)
      out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  if (shown < length)
    out += " ... (" + std::to_string(length) + " bytes)";
  return out;
}

std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::wstring widen(const std::string &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t u = c;
    size_t extra = 0;
    if (c >= 0xF0) { u = c & 0x07; extra = 3; }
    else if (c >= 0xE0) { u = c & 0x0F; extra = 2; }
    else if (c >= 0xC0) { u = c & 0x1F; extra = 1; }
    ++i;
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i)
      u = (u << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out += static_cast<wchar_t>(u);
  }
  return out;
}

std::wstring lower(std::wstring text) {
  for (auto &c : text)
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

std::wstring upper(std::wstring text) {
  for (auto &c : text)
    if (c >= L'a' && c <= L'z')
      c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

namespace {

std::wstring hex(uint32_t value, int width) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"%0*X", width, value);
  return buffer;
}

// Stands in for the hash Windows puts in generated instance ids: stable for a
// given parent, so ids repeat from run to run.
uint32_t idHash(const std::wstring &text) {
  uint32_t h = 2166136261u;
  for (wchar_t c : upper(text)) {
    h ^= static_cast<uint32_t>(c);
    h *= 16777619u;
  }
  return h & 0x0FFFFFFF;
}

std::wstring interfacePath(const std::wstring &instanceId, const Guid &guid) {
  std::wstring id = instanceId;
  std::replace(id.begin(), id.end(), L'\\', L'#');
  return L"\\\\?\\" + id + L"#" + guid.text();
}

std::wstring hidDescription(const HidCollection &c) {
  if (c.usagePage >= 0xFF00)
    return L"HID-compliant vendor-defined device";
  if (c.usagePage == 0x01 && c.usage == 0x06)
    return L"HID Keyboard Device";
  if (c.usagePage == 0x01 && c.usage == 0x02)
    return L"HID-compliant mouse";
  if (c.usagePage == 0x0C)
    return L"HID-compliant consumer control device";
  if (c.usagePage == 0x0B)
    return L"HID-compliant headset";
  return L"HID-compliant device";
}

bool validSerial(const std::wstring &s) {
  if (s.empty() || s.size() > 64)
    return false;
  for (wchar_t c : s)
    if (c <= L' ' || c > 0x7E || c == L'\\' || c == L'#' || c == L',')
      return false;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Guids

static std::wstring guidText(const Guid &g) {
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
  const UsbIdentity id = identity();
  const std::wstring *s = nullptr;
  if (kind == 1)
    s = &id.manufacturer;
  else if (kind == 2)
    s = &id.product;
  else if (kind == 3)
    s = &id.serialNumber;
  if (s) {
    if (s->empty())
      return err::kGenFailure;
    out = *s;
    return 0;
  }
  auto it = id.indexedStrings.find(index);
  if (kind != 4 || it == id.indexedStrings.end())
    return err::kGenFailure;
  out = it->second;
  return 0;
}
void HidDeviceModel::attached(DeviceContext &context) { context_.store(&context); }
void HidDeviceModel::detached() {}
nlohmann::json HidDeviceModel::dump() const { return nlohmann::json::object(); }

// ---------------------------------------------------------------------------
// Devices

bool Device::takeFault(const char *call, Fault &out) {
  std::lock_guard<std::mutex> lock(faultMutex);
  bool hit = false;
  for (auto &f : faults) {
    const std::string &want = f.fault.call;
    const bool matches = want == "any" || want == call ||
                         (want == "setOutputReport" && std::strcmp(call, "write") == 0);
    if (!matches)
      continue;
    const uint32_t k = ++f.seen;
    const bool inRange = k >= f.fault.nth && (f.fault.count == 0 || k < f.fault.nth + f.fault.count);
    if (inRange && !hit) {
      out = f.fault;
      hit = true;
    }
  }
  if (hit)
    impl->addTranscript(name + ": fault on " + call);
  return hit;
}

bool Device::multiCollection() const { return multi.load(); }

void Device::postInputReport(const HidTarget &target, const std::vector<uint8_t> &report) {
  std::vector<std::shared_ptr<HidFile>> files;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (!plugged || generation != impl->generation)
      return;
    for (uint32_t n : nodes) {
      auto it = impl->nodes.find(n);
      if (it == impl->nodes.end() || !it->second.hid || !(it->second.target == target))
        continue;
      for (auto &w : it->second.files)
        if (auto f = w.lock())
          files.push_back(f);
    }
  }
  for (auto &f : files) {
    f->enqueue(report);
    std::weak_ptr<HidFile> w = f;
    impl->bus.post(0, [w] {
      if (auto file = w.lock())
        file->pump();
    });
  }
}

void Device::reenumerate(uint64_t delayMs) {
  Impl *m = impl;
  const DeviceId me = id;
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen] {
    auto dev = m->device(me);
    if (!dev || dev->generation != gen)
      return;
    m->surpriseRemove(dev, false);
  });
}

void Device::unplug(uint64_t delayMs) {
  Impl *m = impl;
  const DeviceId me = id;
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen] {
    auto dev = m->device(me);
    if (dev && dev->generation == gen)
      m->surpriseRemove(dev, true);
  });
}

void Device::schedule(uint64_t delayMs, std::function<void()> task) {
  Impl *m = impl;
  const DeviceId me = id;
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen, task] {
    auto dev = m->device(me);
    bool plugged = false;
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      plugged = dev && dev->generation == gen && dev->plugged;
    }
    if (plugged)
      task();
  });
}

void Device::note(const std::string &text) { impl->addTranscript(name + ": " + text); }

uint64_t Device::nowMs() const { return impl->clock.nowMs(); }

// ---------------------------------------------------------------------------
// The tree

Impl::Impl() { buildFixedTree(); }

uint32_t Impl::addNode(DevNode info, const std::vector<std::wstring> &notifyPaths) {
  info.devInst = nextDevInst++;
  Node node;
  node.info = std::move(info);
  node.notifyPaths = notifyPaths;
  const uint32_t id = node.info.devInst;
  nodes.emplace(id, std::move(node));
  return id;
}

void Impl::buildFixedTree() {
  DevNode root;
  root.instanceId = L"HTREE\\ROOT\\0";
  root.enumerator = L"HTREE";
  root.deviceDesc = L"Computer";
  root.status = dn::kRunning & ~dn::kDisableable;
  const uint32_t r = addNode(root, {});

  DevNode host;
  host.parent = r;
  host.instanceId = L"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0";
  host.enumerator = L"PCI";
  host.hardwareIds = {L"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10", L"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000",
                      L"PCI\\VEN_8086&DEV_A36D&CC_0C0330", L"PCI\\VEN_8086&DEV_A36D"};
  host.deviceDesc = L"USB xHCI Compliant Host Controller";
  host.classGuid = kUsbClassGuid;
  host.status = dn::kRunning;
  const uint32_t h = addNode(host, {});

  DevNode hub;
  hub.parent = h;
  hub.instanceId = L"USB\\ROOT_HUB30\\4&2B8E4F5C&0&0";
  hub.enumerator = L"USB";
  hub.hardwareIds = {L"USB\\ROOT_HUB30&VID8086&PIDA36D&REV0010", L"USB\\ROOT_HUB30&VID8086&PIDA36D",
                     L"USB\\ROOT_HUB30"};
  hub.deviceDesc = L"USB Root Hub (USB 3.0)";
  hub.classGuid = kUsbClassGuid;
  hub.status = dn::kRunning;
  rootHub = addNode(hub, {});
}

void Impl::attachNodes(Device &dev, std::vector<Note> &notes) {
  const UsbIdentity &id = dev.identity;
  // The lowest free port of the root hub.
  std::set<uint32_t> used;
  for (auto &d : devices)
    if (d.second.get() != &dev && d.second->plugged)
      used.insert(d.second->port);
  dev.port = 1;
  while (used.count(dev.port))
    ++dev.port;
  ++dev.epoch;
  dev.nodes.clear();

  const bool installing = dev.options.installDelayMs > 0;
  const std::wstring vidPid = L"VID_" + hex(id.vendorId, 4) + L"&PID_" + hex(id.productId, 4);
  const std::wstring rev = L"&REV_" + hex(id.version, 4);
  const bool composite = id.interfaces.size() > 1;
  const std::wstring hubId = nodes[rootHub].info.instanceId;

  DevNode usb;
  usb.parent = rootHub;
  usb.instanceId = L"USB\\" + vidPid + L"\\" +
                   (validSerial(id.serialNumber) ? upper(id.serialNumber)
                                                 : L"5&" + hex(idHash(hubId), 0) + L"&0&" + std::to_wstring(dev.port));
  usb.enumerator = L"USB";
  usb.hardwareIds = {L"USB\\" + vidPid + rev, L"USB\\" + vidPid};
  usb.deviceDesc = !id.description.empty() ? id.description : composite ? L"USB Composite Device" : L"USB Input Device";
  usb.friendlyName = id.friendlyName;
  usb.classGuid = composite ? kUsbClassGuid : (id.interfaces.empty() || id.interfaces[0].hid ? kHidClassGuid : kMediaClassGuid);
  usb.status = dn::kRunning | dn::kRemovable;
  usb.device = dev.id;
  usb.interfaces.push_back({kUsbDeviceInterfaceGuid, lower(interfacePath(usb.instanceId, kUsbDeviceInterfaceGuid)), true});
  const uint32_t usbNode = addNode(usb, {interfacePath(usb.instanceId, kUsbDeviceInterfaceGuid)});
  dev.nodes.push_back(usbNode);
  notes.push_back({Note::Arrived, kUsbDeviceInterfaceGuid, interfacePath(usb.instanceId, kUsbDeviceInterfaceGuid), 0,
                   usb.instanceId});

  for (uint32_t i = 0; i < id.interfaces.size(); ++i) {
    const UsbInterface &ui = id.interfaces[i];
    uint32_t parent = usbNode;
    std::wstring mi;
    std::wstring parentId = usb.instanceId;
    if (composite) {
      mi = L"&MI_" + hex(ui.number, 2);
      DevNode in;
      in.parent = usbNode;
      in.instanceId = L"USB\\" + vidPid + mi + L"\\6&" + hex(idHash(usb.instanceId), 0) + L"&0&" + hex(ui.number, 4);
      in.enumerator = L"USB";
      in.hardwareIds = {L"USB\\" + vidPid + rev + mi, L"USB\\" + vidPid + mi};
      in.deviceDesc = !ui.description.empty() ? ui.description : ui.hid ? L"USB Input Device" : L"USB Audio Device";
      in.friendlyName = ui.hid ? std::wstring() : id.friendlyName;
      in.classGuid = ui.hid ? kHidClassGuid : kMediaClassGuid;
      in.status = dn::kRunning;
      in.device = dev.id;
      parent = addNode(in, {});
      parentId = in.instanceId;
      dev.nodes.push_back(parent);
    }
    if (!ui.hid)
      continue;
    const bool many = ui.collections.size() > 1;
    for (uint32_t c = 0; c < ui.collections.size(); ++c) {
      const HidCollection &col = ui.collections[c];
      const std::wstring colPart = many ? L"&COL" + hex(c + 1, 2) : std::wstring();
      const std::wstring colHw = many ? L"&Col" + hex(c + 1, 2) : std::wstring();
      DevNode hn;
      hn.parent = parent;
      hn.instanceId = L"HID\\" + vidPid + mi + colPart + (composite ? L"\\7&" : L"\\6&") + hex(idHash(parentId), 0) +
                      L"&0&" + hex(c, 4);
      hn.enumerator = L"HID";
      hn.hardwareIds = {L"HID\\" + vidPid + rev + mi + colHw, L"HID\\" + vidPid + mi + colHw,
                        L"HID_DEVICE_UP:" + hex(col.usagePage, 4) + L"_U:" + hex(col.usage, 4), L"HID_DEVICE"};
      hn.deviceDesc = hidDescription(col);
      hn.friendlyName = id.friendlyName;
      hn.classGuid = kHidClassGuid;
      hn.status = installing || id.nodeProblem ? dn::kNtEnumerator | dn::kHasProblem : dn::kRunning;
      hn.problem = installing ? dn::kProblemNotConfigured : id.nodeProblem;
      hn.device = dev.id;
      const std::wstring notify = interfacePath(hn.instanceId, kHidInterfaceGuid);
      hn.interfaces.push_back({kHidInterfaceGuid, lower(notify), !installing});
      const uint32_t hnId = addNode(hn, {notify});
      Node &node = nodes[hnId];
      node.hid = true;
      node.target = HidTarget{i, c};
      node.collection = col;
      node.vendorId = id.vendorId;
      node.productId = id.productId;
      node.version = id.version;
      dev.nodes.push_back(hnId);
      if (!installing)
        notes.push_back({Note::Arrived, kHidInterfaceGuid, notify, hnId, hn.instanceId});
    }
  }
  size_t collections = 0;
  for (const auto &ui : id.interfaces)
    collections += ui.hid ? ui.collections.size() : 0;
  dev.multi = collections > 1;
  dev.opensToRefuse = id.refusedOpens;
  dev.plugged = true;
  dev.disabled = false;
}

std::vector<uint32_t> Impl::hidNodesOf(const Device &dev) const {
  std::vector<uint32_t> out;
  for (uint32_t n : dev.nodes) {
    auto it = nodes.find(n);
    if (it != nodes.end() && it->second.hid)
      out.push_back(n);
  }
  return out;
}

bool Impl::hasOpenFiles(const std::vector<uint32_t> &hidNodes) {
  for (uint32_t n : hidNodes) {
    auto &files = nodes[n].files;
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::weak_ptr<HidFile> &w) { return w.expired(); }),
                files.end());
    if (!files.empty())
      return true;
  }
  return false;
}

void Impl::detachNodes(Device &dev, std::vector<std::shared_ptr<HidFile>> &files, std::vector<Note> &notes) {
  // Children go before their parents; a node's handles hear of it before its interface goes.
  for (auto it = dev.nodes.rbegin(); it != dev.nodes.rend(); ++it) {
    auto n = nodes.find(*it);
    if (n == nodes.end())
      continue;
    Node &node = n->second;
    const bool wasActive = !node.info.interfaces.empty() && node.info.interfaces[0].active;
    if (node.hid) {
      for (auto &w : node.files)
        if (auto f = w.lock())
          files.push_back(f);
      node.files.clear();
      notes.push_back({Note::RemoveComplete, Guid(), std::wstring(), node.info.devInst, node.info.instanceId});
    }
    for (size_t i = 0; i < node.info.interfaces.size(); ++i) {
      if (node.info.interfaces[i].active || !node.hid)
        if (wasActive)
          notes.push_back({Note::Removed, node.info.interfaces[i].classGuid, node.notifyPaths[i], node.info.devInst,
                           node.info.instanceId});
      node.info.interfaces[i].active = false;
    }
    node.info.present = false;
    node.info.status = 0;
  }
  dev.plugged = false;
}

std::shared_ptr<Device> Impl::device(DeviceId id) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

void Impl::addTranscript(const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex);
  transcript.push_back(line);
  if (transcriptFile.is_open()) {
    transcriptFile << line << '\n';
    transcriptFile.flush();
  }
}

// ---------------------------------------------------------------------------
// Notifications

void Impl::deliverNow(const Note &note, bool *answer) {
  static const char *const kinds[] = {"arrival", "removal", "queryRemove", "queryRemoveFailed", "removePending",
                                      "removeComplete"};
  std::string line = kinds[note.kind];
  if (note.kind == Note::Arrived || note.kind == Note::Removed)
    line += " " + narrow(note.guid.text()) + " " + narrow(note.path);
  else
    line += " " + narrow(note.instanceId);
  DeviceEventSink *target = nullptr;
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    target = sink;
    if (target)
      ++delivering;
  }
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
  if (answer)
    *answer = granted;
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
  bus.post(0, [this, notes] {
    for (auto &n : notes)
      deliverNow(n, nullptr);
  });
}

void Impl::surpriseRemove(const std::shared_ptr<Device> &dev, bool forGood) {
  std::vector<std::shared_ptr<HidFile>> files;
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!dev->plugged || dev->generation != generation)
      return;
    detachNodes(*dev, files, notes);
  }
  addTranscript(dev->name + (forGood ? ": unplugged" : ": leaves the bus to re-enumerate"));
  for (auto &f : files)
    f->fail(err::kNotConnected);
  files.clear();
  dev->model->detached();
  deliver(std::move(notes));
  if (!forGood) {
    // Back on the bus a moment later, as a device that reset itself.
    const DeviceId id = dev->id;
    const uint64_t gen = dev->generation;
    bus.post(50, [this, id, gen] {
      auto d = device(id);
      if (d && d->generation == gen)
        plugAgain(d);
    });
  }
}

void Impl::plugAgain(const std::shared_ptr<Device> &dev) {
  UsbIdentity identity = dev->model->identity();
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (dev->plugged || dev->generation != generation)
      return;
    dev->identity = std::move(identity);
    attachNodes(*dev, notes);
    if (dev->options.installDelayMs)
      ++pendingInstalls;
  }
  addTranscript(dev->name + ": plugged as " + narrow(hex(dev->identity.vendorId, 4)) + ":" +
                narrow(hex(dev->identity.productId, 4)));
  dev->model->attached(*dev);
  deliver(std::move(notes));
  if (dev->options.installDelayMs) {
    const uint64_t epoch = dev->epoch;
    std::weak_ptr<Device> w = dev;
    bus.post(dev->options.installDelayMs, [this, w, epoch] {
      auto d = w.lock();
      if (!d)
        return;
      std::vector<Note> arrivals;
      {
        std::lock_guard<std::mutex> lock(mutex);
        --pendingInstalls;
        installCv.notify_all();
        if (!d->plugged || d->epoch != epoch || d->generation != generation)
          return;
        for (uint32_t n : hidNodesOf(*d)) {
          Node &node = nodes[n];
          node.info.status = d->identity.nodeProblem ? dn::kNtEnumerator | dn::kHasProblem : dn::kRunning;
          node.info.problem = d->identity.nodeProblem;
          node.info.interfaces[0].active = true;
          arrivals.push_back({Note::Arrived, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
        }
      }
      deliver(std::move(arrivals));
    });
  }
}

bool Impl::queryRemoval(Device &dev, std::vector<uint32_t> &hidNodes) {
  std::vector<Note> asked;
  bool granted = true;
  for (uint32_t n : hidNodes) {
    Note q{Note::QueryRemove, Guid(), std::wstring(), n, std::wstring()};
    {
      std::lock_guard<std::mutex> lock(mutex);
      q.instanceId = nodes[n].info.instanceId;
    }
    deliverNow(q, &granted);
    asked.push_back(q);
    if (!granted)
      break;
  }
  if (granted) {
    std::lock_guard<std::mutex> lock(mutex);
    if (hasOpenFiles(hidNodes)) {
      granted = false; // an open handle vetoes, as the HID class driver does
      notifications.push_back("queryRemove vetoed: a handle is still open");
    }
  }
  addTranscript(dev.name + (granted ? ": removal granted" : ": removal vetoed"));
  for (auto &q : asked) {
    q.kind = granted ? Note::RemovePending : Note::QueryRemoveFailed;
    deliverNow(q, nullptr);
  }
  return granted;
}

Impl &impl() { return machine().impl(); }

// ---------------------------------------------------------------------------
// Machine

Machine::Machine() : impl_(new Impl) {}
Machine::~Machine() { delete impl_; }

void Machine::reset() {
  Impl &m = *impl_;
  m.bus.dropAll();
  std::vector<std::shared_ptr<HidFile>> files;
  std::vector<std::shared_ptr<Device>> gone;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    ++m.generation;
    for (auto &n : m.nodes)
      for (auto &w : n.second.files)
        if (auto f = w.lock())
          files.push_back(f);
    for (auto &d : m.devices) {
      if (d.second->plugged)
        gone.push_back(d.second);
      d.second->plugged = false;
      m.retired.push_back(d.second);
    }
    m.devices.clear();
    m.nodes.clear();
    m.buildFixedTree();
    m.pendingInstalls = 0;
    m.installCv.notify_all();
    m.transcript.clear();
    m.notifications.clear();
    m.nameCounters.clear();
  }
  for (auto &f : files)
    f->fail(err::kNotConnected);
  files.clear();
  for (auto &d : gone)
    d->model->detached();
  services().clear();
  audioEndpoints().clear();
  m.clock.restart();
  m.bus.wake();
}

DeviceId Machine::plug(std::shared_ptr<HidDeviceModel> model, const PlugOptions &options) {
  if (!model)
    throw std::invalid_argument("plug: no device model");
  Impl &m = *impl_;
  auto dev = std::make_shared<Device>();
  dev->impl = &m;
  dev->model = std::move(model);
  dev->options = options;
  for (const auto &f : options.faults)
    dev->faults.push_back({f, 0});
  dev->family = options.family.empty() ? "model" : options.family;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    dev->generation = m.generation;
    dev->id = m.nextDevice++;
    dev->name = options.name.empty() ? dev->family + "#" + std::to_string(++m.nameCounters[dev->family])
                                     : options.name;
    m.devices[dev->id] = dev;
  }
  m.plugAgain(dev);
  return dev->id;
}

DeviceId Machine::plug(const std::string &family, const nlohmann::json &config, const PlugOptions &options) {
  const DeviceFamily *f = findDeviceFamily(family);
  if (!f)
    throw std::runtime_error("unknown device model \"" + family + "\"");
  PlugOptions o = options;
  o.family = family;
  return plug(makeFamilyModel(*f, config), o);
}

void Machine::unplug(DeviceId device) {
  if (auto dev = impl_->device(device))
    impl_->surpriseRemove(dev, true);
}

void Machine::requestRemoval(DeviceId device, std::function<void(bool)> done) {
  Impl *m = impl_;
  m->bus.post(0, [m, device, done] {
    auto dev = m->device(device);
    std::vector<uint32_t> hid;
    bool plugged = false;
    if (dev) {
      std::lock_guard<std::mutex> lock(m->mutex);
      plugged = dev->plugged;
      hid = m->hidNodesOf(*dev);
    }
    bool granted = plugged && m->queryRemoval(*dev, hid);
    if (granted)
      m->surpriseRemove(dev, true);
    if (done)
      done(granted);
  });
}

void Machine::disable(DeviceId device, std::function<void(bool)> done) {
  Impl *m = impl_;
  m->bus.post(0, [m, device, done] {
    auto dev = m->device(device);
    std::vector<uint32_t> hid;
    bool ok = false;
    if (dev) {
      std::lock_guard<std::mutex> lock(m->mutex);
      ok = dev->plugged && !dev->disabled;
      hid = m->hidNodesOf(*dev);
    }
    ok = ok && m->queryRemoval(*dev, hid);
    if (ok) {
      std::vector<Note> notes;
      {
        std::lock_guard<std::mutex> lock(m->mutex);
        dev->disabled = true;
        for (uint32_t n : hid) {
          Node &node = m->nodes[n];
          if (node.info.interfaces[0].active)
            notes.push_back({Note::Removed, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
          node.info.interfaces[0].active = false;
          node.info.status = dn::kNtEnumerator | dn::kHasProblem | dn::kDisableable;
          node.info.problem = dn::kProblemDisabled;
        }
      }
      m->deliver(std::move(notes));
    }
    if (done)
      done(ok);
  });
}

void Machine::enable(DeviceId device) {
  Impl *m = impl_;
  m->bus.post(0, [m, device] {
    auto dev = m->device(device);
    std::vector<Note> notes;
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      if (!dev || !dev->plugged || !dev->disabled)
        return;
      dev->disabled = false;
      for (uint32_t n : m->hidNodesOf(*dev)) {
        Node &node = m->nodes[n];
        node.info.interfaces[0].active = true;
        node.info.status = dn::kRunning;
        node.info.problem = 0;
        notes.push_back({Note::Arrived, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
      }
    }
    m->deliver(std::move(notes));
  });
}

void Machine::reenumerate(DeviceId device, uint64_t delayMs) {
  if (auto dev = impl_->device(device))
    dev->reenumerate(delayMs);
}

void Machine::schedule(uint64_t delayMs, std::function<void()> task) { impl_->bus.post(delayMs, std::move(task)); }

void Machine::addFault(DeviceId device, const Fault &fault) {
  if (auto dev = impl_->device(device)) {
    std::lock_guard<std::mutex> lock(dev->faultMutex);
    dev->faults.push_back({fault, 0});
  }
}

std::shared_ptr<HidDeviceModel> Machine::model(DeviceId device) const {
  auto dev = impl_->device(device);
  return dev ? dev->model : nullptr;
}

DeviceId Machine::deviceByName(const std::string &name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto &d : impl_->devices)
    if (d.second->name == name)
      return d.first;
  return 0;
}

bool Machine::isPlugged(DeviceId device) const {
  auto dev = impl_->device(device);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return dev && dev->plugged;
}

bool Machine::waitIdle(uint64_t timeoutMs, uint64_t horizonMs) { return impl_->bus.waitIdle(timeoutMs, horizonMs); }

std::vector<DevNode> Machine::nodes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<DevNode> out;
  for (auto &n : impl_->nodes)
    out.push_back(n.second.info);
  return out;
}

bool Machine::node(uint32_t devInst, DevNode &out) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->nodes.find(devInst);
  if (it == impl_->nodes.end())
    return false;
  out = it->second.info;
  return true;
}

bool Machine::hidNode(uint64_t nodeId, HidNodeInfo &out) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->nodes.find(static_cast<uint32_t>(nodeId));
  if (nodeId > UINT32_MAX || it == impl_->nodes.end() || !it->second.hid)
    return false;
  const Node &n = it->second;
  out.vendorId = n.vendorId;
  out.productId = n.productId;
  out.version = n.version;
  out.collection = n.collection;
  out.present = n.info.present;
  return true;
}

int Machine::pendingInstalls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pendingInstalls;
}

bool Machine::waitNoPendingInstalls(uint64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->installCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->pendingInstalls == 0; });
}

std::vector<std::string> Machine::transcript() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->transcript;
}

std::vector<std::string> Machine::notifications() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->notifications;
}

void Machine::clearTranscript() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->transcript.clear();
  impl_->notifications.clear();
}

void Machine::setTranscriptFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->transcriptFile.close();
  impl_->transcriptPath = path;
  if (!path.empty())
    impl_->transcriptFile.open(path, std::ios::out | std::ios::trunc);
}

void Machine::setDumpFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->dumpPath = path;
}

nlohmann::json Machine::dump() const {
  std::vector<std::shared_ptr<Device>> devs;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &d : impl_->devices)
      devs.push_back(d.second);
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto &d : devs) {
    nlohmann::json entry;
    entry["name"] = d->name;
    entry["model"] = d->family;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      entry["vendorId"] = d->identity.vendorId;
      entry["productId"] = d->identity.productId;
      entry["plugged"] = d->plugged;
    }
    std::lock_guard<std::mutex> lock(d->modelMutex);
    entry["memories"] = d->model->dump();
    list.push_back(entry);
  }
  nlohmann::json out;
  out["devices"] = list;
  out["services"] = services().dump();
  out["audio"] = audioEndpoints().dump();
  return out;
}

bool Machine::writeDump(const std::string &path) const {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file)
    return false;
  file << dump().dump(2) << '\n';
  return static_cast<bool>(file);
}

void Machine::setClockScale(double scale) {
  impl_->clock.setScale(scale);
  impl_->bus.wake();
}

double Machine::clockScale() const { return impl_->clock.scale(); }

// ---------------------------------------------------------------------------
// The process's machine

namespace {
Machine *theMachine = nullptr;

void atExit() {
  Machine &m = *theMachine;
  m.impl().bus.stop();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m.impl().mutex);
    path = m.impl().dumpPath;
  }
  if (!path.empty() && !m.writeDump(path))
    std::fprintf(stderr, "simulator: cannot write the dump file %s\n", path.c_str());
}
} // namespace

Machine &machine() {
  static std::once_flag once;
  // The scenario's sections (services, audio) may use the machine while it loads.
  static thread_local bool loadingHere = false;
  if (loadingHere)
    return *theMachine;
  std::call_once(once, [] {
    // Made first so that they outlive the dump written at exit.
    services();
    audioEndpoints();
    theMachine = new Machine; // never destroyed: threads may use it until the end
    std::atexit(atExit);
    const char *scenario = std::getenv("SIM_SCENARIO");
    if (scenario && *scenario) {
      loadingHere = true;
      try {
        theMachine->loadScenarioFile(scenario);
        loadingHere = false;
      } catch (const std::exception &e) {
        std::fprintf(stderr, "simulator: scenario %s: %s\n", scenario, e.what());
        std::fflush(stderr);
        std::_Exit(70);
      }
    }
  });
  return *theMachine;
}

// ---------------------------------------------------------------------------
// What the Windows API layer uses

Clock &clock() { return machine().impl().clock; }

std::shared_ptr<DeviceFile> openDeviceFile(const std::wstring &path, uint32_t access, uint32_t share,
                                           uint32_t &error) {
  Impl &m = machine().impl();
  const std::wstring key = lower(path);
  constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kShareRead = 1, kShareWrite = 2;
  std::vector<std::shared_ptr<HidFile>> keep; // released after the lock
  std::lock_guard<std::mutex> lock(m.mutex);
  for (auto &entry : m.nodes) {
    Node &node = entry.second;
    for (auto &itf : node.info.interfaces) {
      if (!itf.active || itf.path != key)
        continue;
      auto owner = m.devices.find(node.info.device);
      if (owner != m.devices.end() && owner->second->opensToRefuse > 0) {
        --owner->second->opensToRefuse;
        error = owner->second->identity.refusedOpenError;
        const std::string line = owner->second->name + ": open refused (error " + std::to_string(error) + ")";
        m.bus.post(0, [&m, line] { m.addTranscript(line); }); // the transcript takes this lock
        return nullptr;
      }
      for (auto &w : node.files) {
        auto f = w.lock();
        if (!f)
          continue;
        keep.push_back(f);
        if (f->closed())
          continue;
        const bool clash = ((access & kRead) && !(f->share() & kShareRead)) ||
                           ((access & kWrite) && !(f->share() & kShareWrite)) ||
                           ((f->access() & kRead) && !(share & kShareRead)) ||
                           ((f->access() & kWrite) && !(share & kShareWrite));
        if (clash) {
          error = err::kSharingViolation;
          return nullptr;
        }
      }
      auto dev = m.devices.find(node.info.device);
      if (dev == m.devices.end()) {
        error = err::kFileNotFound;
        return nullptr;
      }
      auto file = std::make_shared<HidFile>(dev->second, dev->second->epoch, node, access, share, path);
      node.files.push_back(file);
      error = 0;
      return file;
    }
  }
  error = err::kFileNotFound;
  return nullptr;
}

void setDeviceEventSink(DeviceEventSink *sink) {
  Impl &m = machine().impl();
  const bool fromBus = m.bus.onBusThread();
  std::unique_lock<std::mutex> lock(m.sinkMutex);
  // After this returns the old sink is no longer in use (unless called from a delivery).
  if (!fromBus)
    m.sinkCv.wait(lock, [&m] { return m.delivering == 0; });
  m.sink = sink;
}

} // namespace sim
