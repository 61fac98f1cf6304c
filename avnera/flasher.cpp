/*
 * Programs one image in a single run of operate(): identify the chip, check the image header, set
 * up pins and parameter block, erase for memory type 1, then download and commit block by block
 * and reset. The steps share members, so their order matters: the sizes and addresses found by
 * checkImageHeader() feed the later ones. A failing step throws FlashingError, which operate()
 * catches and reports as a signal after cleaning up. After an erase or a commit only the transfer
 * itself is checked, and a fixed pause follows.
 */
#include "flasher.h"

#include "avneralog.h"
#include "vmichip.h"

#include <windows.h>
#include <timeapi.h>

#include <algorithm>

namespace {

// The download pauses are 20 ms: with the system's default tick a wait would
// last a tick and more. The request is counted, so a caller's own stays.
class FineTimerResolution {
public:
    FineTimerResolution() : active(timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~FineTimerResolution()
    {
        // timeEndPeriod() must match a successful timeBeginPeriod() one for one, so a refused
        // request is not ended; a copy of this object would end it twice.
        if (active)
            timeEndPeriod(1);
    }
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;

private:
    bool active;
};

// Code 1 stands for the unit itself, each further code doubles it, and 0 gives 0. With unit 128,
// code 10 gives 128 << 9 = 65536.
uint32_t sizeFromCode(uint32_t code, uint32_t unit)
{
    return code == 0 ? 0 : unit << (code - 1);
}

// Rounds up without forming a + b - 1, which could overflow: 4097 by 4096 gives 2. `b` must not be
// 0.
uint32_t ceilDiv(uint32_t a, uint32_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

Flasher::Flasher(HidDevicePtr&& device) : device(std::move(device)) {}

Flasher::~Flasher() = default;

void Flasher::abort()
{
    aborted.store(true);
}

void Flasher::operate(QByteArray firmware, int nvmemType)
{
    image.assign(firmware.constBegin(), firmware.constEnd());
    consumed = 0;
    this->nvmemType = nvmemType;
    // Kept until the timer request and the device are given up, so flashingError() goes out after
    // the cleanup, whereas flashingFinished() is emitted before it.
    int failure = 0;
    {
        FineTimerResolution resolution;
        try {
            if (!device)
                throw FlashingError(401);
            if (image.empty())
                throw FlashingError(402);
            checkAborted();
            chipId = getChipId(device);
            chipRevision = getChipRevision(device);
            typeName = chipId == kChipAV6x01 ? "host" : "client";
            AVNERA_DEBUG("Device type = %s, chip id = %d ", name(), int(chipId));
            AVNERA_DEBUG("Device type = %s, chip major revision = %d", name(), int(chipRevision));
            // Both readers report failure as 0. A revision that was read but is not supported
            // passes here and ends with 405 in checkImageHeader().
            if (chipId == 0 || chipRevision == 0)
                throw FlashingError(403);
            checkImageHeader();
            updateProgressRange();
            stepProgress();
            configurePinmux();
            stepProgress();
            checkAvailableRam();
            stepProgress();
            programImage();
            stepProgress();
            checkAborted();
            // The image is already committed by now, so a failed reset is only logged and the run
            // still counts as finished.
            if (!avneraSendCommandByte(device, kAvneraResetCommand))
                AVNERA_WARNING("Cannot send reset command... type = %s", name());
            stepProgress();
            emit flashingFinished();
        } catch (const FlashingError& error) {
            failure = error.code;
        }
    }
    // Dropping the device limits the object to one run: another operate() would end with 401.
    device.reset();
    image.clear();
    image.shrink_to_fit();
    typeName.clear();
    if (failure != 0)
        emit flashingError(failure);
}

void Flasher::checkAborted()
{
    if (aborted.load())
        throw FlashingError(401);
}

void Flasher::requireTransfer(bool ok)
{
    if (ok)
        return;
    // Checked first so that a transfer failing after an abort ends without the critical log line;
    // the code is 401 either way.
    checkAborted();
    AVNERA_CRITICAL("%s: ERROR: Transfer to the device failed", name());
    throw FlashingError(401);
}

void Flasher::checkImageHeader()
{
    const uint32_t size = uint32_t(image.size());
    const uint8_t b0 = image[0];
    const uint8_t b1 = image.size() > 1 ? image[1] : 0;
    AVNERA_DEBUG("%s: Firmware size is %lu", name(), static_cast<unsigned long>(size));
    AVNERA_DEBUG("%s: Start programming at 0x%.4X", name(), 0u);
    // A low nibble of 0 gives size 0, and the test below then refuses the image whatever its
    // length. A first byte of 0x5A means a 65536-byte device with 64-byte pages.
    deviceSize = sizeFromCode(b0 & 0x0F, 128);
    AVNERA_DEBUG("%s device size = %d", name(), int(deviceSize));
    if (size > deviceSize) {
        AVNERA_CRITICAL("%s: ERROR: File size is larger than available device memory!", name());
        throw FlashingError(404);
    }
    // Type 1 uses four bits and takes code 0 as a page size of 1; other types use three bits and
    // get 0 for it.
    if (nvmemType == 1) {
        const uint32_t code = (b0 >> 4) & 0x0F;
        pageSize = code == 0 ? 1 : sizeFromCode(code, 4);
    } else {
        pageSize = sizeFromCode((b0 >> 4) & 0x07, 4);
    }
    AVNERA_DEBUG("%s: page size = %d", name(), int(pageSize));
    sectorSize = nvmemType == 1 ? sizeFromCode(b1 & 0x0F, 128) : 0;
    AVNERA_DEBUG("%s: sector size = %d", name(), int(sectorSize));
    // Flash is erased sector by sector: without a sector size there is no
    // erase to make, and programming over unerased flash would corrupt it.
    if (nvmemType == 1 && sectorSize == 0) {
        AVNERA_CRITICAL("%s: ERROR: Sector size is 0", name());
        throw FlashingError(404);
    }
    if (!getChipRomEntries(parameterBlockAddress, ramStart, chipId, chipRevision)) {
        AVNERA_CRITICAL("%s: ERROR: Unsupported chip", name());
        throw FlashingError(405);
    }
}

void Flasher::updateProgressRange()
{
    const uint32_t size = uint32_t(image.size());
    // The 9 fixed steps are five in operate(), three in configurePinmux() and one at the end of
    // programImage(). Each block adds one per chunk plus five, each erased sector four, so adding
    // or removing a stepProgress() call needs the same change here.
    uint32_t steps = 9;
    for (uint32_t offset = 0; offset < size; offset += kBlockSize) {
        const uint32_t block = std::min<uint32_t>(kBlockSize, size - offset);
        steps += ceilDiv(block, kAvneraDownloadChunk) + 5;
    }
    if (nvmemType == 1)
        steps += 4 * ceilDiv(size, sectorSize);
    emit progressRangeChanged(0, int(steps));
}

void Flasher::stepProgress()
{
    ++progress;
    emit progressValueChanged(progress);
}

// Returns true or throws, so callers need not look at the result.
template <size_t N>
bool Flasher::writeMemory(const AvneraMemoryRecord<N>& record)
{
    checkAborted();
    const bool ok = avneraWriteMemory(device, record);
    requireTransfer(ok);
    return ok;
}

bool Flasher::writeByte(uint8_t addressLow, uint8_t addressHigh, uint8_t value)
{
    return writeMemory(AvneraMemoryRecord<1>{uint16_t(addressLow | (addressHigh << 8)), {value}});
}

void Flasher::writeU32(uint16_t address, uint32_t value)
{
    writeMemory(AvneraMemoryRecord<4>{
        address, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}});
}

void Flasher::writeU16(uint16_t address, uint16_t value)
{
    writeMemory(AvneraMemoryRecord<2>{address, {uint8_t(value), uint8_t(value >> 8)}});
}

void Flasher::configurePinmux()
{
    const uint16_t p = parameterBlockAddress;
    AVNERA_DEBUG("%s: Configuring the PINMUX ...", name());
    if (nvmemType == 1)
        writeMemory(AvneraMemoryRecord<2>{0xF0E1, {0x50, 0x05}});
    else if (chipId == kChipAV6x01)
        writeByte(0xE2, 0xF0, 0x0A);
    else if (chipId == kChipAV6x02)
        writeByte(0xE1, 0xF0, 0xA0);
    stepProgress();
    writeMemory(AvneraMemoryRecord<1>{uint16_t(p + ParamNvmemType), {uint8_t(nvmemType)}});
    stepProgress();
    writeU32(uint16_t(p + ParamSectorSize), sectorSize);
    stepProgress();
    // Bits 4-5 of image byte 1 stay where they are.
    const uint8_t flags = (image.size() > 1 ? image[1] : 0) & 0x30;
    writeMemory(AvneraMemoryRecord<7>{uint16_t(p + ParamDeviceSize),
                                      {uint8_t(deviceSize), uint8_t(deviceSize >> 8), uint8_t(deviceSize >> 16),
                                       uint8_t(deviceSize >> 24), flags, uint8_t(pageSize), uint8_t(pageSize >> 8)}});
}

void Flasher::checkAvailableRam()
{
    // Used only for the log; the split is fixed by kBlockSize. The highest RAM start in the chip
    // table, 0xD312, leaves 7149 bytes, so a 4096-byte block fits.
    availableRam = 0xEEFFu - ramStart;
    AVNERA_DEBUG("%s: Available RAM for download is %d bytes", name(), int(availableRam));
    if (image.size() > availableRam)
        AVNERA_DEBUG("%s: Splitting image into multiple downloads", name());
}

void Flasher::programImage()
{
    const uint16_t p = parameterBlockAddress;
    const uint32_t size = uint32_t(image.size());
    if (chipRevision == kRevisionC0)
        writeByte(0xA7, 0xC0, 0x00);
    if (nvmemType == 1)
        eraseFlash();
    AVNERA_DEBUG("%s: Start programming at address 0x%.4X", name(), 0u);
    uint32_t target = 0;
    uint32_t offset = 0;
    while (offset < size) {
        // downloadToRam() advances `consumed` in step with `offset`, so an image of 10000 bytes
        // goes out as 4096, 4096 and 1808.
        const uint32_t block = std::min<uint32_t>(kBlockSize, uint32_t(image.size() - consumed));
        AVNERA_DEBUG("%s: Downloading DATA to RAM", name());
        downloadToRam(int(block));
        AVNERA_DEBUG("%s: Resetting structure parameters", name());
        // The fields must be set before the commit that uses them. After an erase they still hold
        // the last sector's address and a length of 1.
        writeU32(uint16_t(p + ParamTargetAddress), target);
        stepProgress();
        writeU16(uint16_t(p + ParamRamAddress), ramStart);
        stepProgress();
        writeU16(uint16_t(p + ParamLength), uint16_t(block));
        stepProgress();
        writeU16(uint16_t(p + ParamReserved), 0);
        checkAborted();
        AVNERA_DEBUG("%s: Committing RAM starting at 0x%.4X", name(), unsigned(target));
        requireTransfer(sendVmiCommandByte(device, kAvneraCommitCommand));
        stepProgress();
        offset += block;
        target += block;
        Sleep(nvmemType == 1 ? 50 : 1000);
        stepProgress();
    }
    stepProgress();
    Sleep(2000);
}

void Flasher::downloadToRam(int length)
{
    int offset = 0;
    while (offset < length) {
        // Bounded by the rest of the image, not by `length`, so kBlockSize has to be a multiple of
        // the chunk size or a chunk would run into the next block.
        const size_t chunk = std::min(kAvneraDownloadChunk, image.size() - consumed);
        checkAborted();
        AbstractHidDevice::Buffer buffer = device->getReportBuffer(2);
        // A feature report too short for the chunk cannot carry it: nothing is sent.
        const bool fits = buffer && buffer->size() >= kAvneraDownloadHeaderLength + chunk;
        if (fits) {
            uint8_t* out = buffer->data();
            // The position within the current block, low byte first; it starts at 0 again for each
            // block.
            out[0] = uint8_t(offset);
            out[1] = uint8_t(offset >> 8);
            out[2] = 0x00;
            out[3] = 0x00;
            out[4] = 0x00;
            out[5] = 0x01;
            std::copy(image.begin() + long(consumed), image.begin() + long(consumed + chunk),
                      out + kAvneraDownloadHeaderLength);
        }
        checkAborted();
        // A buffer that does not fit skips setFeature() and counts as a failed transfer, ending
        // the run before `consumed` moves on.
        requireTransfer(fits && device->setFeature(kAvneraDownloadReportId, buffer).get().success);
        buffer.reset();
        stepProgress();
        consumed += chunk;
        Sleep(20);
        offset += int(chunk);
    }
}

void Flasher::eraseFlash()
{
    const uint16_t p = parameterBlockAddress;
    const uint32_t size = uint32_t(image.size());
    static const uint8_t eraseArguments[4] = {0x0C, 0x00, 0x00, 0x00};
    // The loop ends only because checkImageHeader() refuses a sector size of 0 for type 1. With
    // 4096-byte sectors, 10000 bytes are erased at 0, 4096 and 8192, which takes 12 seconds in
    // pauses alone.
    for (uint32_t address = 0; address < size; address += sectorSize) {
        writeU32(uint16_t(p + ParamTargetAddress), address);
        stepProgress();
        writeMemory(AvneraMemoryRecord<2>{uint16_t(p + ParamLength), {0x01, 0x00}});
        stepProgress();
        AVNERA_DEBUG("%s: Erasing Flash starting at 0x%.4X", name(), unsigned(address));
        checkAborted();
        requireTransfer(avneraSendWriteCommand(device, eraseArguments, sizeof eraseArguments));
        stepProgress();
        // An abort during this pause is noticed only at the next check after it.
        Sleep(4000);
        stepProgress();
    }
}
