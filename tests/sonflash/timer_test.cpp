// Sonflash asks for a 1 ms timer resolution at its start and gives it back at
// its end, whichever way it ends: main returning (bad options; "close" and
// "abort" end the same way) or exit() inside the option parser (help, an
// unknown option, a missing value). Each case runs the program's main in a
// process of its own.
#include "sonflashmain.h"

#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The stand-in refuses a timeEndPeriod without its timeBeginPeriod: ending
// requests until it refuses counts the open ones (and closes them).
int closeOpenRequests()
{
    int open = 0;
    while (open < 100 && timeEndPeriod(1) == TIMERR_NOERROR)
        ++open;
    return open;
}

// Registered before the program's own at-exit work, so it runs after it: the
// process ends with the number of requests left open (0 when all were given back).
void endWithOpenRequests()
{
    std::_Exit(closeOpenRequests());
}

enum : int { kNotHeldAfterMain = 50, kMainReturned = 60 };

void runSonflash(std::vector<std::string> args, bool returns)
{
    std::atexit(endWithOpenRequests);
    args.insert(args.begin(), "Sonflash");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    sonflashMain(int(args.size()), argv.data());
    if (!returns)
        std::_Exit(kMainReturned);
    // Back from main, the request is still held: it ends with the process.
    if (closeOpenRequests() != 1)
        std::_Exit(kNotHeldAfterMain);
    timeBeginPeriod(1);
    std::exit(0);
}

} // namespace

TEST(TimerResolutionTest, GivenBackOnEveryWayOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool returns;  // main returns; else the parser ends the process inside it
    };
    const Case cases[] = {
        {"help", {"--help"}, false},
        {"unknown option", {"-nonsense", "1"}, false},
        {"option without its value", {"-firmware"}, false},
        {"no complete device", {"-host-path", "x", "-firmware", "fw.zip"}, true},
        {"no firmware file", {"-host-path", "x", "-host-vid", "4d3f", "-host-pid", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(runSonflash(c.args, c.returns), ::testing::ExitedWithCode(0), "");
    }
}
