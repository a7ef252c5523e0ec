// --check: what the board would refuse or stumble on, what a run with the script's options
// programs, and the exit value it ends with.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "packet_check.h"
#include "packet_json.h"
#include "signing.h"

namespace {

void print_exit_value(const packet_check& check) {
    if (!check.exit_value_known) {
        printf("exit value: the board's (see the warnings)\n");
    } else if (check.exit_value > 255 || check.exit_value < 0) {
        printf("exit value: %d (the updater returns %d, of which a script sees the low 8 bits)\n",
               shell_exit_value(check), check.exit_value);
    } else {
        printf("exit value: %d\n", check.exit_value);
    }
}

}  // namespace

int read_packet_and_key(const std::string& path, const char* key_path, bytes* file, public_key* key) {
    if (!read_file(path, file)) return io_error("read", path);
    std::string error;
    // A key file that is no public key is trouble of the command, not a verdict on the packet.
    if (key_path != nullptr && !read_public_key(key_path, key, &error)) {
        report_error(error);
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

int check_command(const std::string& path, const char* key_path, const board_model& build,
                  const std::vector<std::string>& updater_args, bool json) {
    bytes file;
    public_key key;
    if (read_packet_and_key(path, key_path, &file, &key) != EXIT_DONE) return EXIT_NOT_A_PACKET;
    // A file name among the updater's arguments that is the checked file stands where it is;
    // without one, the packet's name ends the command line.
    updater_options options = parse_updater_options(updater_args, path);
    board_model board = board_trusting(file, key_path != nullptr ? &key : nullptr, build);
    packet_check check = check_packet(file, options, board);
    if (json) {
        fputs(packet_json({"check", path, file, options, board, check}).c_str(), stdout);
        return check_verdict(check);
    }
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    for (const finding& f : check.findings) printf("%s: %s\n", level_text(f.level), f.text.c_str());
    std::string command = "quor_fwupd";
    for (const std::string& arg : options.args) command += " " + arg;
    printf("run: %s\n", command.c_str());
    for (const std::string& line : check.programmed) printf("  %s\n", line.c_str());
    print_exit_value(check);
    int verdict = check_verdict(check);
    printf("verdict: %s\n", verdict_text(check, verdict));
    return verdict;
}
