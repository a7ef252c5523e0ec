// quor_mkpacket's --check and --list, which engineers run on packets from anywhere: any
// packet, any updater arguments after it, with or without a key, for any of the board maker's
// builds. Besides running clean
// under the sanitizers, both commands must end with one of their exit values, agree on
// what is a packet at all, and the check must take the arguments as the updater does and
// predict an exit value that the updater's exit map gives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check_input.h"
#include "cli.h"
#include "commands.h"
#include "fuzz_input.h"
#include "main/self_update.h"
#include "options.h"
#include "packet_check.h"
#include "signed_seeds.h"
#include "signing.h"
#include "status.h"

namespace {

packet_file* g_input;

void expect(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "check harness: %s\n", what);
    abort();
}

// The updater's own reading of the options among the arguments: the first one it refuses, or
// none. File names are the run's to take in their turn.
struct updater_reading {
    fwupd_options options{};
    std::optional<size_t> refused_at;
};

updater_reading read_as_updater(const std::vector<std::string>& arguments) {
    updater_reading reading;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-') continue;
        if (!parse_option(argument.c_str() + 1, &reading.options)) {
            reading.refused_at = i;
            break;
        }
    }
    return reading;
}

void expect_options_as_updater(const std::vector<std::string>& arguments, const updater_options& taken) {
    updater_reading updater = read_as_updater(arguments);
    expect(taken.refused_at == updater.refused_at, "the check refuses another argument than the updater");
    if (updater.refused_at) return;
    const fwupd_options& o = updater.options;
    expect(taken.list == (o.list != 0) && taken.exec_all == (o.exec_all != 0), "-list or -exec_all taken otherwise");
    expect(memcmp(taken.exec_id.data(), o.exec_id, TAG_SIZE) == 0, "-exec= selects another tag");
    expect(taken.kvt_out.has_value() == (o.kvt_out != nullptr) && (!taken.kvt_out || *taken.kvt_out == o.kvt_out),
           "-kvt= taken otherwise");
    expect(taken.min_version.has_value() == (o.min_version != nullptr) &&
               (!taken.min_version || *taken.min_version == o.min_version),
           "-version= taken otherwise");
}

bool selects_nothing(const updater_options& o) {
    static constexpr std::array<char, TAG_SIZE> none{};
    return !o.exec_all && o.exec_id == none;
}

void expect_sound_prediction(const packet_check& check, const updater_options& options) {
    // A hand-over that the system refuses returns -1 past the exit map, and a program other than
    // this updater decides its own value.
    int mapped = 0;
    mapped_exit_value(check.status, &mapped);
    if (check.exit_value_known && check.exit_value != -1)
        expect(check.exit_value == mapped, "the predicted exit value is not the exit map's for the predicted status");
    expect(check_verdict(check) >= 0 && check_verdict(check) <= 2, "a verdict outside 0, 1 and 2");
    if (!check.is_packet) expect(check_verdict(check) == EXIT_NOT_A_PACKET, "no packet, but not verdict 2");
    if (options.refused_at) expect(check.status == ST_USAGE, "a refused argument does not end the run with ST_USAGE");
    if (options.refused_at || selects_nothing(options)) {
        expect(check.programmed.empty(), "components programmed without an -exec option that the updater takes");
    }
}

// A key can only add refusals, but where the -kvt= file is the packet itself or the staged
// updater's file: the signed build renames the image over that file once it is whole, where
// the build without keys opens the file for writing and spoils what the run reads from it.
bool image_replaces_a_file_the_run_reads(const updater_options& options, const std::string& packet) {
    if (!options.kvt_out) return false;
    const std::filesystem::path image = std::filesystem::path(*options.kvt_out).lexically_normal();
    return image == std::filesystem::path(packet).lexically_normal() ||
           image == std::filesystem::path(FWUPD_STAGING_PATH).lexically_normal();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_trace_output();
    g_input = new packet_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_input input = decode_check_input(data, size);
    g_input->hold(input.packet.data(), input.packet.size());
    const char* key = input.with_key ? test_only_public_key_path() : nullptr;
    board_model build;
    build.checks_first = input.checks_first;
    if (input.hardware_list) build.hardware = {{{0x01, 0x02, 0x03, 0x04}}, {{0x00, 0x00, 0x00, 0x00}}};

    int checked = check_command(g_input->path(), key, build, input.arguments, false);
    int listed = list_command(g_input->path(), key, build, false);
    expect(check_command(g_input->path(), key, build, input.arguments, true) == checked,
           "--check --json ends otherwise than --check");
    expect(list_command(g_input->path(), key, build, true) == listed, "--list --json ends otherwise than --list");
    expect(checked >= EXIT_PACKET_GOOD && checked <= EXIT_NOT_A_PACKET, "--check ends with a verdict outside 0 to 2");
    expect(listed >= EXIT_PACKET_GOOD && listed <= EXIT_NOT_A_PACKET, "--list ends with a value outside 0 to 2");
    expect((checked == EXIT_NOT_A_PACKET) == (listed == EXIT_NOT_A_PACKET), "--check and --list disagree on a packet");

    updater_options options = parse_updater_options(input.arguments, g_input->path());
    expect_options_as_updater(input.arguments, options);
    packet_check unsigned_check = check_packet(input.packet, options, board_trusting(input.packet, nullptr, build));
    expect_sound_prediction(unsigned_check, options);
    if (key == nullptr) {
        expect(checked == check_verdict(unsigned_check), "--check's verdict is not the check's");
    } else if (checked == EXIT_PACKET_GOOD && !image_replaces_a_file_the_run_reads(options, g_input->path())) {
        expect(check_verdict(unsigned_check) == EXIT_PACKET_GOOD, "a key made a packet good");
    }
    return 0;
}
