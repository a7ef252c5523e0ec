#include "main/self_update.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "md5/md5.h"
#include "status.h"
#include "trace/trace.h"

int g_recursive = 0;
char* g_exec_argv[EXEC_ARGV_SLOTS] = {};

namespace {

constexpr mode_t STAGED_MODE = 0111;  // execute only, for owner, group and others

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using byte_buffer = std::unique_ptr<uint8_t, free_deleter>;

// The staged copy is built under a fresh name and renamed into place only when complete,
// so a link planted at /tmp/fwupd is replaced, never followed, and a failure leaves an
// existing /tmp/fwupd as it was.
class staging_file {
public:
    int open_new() {
        strcpy(temp_path_, "/tmp/fwupd.XXXXXX");
        fd_ = mkstemp(temp_path_);
        // A failed attempt leaves the last name tried in the template; that file is not ours.
        if (fd_ < 0) temp_path_[0] = '\0';
        return fd_;
    }
    bool write_all(const uint8_t* data, size_t length) {
        while (length > 0) {
            ssize_t n = write(fd_, data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            length -= size_t(n);
        }
        return true;
    }
    bool make_executable() { return fchmod(fd_, STAGED_MODE) == 0; }
    bool close_file() {
        int result = close(fd_);
        fd_ = -1;
        return result == 0;
    }
    bool move_into_place() {
        if (rename(temp_path_, FWUPD_STAGING_PATH) != 0) return false;
        temp_path_[0] = '\0';
        return true;
    }
    ~staging_file() {
        if (fd_ >= 0) close(fd_);
        if (temp_path_[0] != '\0') unlink(temp_path_);
    }

private:
    int fd_ = -1;
    char temp_path_[32] = "";
};

int stage_payload(const uint8_t* payload, size_t length) {
    staging_file staged;
    if (staged.open_new() < 0) {
        debug_trace("***E: opening %s", FWUPD_STAGING_PATH);
        return ST_FILE_WRITE;
    }
    if (!staged.write_all(payload, length)) {
        debug_trace("***E: writing %s", FWUPD_STAGING_PATH);
        return ST_FILE_WRITE;
    }
    if (!staged.make_executable()) {
        debug_trace("***E: chmod %s, errno=%d", FWUPD_STAGING_PATH, errno);
        return ST_FILE_WRITE;
    }
    // Data that fails to be stored only at the close, or a copy that cannot be put in
    // place, is a failed write all the same.
    if (!staged.close_file() || !staged.move_into_place()) {
        debug_trace("***E: writing %s", FWUPD_STAGING_PATH);
        return ST_FILE_WRITE;
    }
    return ST_OK;
}

void build_exec_argv(int argc, char** argv) {
    int passed = argc - 1 < EXEC_MAX_PASSED_ARGS ? argc - 1 : EXEC_MAX_PASSED_ARGS;
    g_exec_argv[0] = const_cast<char*>(FWUPD_STAGING_PATH);
    for (int i = 1; i <= passed; ++i) g_exec_argv[i] = argv[i];
    g_exec_argv[passed + 1] = nullptr;
}

}  // namespace

int handle_fwup_record(const mh_entry* entry, int argc, char** argv) {
    debug_trace("[fwu] handle fwup record\n");
    // A negative len asks for more than can be had and fails here.
    byte_buffer payload(static_cast<uint8_t*>(malloc(size_t(uint32_t(entry->len)))));
    if (!payload) {
        debug_trace("***E: out of memory allocating %d bytes\n", entry->len);
        return ST_NO_MEMORY;
    }
    if (seek_packet(payload_position(entry)) < 0) {
        debug_trace("[fwu] ***E: cannot seek to record, errno=%d\n", errno);
        return ST_BAD_PACKET;
    }
    if (fread(payload.get(), size_t(uint32_t(entry->len)), 1, g_fin) != 1) {
        debug_trace("[fwu] ***E: cannot read record, errno=%d\n", errno);
        return ST_BAD_PACKET;
    }

    md5_context md5;
    md5_init(&md5);
    md5_update(&md5, payload.get(), uint32_t(entry->len));
    md5_final(&md5);
    if (memcmp(md5.digest, entry->md5sum, MD5_DIGEST_SIZE) != 0) {
        debug_trace("[fwu] ***E: md5sum mismatch\n");
        return ST_BAD_PACKET;
    }

    int status = stage_payload(payload.get(), size_t(uint32_t(entry->len)));
    if (status != ST_OK) return status;

    build_exec_argv(argc, argv);
    g_recursive = 1;
    return ST_OK;
}
