// Benchmark: lines per second from many threads through the capture into the
// controller's queue, and the time to build and send one block of 10,000
// queued lines to a peer.
#include "flashingcontroller.h"
#include "hostlink_peer.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

using namespace hostlink;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    DeviceDescription device;
    device.devicePath = L"bench";
    device.productId = 0x1234;

    // Each thread count writes the same total, since 200000 divides evenly: 1 x 200000, 4 x 50000
    // and 16 x 12500 lines. The rates can therefore be compared directly.
    for (int threads : {1, 4, 16}) {
        ObelPeer peer;
        const int linesPerThread = 200000 / threads;
        double elapsed = 0;
        {
            // The inner scope destroys the controller before its peer, which is declared outside.
            // The elapsed time is taken before that, so tearing the controller down is not
            // measured, while starting and joining the threads is.
            FlashingController controller(nullptr, 0x4d3f, {device}, dir.filePath("none"), peer.obelName,
                                          peer.updName, true);
            const auto start = Clock::now();
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([linesPerThread, t] {
                    // Thread 0 writes 4660, which is 0x1234, the product id of the bench device;
                    // the others count up from there. Each line is several insertions and a flush,
                    // not one block.
                    for (int i = 0; i < linesPerThread; ++i)
                        std::cout << "Progress: " << 4660 + t << " " << i << std::endl;
                });
            }
            for (std::thread& w : writers)
                w.join();
            elapsed = seconds(Clock::now() - start);
        }
        std::printf("capture: %2d threads, %d lines in %.3f s: %.0f lines/s\n", threads, linesPerThread * threads,
                    elapsed, linesPerThread * threads / elapsed);
    }

    {
        ObelPeer peer;
        FlashingController controller(nullptr, 0x4d3f, {device}, dir.filePath("none"), peer.obelName, peer.updName,
                                      true);
        // The order matters through short-circuiting: command connection, then link, then a first
        // block. Having that block in already keeps it out of the timed rounds.
        if (!peer.waitForCommandConnection() || !peer.connectLink() || !peer.waitForBlocks(1)) {
            std::fprintf(stderr, "no connection\n");
            return 1;
        }
        double best = 1e9;
        for (int round = 0; round < 5; ++round) {
            // Filling the queue happens before the clock starts, so only the request and its
            // answer are timed.
            for (int i = 0; i < 10000; ++i)
                controller.queueMessage("Progress: 4660 " + QByteArray::number(i));
            // Waiting for one block more than this count means an earlier block cannot satisfy the
            // wait.
            const int before = peer.decoder.blocks.size();
            const auto start = Clock::now();
            peer.command("pendingMessagesRequest");
            if (!peer.waitForBlocks(before + 1)) {
                std::fprintf(stderr, "no block\n");
                return 1;
            }
            best = std::min(best, seconds(Clock::now() - start));
            // Exactly 10000 also shows that the previous round emptied the queue; leftovers would
            // make the second block 20000 lines long.
            if (peer.decoder.blocks.last().size() != 10000) {
                std::fprintf(stderr, "block of %d lines\n", int(peer.decoder.blocks.last().size()));
                return 1;
            }
        }
        std::printf("block: 10000 lines requested, built, sent and received in %.2f ms (best of 5)\n",
                    best * 1000);
    }
    return 0;
}
