// Throughput of lz77_expand on a 16 MiB firmware-like image, from a coded stream in a file
// to an image file, both through the file streams as the extraction step uses them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_data.h"
#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "lz77_compress.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

constexpr size_t k_image_size = 16u * 1024 * 1024;
constexpr long k_magic_size = 4;

const std::string k_area_path = std::string(QUOR_BENCH_SCRATCH) + "/lz77_bench.kvt";
const std::string k_image_path = std::string(QUOR_BENCH_SCRATCH) + "/lz77_bench.img";

// The coded area is made once per process; the compressor takes seconds, the expander not.
bool write_coded_area() {
    static bool written = false;
    if (!written) written = save_bytes(k_area_path, make_kvt_fs_area(firmware_like_image(k_image_size, 0x51f3), false));
    return written;
}

void expand_firmware_image(benchmark::State& state) {
    if (!write_coded_area()) {
        state.SkipWithError("cannot write the coded area under the scratch folder");
        return;
    }
    file_ptr area(std::fopen(k_area_path.c_str(), "rb"));
    if (!area || std::fseek(area.get(), 0, SEEK_END) != 0) {
        state.SkipWithError("cannot read the coded area");
        return;
    }
    const uint32_t coded_length = uint32_t(std::ftell(area.get()) - k_magic_size);
    uint32_t written = 0;
    for (auto _ : state) {
        // A new file every time, as the whole-program rows have: freeing the pages of the
        // last iteration's image is the file system's work, not the expander's.
        state.PauseTiming();
        std::remove(k_image_path.c_str());
        state.ResumeTiming();
        file_ptr image(std::fopen(k_image_path.c_str(), "wb"));
        if (!image || std::fseek(area.get(), k_magic_size, SEEK_SET) != 0) {
            state.SkipWithError("cannot open the image file");
            return;
        }
        bit_file input;
        bit_file output;
        bit_file_init(&input, BIT_FILE_INPUT);
        bit_file_init(&output, BIT_FILE_OUTPUT);
        input.file = area.get();
        input.length = coded_length;
        output.file = image.get();
        lz77_expand(&input, &output);
        written = output.length;
        if (output.sum != 0) {
            state.SkipWithError("the expanded image does not sum to 0");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

BENCHMARK(expand_firmware_image)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
