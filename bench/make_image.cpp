// Writes benchmark input files: make_image firmware|random|erased <size-bytes> <seed> <file>
// ("erased": all 0xFF, as cleared flash reads).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_data.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_image firmware|random|erased <size> <seed> <file>\n");
        return 2;
    }
    // Base 0 takes decimal, 0x hexadecimal and leading-zero octal alike: 0x1000 is 4096 and 010 is
    // 8.
    size_t size = std::strtoull(argv[2], nullptr, 0);
    uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 0));
    std::vector<uint8_t> data;
    // A firmware size that is not a multiple of 4 fails this test, matches no other kind and ends
    // in the error branch, since the image's closing sum word needs whole words.
    if (std::strcmp(argv[1], "firmware") == 0 && size % 4 == 0) data = firmware_like_image(size, seed);
    else if (std::strcmp(argv[1], "random") == 0) data = random_bytes(size, seed);
    else if (std::strcmp(argv[1], "erased") == 0) data.assign(size, 0xff);
    else {
        std::fprintf(stderr, "make_image: unknown kind or size not a multiple of 4\n");
        return 2;
    }
    return save_bytes(argv[4], data) ? 0 : 1;
}
