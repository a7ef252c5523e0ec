// Expands a KVT_FS area ("LZ77" and the coded stream) into a file through lz77_expand, the
// way the extraction step does, without the packet and the result file around it:
//     lz_expand_file <kvt_fs-area> <image-out>
// Prints the coded bytes read, the bytes written and the word sum.
#include <cstdio>
#include <cstring>
#include <memory>

#include "lz/bit_file.h"
#include "lz/lz77.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

constexpr long k_magic_size = 4;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lz_expand_file <kvt_fs-area> <image-out>\n");
        return 2;
    }
    file_ptr area(std::fopen(argv[1], "rb"));
    if (!area || std::fseek(area.get(), 0, SEEK_END) != 0) return 1;
    long area_size = std::ftell(area.get());
    char magic[k_magic_size];
    if (area_size < k_magic_size || std::fseek(area.get(), 0, SEEK_SET) != 0 ||
        std::fread(magic, 1, sizeof magic, area.get()) != sizeof magic || std::memcmp(magic, "LZ77", 4) != 0) {
        std::fprintf(stderr, "lz_expand_file: %s is no KVT_FS area\n", argv[1]);
        return 1;
    }
    file_ptr image(std::fopen(argv[2], "wb"));
    if (!image) return 1;

    bit_file input;
    bit_file output;
    bit_file_init(&input, BIT_FILE_INPUT);
    bit_file_init(&output, BIT_FILE_OUTPUT);
    input.file = area.get();
    input.length = uint32_t(area_size - k_magic_size);
    output.file = image.get();
    lz77_expand(&input, &output);
    if (std::fclose(image.release()) != 0) return 1;

    std::printf("read %u written %u sum %08x %s\n", unsigned(input.count), unsigned(output.length),
                unsigned(output.sum), input.error_text ? input.error_text : "");
    return output.sum == 0 ? 0 : 1;
}
