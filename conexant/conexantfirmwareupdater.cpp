#include "conexantfirmwareupdater.h"

#include "conexantfirmwareupdater_p.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

namespace {

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

} // namespace

ConexantFirmwareUpdater::ConexantFirmwareUpdater(QObject* parent, const DeviceDescription& device,
                                                 const QString& firmwarePath)
    : FirmwareUpdater(parent)
    , d(new ConexantFirmwareUpdaterPrivate(this, device, firmwarePath))
{
}

ConexantFirmwareUpdater::~ConexantFirmwareUpdater() = default;

void ConexantFirmwareUpdater::flashDevice()
{
    d->flashDevice();
}

ConexantFirmwareUpdaterPrivate::ConexantFirmwareUpdaterPrivate(ConexantFirmwareUpdater* q,
                                                               const DeviceDescription& device,
                                                               const QString& firmwarePath)
    : QObject(q)
    , q(q)
    , firmwarePath(firmwarePath)
    , device(device)
{
}

ConexantFirmwareUpdaterPrivate::~ConexantFirmwareUpdaterPrivate() = default;

void ConexantFirmwareUpdaterPrivate::flashDevice()
{
    patchInfo.reset(new CxPatchFileInfo);
    std::memset(patchInfo.get(), 0, sizeof *patchInfo);
    patchInfo->size = sizeof *patchInfo;
    patchInfo->chipFamily = 0xFFFFFFFF;
    const std::wstring path = wide(firmwarePath);
    if (GetPatchFileInfo(path.c_str(), patchInfo.get()) != CX_STATUS_OK) {
        emit q->flashingError(FirmwareUpdater::FirmwareFileError);
        return;
    }
    // A file that matches the device in either id is taken.
    if (patchInfo->productId != device.productId && patchInfo->vendorId != device.vendorId) {
        emit q->flashingError(FirmwareUpdater::FirmwareFileError);
        return;
    }

    cxDevice.reset();
    uint32_t status = 0;
    ICxAudioHidDev* connected = ConnectByVendorProduct(device.vendorId, device.productId, &status);
    // The library keeps its own reference as its current device; this one is the updater's.
    cxDevice.reset(connected, [](ICxAudioHidDev* p) {
        if (p)
            p->Release();
    });
    if (status != CX_STATUS_OK) {
        emit q->flashingError(FirmwareUpdater::DeviceNotConnected);
        emit q->flashingFinished();
        return;
    }
    hidInfo.reset(new CxHidDeviceInfo);
    std::memset(hidInfo.get(), 0, sizeof *hidInfo);
    if (!cxDevice || cxDevice->GetHidInterfaceInfo(hidInfo.get()) != CX_STATUS_OK) {
        emit q->flashingError(FirmwareUpdater::DeviceInfoUnavailable);
        emit q->flashingFinished();
        return;
    }
    if (!upgrade(CX_PATCH_WRITE | CX_PATCH_VERIFY)) {
        emit q->flashingError(FirmwareUpdater::PatchFailed);
        emit q->flashingFinished();
        return;
    }
    if (cxDevice->IsResetSupported())
        cxDevice->DeviceReset();
    emit q->flashingFinished();
}

bool ConexantFirmwareUpdaterPrivate::upgrade(int mode)
{
    CxPatchStatistics statistics;
    std::memset(&statistics, 0, sizeof statistics);
    statistics.size = sizeof statistics;
    const bool write = mode & CX_PATCH_WRITE;
    const bool verify = mode & CX_PATCH_VERIFY;

    emit q->progressRangeChanged(0, 100);
    emit q->progressValueChanged(0);
    lastPercent = 0;
    bytesDone = 0;
    lastBytesDone = 0;
    bytesBase = 0;
    lastReported = 0;
    totalBytes = patchInfo->payloadBytes;
    if (companionMode && write && verify)
        totalBytes *= 2;

    const std::wstring path = wide(firmwarePath);
    cxDevice->SetProgressCallback(this, progressCallback);
    const CxStatus status = companionMode ? cxDevice->CompanionMemoryPatch(uint32_t(mode), path.c_str(), &statistics)
                                          : cxDevice->EepromPatch(uint32_t(mode), path.c_str(), &statistics);
    cxDevice->SetProgressCallback(this, nullptr);

    if (status != CX_STATUS_OK) {
        CxHidDeviceInfo info;
        std::memset(&info, 0, sizeof info);
        cxDevice->GetHidInterfaceInfo(&info);
        if (status == CX_STATUS_PATCH_SIZE_CONFLICT && (info.flags & CX_DEVICE_FLAG_RETYPED)) {
            std::wcerr << L"FAILED to handle patch file: existing version of firmware DOES NOT support "
                          L"upgrade/verification using USB.\r\n";
            std::wcerr.flush();
            return false;
        }
        std::wcerr << L"FAILED to handle patch file (error: " << GetStatusTextW(status) << L" )" << std::endl;
        std::wcerr << L"FAILURE Upgrade firmware : (" << GetStatusTextW(status) << L") ";
        std::wcerr.flush();
        return false;
    }
    if (mode == CX_PATCH_VERIFY && (!statistics.verified || statistics.mismatches != 0)) {
        std::wcerr << L"FAILED Patch verification number of errors " << statistics.mismatches << std::endl;
        return false;
    }
    return true;
}

void ConexantFirmwareUpdaterPrivate::setProgress(int value)
{
    emit q->progressValueChanged(value);
}

uint32_t ConexantFirmwareUpdaterPrivate::progress(uint32_t reported)
{
    if (companionMode) {
        bytesDone += reported;
    } else {
        // A pass that counts from the start again continues from where the previous one ended.
        if (reported < lastReported)
            bytesBase = bytesDone;
        bytesDone = bytesBase + reported;
    }
    lastReported = reported;
    // Without a total there is nothing to tell the position against.
    if (totalBytes == 0)
        return cancelRequested ? 1 : 0;
    const int32_t percent = int32_t(std::min<uint64_t>(100, bytesDone * 100 / totalBytes));
    if (companionMode || percent != lastPercent)
        setProgress(percent);
    lastPercent = percent;
    lastBytesDone = bytesDone;
    return cancelRequested ? 1 : 0;
}

uint32_t progressCallback(void* context, uint32_t bytesDone, const CxPatchStatistics*)
{
    if (!context)
        return 0;
    return static_cast<ConexantFirmwareUpdaterPrivate*>(context)->progress(bytesDone);
}
