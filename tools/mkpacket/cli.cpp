/*
 * Messages go to stderr with the program's name in front, and most reporters return the exit value
 * so that a caller can report and return in one statement. Arguments pass through split_word
 * first, and option_value then takes the inline value or the next word.
 */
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

// Reads errno, so call it before another library call can change it.
int io_error(const char* what, const std::string& path) {
    fprintf(stderr, "%s: cannot %s '%s': %s\n", k_program, what, path.c_str(), strerror(errno));
    return EXIT_IO;
}

void report_error(const std::string& message) { fprintf(stderr, "%s: %s\n", k_program, message.c_str()); }

option_word split_word(const std::string& arg) {
    option_word word;
    word.name = arg;
    size_t equals = arg.find('=');
    // Only the first '=' splits: "--a=b=c" has the value "b=c", while "-kvt=x" stays whole as a
    // name.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        word.name = arg.substr(0, equals);
        word.value = arg.substr(equals + 1);
        word.inline_value = true;
    }
    return word;
}

int option_value(int argc, char** argv, int* i, const option_word& word, std::string* value) {
    if (word.inline_value) {
        *value = word.value;
        return EXIT_DONE;
    }
    if (*i + 1 == argc) return usage_error(word.name + " needs a value");
    const std::string next = argv[*i + 1];
    // A lone "-" is accepted as a value.
    if (next.size() > 1 && next[0] == '-')
        return usage_error(word.name + " needs a value, not the option '" + next + "' (write ./" + next +
                           " for a file of that name)");
    *value = next;
    ++*i;
    return EXIT_DONE;
}
