/*
 * Flattens a command line depth first: expand copies plain arguments, and expand_file turns one
 * file into lines that go back to expand a level deeper. Both work on one shared expansion, so
 * arguments keep their reading order, and a "--" inside a file also holds for whatever follows the
 * "@FILE" that named it. The first failure ends the walk, with earlier arguments left in *out.
 */
#include "response_files.h"

#include <cerrno>
#include <cstring>

#include "packet_builder.h"

namespace {

// Deeper than this, the files name each other in a loop.
constexpr int MAX_NESTING = 16;

// A lone "@" names no file and stays an ordinary argument.
bool is_response_file(const std::string& arg) { return arg.size() > 1 && arg[0] == '@'; }

std::string trimmed(const std::string& line) {
    const char* blanks = " \t\r";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

struct expansion {
    std::vector<std::string>* out;
    std::string* error;
    bool verbatim = false;  // after "--"
};

bool expand(expansion* e, const std::vector<std::string>& args, int depth);

bool expand_file(expansion* e, const std::string& path, int depth) {
    // Files named on the command line are at depth 0, so 16 levels are read and the 17th is
    // refused.
    if (depth == MAX_NESTING) {
        *e->error = "@" + path + ": argument files nest more than " + std::to_string(MAX_NESTING) +
                    " deep; do they name each other?";
        return false;
    }
    bytes content;
    if (!read_file(path, &content)) {
        *e->error = "cannot read '" + path + "': " + strerror(errno);
        return false;
    }
    std::vector<std::string> lines;
    std::string text(content.begin(), content.end());
    // A last line without '\n' sets start to size + 1, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        if (!line.empty() && line[0] != '#') lines.push_back(line);
        start = end + 1;
    }
    return expand(e, lines, depth + 1);
}

bool expand(expansion* e, const std::vector<std::string>& args, int depth) {
    for (const std::string& arg : args) {
        if (!e->verbatim && is_response_file(arg)) {
            if (!expand_file(e, arg.substr(1), depth)) return false;
            continue;
        }
        if (arg == "--") e->verbatim = true;
        e->out->push_back(arg);
    }
    return true;
}

}  // namespace

bool expand_response_files(const std::vector<std::string>& args, std::vector<std::string>* out, std::string* error) {
    expansion e{out, error};
    return expand(&e, args, 0);
}
