// Until the machine provides its clock: real time, as a weak definition that
// the machine's own replaces.
#include <sim/kernel_bridge.h>

namespace {
class RealClock : public sim::Clock {
public:
  uint64_t nowMs() const override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  std::chrono::nanoseconds toReal(uint64_t ms) const override { return std::chrono::milliseconds(ms); }

private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
} // namespace

__attribute__((weak)) sim::Clock &sim::clock() {
  static RealClock c;
  return c;
}
