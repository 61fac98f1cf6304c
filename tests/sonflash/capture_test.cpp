// The capture of the standard streams and the Qt message handler.
#include "debugstream.h"
#include "messagehandler.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Waits for `done`, failing the test after a bounded time instead of hanging.
template <typename F>
bool waitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    // The condition is tested before the deadline, so it is tried at least once even with a limit
    // of zero. The steady clock keeps changes of the system time from shortening or stretching the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Collects delivered lines in order. The callback holds a pointer to this object, so it must
// outlive the capture; the tests declare it first for that reason. The lock is needed by anyone
// reading while other threads still write.
struct Lines {
    std::mutex lock;
    std::vector<std::string> got;
    DebugStream::Callback callback()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock);
            got.push_back(line);
        };
    }
};

using Writer = void (*)(std::ostream&);

struct WriteCase {
    const char* name;
    Writer write;
    std::vector<std::string> lines;  // delivered while installed
    std::string pending;             // delivered on destruction
};

// The cases mix block writes, single characters and formatted output, which must all feed the same
// unfinished line. In the second case "a\nb" delivers "a" and keeps "b"; then 'c' and '\n'
// complete it to "bc".
const WriteCase writeCases[] = {
    {"block with two lines, rest pending", [](std::ostream& s) { s.write("a\nb", 3); }, {"a"}, "b"},
    {"line assembled from block and chars", [](std::ostream& s) { s.write("a\nb", 3); s.put('c'); s.put('\n'); },
     {"a", "bc"}, ""},
    {"newline alone is an empty line", [](std::ostream& s) { s << "\n"; }, {""}, ""},
    {"endl delivers once", [](std::ostream& s) { s << "x" << std::endl << std::flush; }, {"x"}, ""},
    {"numbers stay in their line", [](std::ostream& s) { s << "Progress: " << 4660 << ' ' << -3 << "\n"; },
     {"Progress: 4660 -3"}, ""},
    {"padded number through the put path", [](std::ostream& s) { s << std::setw(4) << 7 << "|" << std::endl; },
     {"   7|"}, ""},
    {"several lines in one block", [](std::ostream& s) { s << "1\n2\n\n3\n"; }, {"1", "2", "", "3"}, ""},
    {"pending without newline", [](std::ostream& s) { s << "abc"; }, {}, "abc"},
};

} // namespace

TEST(Capture, LinesFromWrites)
{
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.name);
        std::ostringstream console;
        Lines lines;
        {
            DebugStream capture(console, lines.callback());
            c.write(console);
            // Compared while the capture is still installed, so an unfinished rest must not have
            // been delivered yet.
            EXPECT_EQ(lines.got, c.lines);
        }
        std::vector<std::string> all = c.lines;
        // Destruction adds one line only if something was pending. Without this condition the
        // cases ending in a newline would expect an extra empty line.
        if (!c.pending.empty())
            all.push_back(c.pending);
        EXPECT_EQ(lines.got, all);
        EXPECT_EQ(console.str(), "") << "nothing reaches the stream's own buffer while captured";
    }
}

TEST(Capture, RemovedCaptureGivesTheConsoleBack)
{
    std::ostringstream console;
    console << "before ";
    Lines lines;
    {
        DebugStream capture(console, lines.callback());
        // There is no newline, so the text is still pending when the scope ends. It must come out
        // as a line then and not slip through to the console.
        console << "abc";
    }
    console << "after" << std::endl;
    EXPECT_EQ(lines.got, std::vector<std::string>{"abc"});
    EXPECT_EQ(console.str(), "before after\n");

    // A second capture of the same stream works like the first.
    {
        DebugStream capture(console, lines.callback());
        console << "again\n";
    }
    console << "end";
    EXPECT_EQ(lines.got, (std::vector<std::string>{"abc", "again"}));
    EXPECT_EQ(console.str(), "before after\nend");
}

TEST(Capture, ClearsTheStreamErrorState)
{
    std::ostringstream console;
    // With badbit set, insertions write nothing, so the line below can arrive only if installing
    // the capture resets the state.
    console.setstate(std::ios::badbit);
    Lines lines;
    DebugStream capture(console, lines.callback());
    EXPECT_TRUE(console.good());
    console << "x\n";
    EXPECT_EQ(lines.got, std::vector<std::string>{"x"});
}

// Lines of several threads stay whole and none is lost, also while the
// capture is removed under the writers' feet.
TEST(CaptureThreaded, ManyWritersKeepTheirLinesWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::ostringstream console;
    Lines lines;
    // Held by pointer so that the test chooses the moment of removal with reset().
    auto capture = std::make_unique<DebugStream>(console, lines.callback());

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // All threads share one stream object, and each line takes several insertions. If the
        // pieces of two threads were joined into one line, the parse further down would fail.
        writers.emplace_back([t, &console] {
            for (int i = 0; i < kLines; ++i) {
                // Pieces in several writes of both kinds.
                console << "thread " << t;
                console.put(' ');
                console << "line " << i << '\n';
            }
        });
    }
    for (std::thread& w : writers)
        w.join();
    capture.reset();

    std::map<int, int> next;  // per thread: the next line number expected
    // Every line ends in a newline, so removing the capture adds no pending rest and the count is
    // exactly 8 x 2000 = 16000.
    ASSERT_EQ(lines.got.size(), size_t(kThreads * kLines));
    for (const std::string& line : lines.got) {
        int t = -1, i = -1;
        char tail = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d%c", &t, &i, &tail), 2) << line;
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    }
    EXPECT_EQ(console.str(), "");
}

namespace {

// A console that tolerates several writers, standing in for the real one.
class LockedBuffer : public std::streambuf {
public:
    // Returns a copy taken under the lock, so the test can poll while the writers go on appending.
    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock);
        return data;
    }

protected:
    // No put area is ever set, so each single character arrives here and blocks go to xsputn.
    int_type overflow(int_type ch) override
    {
        std::lock_guard<std::mutex> guard(lock);
        data.push_back(traits_type::to_char_type(ch));
        return ch;
    }
    // The whole block is appended under one lock, which keeps it together between other writers'
    // output. Returning n reports it as fully written.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> guard(lock);
        data.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex lock;
    std::string data;
};

} // namespace

TEST(CaptureThreaded, RemovalWhileOthersWrite)
{
    LockedBuffer buffer;
    std::ostream console(&buffer);
    Lines lines;
    std::atomic<bool> stop{false};
    auto capture = std::make_unique<DebugStream>(console, lines.callback());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop.load())
                console << "line\n";
        });
    }
    // Waiting for more than 100 lines makes sure the writers are busy before the capture is taken
    // away.
    const bool captured = waitUntil([&] {
        std::lock_guard<std::mutex> guard(lines.lock);
        return lines.got.size() > 100;
    });
    capture.reset();  // the writers carry on, now into the console
    // "line\n" is five characters, so more than 100 of them means the writers got past 20 lines on
    // the console after the removal.
    const bool forwarded = waitUntil([&] { return buffer.text().size() > 100; });
    // The writers are stopped and joined before the first ASSERT. A failing ASSERT returns from
    // the test, and destroying a thread that is still joinable would terminate the process.
    stop = true;
    for (std::thread& w : writers)
        w.join();
    ASSERT_TRUE(captured);
    ASSERT_TRUE(forwarded);
    for (const std::string& line : lines.got)
        EXPECT_EQ(line, "line");
    const std::string rest = buffer.text();
    // The console must start with a complete line, not with the tail of one that began under the
    // capture.
    EXPECT_EQ(rest.find("line\n"), 0u);
}

// --- Message handler ------------------------------------------------------

namespace {

// Reads what the C library's standard error receives while `body` runs.
template <typename F>
std::string captureCStderr(F body)
{
    // Text buffered earlier has to leave for the real stream first, or it would land in the
    // temporary file.
    std::fflush(stderr);
    FILE* tmp = std::tmpfile();
    // Keeps the original stream open under a second descriptor, because dup2 is about to close the
    // one it replaces.
    const int saved = dup(fileno(stderr));
    dup2(fileno(tmp), fileno(stderr));
    body();
    // Flushed again before the descriptor is put back; otherwise buffered output of the body would
    // go to the real stream and be missing from the result.
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    // The duplicated descriptor shares its file position with the temporary file, which therefore
    // stands at the end after the writes.
    std::rewind(tmp);
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, tmp)) > 0)
        out.append(buffer, n);
    std::fclose(tmp);
    return out;
}

} // namespace

TEST(MessageHandler, FormsPerType)
{
    Lines lines;
    QtMessageHandler old = qInstallMessageHandler(messageHandler);
    std::string cStderr;
    {
        // Two outputs are watched at once: std::cerr through the capture and the C library's
        // stream through the temporary file. The debug message is expected only in the second,
        // warnings and critical messages only in the first, and the info message in neither.
        DebugStream capture(std::cerr, lines.callback());
        cStderr = captureCStderr([] {
            qDebug("x");
            qWarning("x");
            qCritical("y %d", 3);
            qInfo("info is dropped");
        });
    }
    qInstallMessageHandler(old);
    EXPECT_EQ(cStderr, "Debug: x ((null):0, (null))\n");
    EXPECT_EQ(lines.got, (std::vector<std::string>{"Warning: x", "Critical: y 3"}));
}

TEST(MessageHandlerDeathTest, FatalAborts)
{
    // This style runs the test program anew for the child instead of continuing from a bare fork,
    // which matters once other threads may exist. The handler is installed inside the statement,
    // so only the child gets it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            qInstallMessageHandler(messageHandler);
            qFatal("gone");
        },
        "Fatal: gone");
}

TEST(MessageHandlerThreaded, ConcurrentWarningsStayWhole)
{
    Lines lines;
    QtMessageHandler old = qInstallMessageHandler(messageHandler);
    {
        DebugStream capture(std::cerr, lines.callback());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    qWarning("w %d %d", t, i);
            });
        for (std::thread& th : threads)
            th.join();
    }
    qInstallMessageHandler(old);
    ASSERT_EQ(lines.got.size(), 800u);
    std::set<std::string> unique(lines.got.begin(), lines.got.end());
    // The pairs of thread and index are all different, 4 x 200 = 800 of them, so a repeated line
    // would make the set smaller than the list.
    EXPECT_EQ(unique.size(), 800u);
    for (const std::string& line : lines.got)
        EXPECT_EQ(line.rfind("Warning: w ", 0), 0u) << line;
}
