#pragma once

#include "conexantfirmwareupdater.h"

#include "CxAudioHidLib.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

class ConexantFirmwareUpdaterPrivate : public QObject {
public:
    ConexantFirmwareUpdaterPrivate(ConexantFirmwareUpdater* q, const DeviceDescription& device,
                                   const QString& firmwarePath);
    ~ConexantFirmwareUpdaterPrivate() override;

    void flashDevice();
    // The library's patch run: mode bit 0 write, bit 1 verify. True on success.
    bool upgrade(int mode);
    // The CX20805's checks of an SFS image against its flash before anything is written; sets the
    // progress total from the upgrade plan.
    CxStatus preflight(uint32_t mode, const std::wstring& path);
    void setProgress(int value);
    // The library's progress report: bytes done in the running pass.
    uint32_t progress(uint32_t bytesDone);

    ConexantFirmwareUpdater* q;
    QString firmwarePath;
    DeviceDescription device;
    std::unique_ptr<CxHidDeviceInfo> hidInfo;
    std::unique_ptr<CxPatchFileInfo> patchInfo;
    std::shared_ptr<ICxAudioHidDev> cxDevice;
    bool cancelRequested = false;
    int32_t lastPercent = 0;
    // Positions in bytes, kept in 64 bits so that the percentage never overflows.
    uint64_t bytesDone = 0;
    uint64_t lastBytesDone = 0;
    uint64_t totalBytes = 0;
    uint64_t bytesBase = 0;
    uint32_t lastReported = 0;
    bool companionMode = false;
};

// The library's progress callback; the context is the private part.
uint32_t progressCallback(void* context, uint32_t bytesDone, const CxPatchStatistics* statistics);
