// Throughput of one digest as the image handler computes it: md5_init, one md5_update
// over the whole payload buffer, md5_final.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench_data.h"
#include "md5/md5.h"

namespace {

void digest_whole_buffer(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const std::vector<uint8_t> payload = random_bytes(size, 0x4d443521);
    for (auto _ : state) {
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, payload.data(), uint32_t(payload.size()));
        md5_final(&ctx);
        benchmark::DoNotOptimize(ctx.digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The same bytes handed over in uneven pieces, so the block buffer is rarely aligned with
// the caller's data.
void digest_in_pieces(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const std::vector<uint8_t> payload = random_bytes(size, 0x4d443521);
    for (auto _ : state) {
        md5_context ctx;
        md5_init(&ctx);
        size_t at = 0;
        for (uint32_t piece = 1; at < size; piece = piece * 7 % 4099 + 1) {
            uint32_t n = uint32_t(size - at < piece ? size - at : piece);
            md5_update(&ctx, payload.data() + at, n);
            at += n;
        }
        md5_final(&ctx);
        benchmark::DoNotOptimize(ctx.digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

constexpr int64_t k_mib = 1024 * 1024;

// With --benchmark_repetitions, the fastest repetition: the figure least disturbed by the
// machine's other work, as the whole-program comparisons report it too.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(digest_whole_buffer)
    ->Arg(4 * k_mib)
    ->Arg(64 * k_mib)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(digest_in_pieces)->Arg(4 * k_mib)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
