#include "lz/extract.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "build_hooks.h"
#include "le32.h"
#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "options.h"
#include "replacing_file.h"
#include "packet/packet.h"
#include "status.h"
#include "trace/trace.h"

namespace {

constexpr uint8_t RESULT_RECORD_TAG = 0x05;
constexpr int RESULT_RECORD_SIZE = 9;
constexpr mode_t RESULT_FILE_MODE = 0666;  // less the file-creation mask

// The NULL that the never-set output text would print as.
const char* text_or_null(const char* text) { return text != nullptr ? text : "(null)"; }

class output_stream {
public:
    explicit output_stream(FILE* file) : file_(file) {}
    FILE* get() const { return file_; }
    // True when every byte handed to the stream reached the file; *error is then untouched.
    bool close_checked(int* error) {
        bool failed = ferror(file_) != 0;
        if (failed) *error = errno;
        if (fclose(file_) != 0 && !failed) {
            failed = true;
            *error = errno;
        }
        file_ = nullptr;
        return !failed;
    }
    ~output_stream() {
        if (file_ != nullptr) fclose(file_);
    }

private:
    FILE* file_;
};

// A plain open of the result file would have failed here: no file can be made in /tmp, or
// its name is taken by something that a file cannot replace (a folder).
int result_file_not_opened() {
    debug_trace("***E: error opening result file\n");
    return ST_FILE_WRITE;
}

int write_result_file(uint32_t image_length) {
    uint8_t record[RESULT_RECORD_SIZE];
    record[0] = RESULT_RECORD_TAG;
    memcpy(record + 1, g_kvt_header.version, 4);
    write_le32(record + 5, image_length);

    // Written under a fresh name and renamed onto the result file when complete. The record
    // is for other programs to read: it gets the mode that an open for writing would give a
    // new file, where mkstemp leaves it private to its owner.
    replacing_file result(RESULT_FILE_PATH);
    if (!result.create() || !result.set_mode(mode_after_umask(RESULT_FILE_MODE))) return result_file_not_opened();
    if (!result.write_all(record, sizeof record) || !result.close()) {
        debug_trace("***E: error writing result file\n");
        return ST_FILE_WRITE;
    }
    if (!result.move_into_place()) return result_file_not_opened();
    return ST_OK;
}

int output_not_opened() {
    debug_trace("[fwu] ***E: cannot open KVT output file '%s', errno=%d\n", g_kvt_out, errno);
    return ST_USAGE;
}

// Positions g_fin after the area's magic; a status other than ST_OK has been traced.
int open_coded_stream() {
    if (seek_packet(g_kvt_header.kvt_fs_offset) < 0) {
        debug_trace("[fwu] ***E: seek to KVT_FS packet: %d\n", errno);
        return ST_BAD_PACKET;
    }
    char magic[4];
    // A packet that simply ends here is no library failure: it shows errno 0.
    errno = 0;
    if (fread(magic, sizeof magic, 1, g_fin) != 1) {
        debug_trace("[fwu] ***E: cannot read LZ77 magic word: %d\n", errno);
        return ST_BAD_PACKET;
    }
    if (memcmp(magic, KVT_FS_MAGIC, sizeof magic) != 0) {
        debug_trace("[fwu] ***E: LZ77 not found\n");
        return ST_BAD_PACKET;
    }
    return ST_OK;
}

}  // namespace

int extract_kvt_file() {
    bit_file input;
    bit_file output;
    bit_file_init(&input, BIT_FILE_INPUT);
    bit_file_init(&output, BIT_FILE_OUTPUT);

    int status = open_coded_stream();
    if (status != ST_OK) return status;
    // In the signed build g_fin is from here on the rest of the area alone, hashed as the
    // expander takes it.
    hashed_kvt_area area;
    status = area.open(KVT_FS_MAGIC, sizeof KVT_FS_MAGIC);
    if (status != ST_OK) return status;
    input.file = g_fin;
    // Taken modulo 2^32: an area shorter than its magic leaves the limit to the end marker.
    input.length = uint32_t(g_kvt_header.kvt_fs_len) - sizeof KVT_FS_MAGIC;

    // The signed build writes a file that is to be replaced under a name of its own, and
    // gives it the output's name only once the area is known to be as signed.
    output_stream image(area.open_output(g_kvt_out));
    if (image.get() == nullptr) return output_not_opened();
    output.file = image.get();

    debug_trace("[fwu] decompressing KVT image...\n");
    lz77_expand(&input, &output);
    int write_error = 0;
    bool image_written = image.close_checked(&write_error);

    debug_trace("--- decompressed %d bytes. output len = %d\n", int(input.count), int(output.length));
    debug_trace("--- crc = %08x, err=%s,%s\n", unsigned(output.sum), text_or_null(output.error_text),
                text_or_null(input.error_text));
    // An image that did not reach the file whole is never taken, whatever its sum.
    if (!image_written) {
        debug_trace("[fwu] ***E: writing KVT output file '%s', errno=%d\n", g_kvt_out, write_error);
        return ST_FILE_WRITE;
    }
    status = area.finish_and_compare();
    if (status != ST_OK) return status;
    if (!area.place_output(g_kvt_out)) return output_not_opened();
    if (output.sum != 0) return ST_BAD_PACKET;

    return write_result_file(output.length);
}
