// The HID memory-access protocol: command reports on interface 0, answers as input reports, the
// device mutex and the report transfers.
#include "CxAudioHidDevice.h"

#include "CxLog.h"

#include "CxHidSdk.h"

#include <algorithm>
#include <cstring>

namespace {

// Upper bound for a report in either direction. Report lengths announced by the device are cut to
// it before they are used with the stack buffers.
constexpr uint32_t kReportBuffer = 62;

// The sum modulo 256 of the ones' complements of bytes 1 up to the one before `at`.
uint8_t checksum(const uint8_t* report, uint32_t at)
{
    uint32_t sum = 0;
    // Byte 0, the report ID, is left out. Bytes 1 to 3 of 10, 00, 05 hex give EF + FF + FA = 2E8,
    // so the result is E8.
    for (uint32_t i = 1; i < at; ++i)
        sum += uint8_t(~report[i]);
    return uint8_t(sum);
}

} // namespace

// Waits up to five seconds for the mutex kept in the record of interface 0. Each success must be
// matched by an UnlockDevice on the same thread, since Windows ties mutex ownership to the thread.
CxStatus CxAudioHidDevice::LockDevice()
{
    HANDLE mutex = interfaceCount_ > 0 ? interfaces_[0].mutex : nullptr;
    if (!mutex)
        return CX_STATUS_SYSTEM_ERROR;
    switch (WaitForSingleObject(mutex, 5000)) {
    case WAIT_OBJECT_0:
        return CX_STATUS_OK;
    case WAIT_ABANDONED:
        // The owner ended without releasing it: the mutex is ours now and UnlockDevice gives it back.
        LogMessage(CX_LOG_IO | CX_LOG_WARNING, "WaitForSingleObject(MUTEX)");
        return CX_STATUS_OK;
    // A time-out sets no Windows error code, so unlike the failed wait below it is not kept as the
    // last system error.
    case WAIT_TIMEOUT:
        LogMessage(CX_LOG_IO | CX_LOG_ERROR, "WaitForSingleObject(MUTEX, WAIT_TIMEOUT)");
        return CX_STATUS_SYSTEM_ERROR;
    default:
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "WaitForSingleObject(MUTEX, WAIT_FAILED)");
        return CX_STATUS_SYSTEM_ERROR;
    }
}

// A missing mutex counts as success here, because LockDevice fails in that case and nothing can
// have been locked.
CxStatus CxAudioHidDevice::UnlockDevice()
{
    HANDLE mutex = interfaceCount_ > 0 ? interfaces_[0].mutex : nullptr;
    if (!mutex)
        return CX_STATUS_OK;
    if (!ReleaseMutex(mutex)) {
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "ReleaseMutex(MUTEX)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    return CX_STATUS_OK;
}

// Sends one report through interface 0 and waits for its completion. Time-outs and general
// failures are counted separately: with writeRetries_ at 3, the third general failure gives up,
// while time-outs allow three rewrites and give up on the fourth.
CxStatus CxAudioHidDevice::WriteOutputReport(const uint8_t* report, uint32_t length, uint32_t* written,
                                             uint32_t delayMs)
{
    if (written)
        *written = 0;
    const CxHidDeviceInfo& itf = interfaces_[0];
    if (interfaceCount_ == 0 || itf.writeHandle == INVALID_HANDLE_VALUE || !report)
        return CX_STATUS_WRITE_ERROR;
    CxStatus status = CX_STATUS_OK;
    DWORD done = 0;
    uint32_t failures = 0;
    uint32_t rewrites = 0;
    for (;;) {
        // Each try starts with a fresh record. It and the report must stay valid until the
        // transfer has ended, so no path leaves the loop with a write pending.
        OVERLAPPED ov{};
        ov.hEvent = itf.event;
        done = 0;
        // ERROR_IO_PENDING is the usual outcome of an overlapped write. An immediate success takes
        // the same path below, where the event is already set and GetOverlappedResult delivers the
        // byte count.
        if (!WriteFile(itf.writeHandle, report, length & 0xFFFF, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
            // A write may also fail before WriteFile returns; a general failure is worth the same
            // retries then as when it is reported on completion.
            if (GetLastError() == ERROR_GEN_FAILURE && ++failures < writeRetries_) {
                LogMessage(CX_LOG_IO | CX_LOG_ERROR, "GetOverlappedResult::RetryWrite");
                Sleep(writeRetryPause_);
                continue;
            }
            LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "WriteFile");
            status = CX_STATUS_WRITE_ERROR;
            break;
        }
        // The pause lies between start and wait, so the time-out begins only after it, and every
        // retry pauses again.
        if (delayMs)
            Sleep(delayMs);
        if (WaitForSingleObject(itf.event, writeTimeout_) != WAIT_OBJECT_0) {
            // The record and the report stay in use until the cancelled write has ended.
            CancelIo(itf.writeHandle);
            GetOverlappedResult(itf.writeHandle, &ov, &done, TRUE);
            done = 0;
            if (++rewrites > writeRetries_) {
                LogMessage(CX_LOG_IO | CX_LOG_ERROR, "WriteFile(time-out)");
                status = CX_STATUS_WRITE_ERROR;
                break;
            }
            continue;
        }
        if (GetOverlappedResult(itf.writeHandle, &ov, &done, FALSE))
            break;
        if (GetLastError() == ERROR_GEN_FAILURE && ++failures < writeRetries_) {
            LogMessage(CX_LOG_IO | CX_LOG_ERROR, "GetOverlappedResult::RetryWrite");
            Sleep(writeRetryPause_);
            continue;
        }
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "GetOverlappedResult::WriteFile");
        status = CX_STATUS_WRITE_ERROR;
        break;
    }
    if (written)
        *written = done;
    return status;
}

// Reads from one interface until a report with the wanted ID arrives; others are logged and
// dropped. The time-out applies to each single read, so a stream of foreign reports can stretch
// the call to several times readTimeout_.
CxStatus CxAudioHidDevice::ReadInputReport(uint32_t interfaceIndex, uint8_t reportId, uint8_t* buffer,
                                           uint32_t length, uint32_t* read)
{
    if (read)
        *read = 0;
    // Index 3 is the highest accepted, which bounds the array access independently of the
    // interface count.
    if (interfaceIndex > 3 || int32_t(interfaceIndex) >= interfaceCount_ ||
        interfaces_[interfaceIndex].readHandle == INVALID_HANDLE_VALUE || !buffer)
        return CX_STATUS_READ_ERROR;
    const CxHidDeviceInfo& itf = interfaces_[interfaceIndex];
    CxStatus status = CX_STATUS_OK;
    DWORD done = 0;
    uint32_t attempts = 0;
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = itf.event;
        done = 0;
        if (!ReadFile(itf.readHandle, buffer, length & 0xFFFF, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
            LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "ReadFile");
            status = CX_STATUS_READ_ERROR;
            break;
        }
        if (WaitForSingleObject(itf.event, readTimeout_) != WAIT_OBJECT_0) {
            CancelIo(itf.readHandle);
            // Waits for the cancelled read to end, since until then the system may still write
            // into `buffer` and `ov`.
            GetOverlappedResult(itf.readHandle, &ov, &done, TRUE);
            // An answer that comes after its time-out must not pass for the next command's.
            HidD_FlushQueue(itf.readHandle);
            LogMessage(CX_LOG_IO | CX_LOG_ERROR, "ReadFile(time-out)");
            status = CX_STATUS_READ_ERROR;
            break;
        }
        if (GetOverlappedResult(itf.readHandle, &ov, &done, FALSE)) {
            ++attempts;
            // Windows places the report ID in the first byte. The match is tested before the
            // limit, so with a limit of 2 the third report is still accepted if it fits and fails
            // the call if it does not.
            if (done > 0 && buffer[0] == reportId)
                break;
            if (attempts > unexpectedReportLimit_) {
                LogMessage(CX_LOG_IO | CX_LOG_ERROR, "ReadInputReport: Exceeded allowed read attempts");
                status = CX_STATUS_READ_ERROR;
                break;
            }
            LogMessageNum(CX_LOG_IO, "ReadInputReport: Got unexpected report", buffer[0]);
            continue;
        }
        const DWORD error = GetLastError();
        // A removed device or a general failure ends the call at once. Other errors count against
        // the same limit as unexpected reports and the read is repeated.
        if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_GEN_FAILURE) {
            LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "GetOverlappedResult::ReadFile");
            status = CX_STATUS_READ_ERROR;
            break;
        }
        if (++attempts > unexpectedReportLimit_) {
            LogMessage(CX_LOG_IO | CX_LOG_ERROR, "ReadInputReport: Exceeded allowed read attempts");
            status = CX_STATUS_READ_ERROR;
            break;
        }
    }
    if (read)
        *read = done;
    return status;
}

CxStatus CxAudioHidDevice::ReadInputReportDefault(uint8_t reportId, uint8_t* buffer, uint32_t length,
                                                  uint32_t* read)
{
    return ReadInputReport(0, reportId, buffer, length, read);
}

// Carries out a read or write as a series of reports with at most one chunk of data each. The
// mutex is held from before the first command to after the last answer, so no other locked
// transfer can come between a command and its answer. Failed checks and a failed lock return early
// and leave the statistics untouched.
CxStatus CxAudioHidDevice::MemoryAccess(uint32_t operation, uint32_t memoryType, uint32_t flags, uint32_t address,
                                        uint32_t length, uint8_t* buffer, uint32_t size,
                                        CxPatchStatistics* statistics)
{
    const bool write = operation == CX_MEMORY_WRITE;
    // Null for an unknown memory type. All conditions below are evaluated before CheckConditions
    // sees them, so each one that uses the region tests the pointer itself.
    const CxMemoryRegion* region = memoryType < CX_MEMORY_TYPES ? &memoryMap_[memoryType] : nullptr;
    // The end of the range is computed in 64 bits: address FFFFFFFF hex with length 2 gives
    // 100000000 hex and is refused, where 32 bits would wrap to 0 and pass.
    const uint32_t checks[] = {
        chipType_ < 0 || chipType_ >= CX_CHIP_TYPES, CX_STATUS_INVALID_DEVICE_TYPE,
        signature_.memoryMap == nullptr, CX_STATUS_INVALID_OPERATION,
        operation > CX_MEMORY_WRITE, CX_STATUS_INVALID_OPERATION,
        region == nullptr, CX_STATUS_INVALID_MEMORY_TYPE,
        region && !(region->access & (write ? CX_ACCESS_WRITE : CX_ACCESS_READ)), CX_STATUS_INVALID_MEMORY_ACCESS,
        region && (address < region->firstAddress || address > region->lastAddress), CX_STATUS_INVALID_MEMORY_ADDRESS,
        length == 0, CX_STATUS_INVALID_MEMORY_ACCESS,
        region && length && uint64_t(address) + length - 1 > region->endLimit, CX_STATUS_INVALID_MEMORY_ADDRESS,
        buffer == nullptr, CX_STATUS_NULL_BUFFER,
        size == 0, CX_STATUS_ZERO_BUFFER_SIZE,
    };
    CxStatus status = CheckConditions(checks, sizeof checks / sizeof checks[0] / 2);
    if (status != CX_STATUS_OK)
        return status;
    status = LockDevice();
    if (status != CX_STATUS_OK)
        return status;

    // The lock came from this record's mutex, so interface 0 is known to exist from here on.
    const CxHidDeviceInfo& itf = interfaces_[0];
    // Answers carry no address: one that came after its read had timed out would pass for this
    // call's first answer.
    HidD_FlushQueue(itf.readHandle);
    const uint32_t layout = signature_.protocolFlags & CX_PROTOCOL_LAYOUT_MASK;
    const bool answersAll = signature_.protocolFlags & CX_PROTOCOL_ANSWERS_ALL;
    const bool withChecksum = signature_.protocolFlags & CX_PROTOCOL_CHECKSUM;
    const bool verify = write && (flags & CX_MEMORY_VERIFY);
    const uint32_t outLength = std::min<uint32_t>(itf.outputReportLength, kReportBuffer);
    const uint32_t inLength = std::min<uint32_t>(itf.inputReportLength, kReportBuffer);
    // A read is cut to the buffer size. A write keeps its full length and repeats the buffer: 4
    // bytes written over a length of 10 go out as bytes 0 to 3, 0 to 3 and 0 to 1.
    const uint32_t count = write ? length : std::min(length, size);
    // At least 1, as a chunk of 0 would keep the loop from advancing.
    const uint32_t chunkSize = std::max<uint32_t>(region->chunk, 1);

    CxPatchStatistics running;
    std::memset(&running, 0, sizeof running);
    running.size = sizeof running;
    running.operation = operation;
    running.memoryType = memoryType;
    running.requestedBytes = count;

    uint8_t report[kReportBuffer];
    uint8_t answer[kReportBuffer];
    std::memset(report, 0, sizeof report);
    report[0] = region->outputReportId;
    uint32_t done = 0;
    uint32_t at = address;
    while (done < count) {
        const uint32_t n = std::min(chunkSize, count - done);
        // Bytes a report does not set are 0.
        std::memset(report + 1, 0, sizeof report - 1);
        uint8_t command = 0;
        // Layout 0 packs 13 address bits into the command byte and byte 2: address 1234 hex gives
        // 12 and 34. The byte count is not sent.
        if (layout == 0) {
            command = uint8_t((at >> 8) & 0x1F);
            report[2] = uint8_t(at);
        } else if (region->access & CX_ACCESS_SELECTOR) {
            // Bits 1 to 3 of `flags` move to bits 3 to 5 of the command: flags 6 gives selector 3
            // and command 18 hex. Neither address nor count is sent.
            command = uint8_t(((flags >> 1) & 0x7) << 3);
        } else {
            // Layout 1 sends the count and the low 16 address bits, with bit 4 of the command
            // marking addresses from 10000 hex up: 12345 hex gives command 10, then 23 and 45.
            command = at >= 0x10000 ? 0x10 : 0x00;
            report[2] = uint8_t(n);
            report[3] = uint8_t(at >> 8);
            report[4] = uint8_t(at);
        }
        if (write)
            command |= signature_.writeBit;
        if (memoryType == 0)
            command |= signature_.type0Bit;
        if (memoryType == 3)
            command |= signature_.type3Bit;
        report[1] = command;
        if (write)
            for (uint32_t i = 0; i < n; ++i)
                report[region->outputDataOffset + i] = buffer[(done + i) % size];
        // The checksum follows directly after the n data bytes: at data offset 5 with 4 bytes it
        // is byte 9 and covers bytes 1 to 8. It has to be computed after command and data are in
        // place.
        const uint32_t checksumAt = region->outputDataOffset + n;
        if (withChecksum && checksumAt < kReportBuffer)
            report[checksumAt] = checksum(report, checksumAt);

        status = WriteOutputReport(report, outLength, nullptr, write ? region->writeDelay : region->readDelay);
        // A plain write to a chip that does not answer writes skips the read, which would
        // otherwise run into its time-out.
        const bool needAnswer = !write || answersAll || verify;
        if (status == CX_STATUS_OK && verify && !answersAll) {
            // A chip that does not answer writes is asked for the bytes by the same report as a read.
            report[1] = uint8_t(command & ~signature_.writeBit);
            // The command byte has changed, so the checksum must be computed anew. The data bytes
            // stay in the report, where the comparison below needs them.
            if (withChecksum && checksumAt < kReportBuffer)
                report[checksumAt] = checksum(report, checksumAt);
            status = WriteOutputReport(report, outLength, nullptr, region->readDelay);
            report[1] = command;
        }
        // Cleared for each chunk, so that a short answer leaves zeros and not bytes of the chunk
        // before.
        std::memset(answer, 0, sizeof answer);
        if (status == CX_STATUS_OK && needAnswer)
            status = ReadInputReportDefault(region->inputReportId, answer, inLength, nullptr);

        running.lastLength = 0;
        // During the transfer these addresses describe the current chunk, for the callback; the
        // final statistics replace them with the whole range.
        running.firstAddress = at;
        running.lastAddress = at + n - 1;
        if (status != CX_STATUS_OK) {
            running.bytesLeft = count - done;
            break;
        }
        const uint8_t* sent = report + region->outputDataOffset;
        const uint8_t* got = answer + region->inputDataOffset;
        if (!write)
            std::memcpy(buffer + done, got, n);
        // Differences are counted but do not change the status: a verified write with mismatches
        // still returns OK, and the caller sees them in the statistics.
        if (verify) {
            // The byte read back stands at the answer's data offset, where a read's data would.
            for (uint32_t i = 0; i < n; ++i) {
                const bool differs = sent[i] != got[i];
                if (differs) {
                    ++running.mismatches;
                    ++running.failedBytes;
                }
                // Only the first CX_STATISTICS_BYTES of a chunk are listed, and each chunk
                // overwrites the list, while the mismatch counts run over all chunks.
                if (i < CX_STATISTICS_BYTES)
                    running.comparisons[i] = CxByteComparison{differs ? 1u : 0u, at + i, sent[i], got[i], {0, 0}};
            }
            running.verified = 1;
        }
        done += n;
        at += n;
        running.bytesDone = done;
        running.bytesLeft = count - done;
        running.lastLength = n;
        std::memset(running.lastData, 0, sizeof running.lastData);
        std::memcpy(running.lastData, write ? sent : got, std::min<uint32_t>(n, CX_STATISTICS_BYTES));
        // Called after the chunk has been counted and with the mutex still held. A non-zero result
        // stops the transfer; what was already moved stays moved and is included in bytesDone.
        if (ioCallback_ && ioCallback_(callbackContext_, done, &running) != 0) {
            status = CX_STATUS_ABORTED;
            break;
        }
    }

    if (statistics) {
        running.firstAddress = address;
        running.lastAddress = address + done - 1;
        // The caller states the size of its record beforehand. No more than that is copied and the
        // stated size is preserved, so a shorter record receives just the leading fields.
        const uint32_t n = std::min<uint32_t>(statistics->size, sizeof running);
        running.size = statistics->size;
        std::memcpy(statistics, &running, n);
    }
    const CxStatus unlocked = UnlockDevice();
    // An error of the transfer takes precedence; a failed unlock shows only when the transfer
    // itself succeeded.
    return status != CX_STATUS_OK ? status : unlocked;
}
