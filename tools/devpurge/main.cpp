// Stand-in for Devpurge, the maker's device uninstaller: Sonflash starts it with
// the device's vendor id and product id in decimal and relies on nothing it
// does. This one names the device on one line and exits 0. When DEVPURGE_LOG
// names a file, it first appends one line to it: the name it was started
// under and its arguments as given ("Devpurge_x86.exe 6699 2561"), so that a
// test can see which program was started and with what.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The file name the program was started under, without its folder.
std::string programName(const char* argv0)
{
    std::string name = argv0 ? argv0 : "";
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void record(int argc, char** argv)
{
    const char* path = std::getenv("DEVPURGE_LOG");
    if (!path || !*path)
        return;
    std::string line = programName(argc > 0 ? argv[0] : nullptr);
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    line += '\n';
    // One write per line: two updaters may start the stand-in at once.
    if (FILE* file = std::fopen(path, "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

} // namespace

int main(int argc, char** argv)
{
    record(argc, argv);
    unsigned long vid = 0;
    unsigned long pid = 0;
    if (argc != 3 || !parseId(argv[1], vid) || !parseId(argv[2], pid)) {
        std::fprintf(stderr, "Usage: Devpurge <vendor id> <product id> (decimal)\n");
        return 1;
    }
    std::printf("Devpurge: vendor id %lu, product id %lu\n", vid, pid);
    return 0;
}
