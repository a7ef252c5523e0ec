// A file under /tmp that takes its name only when it is complete. It is written under a
// fresh name, created exclusively and following no link, and renamed onto its final name at
// the end: nobody sees it half-written, a link planted at the final name is replaced and not
// followed, and a failure leaves an earlier file of that name as it was, with no temporary
// file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

class replacing_file {
public:
    explicit replacing_file(const char* final_path) : final_path_(final_path) {}
    ~replacing_file();
    replacing_file(const replacing_file&) = delete;
    replacing_file& operator=(const replacing_file&) = delete;

    // The steps fail where a plain open, write and close of the final name would have
    // failed: creating the temporary file and taking the final name are the open's part,
    // so a folder in the way or a /tmp that takes no new file are opening failures.
    bool create();
    bool write_all(const uint8_t* data, size_t length);
    bool set_mode(mode_t mode);
    // A failed close, where data that did not reach the file shows up late, is a failed write.
    bool close();
    bool move_into_place();

private:
    const char* final_path_;
    int fd_ = -1;
    char temp_path_[64] = "";
};

// The mode that a plain open creating a file with `mode` gives it: the file-creation mask
// of the process takes its bits away.
mode_t mode_after_umask(mode_t mode);
