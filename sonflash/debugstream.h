#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>

class DebugStreamGate;

// Captures what is written to a standard stream (std::cout, std::cerr) and
// hands each complete line, without its newline, to a callback instead of the
// console. While installed nothing of the stream reaches the previous buffer;
// on destruction unfinished lines are handed over and the stream writes to
// the console again.
//
// The stream is written from several threads. Each thread assembles its own
// line, so lines of different threads never mix, and appends and hand-overs
// run one at a time. The capture reaches the stream through a gate buffer
// that stays installed for the rest of the process: a thread that is writing
// while the capture is removed finishes its write on the gate, never on a
// destroyed capture, and writes after that go straight to the previous buffer.
class DebugStream : public std::basic_streambuf<char> {
public:
    using Callback = std::function<void(const std::string&)>;

    DebugStream(std::ostream& stream, Callback callback);
    ~DebugStream() override;

    DebugStream(const DebugStream&) = delete;
    DebugStream& operator=(const DebugStream&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    friend class DebugStreamGate;

    void append(const char* s, std::size_t n);

    std::ostream* stream;
    std::streambuf* previous;  // the stream's buffer when this capture was made
    // Lines being assembled, one per writing thread.
    std::unordered_map<std::thread::id, std::string> lines;
    Callback callback;
    DebugStreamGate* gate;
    DebugStream* outer;        // capture that was active on the gate before this one
    std::mutex lock;           // guards `lines` and the hand-over
};
