/*
 * Parses single options into a fwupd_options, g_options being the run's own. Values after '=' are
 * kept as pointers into the argument, so it must outlive them; a repeated option overwrites the
 * earlier value.
 */
#include "options.h"

#include <cstring>

fwupd_options g_options = {0, nullptr, {0, 0, 0, 0}, 0, nullptr};

namespace {

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

bool parse_option(const char* option, fwupd_options* options) {
    if (strcmp(option, "list") == 0) {
        options->list = 1;
    } else if (starts_with(option, "kvt=")) {
        options->kvt_out = option + 4;
    } else if (starts_with(option, "exec=")) {
        const char* id = option + 5;
        // Exactly four bytes are taken; a shorter value would reach past its end.
        if (strnlen(id, TAG_SIZE) < TAG_SIZE) return false;
        // "exec=abcde" stores "abcd" and ignores the rest.
        memcpy(options->exec_id, id, TAG_SIZE);
    } else if (strcmp(option, "exec_all") == 0) {
        options->exec_all = 1;
    } else if (starts_with(option, "version=")) {
        options->min_version = option + 8;
    } else {
        return false;
    }
    return true;
}
