#include "replacing_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool replacing_file::create() {
    int length = snprintf(temp_path_, sizeof temp_path_, "%s.XXXXXX", final_path_);
    if (length < 0 || size_t(length) >= sizeof temp_path_) {
        temp_path_[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    fd_ = mkstemp(temp_path_);
    // A failed attempt leaves the last name tried in the template; that file is not ours.
    if (fd_ < 0) temp_path_[0] = '\0';
    return fd_ >= 0;
}

bool replacing_file::write_all(const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd_, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// mkstemp makes the file private to its owner whatever the mode asked for later.
bool replacing_file::set_mode(mode_t mode) { return fchmod(fd_, mode) == 0; }

bool replacing_file::close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
}

bool replacing_file::move_into_place() {
    if (rename(temp_path_, final_path_) != 0) return false;
    temp_path_[0] = '\0';
    return true;
}

replacing_file::~replacing_file() {
    if (fd_ >= 0) ::close(fd_);
    if (temp_path_[0] != '\0') unlink(temp_path_);
}

// The mask can only be read by setting it; it is put back at once (one thread).
mode_t mode_after_umask(mode_t mode) {
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}
