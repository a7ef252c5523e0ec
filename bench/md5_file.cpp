// Prints the digest of one file the way the updater computes a payload's: the whole file
// read into one buffer, then md5_init, one md5_update, md5_final. Output: "<hex>  <name>".
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "md5/md5.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: md5_file <file>\n");
        return 2;
    }
    std::unique_ptr<FILE, file_closer> file(std::fopen(argv[1], "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return 1;
    long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return 1;
    std::unique_ptr<uint8_t[], decltype(&std::free)> data(
        static_cast<uint8_t*>(std::malloc(size_t(size) + 1)), &std::free);
    if (!data || std::fread(data.get(), 1, size_t(size), file.get()) != size_t(size)) return 1;

    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.get(), uint32_t(size));
    md5_final(&ctx);
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) std::printf("%02x", ctx.digest[i]);
    std::printf("  %s\n", argv[1]);
    return 0;
}
