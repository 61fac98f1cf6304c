// The detector's records, filters and text helpers, without a running detector.
#include "DetectorText.h"
#include "DeviceDetector.h"

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

// Clears the bytes one by one, so the result serves both as the "no interface class" value in the
// lookups below and as a base from which a test can set a single byte.
GUID zeroGuid() {
  GUID g;
  std::memset(&g, 0, sizeof g);
  return g;
}

// The digits are shifted in as they are read, so a short run is not padded: "12" at the end of the
// text gives 0x12, not 0x1200. In "12x4" the x still takes up a digit's place, hence 0x1204. A
// result of 0 can mean a missing token as well as an id of 0, so it cannot tell the two apart.
TEST(ParseHexAfterToken, ReadsUpToFourDigitsAfterTheFirstToken) {
  struct Case {
    const wchar_t *text;
    const wchar_t *token;
    uint16_t expected;
  } cases[] = {
      {L"usb\\vid_1234&pid_5678&rev_0100", L"vid_", 0x1234},
      {L"usb\\vid_1234&pid_5678&rev_0100", L"pid_", 0x5678},
      {L"usb\\vid_0000&pid_5678", L"vid_", 0},
      {L"usb\\vid_00ab&pid_5678", L"vid_", 0xab},
      {L"usb\\vid_ABcd", L"vid_", 0xabcd},
      {L"usb\\vid_12", L"vid_", 0x12},           // fewer than four characters left
      {L"usb\\vid_1234", L"pid_", 0},            // no token
      {L"usb\\vid_12x4", L"vid_", 0x1204},       // a non-digit counts as 0
      {L"hid\\vid_1111&pid_2222\\vid_3333", L"vid_", 0x1111},
  };
  for (const Case &c : cases) EXPECT_EQ(parseHexAfterToken(c.text, c.token), c.expected) << c.text << " " << c.token;
}

TEST(ContainsComponents, MatchesWholePathComponentsOnly) {
  // The key has the form of a device interface path with its '#' separators turned into
  // backslashes, so that a device instance id, which is written with backslashes, can be looked up
  // in it.
  const std::wstring key = L"\\\\?\\hid\\vid_1234&pid_5678&mi_00\\7&1a2b&0&0001\\{4d1e55b2-f16f-11cf-88cb-001111000030}";
  // A plain substring search would accept every row. The two ends of the match decide: "...&000"
  // is followed by a '1' and "id\..." is preceded by an 'h', so neither ends on a separator. The
  // empty id has to be refused explicitly, since it occurs in any string.
  struct Case {
    const wchar_t *id;
    bool expected;
  } cases[] = {
      {L"hid\\vid_1234&pid_5678&mi_00\\7&1a2b&0&0001", true},
      {L"hid\\vid_1234&pid_5678&mi_00\\7&1a2b&0&000", false}, // a prefix of the last component
      {L"hid\\vid_1234&pid_5678&mi_0", false},
      {L"id\\vid_1234&pid_5678&mi_00\\7&1a2b&0&0001", false}, // a suffix of the first component
      {L"7&1a2b&0&0001", true},
      {L"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(detector_text::containsComponents(key, c.id), c.expected) << c.id;
}

// Trees the simulated machine does not build (hubs with ids of their own).
TEST(TopAncestorWithSameVidPid, StopsAtTheFirstNodeWithOtherIds) {
  const std::map<uint32_t, std::pair<uint32_t, std::wstring>> tree = {
      // node: parent, device id
      {1, {0, L"HTREE\\ROOT\\0"}},
      {2, {1, L"USB\\ROOT_HUB30\\4&2B8E4F5C&0&0"}},
      {3, {2, L"USB\\VID_05E3&PID_0610\\5&1&0&1"}},          // an external hub
      {4, {3, L"USB\\VID_1234&PID_5678\\SERIAL1"}},          // a whole device behind it
      {5, {3, L"USB\\VID_1234&PID_9999\\SERIAL2"}},          // a composite device behind it
      {6, {5, L"USB\\VID_1234&PID_9999&MI_00\\6&2&0&0000"}}, // its first interface
      {7, {2, L"USB\\VID_1234&PID_5678\\SERIAL3"}},          // a whole device on the root hub
      {8, {0, L"HID\\VID_1234&PID_5678\\7&ORPHAN&0&0000"}},   // no readable parent
      {9, {1, L"ACPI\\PNP0303\\0"}},                         // no ids
  };
  // Parent 0 means "none", so both a root and an unknown node end the climb with false and leave
  // the output parameter alone.
  auto parentOf = [&](uint32_t node, uint32_t &parent) {
    auto it = tree.find(node);
    if (it == tree.end() || it->second.first == 0) return false;
    parent = it->second.first;
    return true;
  };
  auto idOf = [&](uint32_t node, std::wstring &id) {
    auto it = tree.find(node);
    if (it == tree.end()) return false;
    id = it->second.second;
    return true;
  };
  // From 6 the climb reaches 5, which has the same ids, and stops there because hub 3 has others.
  // Node 9 and its parent 1 both lack ids; two missing pairs must not count as equal, or 9 would
  // climb to 1.
  struct Case {
    uint32_t start, expected;
  } cases[] = {{4, 4}, {6, 5}, {5, 5}, {7, 7}, {8, 8}, {9, 9}, {3, 3}};
  for (const Case &c : cases)
    EXPECT_EQ(detector_text::topAncestorWithSameVidPid(c.start, parentOf, idOf), c.expected) << c.start;
}

TEST(LowerAscii, FoldsOnlyAsciiLetters) {
  // A full Unicode fold would turn U+00C4 into U+00E4; here it has to stay as it is.
  EXPECT_EQ(detector_text::lowerAscii(L"\\\\?\\HID#VID_AB&Pid_CD#{X}\u00C4"), L"\\\\?\\hid#vid_ab&pid_cd#{x}\u00C4");
  EXPECT_TRUE(detector_text::equalsNoCase(L"\\\\?\\HID#A", L"\\\\?\\hid#a"));
  // Equal up to the end of the shorter text is not enough, the lengths have to agree too.
  EXPECT_FALSE(detector_text::equalsNoCase(L"abc", L"abcd"));
}

// The selector decides where guid() gets its answer: 0 derives it from the interface kind, 1
// returns the GUID given to the constructor. A default filter has kind 0, which maps to the zero
// GUID.
TEST(DeviceFilter, ConstructorsAndInterfaceClass) {
  GUID hid;
  HidD_GetHidGuid(&hid);
  const DeviceFilter none;
  EXPECT_EQ(none.vendorId, 0);
  EXPECT_EQ(none.productId, 0);
  EXPECT_EQ(none.selector, 0u);
  EXPECT_EQ(none.interfaceKind, 0u);
  EXPECT_TRUE(GuidEquals(none.guid(), zeroGuid()));

  const DeviceFilter byKind(DeviceInterfaceKindHid, 0x1234, 0x5678);
  EXPECT_EQ(byKind.vendorId, 0x1234);
  EXPECT_EQ(byKind.productId, 0x5678);
  EXPECT_EQ(byKind.selector, 0u);
  EXPECT_TRUE(GuidEquals(byKind.guid(), hid));

  const DeviceFilter byGuid(DeviceDetectorUsbDeviceInterfaceGuid, 1, 2);
  EXPECT_EQ(byGuid.selector, 1u);
  EXPECT_TRUE(GuidEquals(byGuid.guid(), DeviceDetectorUsbDeviceInterfaceGuid));

  DeviceFilter odd(DeviceInterfaceKindHid, 0, 0);
  odd.selector = 7; // read like selector 0
  EXPECT_TRUE(GuidEquals(odd.guid(), hid));
}

TEST(InterfaceKinds, MapBothWays) {
  GUID hid;
  HidD_GetHidGuid(&hid);
  EXPECT_TRUE(GuidEquals(interfaceKindGuid(1), hid));
  EXPECT_TRUE(GuidEquals(interfaceKindGuid(2), DeviceDetectorUsbDeviceInterfaceGuid));
  EXPECT_TRUE(GuidEquals(interfaceKindGuid(0), zeroGuid()));
  // Kinds 0 and 3 lie on either side of the two mapped ones, and both give the zero GUID instead
  // of failing. In the other direction the zero GUID leads back to kind 0.
  EXPECT_TRUE(GuidEquals(interfaceKindGuid(3), zeroGuid()));
  EXPECT_EQ(interfaceGuidKind(hid), 1u);
  EXPECT_EQ(interfaceGuidKind(DeviceDetectorUsbDeviceInterfaceGuid), 2u);
  EXPECT_EQ(interfaceGuidKind(zeroGuid()), 0u);
}

// The first stored byte is 00 in a and 01 in b, which settles the order before the 01 in the last
// byte of a is reached.
TEST(GuidOrder, ComparesStoredBytes) {
  GUID a = zeroGuid(), b = zeroGuid();
  a.Data4[7] = 1;
  b.Data1 = 1; // the first stored byte on a little-endian host
  EXPECT_TRUE(GuidLess(a, b));
  EXPECT_FALSE(GuidLess(b, a));
  // A GUID must not be less than itself: ordered containers and sorts need a strict order.
  EXPECT_FALSE(GuidLess(a, a));
}

TEST(DuplicateWideString, CopiesWithTerminator) {
  wchar_t *copy = duplicateWideString(L"ab\u00E9");
  // Has to stop the test on null, because building a std::wstring from a null pointer is
  // undefined.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::wstring(copy), L"ab\u00E9");
  // The caller owns the copy and frees it with the array form of delete. Null input yields null,
  // so there is nothing to free then.
  delete[] copy;
  EXPECT_EQ(duplicateWideString(nullptr), nullptr);
}

TEST(DeviceInstance, DefaultsAndCopies) {
  DeviceInstance record;
  EXPECT_TRUE(record.path.empty());
  EXPECT_FALSE(record.nameIsFriendly);
  EXPECT_FALSE(record.removing);
  EXPECT_EQ(record.identity.vendorId, 0);
  DeviceInstance named(L"name", L"path", DeviceInterfaceKindHid, 3, 4);
  DeviceInstance copy = named;
  EXPECT_EQ(copy.name, L"name");
  EXPECT_EQ(copy.path, L"path");
  EXPECT_EQ(copy.identity.productId, 4);
}

// Neither struct overrides anything, so this compiles only as long as both bases have no pure
// virtual functions.
struct BaseOnly : DeviceDetector {};
struct SilentListener : DeviceDetectorListener {};

TEST(DeviceDetectorBase, DoesNothing) {
  BaseOnly base;
  SilentListener listener;
  const DeviceFilter filter(DeviceInterfaceKindHid, 0, 0);
  EXPECT_FALSE(base.start(&listener, &filter, 1));
  // A start that returns false must not keep the listener, or the detector would hold a pointer
  // whose owner believes it unused.
  EXPECT_EQ(base.listener, nullptr);
  DeviceInstance record;
  // Failure is INVALID_HANDLE_VALUE, as with CreateFile, so a caller testing for null would miss
  // it.
  EXPECT_EQ(base.openDevice(&record, 3, 3, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(base.releaseHandle(reinterpret_cast<HANDLE>(1)));
  // Stopping after a failed start, and destroying null, are both allowed, so cleanup code needs no
  // checks of its own.
  base.stop();
  DeviceDetector::destroy(nullptr);
  // Callbacks that are not overridden ignore everything.
  listener.deviceArrived(&record);
  listener.deviceRemoved(&record);
  listener.deviceHandleChanged(&record, nullptr, nullptr);
  listener.deviceEnumerationComplete(0);
}

} // namespace
