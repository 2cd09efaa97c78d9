// The mandated cost of one applied change: one atomic owner-only whole-file write
// of a ledger, as the presenter makes it. Reads the ledger at PATH and writes
// those bytes REPETITIONS times to a file beside it, then prints the median wall
// time and the median CPU time (user + system, this thread) of one write:
//
//   ledger_write PATH [REPETITIONS]   ->   "wall_ms=… cpu_ms=… bytes=…"

#include "presentation/PrivateFiles.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: ledger_write PATH [REPETITIONS]\n", stderr);
        return 2;
    }
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    QFile source(QFile::decodeName(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fputs("ledger_write: the ledger cannot be read\n", stderr);
        return 1;
    }
    const QByteArray bytes = source.readAll();
    const QString copy = source.fileName() + QStringLiteral(".write-bench");
    std::vector<double> wall, cpu;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMs();
        ombrix::files::writeAtomically(copy, bytes);
        cpu.push_back(threadCpuMs() - cpuStart);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    QFile::remove(copy);
    std::printf("wall_ms=%.3f cpu_ms=%.3f bytes=%lld\n", median(wall), median(cpu), static_cast<long long>(bytes.size()));
    return 0;
}
