#include "cli.h"
#include "commands.h"
#include "signing.h"

int keys_command(const std::string& name) {
    // The name is the key files' name without its ending; a folder alone would give the
    // hidden files ".key" and ".pub".
    if (name.empty() || name.back() == '/') {
        return argument_error("--gen-key " + (name.empty() ? std::string("''") : name),
                              std::string(name.empty() ? "the name is empty" : "the name ends in '/'") +
                                  ", so the key files would be '" + name + ".key' and '" + name + ".pub'");
    }
    std::string error;
    if (generate_key_files(name, &error)) return EXIT_DONE;
    report_error(error);
    return EXIT_IO;
}
