// --check: what the board would refuse or stumble on, what a run with the script's options
// programs, and the exit value it ends with.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "packet_check.h"
#include "signing.h"
#include "status.h"

namespace {

const char* level_text(finding_level level) {
    switch (level) {
        case finding_level::error: return "error";
        case finding_level::warning: return "warning";
        default: return "note";
    }
}

const char* verdict_text(int verdict) {
    switch (verdict) {
        case EXIT_PACKET_GOOD: return "the board takes it";
        case EXIT_PACKET_FAULT: return "the board refuses it or fails part of it";
        default: return "not a packet";
    }
}

void print_exit_value(const packet_check& check) {
    if (check.exit_value > 255) {
        printf("exit value: %d (the updater returns %d, of which a script sees the low 8 bits)\n",
               shell_exit_value(check), check.exit_value);
    } else {
        printf("exit value: %d\n", check.exit_value);
    }
}

// What the signature means for the run. An updater built with the key refuses a packet whose
// signature does not verify before it does anything else, with the bad-packet status.
void check_signature(const bytes& file, const public_key* key, packet_check* check) {
    if (!check->is_packet) return;
    signature_report report = describe_signature(file, key);
    if (key == nullptr || report.verified) {
        if (!report.line.empty()) check->findings.push_back({finding_level::note, report.line});
        return;
    }
    check->findings.push_back(
        {finding_level::error, report.line + ": an updater built with this key refuses the packet before it acts"});
    check->programmed.clear();
    check->status = ST_BAD_PACKET;
    mapped_exit_value(ST_BAD_PACKET, &check->exit_value);
}

}  // namespace

int check_command(const std::string& path, const char* key_path, const std::vector<std::string>& updater_args) {
    bytes file;
    if (!read_file(path, &file)) {
        io_error("read", path);
        return EXIT_NOT_A_PACKET;
    }
    packet_check check = check_packet(file, parse_updater_options(updater_args));
    public_key key;
    std::string error;
    if (key_path != nullptr && !read_public_key(key_path, &key, &error)) {
        report_error(error);
        return EXIT_NOT_A_PACKET;
    }
    check_signature(file, key_path != nullptr ? &key : nullptr, &check);
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    for (const finding& f : check.findings) printf("%s: %s\n", level_text(f.level), f.text.c_str());
    std::string command = "quor_fwupd";
    for (const std::string& arg : updater_args) command += " " + arg;
    printf("run: %s %s\n", command.c_str(), path.c_str());
    for (const std::string& line : check.programmed) printf("  %s\n", line.c_str());
    print_exit_value(check);
    int verdict = check_verdict(check);
    printf("verdict: %s\n", verdict_text(verdict));
    return verdict;
}
