// Loading time and peak memory of a firmware package and of a patch file, against the floor of
// inflating the same entries (reading the same file) alone.
#include "CxS37Patch.h"
#include "audiofwcontroller.h"
#include "image_builder.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

const quint16 kVendor = 0x1234;
const int kRuns = 50;

QByteArray imageText(const QByteArray& version, quint16 pid)
{
    // A first image with no program area shows how many bytes the version and descriptors take.
    // The area is then sized so that 5, the area and those records add up to 65536: with 100 bytes
    // of records it would be 65431. main() aborts when the loaded image has another size.
    ImageBuilder builder(0);
    builder.version(version).descriptors(0x0C, kVendor, pid);
    const int records = builder.bytes.size() - 5;
    const quint16 area = quint16(65536 - 5 - records);
    QByteArray image = ImageBuilder(area).version(version).descriptors(0x0C, kVendor, pid).bytes;
    // Program bytes do not compress like a filler would.
    QRandomGenerator random(pid);
    // The seed is the pid, so each run of the program times the same bytes while the two images
    // differ. The first 5 bytes and the records behind the area stay as built.
    for (int i = 5; i < 5 + area; ++i)
        image[i] = char(random.bounded(256));
    QByteArray text;
    // Two digits, CR and LF make four characters per byte, 262144 for the whole image.
    text.reserve(image.size() * 4);
    for (char c : image)
        text += QByteArray::number(quint8(c), 16).rightJustified(2, '0').toUpper() + "\r\n";
    return text;
}

QByteArray s37Text(int bytes)
{
    QByteArray out;
    QRandomGenerator random(7);
    for (int at = 0; at < bytes; at += 32) {
        const int n = std::min(32, bytes - at);
        // The count covers four address bytes, the data and the checksum byte: 37 for a full
        // record, written as 25. The checksum is the inverted low byte of count, address and data
        // added up.
        quint32 sum = quint32(n + 5);
        QByteArray line = "S3" + QByteArray::number(n + 5, 16).rightJustified(2, '0');
        for (int shift = 24; shift >= 0; shift -= 8) {
            sum += (quint32(at) >> shift) & 0xFF;
            line += QByteArray::number((quint32(at) >> shift) & 0xFF, 16).rightJustified(2, '0');
        }
        for (int i = 0; i < n; ++i) {
            quint8 b = quint8(random.bounded(256));
            if (b == 0x4C)  // keeps the analysis free of unsafe magic bytes
                b = 0x4D;
            // Summed after the replacement above, since the checksum must match the byte written.
            sum += b;
            line += QByteArray::number(b, 16).rightJustified(2, '0');
        }
        out += (line + QByteArray::number(~sum & 0xFF, 16).rightJustified(2, '0')).toUpper() + "\n";
    }
    return out + "S70500000000FA\n";
}

struct Timing {
    double minMs, medianMs;
};

// Best and median of the runs: the machine is shared, so the best run is the steadier figure.
Timing timeMs(const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        // Started anew in each run, so storing the previous figure is not timed.
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // With 50 runs this is index 25, the upper of the two middle values; they are not averaged.
    return {times.front(), times[times.size() / 2]};
}

// A high-water mark of this process alone, in KiB on Linux. It never falls, so the order of the
// measurements in main() matters.
long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

int main()
{
    // Keeps debug messages from being formatted and printed inside the timed work.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir dir;
    const QString src = dir.filePath("src");
    QDir().mkpath(src);
    if (!write(src + "/a_host_256B.ef", imageText("1.0,host", 0x0A31)) ||
        !write(src + "/b_client_256B.ef", imageText("1.0,client", 0x0A32)))
        return 1;
    const QString zipPath = dir.filePath("package.zip");
    const QString command = QString("%1 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                                    "[z.write(sys.argv[2]+'/'+n, n) for n in ('a_host_256B.ef','b_client_256B.ef')]; z.close()\" "
                                    "'%2' '%3'")
                                .arg(PYTHON_PROGRAM, zipPath, src);
    if (std::system(command.toLocal8Bit().constData()) != 0)
        return 1;
    const QString s37Path = dir.filePath("patch.s37");
    if (!write(s37Path, s37Text(65536)))
        return 1;

    // Taken once the inputs exist, so the memory used to generate them is already in this figure.
    const long startKiB = peakKiB();
    const Timing inflate = timeMs([&] {
        QuaZip zip(zipPath);
        zip.open(QuaZip::mdUnzip);
        for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
            QuaZipFile entry(&zip);
            entry.open(QIODevice::ReadOnly);
            const QByteArray data = entry.readAll();
            entry.close();
        }
    });
    const long inflateKiB = peakKiB();
    const Timing load = timeMs([&] {
        // A new holder per run leaves nothing loaded from the run before; its construction is part
        // of the time.
        AudioFwController holder(nullptr, kVendor, true);
        // Aborting keeps a failed or partial load from passing as a fast one.
        if (!holder.loadFirmware(zipPath) || holder.firmwareImage(2).size() != 65536)
            std::abort();
    });
    const long loadKiB = peakKiB();

    // Converted once here, outside the timed work.
    const std::wstring wide = s37Path.toStdWString();
    const Timing read = timeMs([&] {
        QFile f(s37Path);
        f.open(QIODevice::ReadOnly);
        const QByteArray all = f.readAll();
    });
    const Timing analyse = timeMs([&] {
        CxPatchFileInfo info{};
        // The structure is zeroed and given its size before each call.
        info.size = sizeof info;
        if (GetPatchFileInfo(wide.c_str(), &info) != 0 || info.payloadBytes != 65536)
            std::abort();
    });
    const long s37KiB = peakKiB();

    std::printf("package (2 x 64 KiB images as hex text, %lld bytes zipped)\n",
                static_cast<long long>(QFile(zipPath).size()));
    std::printf("  inflate alone   best %7.2f ms, median %7.2f ms\n", inflate.minMs, inflate.medianMs);
    // The ratios are taken against the floor: 6 ms over an inflate of 4 ms prints 1.50x.
    std::printf("  load package    best %7.2f ms, median %7.2f ms  (best %.2fx, median %.2fx)\n", load.minMs,
                load.medianMs, load.minMs / inflate.minMs, load.medianMs / inflate.medianMs);
    std::printf("patch file (64 KiB payload, %lld bytes)\n", static_cast<long long>(QFile(s37Path).size()));
    std::printf("  read alone      best %7.2f ms, median %7.2f ms\n", read.minMs, read.medianMs);
    std::printf("  analyse         best %7.2f ms, median %7.2f ms  (best %.2fx, median %.2fx)\n", analyse.minMs,
                analyse.medianMs, analyse.minMs / read.minMs, analyse.medianMs / read.medianMs);
    // Each figure includes the phases before it; an equal pair means the later phase stayed within
    // the peak already reached.
    std::printf("peak RSS: start %ld KiB, after inflate %ld KiB, after load %ld KiB, after patch %ld KiB\n",
                startKiB, inflateKiB, loadKiB, s37KiB);
    return 0;
}
