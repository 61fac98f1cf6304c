/*
 * Flashes one firmware file into one connected device and reports the outcome through the public
 * object's signals. The private object does the work in a fixed order: check the file, connect,
 * read the device's info, patch, reset. The patch step restarts the progress counters and, for a
 * CX20805 outside companion mode, first runs a preflight that works out the progress total. It
 * then hands the file to the library, whose callback leads back into the same object during the
 * run. File info, device info and connection are shared as members, so they must be filled before
 * the patch step reads them.
 */
#include "conexantfirmwareupdater.h"

#include "conexantfirmwareupdater_p.h"

#include "CxAudioHidDev20805.h"
#include "CxSfsImage.h"
#include "CxSfsPlan.h"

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
    // For an SFS image GetPatchFileInfo is not called, so payloadBytes stays zero from here and
    // preflight() supplies the progress total instead.
    std::memset(patchInfo.get(), 0, sizeof *patchInfo);
    patchInfo->size = sizeof *patchInfo;
    patchInfo->chipFamily = 0xFFFFFFFF;
    const std::wstring path = wide(firmwarePath);
    // An SFS flash image carries no device ids: it is checked against the connected chip instead.
    const bool sfsImage = IsSfsImageFile(path.c_str());
    if (!sfsImage) {
        if (GetPatchFileInfo(path.c_str(), patchInfo.get()) != CX_STATUS_OK) {
            emit q->flashingError(FirmwareUpdater::FirmwareFileError);
            return;
        }
        // A file that matches the device in either id is taken.
        if (patchInfo->productId != device.productId && patchInfo->vendorId != device.vendorId) {
            emit q->flashingError(FirmwareUpdater::FirmwareFileError);
            return;
        }
    }

    // Drops the updater's reference from an earlier run before connecting again.
    cxDevice.reset();
    uint32_t status = 0;
    ICxAudioHidDev* connected = ConnectByVendorProduct(device.vendorId, device.productId, &status);
    // The library keeps its own reference as its current device; this one is the updater's.
    cxDevice.reset(connected, [](ICxAudioHidDev* p) {
        // A shared_ptr given a null pointer together with a deleter still calls that deleter, so a
        // failed connection ends up here with null.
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
    // The null test comes first because the status alone does not prove that a device pointer was
    // returned.
    if (!cxDevice || cxDevice->GetHidInterfaceInfo(hidInfo.get()) != CX_STATUS_OK) {
        emit q->flashingError(FirmwareUpdater::DeviceInfoUnavailable);
        emit q->flashingFinished();
        return;
    }
    // Only a CX20805 holds an SFS file system.
    if (sfsImage && hidInfo->chipType != CX_CHIP_20805) {
        emit q->flashingError(FirmwareUpdater::FirmwareFileError);
        return;
    }
    if (!upgrade(CX_PATCH_WRITE | CX_PATCH_VERIFY)) {
        emit q->flashingError(FirmwareUpdater::PatchFailed);
        emit q->flashingFinished();
        return;
    }
    // Reached only after a successful patch; after a failed one the device is left without a
    // reset.
    if (cxDevice->IsResetSupported())
        cxDevice->DeviceReset();
    emit q->flashingFinished();
}

// Returns true only if the library reports success and, in a run that only verifies, no mismatch
// was counted. Needs patchInfo, hidInfo and cxDevice as flashDevice() leaves them.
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
    // In companion mode progress() adds up the reports of both passes, so the total must cover
    // both: 1000 payload bytes become 2000, and the write pass ends at 50 percent.
    if (companionMode && write && verify)
        totalBytes *= 2;

    const std::wstring path = wide(firmwarePath);
    // A refusal here ends the run before the progress callback is set and before the patch is
    // started.
    if (hidInfo->chipType == CX_CHIP_20805 && !companionMode) {
        const CxStatus status = preflight(uint32_t(mode), path);
        if (status != CX_STATUS_OK) {
            std::wcerr << L"FAILED to start upgrade (error: " << GetStatusTextW(status) << L" )" << std::endl;
            return false;
        }
    }
    cxDevice->SetProgressCallback(this, progressCallback);
    const CxStatus status = companionMode ? cxDevice->CompanionMemoryPatch(uint32_t(mode), path.c_str(), &statistics)
                                          : cxDevice->EepromPatch(uint32_t(mode), path.c_str(), &statistics);
    // The library keeps its own reference to the device, which can therefore outlive this object;
    // the callback must not stay registered with it.
    cxDevice->SetProgressCallback(this, nullptr);

    if (status != CX_STATUS_OK) {
        CxHidDeviceInfo info;
        // Zeroed because the result of the query below is ignored and flags is read either way.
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
    // A run that only verifies counts differing blocks and still returns CX_STATUS_OK, so the
    // statistics decide. The test is for equality, not for the bit: with write also set,
    // EepromPatch() turns the first mismatch into an error status.
    if (mode == CX_PATCH_VERIFY && (!statistics.verified || statistics.mismatches != 0)) {
        std::wcerr << L"FAILED Patch verification number of errors " << statistics.mismatches << std::endl;
        return false;
    }
    return true;
}

// Goes through the same stages as EepromPatch() (image, flash info, plan) without writing to the
// flash. Each stage runs only while status is still OK, so the first failure is the one returned.
CxStatus ConexantFirmwareUpdaterPrivate::preflight(uint32_t mode, const std::wstring& path)
{
    SfsImageInfo image;
    CxSpimemInfo flash;
    SfsUpgradePlan plan;
    std::memset(&image, 0, sizeof image);
    std::memset(&flash, 0, sizeof flash);
    std::memset(&plan, 0, sizeof plan);
    CxStatus status = HandleImageFile(path.c_str(), &image);
    if (status == CX_STATUS_OK && (mode & (CX_PATCH_WRITE | CX_PATCH_VERIFY)))
        status = cxDevice->EepromPrepareForPatch();
    if (status == CX_STATUS_OK) {
        auto* spimem = static_cast<ICxAudioHidDevSpimem*>(cxDevice->QueryInterface("ICxAudioHidDevSpimem"));
        if (spimem) {
            status = spimem->SpimemInfo(&flash);
            // The interface pointer came with its own reference, which is given back as soon as
            // the info is read.
            spimem->Release();
            // A flash without a valid header is planned as the library's patch will plan it.
            if (status == CX_STATUS_CORRUPTED_FILE_SYSTEM) {
                SfsHeaderlessFlashInfo(image, &flash);
                status = CX_STATUS_OK;
            }
        }
    }
    if (status == CX_STATUS_OK) {
        const uint32_t size = cxDevice->EepromGetSize();
        // A size of 0xFFFFFFFF means unknown and skips this check; EepromPatch() refuses such a
        // flash itself. The product is formed in 64 bits so that a large block count cannot wrap
        // below the limit.
        if (size != 0xFFFFFFFF && uint64_t(image.sfsSize) * SFS_BLOCK_SIZE > size)
            status = CX_STATUS_INVALID_FILE_SIZE;
    }
    if (status == CX_STATUS_OK)
        status = PlanSfsUpgrade(mode, &image, &flash, &plan);
    if (status == CX_STATUS_OK)
        totalBytes = uint64_t(plan.totalBlocks) * SFS_BLOCK_SIZE;
    return status;
}

void ConexantFirmwareUpdaterPrivate::setProgress(int value)
{
    emit q->progressValueChanged(value);
}

// Turns a report into an overall position and returns 1 to ask the library to stop. Companion
// reports are added up; others are positions within a pass. With a total of 2000, reports of 400,
// 1000 and then 200 give 400, 1000 and 1200, since the drop to 200 makes 1000 the new base, and
// the last one shows as 60 percent.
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
    // The cap keeps the value within the announced range: 2100 bytes of 2000 would otherwise give
    // 105.
    const int32_t percent = int32_t(std::min<uint64_t>(100, bytesDone * 100 / totalBytes));
    // Outside companion mode a signal goes out only when the whole percentage changes, which
    // spares the receiver one signal per block.
    if (companionMode || percent != lastPercent)
        setProgress(percent);
    lastPercent = percent;
    lastBytesDone = bytesDone;
    return cancelRequested ? 1 : 0;
}

// Plain function for the library to call. A null context returns 0, which lets the run go on.
uint32_t progressCallback(void* context, uint32_t bytesDone, const CxPatchStatistics*)
{
    if (!context)
        return 0;
    return static_cast<ConexantFirmwareUpdaterPrivate*>(context)->progress(bytesDone);
}
