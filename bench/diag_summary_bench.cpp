// Summary reads of a node's log: the tail of a 100,000-line log file filtered to the default 300
// lines (and to the largest limit, 2,000), as GET /logs answers them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "diag/logs.hpp"

namespace {

// A log shaped like a busy host's: every third line a statistics line, some lines with secrets.
const std::filesystem::path& logFile() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("diag-bench-" + std::to_string(::getpid()) + ".log");
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 100000; ++i) {
            out << "time=2026-12-15T11:19:31." << (i % 1000) << "+08:00 level=INFO msg=\"";
            switch (i % 6) {
                case 0: case 3: out << "[video-tx] sent=" << i << " fps=30 kbps=8000 loss=0.00 rtt=3ms"; break;
                case 1: out << "[host] request from 10.0.0." << (i % 250) << " POST /connect"; break;
                case 2: out << "[viewer-session] state connected Authorization: Bearer tok" << i; break;
                case 4: out << "[adapt] bitrate " << 4000 + i % 4000 << " kbps"; break;
                default: out << "[viewer] invite corvantis://10.0.0.2:41234?fp=ab&token=x" << i; break;
            }
            out << "\"\n";
        }
        return p;
    }();
    return path;
}

void BM_SummaryOf100kLineLog(benchmark::State& state) {
    const auto& path = logFile();
    const int limit = static_cast<int>(state.range(0));
    std::size_t total = 0;
    for (auto _ : state) {
        auto read = corvantis::diag::ReadLinesFromFile(path, "summary", limit);
        total = read.total;
        benchmark::DoNotOptimize(read);
    }
    state.counters["linesRead"] = static_cast<double>(total);
}
BENCHMARK(BM_SummaryOf100kLineLog)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_RawOf100kLineLog(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(corvantis::diag::ReadLinesFromFile(logFile(), "raw", 2000));
}
BENCHMARK(BM_RawOf100kLineLog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(logFile());
    return 0;
}
