// Signing a packet that is already built: at once with the secret key, or in two steps around
// a signer that keeps the key elsewhere (an offline machine, a hardware token), which gets the
// message that the signature covers and gives back the 64 bytes of an Ed25519 signature.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build_refusals.h"
#include "cli.h"
#include "commands.h"
#include "signing.h"

namespace {

// Runs one of three signing steps on a finished packet and writes one output file. The command
// line is first reduced to a signing_line, checked against the row of k_steps for its step, and
// the output path is compared with the inputs. Each step then goes through prepare, which reads
// the packet, has the board's verdict on it and fills a packet_to_sign. From that shared state,
// signing and attaching write the completed packet, while --to-sign writes just the message.
// Errors come back as exit codes, and the output is written last, after every check has passed.
enum class signing_step { sign_packet, to_sign, attach_signature };

// One row drives both parsing and checking: parse_step reads takes_signature, and parse_line holds
// the two needs_ flags against the options that were given.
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
    // Points into k_steps and stays null until a step is read, so comparing pointers is enough to
    // tell a repeated step from a second, different one.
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

// An empty field is what marks an option as not yet given. That is why an empty value is refused:
// stored, it would look like a missing option, and a repeat of it would go unnoticed.
int set_once(std::string* field, const std::string& name, const std::string& value) {
    if (!field->empty()) return usage_error(name + " is given twice");
    if (value.empty()) return usage_error(name + " needs a value");
    *field = value;
    return EXIT_DONE;
}

// The field that an option other than the step fills; null for a word the steps do not take.
std::string* option_field(signing_line* line, const std::string& name) {
    // Both spellings fill one field, so "-o a --output b" is refused as given twice.
    if (name == "-o" || name == "--output") return &line->output;
    if (name == "--sign") return &line->secret_path;
    if (name == "--key") return &line->key_path;
    return nullptr;
}

// The step's packet, and for --attach-signature the signature file after it.
int parse_step(int argc, char** argv, int* i, const step_row* step, const option_word& word, signing_line* line) {
    // At most one step per command line; the message depends on whether the same step came again
    // or another one did.
    if (line->step != nullptr) {
        return usage_error(line->step == step ? std::string(step->option) + " is given twice"
                                              : std::string(line->step->option) + " and " + step->option +
                                                    " do not go together");
    }
    line->step = step;
    std::string packet;
    int status = option_value(argc, argv, i, word, &packet);
    if (status == EXIT_DONE) status = set_once(&line->packet_path, step->option, packet);
    if (status != EXIT_DONE || !step->takes_signature) return status;
    std::string signature;
    // The second value is fetched through the same i, under a word made of the option and the
    // packet path, which stands in for an option name of its own.
    status = option_value(argc, argv, i, option_word{std::string(step->option) + " " + packet, "", false}, &signature);
    return status != EXIT_DONE ? status : set_once(&line->signature_path, step->option, signature);
}

int parse_line(int argc, char** argv, signing_line* line) {
    for (int i = 1; i < argc; ++i) {
        const option_word word = split_word(argv[i]);
        // The index goes along by address because a step takes one or two values, which must not
        // be read again as options.
        if (const step_row* step = find_step(word.name)) {
            int status = parse_step(argc, argv, &i, step, word, line);
            if (status != EXIT_DONE) return status;
            continue;
        }
        std::string* field = option_field(line, word.name);
        if (field == nullptr) return usage_error("unknown argument '" + std::string(argv[i]) + "'");
        std::string value;
        int status = option_value(argc, argv, &i, word, &value);
        if (status == EXIT_DONE) status = set_once(field, word.name, value);
        if (status != EXIT_DONE) return status;
    }
    const step_row* step = line->step;
    if (step == nullptr) return usage_error("no signing step (--sign-packet, --to-sign or --attach-signature)");
    // Equality here means a mismatch: "empty" must be the opposite of "needed". For --to-sign with
    // --key K, key_path.empty() is false and needs_key is false, so the surplus key is refused;
    // for --sign-packet without --sign, both sides are true and the missing secret is refused. The
    // packet path needs no test, since set_once has already turned down an empty one.
    if (line->output.empty() || line->secret_path.empty() == step->needs_secret ||
        line->key_path.empty() == step->needs_key)
        return usage_error(std::string(step->option) + " takes " + step->synopsis + " and nothing else");
    return EXIT_DONE;
}

// The output must not replace a file that the step reads: a packet or key lost that way is
// lost for good.
int check_output_is_no_input(const signing_line& line) {
    struct stat out;
    // An output that cannot be looked up, normally because it does not exist yet, has no file to
    // be compared with.
    if (stat(line.output.c_str(), &out) != 0) return EXIT_DONE;
    for (const std::string* input : {&line.packet_path, &line.signature_path, &line.secret_path, &line.key_path}) {
        struct stat in;
        // Device and inode numbers identify the file itself, so another spelling of the path, a
        // symbolic link or a hard link to an input is caught too. Empty paths belong to options
        // that this step does not take.
        if (!input->empty() && stat(input->c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return argument_error("-o " + line.output, "the output is the input file '" + *input + "'");
    }
    return EXIT_DONE;
}

// A packet that the board refuses is not signed, as it would not be built: the check follows
// the run that the packet's contents imply.
int check_as_the_board_reads_it(const std::string& argument, const std::string& path, const bytes& packet) {
    board_verdict verdict = board_verdict_on(packet);
    if (verdict.takes_it) return EXIT_DONE;
    std::string run = "quor_fwupd";
    // The arguments go into the message so that the user can see which updater run the verdict is
    // about.
    for (const std::string& arg : verdict.updater_args) run += " " + arg;
    for (const std::string& error : verdict.errors) report_error(error);
    return argument_error(argument, "the board would refuse this packet ('" + run + " " + path +
                                        "' would end with exit value " + std::to_string(verdict.exit_value) +
                                        "), so it is not signed");
}

// All three steps pass through here, so --attach-signature works out the message again from the
// packet instead of reading the one that --to-sign wrote. It must therefore be given the same
// packet.
int prepare(const signing_line& line, packet_to_sign* prepared) {
    const std::string argument = std::string(line.step->option) + " " + line.packet_path;
    bytes packet;
    if (!read_file(line.packet_path, &packet)) return io_error("read", line.packet_path);
    int status = check_as_the_board_reads_it(argument, line.packet_path, packet);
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
    // The bytes come from the placement, not from the input file, since placing the "sign" entry
    // can change the directory and lengthen the packet.
    const bytes& packet = prepared.placement.packet;
    return write_output(line.output, packet.data(), packet.size());
}

int sign_packet(const signing_line& line, packet_to_sign* prepared) {
    secret_key key;
    std::string error;
    // Any failure to get the key ends in EXIT_IO, before the output is touched.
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
    // The length must be settled before the copy, because the destination has a fixed size and
    // std::copy does not check it. A signature saved with a trailing newline has 65 bytes and is
    // refused.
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
    // The packet is written only if the signature verifies with the given key, so a wrong key or a
    // signature made for another packet leaves no output.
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
    // This has to come before any step runs, as writing the output would already have replaced the
    // input.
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
    // Each step returns from its own case; this gives the function a value for the path past the
    // switch.
    return EXIT_USAGE;
}
