// Times whole programs side by side. Reads one contender per line from standard input:
//
//     name|stdout-file [written-file...]|command args...|command args...
//
// (arguments split at spaces; the commands of one line run one after the other and count
// as one run; stdout-file receives their standard output). Before every run, and outside its
// time, the stdout file and the files named after it are removed, so that every contender
// writes new files: replacing the pages of an earlier run's file is work of the file
// system that would otherwise fall on whoever opens the file inside the timed run. All
// contenders run once per round, in turn, so that a change in the machine's load falls on
// all of them alike; one first round warms the caches and is not counted. Prints
// "name fastest-seconds median-seconds" per contender. A command that fails ends the
// program with status 1 and names the contender.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct contender {
    std::string name;
    std::vector<std::string> written;  // the stdout file first
    std::vector<std::vector<std::string>> commands;
    std::vector<double> seconds;
};

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(at, start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty() || at != ' ') parts.push_back(part);
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool read_contenders(std::vector<contender>* out) {
    char line[8192];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> fields = split(text, '|');
        if (fields.size() < 3) {
            std::fprintf(stderr, "bench_compare: bad line: %s\n", text.c_str());
            return false;
        }
        std::vector<std::string> written = split(fields[1], ' ');
        if (written.empty()) {
            std::fprintf(stderr, "bench_compare: no output file: %s\n", text.c_str());
            return false;
        }
        contender c{fields[0], written, {}, {}};
        for (size_t i = 2; i < fields.size(); ++i) c.commands.push_back(split(fields[i], ' '));
        out->push_back(c);
    }
    return !out->empty();
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool run_command(const std::vector<std::string>& words, int out_fd) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool remove_written(const contender& c) {
    for (const std::string& path : c.written) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "bench_compare: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool run_once(const contender& c, double* seconds) {
    if (!remove_written(c)) return false;
    int fd = open(c.written.front().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    double start = now_seconds();
    bool ok = true;
    for (const auto& command : c.commands) ok = ok && run_command(command, fd);
    *seconds = now_seconds() - start;
    close(fd);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<contender> contenders;
    if (rounds < 1 || !read_contenders(&contenders)) {
        std::fprintf(stderr, "usage: bench_compare <rounds> < contenders\n");
        return 2;
    }
    for (int round = 0; round <= rounds; ++round) {
        for (contender& c : contenders) {
            double seconds = 0;
            if (!run_once(c, &seconds)) {
                std::fprintf(stderr, "bench_compare: '%s' failed\n", c.name.c_str());
                return 1;
            }
            if (round > 0) c.seconds.push_back(seconds);
        }
    }
    for (const contender& c : contenders) {
        double fastest = *std::min_element(c.seconds.begin(), c.seconds.end());
        std::printf("%s %.6f %.6f\n", c.name.c_str(), fastest, median(c.seconds));
    }
    return 0;
}
