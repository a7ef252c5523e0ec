/*
 * Sets up the surroundings in which the harnesses run updater code. Each input overwrites one
 * in-memory file, which the updater opens by its /proc path like any packet. Trace output is
 * dropped, and a bind mount in a separate mount namespace covers /tmp. Setup that cannot be
 * completed aborts with the errno text on standard error.
 */
#include "fuzz_input.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "packet/packet.h"

namespace {

[[noreturn]] void give_up(const char* what) {
    fprintf(stderr, "fuzz harness: %s: %s\n", what, strerror(errno));
    abort();
}

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool written = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    return written;
}

// Without root, a user namespace maps the caller to root inside it.
void enter_mount_namespace() {
    if (unshare(CLONE_NEWNS) == 0) return;
    // Read before unshare, since both ids show as the overflow id inside the new user namespace
    // until the maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) give_up("cannot enter a mount namespace");
    char map[64];
    // Without root, the kernel refuses the gid_map write below until setgroups is denied.
    write_text("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
    if (!write_text("/proc/self/uid_map", map)) give_up("cannot map the user");
    snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
    if (!write_text("/proc/self/gid_map", map)) give_up("cannot map the group");
}

}  // namespace

void silence_trace_output() {
    if (freopen("/dev/null", "w", stdout) == nullptr) give_up("cannot send standard output to /dev/null");
}

void use_private_tmp() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) give_up("cannot find the harness binary");
    self[n] = '\0';
    std::string folder = std::string(self, strrchr(self, '/') - self) + "/tmp";
    // The folder may exist from an earlier run, so the result is ignored; if it is missing, the
    // bind mount fails.
    mkdir(folder.c_str(), 0755);
    enter_mount_namespace();
    // If / is a shared mount, the bind below would otherwise spread to the machine's own /tmp.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("cannot make the mounts private");
    if (mount(folder.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) give_up("cannot bind a private /tmp");
}

packet_file::packet_file() {
    fd_ = memfd_create("packet", 0);
    if (fd_ < 0) give_up("cannot create the in-memory packet");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void packet_file::hold(const uint8_t* data, size_t size) {
    // Emptied first, so that a 10-byte input after a 50-byte one does not keep 40 old bytes.
    if (ftruncate(fd_, 0) != 0) give_up("cannot empty the in-memory packet");
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd_, data + done, size - done, off_t(done));
        if (n <= 0) give_up("cannot fill the in-memory packet");
        done += size_t(n);
    }
}

