#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int usage_error(const std::string& message) {
    fprintf(stderr, "%s: %s (see %s --help)\n", k_program, message.c_str(), k_program);
    return EXIT_USAGE;
}

int argument_error(const std::string& argument, const std::string& fault) {
    return usage_error(argument + ": " + fault);
}

int io_error(const char* what, const std::string& path) {
    fprintf(stderr, "%s: cannot %s '%s': %s\n", k_program, what, path.c_str(), strerror(errno));
    return EXIT_IO;
}

void report_error(const std::string& message) { fprintf(stderr, "%s: %s\n", k_program, message.c_str()); }
