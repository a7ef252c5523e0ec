#include "cli.h"
#include "commands.h"
#include "signing.h"

int keys_command(const std::string& name) {
    std::string error;
    if (generate_key_files(name, &error)) return EXIT_DONE;
    report_error(error);
    return EXIT_IO;
}
