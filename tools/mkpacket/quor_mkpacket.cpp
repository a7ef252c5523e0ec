// quor_mkpacket: writes *.pTFT packets for the updater, well-formed or broken on purpose,
// lists what a packet file holds, and checks whether the board would take it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "quor_version.h"
#include "response_files.h"
#include "signing.h"
#include "values.h"

namespace {

// One string, so that strings(1) finds the version in the binary.
constexpr const char k_program_version[] = "quor_mkpacket " QUOR_VERSION;

// One printed line of the help. The flag belongs to the single line, so a section about signing
// can stand between two others and drop out as a whole.
struct help_line {
    bool needs_signing;  // shown only by a builder that can sign
    // Without a line end, which print_help adds. It is printed through %s, so a percent sign in it
    // would come out as it stands.
    const char* text;
};

const help_line k_help[] = {
    {false, "usage: quor_mkpacket -o OUT.pTFT [options] [components]"},
    {false, "       quor_mkpacket --list FILE [BOARD OPTIONS] [--json]"},
    {false, "       quor_mkpacket --check FILE [BOARD OPTIONS] [--json] [UPDATER OPTIONS] [-- UPDATER ARGUMENTS]"},
    {true, "       quor_mkpacket --list FILE --key PUBLIC"},
    {true, "       quor_mkpacket --check FILE --key PUBLIC [UPDATER OPTIONS] [-- UPDATER ARGUMENTS]"},
    {true, "       quor_mkpacket --gen-key NAME"},
    {true, "       quor_mkpacket --sign-packet IN.pTFT -o OUT.pTFT --sign SECRET"},
    {true, "       quor_mkpacket --to-sign IN.pTFT -o MESSAGE"},
    {true, "       quor_mkpacket --attach-signature IN.pTFT SIGNATURE --key PUBLIC -o OUT.pTFT"},
    {false, "       quor_mkpacket --version"},
    {false, "       quor_mkpacket --help"},
    {false, ""},
    {false, "Writes a packet file for quor_fwupd: the 60-byte header, the KVT_FS area when one is"},
    {false, "given, then the MH area with its directory and the payloads. Components go into the"},
    {false, "directory in command-line order. Unless a \"uart\" component is given (or --no-uart),"},
    {false, "an empty \"uart\" entry comes first, as the updater requires."},
    {false, ""},
    {false, "A packet that the board would refuse is not written. The whole packet is checked as"},
    {false, "--check checks it, in the run its contents imply: quor_fwupd -exec_all, with"},
    {false, "-kvt=/tmp/kvt.img when there is a firmware image and a -version= that the \"vers\" record"},
    {false, "passes; the packet is written only when that run ends with exit value 0. Single arguments"},
    {false, "are refused where they are met, the message naming the argument and what is wrong:"},
    {false, "  - a \"linx\", \"rtfs\" or \"eras\" range outside the flash areas (0xF0100000 to"},
    {false, "    0xF03FFFFF, 0xF0400000 to 0xF07FFFFF), an empty image file, more than 32 entries;"},
    {false, "  - a --kvt-image whose words do not sum to 0; a --kvt-fs area that does not start with"},
    {false, "    \"LZ77\", whose coded stream has no end marker, or whose image does not sum to 0;"},
    {false, "  - a \"fwup\" payload that is no ELF executable (and a warning when the ELF is not for"},
    {false, "    32-bit little-endian ARM, the board's machine);"},
    {false, "  - an empty --vers, or one longer than the 31 bytes that the version gate reads;"},
    {false, "  - a second \"uart\", \"vers\" or \"fwup\" entry, none of which the board reads;"},
    {false, "  - an output file that is one of the input files, by whatever name;"},
    {true, "  - a second --sign; --sign of a packet whose KVT_FS area is shorter than its \"LZ77\" magic;"},
    {true, "  - --gen-key with an empty name."},
    {false, "The options for broken packets make packets that the board refuses: with any of them the"},
    {false, "whole packet goes unchecked, and --allow-bad-sum keeps an image whose sum is wrong."},
    {false, ""},
    {false, "Header:"},
    {false, "  -o, --output FILE        the packet file to write"},
    {false, "  --packet-version TEXT    the packet's version, up to 4 bytes (default 1.00)"},
    {false, "  --hardware HH:HH:HH:HH   the four hardware bytes in hex (default 00:00:00:00); with --list"},
    {false, "                           and --check it names the board's list instead (below)"},
    {false, "  --kvt-fs FILE            raw KVT_FS area (\"LZ77\" and the coded stream), placed after the header"},
    {false, "  --kvt-image FILE         KVT_FS area compressed from the firmware image FILE, with the 12"},
    {false, "                           bytes that the updater drops in front of it"},
    {false, "  --kvt-fix-sum            with --kvt-image: fill the image with zero bytes to a whole number"},
    {false, "                           of 32-bit words and append the big-endian word that makes the sum"},
    {false, "                           of its words 0, so that the updater accepts it"},
    {false, ""},
    {false, "Components:"},
    {false, "  --uart FILE              \"uart\" entry with FILE as its payload"},
    {false, "  --vers TEXT              \"vers\" entry: TEXT of 1 to 31 bytes as its payload (no NUL added)"},
    {false, "  --fwup FILE              \"fwup\" entry: an updater program, an ELF executable"},
    {false, "  --image TAG:FLASH:FILE   image entry (TAG linx or rtfs) for flash address FLASH"},
    {false, "  --erase FLASH:LEN        \"eras\" entry: LEN bytes of flash from FLASH"},
    {false, "  --component TAG:FLASH:FILE  entry with any four-byte TAG"},
    {false, "  --no-uart                no implicit \"uart\" entry"},
    {true, ""},
    {true, "Signing (Ed25519 over the header, the KVT_FS area, every entry and BLAKE2b-256 hashes"},
    {true, "of the payloads; the signed updater takes nothing else):"},
    {true, "  --sign SECRET            add a \"sign\" entry last, signed with the key file SECRET"},
    {true, "  --gen-key NAME           write the key pair NAME.key (secret, mode 0600) and NAME.pub"},
    {true, "  --list FILE --key PUBLIC list FILE for an updater built with the key file PUBLIC: exit 1"},
    {true, "                           when the signature does not verify, as with --check"},
    {true, "  --check FILE --key PUBLIC [UPDATER OPTIONS]"},
    {true, "                           check FILE for an updater built with the key file PUBLIC"},
    {true, "  --sign-packet IN.pTFT    sign the packet IN.pTFT with --sign SECRET into -o OUT.pTFT: its"},
    {true, "                           \"sign\" entry is added or replaced and nothing else moves but"},
    {true, "                           the payloads in the room that a new entry needs"},
    {true, "  --to-sign IN.pTFT        write to -o MESSAGE the bytes that the Ed25519 signature of IN.pTFT"},
    {true, "                           covers, for a signer that keeps the key elsewhere"},
    {true, "  --attach-signature IN.pTFT SIGNATURE"},
    {true, "                           complete IN.pTFT with SIGNATURE, the 64 bytes that the signer"},
    {true, "                           made of the message, into -o OUT.pTFT; --key PUBLIC must verify it"},
    {true, "Key files are quor_mkpacket's own or PEM, as openssl writes them: a PRIVATE KEY of"},
    {true, "openssl genpkey -algorithm ed25519 for SECRET, a PUBLIC KEY of openssl pkey -pubout"},
    {true, "(or a token's exported Ed25519 key) for PUBLIC and in the file of QUOR_TRUSTED_KEYS."},
    {false, ""},
    {false, "Broken packets (INDEX counts directory entries from 0, the implicit \"uart\" included):"},
    {false, "  --magic TEXT             header magic instead of \"Quor KVT\" (up to 8 bytes, NUL-padded)"},
    {false, "  --kvt-fs-offset N, --kvt-fs-len N, --mh-offset N, --mh-len N"},
    {false, "                           raw header values; the areas stay where they are"},
    {false, "  --no-terminator          end the directory without its all-zero entry"},
    {false, "  --no-directory           no MH area at all (mh_offset 0)"},
    {false, "  --truncate N             cut the finished file to N bytes"},
    {false, "  --bad-md5 INDEX          flip one bit of the entry's digest"},
    {false, "  --set INDEX:FIELD=VALUE  raw entry field: offs, len or flash (a number), md5 (32 hex digits)"},
    {false, "  --allow-bad-sum          with --kvt-image or --kvt-fs: keep an image whose words do not sum to 0"},
    {false, ""},
    {false, "Reading packets:"},
    {false, "  --list FILE              print the header and the directory as the updater reads them: each"},
    {false, "                           entry's offs beside its offset in the file, each payload's state,"},
    {false, "                           then what the board would refuse; exits as --check FILE -list"},
    {false, "  --check FILE [UPDATER OPTIONS] [-- UPDATER ARGUMENTS]"},
    {false, "                           read FILE as the updater does and print, one line each, what"},
    {false, "                           the board would refuse or stumble on; with the arguments a script"},
    {false, "                           passes the updater (-exec=ID, -exec_all, -version=V, -kvt=FILE,"},
    {false, "                           -list, file names after --), also what the run on the board"},
    {false, "                           programs, through a hand-over to the packet's own updater, and"},
    {false, "                           the exit value it ends with"},
    {false, "Board options of --list and --check, for a board maker's build of the board's updater:"},
    {false, "  --hardware HH:HH:HH:HH[,HH:HH:HH:HH...]"},
    {false, "                           the board's updater takes only packets for these hardware"},
    {false, "                           identities (its QUOR_BOARD_HARDWARE), and refuses any other (exit 1)"},
    {false, "  --check-first            the board's updater checks the whole packet before it acts"},
    {false, "                           (QUOR_CHECK_FIRST): a damaged payload is refused (exit 1), and under"},
    {false, "                           -version= so is a packet without \"vers\" or not newer (exit 4),"},
    {false, "                           before a \"fwup\" is staged and before anything is programmed"},
    {true, "  --key PUBLIC             the board's updater is the signed build with this key; it checks"},
    {true, "                           first, as if --check-first were given"},
    {false, "  --json                   with --list or --check: print one JSON document instead of the"},
    {false, "                           text (fields as in docs/packet-check.schema.json), same exit value"},
    {false, "  --version                print the program's version"},
    {false, "  -h, --help               print this text"},
    {false, ""},
    {false, "Options come in any order, as --name VALUE or --name=VALUE. With --check, every word that"},
    {false, "starts with a single '-' is an option for the updater, and every word after -- goes to the"},
    {false, "updater as it stands, file names included. Numbers are decimal or 0x hex. TAG, TEXT and"},
    {false, "the magic take the escapes \\\\, \\0 and \\xNN."},
    {false, "@FILE stands for the arguments that FILE holds, one per line, with the blanks around each"},
    {false, "dropped; blank lines and lines starting with # are passed over, and a line @OTHER reads"},
    {false, "OTHER in its turn. Write ./@NAME for a file whose name starts with @."},
    {false, ""},
    {false, "Exit values of building a packet and of --gen-key:"},
    {false, "  0  done"},
    {false, "  1  a file could not be read or written"},
    {false, "  2  a usage error, or a packet that the board would refuse (nothing is written)"},
    {true, "The same for --sign-packet, --to-sign and --attach-signature, whose 2 is also a packet"},
    {true, "that cannot be signed or a signature that does not verify with the key."},
    {false, "Exit values of --list and --check:"},
    {false, "  0  the board takes the packet"},
    {false, "  1  the board refuses it or fails part of it, or hands the run to a program whose outcome"},
    {false, "     the check cannot tell"},
    {false, "  2  trouble: no packet, a file that cannot be read, a key file that is not a public key,"},
    {false, "     or a usage error"},
    {false, ""},
    {false, "Examples:"},
    {false, "  quor_mkpacket -o update.pTFT --packet-version 3.01 --vers 3.01a \\"},
    {false, "      --image linx:0xF0100000:kernel.bin --image rtfs:0xF0400000:rootfs.bin"},
    {false, "  quor_mkpacket -o wipe.pTFT --erase 0xF0700000:0x20000"},
    {false, "  quor_mkpacket -o bad.pTFT --image linx:0xF0100000:kernel.bin --bad-md5 1"},
    {false, "  quor_mkpacket -o notuart.pTFT --no-uart --component 'u\\x00rt:0:data.bin'"},
    {false, "  quor_mkpacket --list update.pTFT"},
    {false, "  quor_mkpacket --check update.pTFT -version=3.00c -exec_all"},
    {false, "  quor_mkpacket --check update.pTFT --json -exec_all > check.json"},
    {false, "  quor_mkpacket --check update.pTFT --hardware 01:02:03:04 --check-first -version=3.00c -exec_all"},
};

// Goes to standard output, since help that was asked for is a result and not an error; run returns
// EXIT_DONE after it.
void print_help() {
    for (const help_line& line : k_help) {
        // Unflagged rows print without asking signing_available at all; a flagged one needs its
        // yes.
        if (!line.needs_signing || signing_available()) printf("%s\n", line.text);
    }
}

// Prints the very string that stands in the binary, so what --version says and what strings(1)
// finds cannot differ.
void print_version() { printf("%s\n", k_program_version); }

// signing stands for three commands at once: signing_command gets the whole line and tells them
// apart itself. list, check and gen_key share the parser parse_reading_line.
enum class command_kind { build, list, check, gen_key, signing };

// The options that pick a command other than building, and --key, which goes with three of
// them. Each takes a value.
struct command_option {
    // With its two dashes and without a value: "--list=a.pTFT" has to go through split_word before
    // it can match.
    const char* name;
    // For --key this is a mark and not a command: find_command reads build as "a key was given",
    // and parse_reading_line reads it as "the value goes to key_path". A second option marked
    // build would be taken for --key in both places.
    command_kind kind;  // build: picks no command of its own
};

// An entry here is known to both passes over the line: find_command steps over its value, and
// parse_reading_line stores it. An option without a value, like --json, must stay out of the
// table, because both passes would take the next word for its value.
const command_option k_command_options[] = {
    {"--list", command_kind::list},
    {"--check", command_kind::check},
    {"--gen-key", command_kind::gen_key},
    // The signing steps of a packet that is already built, which read the line themselves.
    {"--sign-packet", command_kind::signing},
    {"--to-sign", command_kind::signing},
    {"--attach-signature", command_kind::signing},
    {"--key", command_kind::build},
};

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it.
const command_option* find_command_option(const std::string& name) {
    for (const command_option& option : k_command_options) {
        if (name == option.name) return &option;
    }
    // No error in itself: the builder's options, the updater's and stray words all end here, and
    // the caller decides what they mean.
    return nullptr;
}

// The updater's own options start with a single dash, as a script passes them.
bool is_updater_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-' && arg[1] != '-'; }

// Which command the line asks for: --list, --check or --gen-key wherever it stands, else
// building. The value of every option is stepped over, so that a file named "--list" picks
// nothing.
int find_command(int argc, char** argv, command_kind* kind) {
    *kind = command_kind::build;
    // The command option met last, kept for the message when a second one clashes with it. While
    // it is empty, no command has been picked.
    std::string picked_by;
    // Only noted in the loop and judged after it, because the command may stand behind them, as in
    // "--key a.pub --check x.pTFT".
    bool key_given = false, json_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The words from here on are the updater's: "--check x.pTFT -- --list" stays a check.
        if (arg == "--") break;
        // The split lets "--check=x.pTFT" and "--check x.pTFT" be looked up under the same name.
        option_word word = split_word(arg);
        // run has already answered either word standing alone, so here it has company. A word that
        // is the value of another option does not get here: the step at the loop's end has passed
        // it.
        if (word.name == "--help" || word.name == "--version") {
            // The hint is for --version alone, which is easily written where the packet's version
            // is meant.
            return usage_error(word.name + " takes no other argument" +
                               (word.name == "--version" ? " (the packet's version is --packet-version TEXT)" : ""));
        }
        const command_option* option = find_command_option(word.name);
        // --key is left out, since it picks no command.
        if (option != nullptr && option->kind != command_kind::build) {
            // Kinds are compared, not names. "--list a --list b" therefore passes here and is
            // refused by parse_reading_line as given twice, and two different signing options pass
            // on to signing_command.
            if (!picked_by.empty() && option->kind != *kind)
                return usage_error(picked_by + " and " + option->name + " do not go together");
            *kind = option->kind;
            // With "--list a --check b" this holds "--list" when --check is met, so the message
            // names both in the order of the line.
            picked_by = option->name;
        }
        // A second --key is not noticed here; for --list and --check, parse_reading_line refuses
        // it.
        if (option != nullptr && option->kind == command_kind::build) key_given = true;
        if (word.name == "--json") json_given = true;
        // Every option of the table takes a value; for the other words the builder's own knowledge
        // of its options decides.
        bool takes_value = option != nullptr || build_option_takes_value(word.name);
        // For "--vers --list" this moves to "--list" and the loop moves past it, so building stays
        // picked. "--vers=1" carries its value along and nothing is skipped. When the value is
        // absent at the end of the line, the loop simply ends, and the parser that runs next
        // reports it.
        if (takes_value && !word.inline_value) ++i;
    }
    // A signing command passes with its key; whether that one takes a key is for signing_command
    // to say.
    if (key_given && (*kind == command_kind::build || *kind == command_kind::gen_key))
        return usage_error("--key goes with --list, --check or --attach-signature");
    // As with --key, a signing command is not judged here.
    if (json_given && (*kind == command_kind::build || *kind == command_kind::gen_key))
        return usage_error("--json goes with --list or --check");
    // The answer is in *kind; the return value only says whether the line can be taken so far.
    return EXIT_DONE;
}

// What --list, --check and --gen-key are given.
struct reading_line {
    std::string path;        // the packet file; for --gen-key the name of the key files
    std::string key_path;
    bool key_given = false;
    bool json = false;                      // --list and --check: one JSON document
    std::vector<std::string> updater_args;  // --check: in the order given
    board_model build;                      // --hardware and --check-first: the board's updater
};

// --hardware and --check-first of --list and --check, which describe the board's updater;
// false when arg is neither, *status otherwise.
bool board_option(int argc, char** argv, int* i, const option_word& word, reading_line* line, int* status) {
    *status = EXIT_DONE;
    if (word.name == "--check-first") {
        if (word.inline_value) *status = usage_error("--check-first takes no value");
        else if (line->build.checks_first) *status = usage_error("--check-first is given twice");
        line->build.checks_first = true;
        return true;
    }
    if (word.name != "--hardware") return false;
    std::string value;
    *status = option_value(argc, argv, i, word, &value);
    if (*status != EXIT_DONE) return true;
    // A list that was taken holds an identity at least; a refused one ends the command line.
    if (!line->build.hardware.empty()) {
        *status = usage_error("--hardware is given twice");
    } else if (!parse_hardware_list(value, &line->build.hardware)) {
        *status = argument_error("--hardware " + value,
                                 "the board's updater takes a list of hardware identities HH:HH:HH:HH, separated by "
                                 "commas");
    }
    return true;
}

// A word that the command has no place for, and what the command takes instead.
int misplaced_word(command_kind kind, const std::string& arg) {
    switch (kind) {
        case command_kind::check:
            return usage_error("unknown argument '" + arg +
                               "' (--check takes --key PUBLIC, --hardware LIST, --check-first and the updater's "
                               "options: words with a single '-', and any word after --)");
        case command_kind::list:
            return usage_error("unknown argument '" + arg +
                               "' (--list takes a packet file, --key PUBLIC, --hardware LIST and --check-first; " +
                               (is_updater_option(arg) ? "the updater's options go with --check" : "nothing else") +
                               ")");
        default: return usage_error("unknown argument '" + arg + "' (--gen-key takes a name and nothing else)");
    }
}

int parse_reading_line(int argc, char** argv, command_kind kind, reading_line* line) {
    bool path_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--" && kind == command_kind::check) {
            // From here on every word is the updater's, file names included.
            line->updater_args.insert(line->updater_args.end(), argv + i + 1, argv + argc);
            break;
        }
        option_word word = split_word(arg);
        if (word.name == "--json" && kind != command_kind::gen_key) {
            if (word.inline_value) return usage_error("--json takes no value");
            if (line->json) return usage_error("--json is given twice");
            line->json = true;
            continue;
        }
        int status = EXIT_DONE;
        if (kind != command_kind::gen_key && board_option(argc, argv, &i, word, line, &status)) {
            if (status != EXIT_DONE) return status;
            continue;
        }
        const command_option* option = find_command_option(word.name);
        if (option == nullptr) {
            if (kind == command_kind::check && is_updater_option(arg)) {
                line->updater_args.push_back(arg);
                continue;
            }
            return misplaced_word(kind, arg);
        }
        std::string value;
        status = option_value(argc, argv, &i, word, &value);
        if (status != EXIT_DONE) return status;
        bool is_key = option->kind == command_kind::build;
        bool& given = is_key ? line->key_given : path_given;
        if (given) return usage_error(std::string(option->name) + " is given twice");
        given = true;
        (is_key ? line->key_path : line->path) = value;
    }
    return EXIT_DONE;
}

int run(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return EXIT_DONE;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    command_kind kind;
    int status = find_command(argc, argv, &kind);
    if (status != EXIT_DONE) return status;
    if (kind == command_kind::build) return build_command(argc, argv);
    if (kind == command_kind::signing) return signing_command(argc, argv);

    reading_line line;
    status = parse_reading_line(argc, argv, kind, &line);
    if (status != EXIT_DONE) return status;
    const char* key_path = line.key_given ? line.key_path.c_str() : nullptr;
    switch (kind) {
        case command_kind::list: return list_command(line.path, key_path, line.build, line.json);
        case command_kind::check:
            return check_command(line.path, key_path, line.build, line.updater_args, line.json);
        default: return keys_command(line.path);
    }
}

}  // namespace

// Replaces each @FILE by the words it stands for before anything is parsed, so a file may hold any
// part of the line, the command included. args owns the text that the rebuilt argument list points
// into, and so must stay unchanged until run returns.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    std::string error;
    // The program name is left out, so one that starts with '@' is not read as a file. An argument
    // file that cannot be read counts as a usage error, exit value 2.
    if (!expand_response_files(std::vector<std::string>(argv + 1, argv + argc), &args, &error)) {
        report_error(error);
        return EXIT_USAGE;
    }
    // The name goes back in front, so that the parsers can start at index 1 as with the original
    // argv.
    std::vector<char*> expanded{argv[0]};
    // By reference, or the pointers would lead into copies that are gone after each step. An empty
    // argument gives a pointer to its ending NUL and so stays an argument, as --vers '' needs.
    for (std::string& arg : args) expanded.push_back(&arg[0]);
    // Ends the list as the language ends argv, for code that reads up to the null pointer.
    expanded.push_back(nullptr);
    // The null pointer is not counted: the name and two words make a list of 4 and an argc of 3.
    return run(int(expanded.size()) - 1, expanded.data());
}
