#include "debugstream.h"

#include <cstring>
#include <vector>

// The buffer that stays in a captured stream. It forwards every write to the
// active capture or, when there is none, to the buffer the stream had before.
class DebugStreamGate : public std::basic_streambuf<char> {
public:
    explicit DebugStreamGate(std::streambuf* previous)
        : previous(previous)
    {
    }

    std::streambuf* const previous;
    DebugStream* active = nullptr;
    std::mutex lock;  // held while a write is inside the active capture

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        std::lock_guard<std::mutex> guard(lock);
        if (active) {
            const char c = traits_type::to_char_type(ch);
            active->append(&c, 1);
            return ch;
        }
        return previous ? previous->sputc(traits_type::to_char_type(ch)) : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (active) {
            if (n > 0)
                active->append(s, static_cast<std::size_t>(n));
            return n;
        }
        return previous ? previous->sputn(s, n) : 0;
    }

    int sync() override
    {
        std::lock_guard<std::mutex> guard(lock);
        // Flushing a captured stream does nothing; otherwise flush the console.
        if (active || !previous)
            return 0;
        return previous->pubsync();
    }
};

namespace {

// Gates are never freed: another thread may still be inside one when its
// last capture goes, and the stream keeps pointing at it. There is at most
// one per stream that was ever captured.
std::mutex gatesLock;
std::vector<DebugStreamGate*>* gates = new std::vector<DebugStreamGate*>;

DebugStreamGate* gateFor(std::ostream& stream)
{
    std::lock_guard<std::mutex> guard(gatesLock);
    std::streambuf* current = stream.rdbuf();
    for (DebugStreamGate* gate : *gates) {
        if (gate == current)
            return gate;
    }
    auto* gate = new DebugStreamGate(current);
    gates->push_back(gate);
    stream.rdbuf(gate);  // also clears the stream's error state
    return gate;
}

} // namespace

DebugStream::DebugStream(std::ostream& stream, Callback callback)
    : stream(&stream)
    , previous(stream.rdbuf())
    , callback(std::move(callback))
    , gate(gateFor(stream))
{
    previous = gate->previous;
    stream.clear();
    std::lock_guard<std::mutex> guard(gate->lock);
    outer = gate->active;
    gate->active = this;
}

DebugStream::~DebugStream()
{
    {
        // Once this returns no writer can be inside this capture any more.
        std::lock_guard<std::mutex> guard(gate->lock);
        if (gate->active == this) {
            gate->active = outer;
        } else {
            // Removed out of order: unlink from the chain of captures.
            for (DebugStream* c = gate->active; c; c = c->outer) {
                if (c->outer == this) {
                    c->outer = outer;
                    break;
                }
            }
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    for (auto& entry : lines) {
        if (!entry.second.empty() && callback)
            callback(entry.second);
    }
    lines.clear();
}

DebugStream::int_type DebugStream::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    append(&c, 1);
    return ch;
}

std::streamsize DebugStream::xsputn(const char* s, std::streamsize n)
{
    if (n > 0)
        append(s, static_cast<std::size_t>(n));
    return n;
}

void DebugStream::append(const char* s, std::size_t n)
{
    std::lock_guard<std::mutex> guard(lock);
    std::string& line = lines[std::this_thread::get_id()];
    const char* end = s + n;
    while (s != end) {
        const char* newline = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
        if (!newline) {
            line.append(s, end);
            break;
        }
        line.append(s, newline);
        if (callback)
            callback(line);
        line.clear();
        s = newline + 1;
    }
    if (line.empty())
        lines.erase(std::this_thread::get_id());
}
