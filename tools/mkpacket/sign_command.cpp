// Signing a packet that is already built: at once with the secret key, or in two steps around
// a signer that keeps the key elsewhere (an offline machine, a hardware token), which gets the
// message that the signature covers and gives back the 64 bytes of an Ed25519 signature.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "packet_check.h"
#include "signing.h"

namespace {

enum class signing_step { sign_packet, to_sign, attach_signature };

struct step_row {
    signing_step step;
    const char* option;
    bool takes_signature;  // a second value: the signature file
    bool needs_secret;     // --sign SECRET
    bool needs_key;        // --key PUBLIC
    const char* synopsis;
};

const step_row k_steps[] = {
    {signing_step::sign_packet, "--sign-packet", false, true, false, "--sign-packet IN -o OUT --sign SECRET"},
    {signing_step::to_sign, "--to-sign", false, false, false, "--to-sign IN -o MESSAGE"},
    {signing_step::attach_signature, "--attach-signature", true, false, true,
     "--attach-signature IN SIGNATURE --key PUBLIC -o OUT"},
};

struct signing_line {
    const step_row* step = nullptr;
    std::string packet_path;
    std::string signature_path;
    std::string output;
    std::string secret_path;
    std::string key_path;
};

const step_row* find_step(const std::string& name) {
    for (const step_row& row : k_steps) {
        if (name == row.option) return &row;
    }
    return nullptr;
}

// "--name=value" carries its value; the name alone otherwise.
std::string option_name(const std::string& word, std::string* inline_value, bool* has_inline) {
    size_t equals = word.find('=');
    *has_inline = word.compare(0, 2, "--") == 0 && equals != std::string::npos;
    if (!*has_inline) return word;
    *inline_value = word.substr(equals + 1);
    return word.substr(0, equals);
}

// The next word as an option's value; a word that looks like an option is none.
int next_value(int argc, char** argv, int* i, const std::string& name, std::string* value) {
    if (*i + 1 == argc) return usage_error(name + " needs a value");
    const std::string next = argv[*i + 1];
    if (next.size() > 1 && next[0] == '-')
        return usage_error(name + " needs a value, not the option '" + next + "' (write ./" + next +
                           " for a file of that name)");
    *value = next;
    ++*i;
    return EXIT_DONE;
}

int set_once(std::string* field, const std::string& name, const std::string& value) {
    if (!field->empty()) return usage_error(name + " is given twice");
    if (value.empty()) return usage_error(name + " needs a value");
    *field = value;
    return EXIT_DONE;
}

// The field that an option other than the step fills; null for a word the steps do not take.
std::string* option_field(signing_line* line, const std::string& name) {
    if (name == "-o" || name == "--output") return &line->output;
    if (name == "--sign") return &line->secret_path;
    if (name == "--key") return &line->key_path;
    return nullptr;
}

int parse_step(int argc, char** argv, int* i, const step_row* step, const std::string& value, bool has_inline,
               signing_line* line) {
    if (line->step != nullptr) {
        return usage_error(line->step == step ? std::string(step->option) + " is given twice"
                                              : std::string(line->step->option) + " and " + step->option +
                                                    " do not go together");
    }
    line->step = step;
    std::string packet = value;
    if (!has_inline) {
        int status = next_value(argc, argv, i, step->option, &packet);
        if (status != EXIT_DONE) return status;
    }
    int status = set_once(&line->packet_path, step->option, packet);
    if (status != EXIT_DONE || !step->takes_signature) return status;
    std::string signature;
    status = next_value(argc, argv, i, std::string(step->option) + " " + packet, &signature);
    return status != EXIT_DONE ? status : set_once(&line->signature_path, step->option, signature);
}

int parse_line(int argc, char** argv, signing_line* line) {
    for (int i = 1; i < argc; ++i) {
        std::string value;
        bool has_inline = false;
        const std::string name = option_name(argv[i], &value, &has_inline);
        if (const step_row* step = find_step(name)) {
            int status = parse_step(argc, argv, &i, step, value, has_inline, line);
            if (status != EXIT_DONE) return status;
            continue;
        }
        std::string* field = option_field(line, name);
        if (field == nullptr) return usage_error("unknown argument '" + std::string(argv[i]) + "'");
        if (!has_inline) {
            int status = next_value(argc, argv, &i, name, &value);
            if (status != EXIT_DONE) return status;
        }
        int status = set_once(field, name, value);
        if (status != EXIT_DONE) return status;
    }
    const step_row* step = line->step;
    if (step == nullptr) return usage_error("no signing step (--sign-packet, --to-sign or --attach-signature)");
    if (line->output.empty() || line->secret_path.empty() == step->needs_secret ||
        line->key_path.empty() == step->needs_key)
        return usage_error(std::string(step->option) + " takes " + step->synopsis + " and nothing else");
    return EXIT_DONE;
}

// The output must not replace a file that the step reads: a packet or key lost that way is
// lost for good.
int check_output_is_no_input(const signing_line& line) {
    struct stat out;
    if (stat(line.output.c_str(), &out) != 0) return EXIT_DONE;
    for (const std::string* input : {&line.packet_path, &line.signature_path, &line.secret_path, &line.key_path}) {
        struct stat in;
        if (!input->empty() && stat(input->c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return argument_error("-o " + line.output, "the output is the input file '" + *input + "'");
    }
    return EXIT_DONE;
}

// A packet that the board refuses is not signed, as it would not be built: the check follows
// the run that the packet's contents call for, every component programmed and the firmware
// image extracted.
int check_as_the_board_reads_it(const std::string& argument, const bytes& packet) {
    packet_check check = check_packet(packet, parse_updater_options({"-exec_all", "-kvt=/tmp/kvt.img"}));
    bool refused = shell_exit_value(check) != 0;
    for (const finding& f : check.findings) {
        if (f.level != finding_level::error) continue;
        report_error(f.text);
        refused = true;
    }
    if (!refused) return EXIT_DONE;
    return argument_error(argument, "the board would refuse this packet ('quor_fwupd -exec_all -kvt=/tmp/kvt.img' "
                                    "would end with exit value " + std::to_string(shell_exit_value(check)) +
                                        "), so it is not signed");
}

int prepare(const signing_line& line, packet_to_sign* prepared) {
    const std::string argument = std::string(line.step->option) + " " + line.packet_path;
    bytes packet;
    if (!read_file(line.packet_path, &packet)) return io_error("read", line.packet_path);
    int status = check_as_the_board_reads_it(argument, packet);
    if (status != EXIT_DONE) return status;
    std::string error;
    if (!prepare_packet_signature(packet, prepared, &error)) return argument_error(argument, error);
    return EXIT_DONE;
}

int write_output(const std::string& path, const uint8_t* data, size_t size) {
    if (!write_file(path, bytes(data, data + size))) return io_error("write", path);
    return EXIT_DONE;
}

int write_packet(const signing_line& line, const packet_to_sign& prepared) {
    const bytes& packet = prepared.placement.packet;
    return write_output(line.output, packet.data(), packet.size());
}

int sign_packet(const signing_line& line, packet_to_sign* prepared) {
    secret_key key;
    std::string error;
    if (!read_secret_key(line.secret_path, &key, &error)) {
        report_error(error);
        return EXIT_IO;
    }
    sign_prepared_packet(prepared, key);
    return write_packet(line, *prepared);
}

int attach_signature(const signing_line& line, packet_to_sign* prepared) {
    const std::string argument = "--attach-signature " + line.packet_path + " " + line.signature_path;
    bytes file;
    if (!read_file(line.signature_path, &file)) return io_error("read", line.signature_path);
    signature_bytes signature;
    if (file.size() != signature.size()) {
        return argument_error(argument, "the signature file has " + std::to_string(file.size()) + " bytes, not the " +
                                            std::to_string(signature.size()) + " of an Ed25519 signature");
    }
    std::copy(file.begin(), file.end(), signature.begin());
    public_key key;
    std::string error;
    if (!read_public_key(line.key_path, &key, &error)) {
        report_error(error);
        return EXIT_IO;
    }
    if (!attach_packet_signature(prepared, signature, key)) {
        return argument_error(argument, "the signature does not verify with the key " + line.key_path +
                                            " over the message that --to-sign writes for this packet");
    }
    return write_packet(line, *prepared);
}

}  // namespace

int signing_command(int argc, char** argv) {
    signing_line line;
    int status = parse_line(argc, argv, &line);
    if (status == EXIT_DONE) status = check_output_is_no_input(line);
    if (status != EXIT_DONE) return status;
    packet_to_sign prepared;
    status = prepare(line, &prepared);
    if (status != EXIT_DONE) return status;
    switch (line.step->step) {
        case signing_step::sign_packet: return sign_packet(line, &prepared);
        case signing_step::to_sign: return write_output(line.output, prepared.message(), prepared.message_size);
        case signing_step::attach_signature: return attach_signature(line, &prepared);
    }
    return EXIT_USAGE;
}
