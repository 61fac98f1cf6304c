// The device-independent parts of the layer: descriptors, the base class's
// defaults, the report-buffer pool, link-collection trees and id parsing.
#include <gtest/gtest.h>

#include "abstracthiddevice.h"
#include "windowshiddevice.h"
#include "support/cerr_capture.h"
#include "support/watchdog.h"

namespace {

// A device with no hardware behind it: only what the base class needs.
class PoolDevice : public AbstractHidDevice {
public:
  // Reported for every report type, so all buffers of the pool have the same size.
  int length = 8;
  bool hasCaps = true;

  bool isOpen() override { return true; }
  HANDLE handle() override { return INVALID_HANDLE_VALUE; }
  OpFuture setReport(uint8_t, const Buffer &b) override { return hidutil::makeFailedOpFuture(b, 0, 0); }
  OpFuture getReport(const Buffer &b) override { return hidutil::makeFailedOpFuture(b, 0, 0); }
  void cancelIo() override {}
  int usage() override { return -1; }
  int usagePage() override { return -1; }
  HidLinkCollectionNode *linkCollections() override { return nullptr; }
  int reportLength(HidReportType) override { return length; }
  bool open_impl(AccessFlags, ShareFlags, const std::shared_ptr<HidDescriptorHandleBase> &) override {
    return false;
  }
  bool close_impl() override { return false; }
  // An empty pointer stands for a device whose capabilities are not known; otherwise each call
  // makes a new zero-filled buffer. Reuse is therefore the work of getReportBuffer in the base
  // class, not of this method.
  Buffer createReportBuffer(HidReportType type) override {
    if (!hasCaps)
      return Buffer();
    return std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(reportLength(type)), 0);
  }
};

} // namespace

TEST(HidDescriptor, WindowsDescriptorEqualsOnlyTheSamePath) {
  auto path = std::make_shared<WindowsDeviceDescriptorHandle>(L"\\\\?\\hid#vid_1234&pid_0001#1");
  WindowsDeviceDescriptorHandle same(L"\\\\?\\hid#vid_1234&pid_0001#1");
  WindowsDeviceDescriptorHandle otherCase(L"\\\\?\\HID#VID_1234&PID_0001#1");
  WindowsDeviceDescriptorHandle longer(L"\\\\?\\hid#vid_1234&pid_0001#12");
  HidDescriptorHandleBase plain;

  EXPECT_TRUE(path->equals(&same));
  EXPECT_FALSE(path->equals(nullptr));
  EXPECT_FALSE(path->equals(&plain));
  // The comparison is case-sensitive, although Windows itself treats both spellings as one path.
  EXPECT_FALSE(path->equals(&otherCase));
  // One extra character at the end: a comparison by prefix would wrongly accept it.
  EXPECT_FALSE(path->equals(&longer));
  // The base class has nothing to compare, so it is not even equal to itself.
  EXPECT_FALSE(plain.equals(&plain));

  EXPECT_EQ(path->toString(), same.path());
  EXPECT_EQ(descriptorString(path), path->path());
  EXPECT_EQ(descriptorString(nullptr), L"");
  EXPECT_EQ(plain.toString(), L"");
}

TEST(HidBaseDevice, FeatureAndStringDefaultsFailAtOnce) {
  PoolDevice d;
  auto buffer = std::make_shared<std::vector<uint8_t>>(2);
  testsupport::Watchdog dog("base defaults");
  AbstractHidDevice::AsyncOpResult r;
  {
    // The capture covers just the two feature calls, each of which writes one line. It ends before
    // the string requests below, whose output is not checked.
    testsupport::CerrCapture err;
    r = d.getFeature(0x05, buffer).get();
    d.setFeature(0x06, buffer).get();
    EXPECT_EQ(err.str(), "Not supported by current implementation.\n"
                         "Not supported by current implementation.\n");
  }
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.count, 0);
  // The id given to the call comes back in the result even though the call failed.
  EXPECT_EQ(r.reportId, 0x05);
  EXPECT_EQ(r.buffer, buffer);
  EXPECT_EQ(r.win32Error, 0u);

  for (auto f : {d.requestManufacturerString(), d.requestProductString(), d.requestSerialNumberString(),
                 d.requestIndexedString(3)}) {
    auto s = f.get();
    EXPECT_FALSE(s.success);
    EXPECT_TRUE(s.value.empty());
    EXPECT_EQ(s.win32Error, 0u);
  }
}

TEST(HidBufferPool, BufferComesBackOnlyWhenNobodyElseHoldsIt) {
  PoolDevice d;
  auto first = d.getReportBuffer(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 8u);
  (*first)[0] = 0x77;
  // The first buffer is still held here, so the pool has to make another one.
  auto second = d.getReportBuffer(2);
  EXPECT_NE(first.get(), second.get());

  // A result still refers to the first buffer: it stays out of reuse.
  auto held = hidutil::makeFailedOpFuture(first, 0, 0);
  // The plain address is kept for comparison only. After the reset below, the result inside the
  // held future is what still refers to the buffer outside the pool.
  auto* firstRaw = first.get();
  first.reset();
  auto third = d.getReportBuffer(2);
  EXPECT_NE(third.get(), firstRaw);

  // Assigning an empty future drops the shared state and with it the last outside reference. The
  // second and third buffers are still held, so the first is the one buffer free for reuse.
  held = hidutil::future<AbstractHidDevice::AsyncOpResult>();
  auto again = d.getReportBuffer(2);
  EXPECT_EQ(again.get(), firstRaw);
  EXPECT_EQ((*again)[0], 0x77) << "a reused buffer keeps its last user's bytes";
}

TEST(HidBufferPool, NoCapabilitiesGiveEmptyPointers) {
  PoolDevice d;
  d.hasCaps = false;
  EXPECT_FALSE(d.getReportBuffer(2));
  // Asked twice, because an empty pointer kept by the pool after the first call could turn up in
  // the second, or in the call made once capabilities exist.
  EXPECT_FALSE(d.getReportBuffer(2));
  d.hasCaps = true;
  EXPECT_TRUE(d.getReportBuffer(2));
}

TEST(HidLinkCollection, SetChildrenReplacesAndKeepsNodesHandedBack) {
  HidLinkCollectionNode root;
  auto *a = new HidLinkCollectionNode();
  auto *b = new HidLinkCollectionNode();
  root.addChild(a);
  root.addChild(b);
  // Gives a a subtree, so replacing the children has to dispose of more than one level.
  a->addChild(new HidLinkCollectionNode());
  EXPECT_EQ(root.childCount(), 2u);
  auto *c = new HidLinkCollectionNode();
  c->setUsage(0x01);
  c->setUsagePage(0xFF00);
  c->setCollectionType(2);
  c->setIsAlias(true);
  // b is in both the old and the new list. Deleting all old children before taking the new ones
  // would leave a dangling pointer at index 0.
  root.setChildren({b, c}); // a (with its child) goes, b stays
  ASSERT_EQ(root.childCount(), 2u);
  EXPECT_EQ(root.child(0), b);
  EXPECT_EQ(root.child(1)->usagePage(), 0xFF00u);
  EXPECT_EQ(root.child(1)->collectionType(), 2u);
  EXPECT_TRUE(root.child(1)->isAlias());
}

TEST(HidIds, HexIdAfterKey) {
  // One row per rule of the parser: up to four characters after the key are read as hexadecimal
  // digits. A short id is not padded on the right, so "12" gives 0x12 and not 0x1200, while the x
  // in "12x4" keeps its place as a zero digit and gives 0x1204.
  struct Case {
    const wchar_t *id;
    const wchar_t *key;
    uint16_t expected;
  } cases[] = {
      {L"usb\\vid_04d8&pid_000a", L"vid_", 0x04D8},
      {L"usb\\vid_04d8&pid_000a", L"pid_", 0x000A},
      {L"usb\\vid_0000&pid_1234", L"vid_", 0},
      {L"usb\\vid_ABCD&pid_1234", L"vid_", 0xABCD},
      {L"usb\\vid_12", L"vid_", 0x12},          // fewer than four characters
      {L"usb\\vid_12x4", L"vid_", 0x1204},      // a non-digit counts as 0
      {L"usb\\vid_1234", L"pid_", 0},           // key absent
      {L"usb\\vid_12345", L"vid_", 0x1234},     // only four characters are read
  };
  for (const auto &c : cases)
    EXPECT_EQ(hexIdAfter(c.id, c.key), c.expected) << std::wstring(c.id).size();
}
