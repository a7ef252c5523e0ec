// Helpers shared by the unit tests beside the code.
#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Standard output of one call, caught through a pipe (the messages are far below its size).
template <typename Call>
std::string stdout_of(Call call) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(ends[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(got));
    close(ends[0]);
    return text;
}

// Scratch files live beside the test binary, in the build tree.
inline std::string scratch_file(const std::string& name) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string("./unit_tests");
    dir = dir.substr(0, dir.rfind('/')) + "/scratch";
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}
