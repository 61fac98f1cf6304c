// Stand-in for Devpurge, the maker's device uninstaller: Sonflash starts it with
// the device's vendor id and product id in decimal and relies on nothing it
// does. This one names the device on one line and exits 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool parseId(const char* text, unsigned long& value)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= 0xFFFF;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long vid = 0;
    unsigned long pid = 0;
    if (argc != 3 || !parseId(argv[1], vid) || !parseId(argv[2], pid)) {
        std::fprintf(stderr, "Usage: Devpurge <vendor id> <product id> (decimal)\n");
        return 1;
    }
    std::printf("Devpurge: vendor id %lu, product id %lu\n", vid, pid);
    return 0;
}
