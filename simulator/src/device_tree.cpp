// The device tree: the fixed root, host controller and hub; the nodes a
// plugged device gets (USB device, interfaces, HID collections) with
// Windows-shaped ids and paths; and how a device leaves and comes back.
#include "hid_file.h"
#include "machine_impl.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sim {

namespace {

// Upper-case digits, padded with zeros to the width but not cut to it: 5 at width 2 gives "05",
// and width 0 adds no padding. The buffer holds 15 characters and the terminator.
std::wstring hex(uint32_t value, int width) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"%0*X", width, value);
  return buffer;
}

// Stands in for the hash Windows puts in generated instance ids: stable for a
// given parent, so ids repeat from run to run.
uint32_t idHash(const std::wstring &text) {
  // FNV-1a, taken per wide character instead of per byte. The text is upper-cased first, so ids
  // that differ only in case hash alike; clearing the top four bits leaves at most seven hex
  // digits.
  uint32_t h = 2166136261u;
  for (wchar_t c : upper(text)) {
    h ^= static_cast<uint32_t>(c);
    h *= 16777619u;
  }
  return h & 0x0FFFFFFF;
}

// Backslash separates the parts of an instance id and cannot stay in the path's last component:
// HID\A\B becomes \\?\HID#A#B#, followed by the text of the GUID.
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

// The serial becomes the last part of an instance id and, through interfacePath(), of a path, so
// separators, blanks and characters outside printable ASCII are out. A serial that fails is
// replaced by a part made from hash and port.
bool validSerial(const std::wstring &s) {
  if (s.empty() || s.size() > 64)
    return false;
  for (wchar_t c : s)
    if (c <= L' ' || c > 0x7E || c == L'\\' || c == L'#' || c == L',')
      return false;
  return true;
}

} // namespace

// The paths must run parallel to info.interfaces, because detachNodes() reads both with one index.
// Numbers only count up, so a node added later does not take over the number of an earlier one.
uint32_t Impl::addNode(DevNode info, const std::vector<std::wstring> &notifyPaths) {
  info.devInst = nextDevInst++;
  Node node;
  node.info = std::move(info);
  node.notifyPaths = notifyPaths;
  const uint32_t id = node.info.devInst;
  nodes.emplace(id, std::move(node));
  return id;
}


// Parents are added first, since a child stores the number that addNode() returned for its parent.
// The hub's number is kept in rootHub, under which attachNodes() hangs the devices.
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

// Call it with the machine's mutex held. Notes are only collected here; the caller delivers them
// once the lock is released.
void Impl::attachNodes(Device &dev, std::vector<Note> &notes) {
  const UsbIdentity &id = dev.identity;
  // The lowest free port of the root hub.
  std::set<uint32_t> used;
  for (auto &d : devices)
    if (d.second.get() != &dev && d.second->plugged)
      used.insert(d.second->port);
  // With ports 1 and 3 taken the device gets 2. The port is part of the instance id when there is
  // no usable serial, so another port then means another id.
  dev.port = 1;
  while (used.count(dev.port))
    ++dev.port;
  // The epoch numbers this stay on the bus. Delayed work compares it to notice that the device has
  // left and come back meanwhile, which the plugged flag alone would hide.
  ++dev.epoch;
  dev.nodes.clear();

  const bool installing = dev.options.installDelayMs > 0;
  const std::wstring vidPid = L"VID_" + hex(id.vendorId, 4) + L"&PID_" + hex(id.productId, 4);
  const std::wstring rev = L"&REV_" + hex(id.version, 4);
  // Only a device with several interfaces gets a node per interface; otherwise the HID nodes hang
  // directly below the USB node.
  const bool composite = id.interfaces.size() > 1;
  const std::wstring hubId = nodes[rootHub].info.instanceId;

  DevNode usb;
  usb.parent = rootHub;
  // Serial "ab12" ends the id with \AB12 whatever the port is; without a usable serial, port 2
  // ends it with &0&2.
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
  // The stored path is lower-case, while the path sent in notifications keeps the case of the
  // instance id.
  usb.interfaces.push_back({kUsbDeviceInterfaceGuid, lower(interfacePath(usb.instanceId, kUsbDeviceInterfaceGuid)), true});
  const uint32_t usbNode = addNode(usb, {interfacePath(usb.instanceId, kUsbDeviceInterfaceGuid)});
  dev.nodes.push_back(usbNode);
  // The USB device itself arrives at once, even when an install delay holds back its HID
  // interfaces.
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
      // The hash of the parent's instance id goes into the child's, so the same interface below
      // another device gets a different id.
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
      // The collection part counts from 1 while the last part of the instance id counts from 0:
      // the second collection has &COL02 and ends in 0001. A sole collection gets no such part.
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
      // While installing, the node has the "not configured" problem and an inactive interface; the
      // delayed task in plugAgain() then sets the final state. The identity's own problem shows at
      // once only without a delay.
      hn.status = installing || id.nodeProblem ? dn::kNtEnumerator | dn::kHasProblem : dn::kRunning;
      hn.problem = installing ? dn::kProblemNotConfigured : id.nodeProblem;
      hn.device = dev.id;
      const std::wstring notify = interfacePath(hn.instanceId, kHidInterfaceGuid);
      hn.interfaces.push_back({kHidInterfaceGuid, lower(notify), !installing});
      const uint32_t hnId = addNode(hn, {notify});
      Node &node = nodes[hnId];
      node.hid = true;
      // The target holds positions in the identity's lists, not the USB interface number, which
      // appears only in the ids above.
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
  // Collections are counted over all HID interfaces. With more than one, transcript lines add
  // which of them a file belongs to.
  size_t collections = 0;
  for (const auto &ui : id.interfaces)
    collections += ui.hid ? ui.collections.size() : 0;
  dev.multi = collections > 1;
  // The refusals start afresh each time the device is attached, as do the disabled and removing
  // flags below.
  dev.opensToRefuse = id.refusedOpens;
  dev.plugged = true;
  dev.disabled = false;
  dev.removing = false;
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

// Needs the machine's mutex. Entries of closed files are dropped on the way, so a list that is not
// empty afterwards has a file that still exists.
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
    // Read before the loop below clears the flags: a node whose first interface was not active, as
    // during an install, sends no removal for its interfaces.
    const bool wasActive = !node.info.interfaces.empty() && node.info.interfaces[0].active;
    if (node.hid) {
      // The files are handed out as strong pointers so that the caller can fail them after
      // releasing the lock.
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
    // The node stays in the map, marked absent; the next attachNodes() makes new nodes instead of
    // reviving it.
    node.info.present = false;
    node.info.status = 0;
  }
  dev.plugged = false;
}

void Impl::surpriseRemove(const std::shared_ptr<Device> &dev, bool forGood) {
  std::vector<std::shared_ptr<HidFile>> files;
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Also makes a repeated removal harmless: the second one finds the device unplugged and does
    // nothing.
    if (!dev->plugged || dev->generation != generation)
      return;
    detachNodes(*dev, files, notes);
  }
  addTranscript(dev->name + (forGood ? ": unplugged" : ": leaves the bus to re-enumerate"));
  // From here on the lock is free, because completions, the model and listeners are foreign code
  // that may call back in. Handles fail first, then the model hears of it, then the listeners.
  for (auto &f : files)
    f->fail(err::kNotConnected);
  // Lets go of the files before the model is told, so one whose last handle was closed meanwhile
  // is destroyed here.
  files.clear();
  dev->model->detached();
  deliver(std::move(notes));
  if (!forGood) {
    // Back on the bus a moment later, as a device that reset itself.
    const DeviceId id = dev->id;
    const uint64_t gen = dev->generation;
    // The generation is enough here: if something else plugged the device in first, plugAgain()
    // sees that and returns.
    bus.post(50, [this, id, gen] {
      auto d = device(id);
      if (d && d->generation == gen)
        plugAgain(d);
    });
  }
}

void Impl::plugAgain(const std::shared_ptr<Device> &dev) {
  // The model is asked at every plug and before the lock is taken, so a device can come back under
  // other ids.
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
  // The model is attached before the arrivals go out, so a listener that opens the device on
  // arrival finds it ready.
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
        // Counted off before the checks below, so an install overtaken by an unplug still wakes
        // those waiting for installs to finish.
        --pendingInstalls;
        installCv.notify_all();
        // A different epoch means that the device was plugged anew; that plug has its own install
        // task.
        if (!d->plugged || d->epoch != epoch || d->generation != generation)
          return;
        for (uint32_t n : hidNodesOf(*d)) {
          Node &node = nodes[n];
          node.info.status = d->identity.nodeProblem ? dn::kNtEnumerator | dn::kHasProblem : dn::kRunning;
          node.info.problem = d->identity.nodeProblem;
          // Index 0 is the HID interface that attachNodes() gave the node, with its notification
          // path at the same index.
          node.info.interfaces[0].active = true;
          arrivals.push_back({Note::Arrived, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
        }
      }
      deliver(std::move(arrivals));
    });
  }
}

// Needs the machine's mutex. Absent nodes are skipped, so their cleared status stays 0.
void Impl::markRemoval(Device &dev, bool on) {
  dev.removing = on;
  for (uint32_t n : dev.nodes) {
    auto it = nodes.find(n);
    if (it == nodes.end() || !it->second.info.present)
      continue;
    if (on)
      it->second.info.status |= dn::kWillBeRemoved;
    else
      it->second.info.status &= ~dn::kWillBeRemoved;
  }
}

// When the device cannot be asked, the callback gets false on the spot, in the caller's thread;
// otherwise the answer comes from a bus task after kRemovalPeriodMs.
void Impl::queryRemoval(const std::shared_ptr<Device> &dev, std::function<void(bool granted)> then) {
  std::vector<uint32_t> hid;
  uint64_t epoch = 0;
  bool asking = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The removing flag lets only one query run at a time; a second one meanwhile is answered with
    // false.
    asking = dev->plugged && !dev->disabled && !dev->removing && dev->generation == generation;
    if (asking) {
      markRemoval(*dev, true);
      hid = hidNodesOf(*dev);
      epoch = dev->epoch;
    }
  }
  if (!asking) {
    then(false);
    return;
  }
  std::vector<Note> asked;
  bool granted = true;
  for (uint32_t n : hid) {
    Note q{Note::QueryRemove, Guid(), std::wstring(), n, std::wstring()};
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = nodes.find(n);
      if (it != nodes.end())
        q.instanceId = it->second.info.instanceId;
    }
    deliverNow(q, &granted);
    // Added before the loop can break, so the node whose listener refused is also told that the
    // query failed. Nodes after it were not asked and hear nothing.
    asked.push_back(q);
    if (!granted)
      break;
  }
  // The drivers answer the query a moment later; meanwhile the nodes say that
  // the device is going and no handle can be opened on them.
  std::weak_ptr<Device> weak = dev;
  bus.post(kRemovalPeriodMs, [this, weak, epoch, asked, granted, then]() mutable {
    auto d = weak.lock();
    bool here = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      here = d && d->plugged && d->epoch == epoch && d->generation == generation;
      if (here && granted && hasOpenFiles(hidNodesOf(*d))) {
        granted = false; // an open handle vetoes, as the HID class driver does
        notifications.push_back("queryRemove vetoed: a handle is still open");
      }
      // After a veto the nodes lose the mark and can be opened again; after a grant it stays.
      if (here && !granted)
        markRemoval(*d, false);
    }
    if (!here) {
      then(false); // it left, or came back anew with its nodes fresh, meanwhile
      return;
    }
    addTranscript(d->name + (granted ? ": removal granted" : ": removal vetoed"));
    // Only the nodes that were asked hear the outcome, in the order of asking.
    for (auto &q : asked) {
      q.kind = granted ? Note::RemovePending : Note::QueryRemoveFailed;
      deliverNow(q, nullptr);
    }
    then(granted);
  });
}

Impl &impl() { return machine().impl(); }

} // namespace sim
