#pragma once
// Writes one firmware image into an Avnera VMI device in boot mode: chip
// identification, image header checks, pin multiplexing and parameter block,
// download to RAM and commit in blocks of 4096 bytes, and the final reset.
// Runs on the updater's worker thread; abort() may come from any thread.

#include "avneracommand.h"

#include <QByteArray>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The end of a failed run, with one of the updater's codes 401 to 405.
class FlashingError : public std::runtime_error {
public:
    explicit FlashingError(int code) : std::runtime_error("FlashingError"), code(code) {}
    int code;
};

class Flasher : public QObject {
    Q_OBJECT
public:
    explicit Flasher(HidDevicePtr&& device);
    ~Flasher() override;

    // Ends the run at its next abort check with 401. Never cleared.
    void abort();

    static constexpr int kBlockSize = 4096;

signals:
    void flashingStarted();
    void flashingError(int code);
    void flashingFinished();
    void progressRangeChanged(int min, int max);
    void progressValueChanged(int value);

public slots:
    // One whole run, ending with exactly one of flashingFinished() or flashingError().
    void operate(QByteArray firmware, int nvmemType);

private:
    void checkAborted();
    void checkImageHeader();
    void updateProgressRange();
    void stepProgress();
    void configurePinmux();
    void checkAvailableRam();
    void programImage();
    void eraseFlash();
    void downloadToRam(int length);

    template <size_t N>
    bool writeMemory(const AvneraMemoryRecord<N>& record);
    bool writeByte(uint8_t addressLow, uint8_t addressHigh, uint8_t value);
    void writeU32(uint16_t address, uint32_t value);
    void writeU16(uint16_t address, uint16_t value);
    // A transfer that failed while the run was not aborted: the device is lost.
    void requireTransfer(bool ok);
    const char* name() const { return typeName.c_str(); }

    HidDevicePtr device;
    std::vector<uint8_t> image;
    size_t consumed = 0;  // bytes of `image` already sent
    int nvmemType = 0;
    std::string typeName;
    std::atomic<bool> aborted{false};
    int progress = 0;
    uint32_t chipId = 0;
    uint32_t chipRevision = 0;
    uint32_t deviceSize = 0;
    uint32_t pageSize = 0;
    uint32_t sectorSize = 0;
    uint16_t parameterBlockAddress = 0;
    uint16_t ramStart = 0;
    uint32_t availableRam = 0;
};
