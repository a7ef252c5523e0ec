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

    bool create();
    bool write_all(const uint8_t* data, size_t length);
    bool set_mode(mode_t mode);
    // A failed close, where data that did not reach the file shows up late, counts too.
    bool close_and_move_into_place();

private:
    const char* final_path_;
    int fd_ = -1;
    char temp_path_[64] = "";
};
