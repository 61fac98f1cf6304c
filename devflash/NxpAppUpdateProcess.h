// The NXP application updater over HID reports: finds the updater interface (usage
// page 0xFFC2), reads the protocol version from indexed string 4, picks feature or
// output/input reports by it, checks the image tag and sends the image in 256-byte
// blocks of 64-byte command messages.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "AbstractUpdateProcess.h"

class NxpAppUpdateProcess final : public AbstractUpdateProcess {
public:
  enum ReportKind { InputReport = 0, OutputReport = 1, FeatureReport = 2 };
  static constexpr uint16_t kUpdaterUsagePage = 0xFFC2;
  // Bounds of one report transfer; a device that does not answer in time fails it.
  static constexpr DWORD kWriteTimeoutMs = 1000;
  static constexpr DWORD kReadTimeoutMs = 1000;
  // The block number is 16 bits wide and counts from 1.
  static constexpr uint32_t kMaxBlocks = 0xFFFF;

  NxpAppUpdateProcess();
  ~NxpAppUpdateProcess();

  bool isReady();
  bool reconnect();
  bool hasDevices() override { return isReady(); }
  bool reopenDevices() override { return reconnect(); }
  bool checkImage(const std::wstring &path) override;
  bool update(const std::wstring &path) override;
  bool abort() override { return false; } // a running update cannot be stopped

  void classifyInterfaces();
  HANDLE handleForKind(int kind) const;
  int protocolVersion();
  std::vector<uint8_t> readBuffer();
  std::vector<uint8_t> writeBuffer();
  bool writeReport(std::vector<uint8_t> &bytes);
  bool readReport(std::vector<uint8_t> &bytes);
  bool queryStatus();
  bool sendData(const uint8_t *bytes, size_t length);
  bool readData(uint8_t *destination, size_t length);

  uint32_t inputReportLength = 0;
  uint32_t outputReportLength = 0;
  uint32_t featureReportLength = 0;
  std::unordered_map<int, HANDLE> reportHandles;
  int cachedProtocolVersion = -1;

private:
  bool readyFor(int version) const;
  int transportVersion();
  bool transfer(HANDLE handle, bool write, std::vector<uint8_t> &bytes);

  HANDLE firstClassified = nullptr;
  // The last reopen failed: there is no handle to send on until one succeeds.
  bool handlesLost = false;
  // Set when the update starts, so the transport cannot change in the middle.
  bool transportFixed = false;
  int fixedVersion = -1;
};

// Reads the decimal number after "P" as the standard string-to-int conversion
// does (white space and a sign allowed); false when there is none or it does
// not fit an int.
bool parseProtocolVersion(const WCHAR *text, int &version);
