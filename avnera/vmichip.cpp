/*
 * Reads the chip id and revision registers and looks the pair up in a table of addresses. The id
 * is checked against the two known chips, while the revision is returned as read and judged only
 * by the lookup. Failures come back as 0 or false, which the flasher turns into its error codes.
 */
#include "vmichip.h"

#include "avneralog.h"

uint32_t getChipId(const HidDevicePtr& device)
{
    uint32_t value = 0;
    if (!readChipRegister(value, device, 0x04, 0xF0, 1)) {
        AVNERA_CRITICAL("Failed trying obtain chip ID");
        return 0;
    }
    if (value == kChipAV6x01) {
        AVNERA_DEBUG("VMI AV6x01 identified");
        return kChipAV6x01;
    }
    if (value == kChipAV6x02) {
        AVNERA_DEBUG("VMI AV6x02 identified");
        return kChipAV6x02;
    }
    AVNERA_CRITICAL("Chip ID register does not match USB enumeration PID (Product ID number)");
    return 0;
}

uint32_t getChipRevision(const HidDevicePtr& device)
{
    uint32_t value = 0;
    if (!readChipRegister(value, device, 0x02, 0xF0, 1)) {
        AVNERA_CRITICAL("Failed trying obtain chip revision");
        return 0;
    }
    return value;
}

bool getChipRomEntries(uint16_t& parameterBlockAddress, uint16_t& ramStart, uint32_t chipId, uint32_t revision)
{
    struct Entry {
        uint32_t chip, revision;
        uint16_t parameterBlock, ram;
        const char* found;
    };
    static const Entry entries[] = {
        {kChipAV6x01, kRevisionC0, 0xC44A, 0xC764, "C0 VMI found"},
        {kChipAV6x01, kRevisionD0, 0xC42D, 0xD312, "D0 VMI found"},
        {kChipAV6x02, kRevisionC0, 0xC451, 0xC771, "C0 VMI found"},
        {kChipAV6x02, kRevisionD0, 0xB53A, 0xBB5C, "D0 VMI found"},
    };
    // Chip 13 with revision 3 gives 0xB53A and 0xBB5C. A new row's RAM start may be at most
    // 0xDEFF, as the flasher counts RAM up to 0xEEFF and downloads blocks of 4096 bytes.
    for (const Entry& e : entries) {
        if (e.chip == chipId && e.revision == revision) {
            parameterBlockAddress = e.parameterBlock;
            ramStart = e.ram;
            AVNERA_DEBUG("%s", e.found);
            return true;
        }
    }
    // An id that is neither chip returns false without a log line.
    if (chipId == kChipAV6x01)
        AVNERA_CRITICAL("Unsupported AV6xx1 chip version");
    else if (chipId == kChipAV6x02)
        AVNERA_CRITICAL("Unsupported AV6xx2 chip version");
    return false;
}
