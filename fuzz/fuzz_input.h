// What both harnesses share: the input as a packet file that the updater's reader opens by
// name, silenced trace output, and a private /tmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Standard output goes to /dev/null: every trace message of the updater lands there.
void silence_trace_output();

// Puts the harness into a mount namespace of its own whose /tmp is a folder beside the
// harness binary, so that nothing the updater writes under /tmp reaches the machine's.
// Aborts when that cannot be had.
void use_private_tmp();

// An in-memory file that holds one input at a time; path() opens it like any file.
class packet_file {
public:
    packet_file();
    void hold(const uint8_t* data, size_t size);
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

