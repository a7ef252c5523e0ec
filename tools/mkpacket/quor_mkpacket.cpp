// quor_mkpacket: writes *.pTFT packets for the updater, well-formed or broken on purpose,
// lists what a packet file holds, and checks whether the board would take it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "md5/md5.h"
#include "packet/packet.h"
#include "lz77_compress.h"
#include "packet_builder.h"
#include "packet_check.h"
#include "quor_version.h"
#include "status.h"
#ifdef QUOR_MKPACKET_SIGNING
#include "signing.h"
#endif

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_IO = 1;
constexpr int EXIT_USAGE = 2;

// --list and --check: the board takes the packet, finds a fault in it, or finds no packet.
constexpr int EXIT_PACKET_GOOD = 0;
constexpr int EXIT_PACKET_FAULT = 1;
constexpr int EXIT_NOT_A_PACKET = 2;

constexpr const char* k_program = "quor_mkpacket";
// One string, so that strings(1) finds the version in the binary.
constexpr const char k_program_version[] = "quor_mkpacket " QUOR_VERSION;

const char* const k_help[] = {
    "usage: quor_mkpacket -o OUT.pTFT [options] [components]",
    "       quor_mkpacket --list FILE",
    "       quor_mkpacket --check FILE [UPDATER OPTIONS]",
    "       quor_mkpacket --version",
#ifdef QUOR_MKPACKET_SIGNING
    "       quor_mkpacket --list FILE --key PUBLIC",
    "       quor_mkpacket --check FILE --key PUBLIC [UPDATER OPTIONS]",
    "       quor_mkpacket --gen-key NAME",
#endif
    "",
    "Writes a packet file for quor_fwupd: the 60-byte header, the KVT_FS area when one is",
    "given, then the MH area with its directory and the payloads. Components go into the",
    "directory in command-line order. Unless a \"uart\" component is given (or --no-uart),",
    "an empty \"uart\" entry comes first, as the updater requires. A packet that the board",
    "would refuse is not written: a \"linx\", \"rtfs\" or \"eras\" range outside the flash",
    "areas (0xF0100000 to 0xF03FFFFF, 0xF0400000 to 0xF07FFFFF), a firmware image whose words",
    "do not sum to 0, more than 32 entries. Only the options for broken packets make those.",
    "",
    "Header:",
    "  -o, --output FILE        the packet file to write",
    "  --version TEXT           packet version, up to 4 bytes (default 1.00); --version alone",
    "                           prints the program's version",
    "  --hardware HH:HH:HH:HH   the four hardware bytes in hex (default 00:00:00:00)",
    "  --kvt-fs FILE            raw KVT_FS area (\"LZ77\" and the coded stream), placed after the header",
    "  --kvt-image FILE         KVT_FS area compressed from the firmware image FILE, with the 12",
    "                           bytes that the updater drops in front of it",
    "  --kvt-fix-sum            with --kvt-image: fill the image with zero bytes to a whole number",
    "                           of 32-bit words and append the big-endian word that makes the sum",
    "                           of its words 0, so that the updater accepts it",
    "",
    "Components:",
    "  --uart FILE              \"uart\" entry with FILE as its payload",
    "  --vers TEXT              \"vers\" entry with TEXT as its payload (no NUL added)",
    "  --fwup FILE              \"fwup\" entry: an updater program",
    "  --image TAG:FLASH:FILE   image entry (TAG linx or rtfs) for flash address FLASH",
    "  --erase FLASH:LEN        \"eras\" entry: LEN bytes of flash from FLASH",
    "  --component TAG:FLASH:FILE  entry with any four-byte TAG",
    "  --no-uart                no implicit \"uart\" entry",
#ifdef QUOR_MKPACKET_SIGNING
    "",
    "Signing (Ed25519 over the header, the KVT_FS area, every entry and BLAKE2b-256 hashes",
    "of the payloads; the signed updater takes nothing else):",
    "  --sign SECRET            add a \"sign\" entry last, signed with the key file SECRET",
    "  --gen-key NAME           write the key pair NAME.key (secret, mode 0600) and NAME.pub",
    "  --list FILE --key PUBLIC list FILE and check its signature with the key file PUBLIC",
    "                           (exit 3 when it does not verify)",
#endif
    "",
    "Broken packets (INDEX counts directory entries from 0, the implicit \"uart\" included):",
    "  --magic TEXT             header magic instead of \"Quor KVT\" (up to 8 bytes, NUL-padded)",
    "  --kvt-fs-offset N, --kvt-fs-len N, --mh-offset N, --mh-len N",
    "                           raw header values; the areas stay where they are",
    "  --no-terminator          end the directory without its all-zero entry",
    "  --no-directory           no MH area at all (mh_offset 0)",
    "  --truncate N             cut the finished file to N bytes",
    "  --bad-md5 INDEX          flip one bit of the entry's digest",
    "  --set INDEX:FIELD=VALUE  raw entry field: offs, len or flash (a number), md5 (32 hex digits)",
    "  --allow-bad-sum          with --kvt-image: keep an image whose words do not sum to 0",
    "",
    "Reading packets:",
    "  --list FILE              print the header and the directory, checking each digest",
    "  --check FILE [UPDATER OPTIONS]",
    "                           read FILE as the updater does and print, one line each, what",
    "                           the board would refuse or stumble on; with the options a script",
    "                           passes the updater (-exec=ID, -exec_all, -version=V, -kvt=FILE,",
    "                           -list), also what the run programs and the exit value it ends with",
    "",
    "Numbers are decimal or 0x hex. TAG, TEXT and the magic take the escapes \\\\, \\0 and \\xNN.",
    "Exit values: 0 done, 1 a file could not be read or written, 2 a usage error or a packet",
    "the board would refuse. --list and --check: 0 the board takes the packet, 1 it refuses",
    "or fails something, 2 the file is no packet or cannot be read.",
    "",
    "Examples:",
    "  quor_mkpacket -o update.pTFT --version 3.01 --vers 3.01a \\",
    "      --image linx:0xF0100000:kernel.bin --image rtfs:0xF0400000:rootfs.bin",
    "  quor_mkpacket -o wipe.pTFT --erase 0xF0700000:0x20000",
    "  quor_mkpacket -o bad.pTFT --image linx:0xF0100000:kernel.bin --bad-md5 1",
    "  quor_mkpacket -o notuart.pTFT --no-uart --component 'u\\x00rt:0:data.bin'",
    "  quor_mkpacket --list update.pTFT",
    "  quor_mkpacket --check update.pTFT -version=3.00c -exec_all",
};

struct field_override {
    size_t index = 0;
    std::string field;
    std::string value;
};

struct cli_state {
    std::string output;
    std::string list_path;
    packet_plan plan;
    bool uart_given = false;
    bool no_uart = false;
    std::string kvt_image_path;
    bool kvt_fix_sum = false;
    bool allow_bad_sum = false;
    std::vector<std::string> component_args;  // the argument behind each component, for messages
    std::vector<field_override> overrides;
    std::vector<size_t> bad_digests;
    std::string sign_key_path;
};

// ---- reporting ------------------------------------------------------------------------

int usage_error(const std::string& message) {
    fprintf(stderr, "%s: %s (see %s --help)\n", k_program, message.c_str(), k_program);
    return EXIT_USAGE;
}

int io_error(const char* what, const std::string& path) {
    fprintf(stderr, "%s: cannot %s '%s': %s\n", k_program, what, path.c_str(), strerror(errno));
    return EXIT_IO;
}

void print_help() {
    for (const char* line : k_help) printf("%s\n", line);
}

// ---- value parsing --------------------------------------------------------------------

bool hex_digit(char c, uint8_t* value) {
    if (c >= '0' && c <= '9') *value = uint8_t(c - '0');
    else if (c >= 'a' && c <= 'f') *value = uint8_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') *value = uint8_t(c - 'A' + 10);
    else return false;
    return true;
}

bool parse_hex_byte(const std::string& text, uint8_t* value) {
    if (text.empty() || text.size() > 2) return false;
    uint8_t result = 0;
    for (char c : text) {
        uint8_t digit;
        if (!hex_digit(c, &digit)) return false;
        result = uint8_t(result << 4 | digit);
    }
    *value = result;
    return true;
}

// Decimal, or hexadecimal after 0x; a leading zero does not mean octal. Returns why the
// text is no 32-bit number, or nothing.
const char* number_fault(const std::string& text, uint32_t* value) {
    const char* not_a_number = "is not a number";
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start == text.size()) return not_a_number;
    uint64_t result = 0;
    bool too_big = false;
    for (size_t i = start; i < text.size(); ++i) {
        uint8_t digit;
        if (hex) {
            if (!hex_digit(text[i], &digit)) return not_a_number;
            result = result * 16 + digit;
        } else {
            if (text[i] < '0' || text[i] > '9') return not_a_number;
            result = result * 10 + uint8_t(text[i] - '0');
        }
        // Keeps scanning, so that a stray character still counts as no number at all.
        if (result > 0xFFFFFFFFu) {
            too_big = true;
            result = 0;
        }
    }
    if (too_big) return "is past 32 bits";
    *value = uint32_t(result);
    return nullptr;
}

bool parse_number(const std::string& text, uint32_t* value) { return number_fault(text, value) == nullptr; }

bool parse_escaped(const std::string& text, bytes* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(uint8_t(text[i]));
            continue;
        }
        if (++i == text.size()) return false;
        if (text[i] == '\\') {
            out->push_back('\\');
        } else if (text[i] == '0') {
            out->push_back(0);
        } else if (text[i] == 'x' && i + 2 < text.size()) {
            uint8_t byte;
            if (!parse_hex_byte(text.substr(i + 1, 2), &byte)) return false;
            out->push_back(byte);
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool parse_tag(const std::string& text, std::array<char, TAG_SIZE>* tag) {
    bytes raw;
    if (!parse_escaped(text, &raw) || raw.size() != TAG_SIZE) return false;
    memcpy(tag->data(), raw.data(), TAG_SIZE);
    return true;
}

// Text of at most N bytes, the rest NUL.
template <size_t N, typename T>
bool parse_padded(const std::string& text, std::array<T, N>* field) {
    bytes raw;
    if (!parse_escaped(text, &raw) || raw.size() > N) return false;
    field->fill(0);
    memcpy(field->data(), raw.data(), raw.size());
    return true;
}

bool parse_digest(const std::string& text, std::array<uint8_t, MD5_DIGEST_SIZE>* digest) {
    if (text.size() != 2 * MD5_DIGEST_SIZE) return false;
    for (size_t i = 0; i < digest->size(); ++i) {
        if (!parse_hex_byte(text.substr(2 * i, 2), &(*digest)[i])) return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char separator, size_t max_parts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// ---- option handlers ------------------------------------------------------------------

bool is_tag(const std::array<char, TAG_SIZE>& tag, const char* name) { return memcmp(tag.data(), name, TAG_SIZE) == 0; }

// The components that the updater writes into flash, whose range must fit one flash area.
bool has_flash_range(const std::array<char, TAG_SIZE>& tag) {
    return is_tag(tag, "linx") || is_tag(tag, "rtfs") || is_tag(tag, "eras");
}

// "OPTION VALUE: what is wrong", the shape of every message about one argument.
int argument_error(const std::string& argument, const std::string& fault) {
    return usage_error(argument + ": " + fault);
}

int add_component(cli_state* state, const std::string& argument, component_plan c) {
    uint32_t len = c.len.value_or(uint32_t(c.payload.size()));
    std::string fault = has_flash_range(c.tag) ? flash_range_fault(c.flash, len) : std::string();
    if (!fault.empty()) return argument_error(argument, fault + ", where the board refuses it");
    if (is_tag(c.tag, "uart")) state->uart_given = true;
    state->plan.components.push_back(std::move(c));
    state->component_args.push_back(argument);
    return EXIT_DONE;
}

int add_file_component(cli_state* state, const char* option, const char* tag_text, const std::string& path) {
    bytes payload;
    if (!read_file(path, &payload)) return io_error("read", path);
    return add_component(state, std::string(option) + " " + path, make_component(tag_text, std::move(payload)));
}

// Why a tag does not suit --image; empty when it does.
std::string image_tag_fault(const std::array<char, TAG_SIZE>& tag, const std::string& text) {
    if (is_tag(tag, "linx") || is_tag(tag, "rtfs")) return "";
    const char* known[] = {"uart", "vers", "fwup", "eras"};
    for (const char* name : known) {
        if (is_tag(tag, name)) return "--image takes the tag linx or rtfs; use --component for '" + text + "'";
    }
    return "the tag '" + text + "' is unknown: --image takes the tag linx or rtfs (--component takes any four bytes)";
}

// TAG:FLASH:FILE; the file name may hold colons of its own.
int add_tagged_component(cli_state* state, const char* option, const std::string& value, bool image_only) {
    const std::string argument = std::string(option) + " " + value;
    std::vector<std::string> parts = split(value, ':', 3);
    if (parts.size() != 3) return argument_error(argument, "expected TAG:FLASH:FILE");
    std::array<char, TAG_SIZE> tag{};
    bool four_bytes = parse_tag(parts[0], &tag);
    if (image_only) {
        std::string fault = image_tag_fault(tag, parts[0]);
        if (!fault.empty()) return argument_error(argument, fault);
    }
    if (!four_bytes) return argument_error(argument, "the tag '" + parts[0] + "' is not four bytes");
    uint32_t flash;
    if (const char* fault = number_fault(parts[1], &flash))
        return argument_error(argument, std::string("the flash address ") + fault);
    if (parts[2].empty()) return argument_error(argument, "the file name is empty");
    bytes payload;
    if (!read_file(parts[2], &payload)) return io_error("read", parts[2]);
    component_plan c;
    c.tag = tag;
    c.payload = std::move(payload);
    c.flash = flash;
    return add_component(state, argument, std::move(c));
}

int on_output(cli_state* state, const std::string& value) {
    state->output = value;
    return EXIT_DONE;
}

int on_list(cli_state* state, const std::string& value) {
    state->list_path = value;
    return EXIT_DONE;
}

int on_version(cli_state* state, const std::string& value) {
    if (!parse_padded(value, &state->plan.version)) return usage_error("--version takes up to 4 bytes");
    return EXIT_DONE;
}

int on_hardware(cli_state* state, const std::string& value) {
    std::vector<std::string> parts = split(value, ':', 5);
    if (parts.size() != 4) return usage_error("--hardware takes four hex bytes HH:HH:HH:HH");
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parse_hex_byte(parts[i], &state->plan.hardware[i]))
            return usage_error("--hardware takes four hex bytes HH:HH:HH:HH");
    }
    return EXIT_DONE;
}

// The KVT_FS area comes from exactly one source: the raw bytes of a file, or the output of
// a step that prepares them.
int set_kvt_fs_area(cli_state* state, bytes area) {
    if (!state->plan.kvt_fs.empty()) return usage_error("only one KVT_FS area per packet");
    state->plan.kvt_fs = std::move(area);
    return EXIT_DONE;
}

int on_kvt_fs(cli_state* state, const std::string& value) {
    bytes area;
    if (!read_file(value, &area)) return io_error("read", value);
    return set_kvt_fs_area(state, std::move(area));
}

int on_kvt_image(cli_state* state, const std::string& value) {
    state->kvt_image_path = value;
    return EXIT_DONE;
}

int on_kvt_fix_sum(cli_state* state, const std::string&) {
    state->kvt_fix_sum = true;
    return EXIT_DONE;
}

int on_allow_bad_sum(cli_state* state, const std::string&) {
    state->allow_bad_sum = true;
    return EXIT_DONE;
}

// After all options, so --kvt-fix-sum and --allow-bad-sum count wherever they stand.
int compress_kvt_image(cli_state* state) {
    if (state->kvt_image_path.empty()) {
        if (state->kvt_fix_sum) return usage_error("--kvt-fix-sum needs --kvt-image");
        return state->allow_bad_sum ? usage_error("--allow-bad-sum needs --kvt-image") : EXIT_DONE;
    }
    bytes image;
    if (!read_file(state->kvt_image_path, &image)) return io_error("read", state->kvt_image_path);
    uint32_t sum = word_sum_be(image);
    if (!state->kvt_fix_sum && !state->allow_bad_sum && sum != 0) {
        char fault[160];
        snprintf(fault, sizeof fault,
                 "the image's big-endian 32-bit words sum to 0x%08x, not 0, and the board refuses it; add "
                 "--kvt-fix-sum (or --allow-bad-sum for a broken packet)",
                 unsigned(sum));
        return argument_error("--kvt-image " + state->kvt_image_path, fault);
    }
    return set_kvt_fs_area(state, make_kvt_fs_area(image, state->kvt_fix_sum));
}

int on_uart(cli_state* state, const std::string& value) { return add_file_component(state, "--uart", "uart", value); }
int on_fwup(cli_state* state, const std::string& value) { return add_file_component(state, "--fwup", "fwup", value); }

int on_vers(cli_state* state, const std::string& value) {
    bytes text;
    if (!parse_escaped(value, &text)) return usage_error("bad escape in --vers '" + value + "'");
    return add_component(state, "--vers " + value, make_component("vers", std::move(text)));
}

int on_image(cli_state* state, const std::string& value) {
    return add_tagged_component(state, "--image", value, true);
}
int on_component(cli_state* state, const std::string& value) {
    return add_tagged_component(state, "--component", value, false);
}

int on_erase(cli_state* state, const std::string& value) {
    const std::string argument = "--erase " + value;
    std::vector<std::string> parts = split(value, ':', 2);
    if (parts.size() != 2) return argument_error(argument, "expected FLASH:LEN");
    uint32_t flash, len;
    if (const char* fault = number_fault(parts[0], &flash))
        return argument_error(argument, std::string("the flash address ") + fault);
    if (const char* fault = number_fault(parts[1], &len))
        return argument_error(argument, std::string("the length ") + fault);
    return add_component(state, argument, make_erase(flash, len));
}

int on_no_uart(cli_state* state, const std::string&) {
    state->no_uart = true;
    return EXIT_DONE;
}

int on_magic(cli_state* state, const std::string& value) {
    std::array<char, 8> magic;
    if (!parse_padded(value, &magic)) return usage_error("--magic takes up to 8 bytes");
    state->plan.magic = magic;
    return EXIT_DONE;
}

int set_header_number(std::optional<uint32_t>* field, const char* option, const std::string& value) {
    uint32_t number;
    if (!parse_number(value, &number)) return usage_error(std::string(option) + " takes a number, got '" + value + "'");
    *field = number;
    return EXIT_DONE;
}

int on_kvt_fs_offset(cli_state* state, const std::string& value) {
    return set_header_number(&state->plan.kvt_fs_offset, "--kvt-fs-offset", value);
}
int on_kvt_fs_len(cli_state* state, const std::string& value) {
    return set_header_number(&state->plan.kvt_fs_len, "--kvt-fs-len", value);
}
int on_mh_offset(cli_state* state, const std::string& value) {
    return set_header_number(&state->plan.mh_offset, "--mh-offset", value);
}
int on_mh_len(cli_state* state, const std::string& value) {
    return set_header_number(&state->plan.mh_len, "--mh-len", value);
}

int on_no_terminator(cli_state* state, const std::string&) {
    state->plan.terminator = false;
    return EXIT_DONE;
}

int on_no_directory(cli_state* state, const std::string&) {
    state->plan.with_directory = false;
    return EXIT_DONE;
}

int on_truncate(cli_state* state, const std::string& value) {
    uint32_t size;
    if (!parse_number(value, &size)) return usage_error("--truncate takes a number, got '" + value + "'");
    state->plan.truncate_to = size;
    return EXIT_DONE;
}

int on_bad_md5(cli_state* state, const std::string& value) {
    uint32_t index;
    if (!parse_number(value, &index)) return usage_error("--bad-md5 takes an entry index, got '" + value + "'");
    state->bad_digests.push_back(index);
    return EXIT_DONE;
}

int on_set(cli_state* state, const std::string& value) {
    std::vector<std::string> parts = split(value, ':', 2);
    uint32_t index;
    size_t equals = parts.size() == 2 ? parts[1].find('=') : std::string::npos;
    if (equals == std::string::npos || !parse_number(parts[0], &index))
        return usage_error("expected INDEX:FIELD=VALUE, got '" + value + "'");
    state->overrides.push_back({index, parts[1].substr(0, equals), parts[1].substr(equals + 1)});
    return EXIT_DONE;
}

int list_packet_file(const std::string& path);

#ifdef QUOR_MKPACKET_SIGNING
int on_sign(cli_state* state, const std::string& value) {
    state->sign_key_path = value;
    return EXIT_DONE;
}

// After every other step, so that the signature covers the packet as it is written.
int sign_plan(cli_state* state) {
    if (state->sign_key_path.empty()) return EXIT_DONE;
    secret_key key;
    std::string error;
    if (!read_secret_key(state->sign_key_path, &key, &error)) {
        fprintf(stderr, "%s: %s\n", k_program, error.c_str());
        return EXIT_IO;
    }
    if (!sign_packet_plan(&state->plan, key))
        return usage_error("cannot sign a packet with a payload past its end or a wrong digest");
    return EXIT_DONE;
}

int gen_key(const std::string& name) {
    std::string error;
    if (generate_key_files(name, &error)) return EXIT_DONE;
    fprintf(stderr, "%s: %s\n", k_program, error.c_str());
    return EXIT_IO;
}

// The listing and, for a signed packet or with a key, one line on the signature.
int list_signed_packet(const std::string& path, const char* key_path) {
    int status = list_packet_file(path);
    if (status == EXIT_NOT_A_PACKET) return status;
    public_key key;
    std::string error;
    if (key_path != nullptr && !read_public_key(key_path, &key, &error)) {
        fprintf(stderr, "%s: %s\n", k_program, error.c_str());
        return EXIT_IO;
    }
    bytes file;
    if (!read_file(path, &file)) return io_error("read", path);
    signature_report report = describe_signature(file, key_path != nullptr ? &key : nullptr);
    if (!report.line.empty()) printf("%s\n", report.line.c_str());
    return key_path == nullptr || report.verified ? status : EXIT_NOT_VERIFIED;
}
#endif

int list_command(const std::string& path) {
#ifdef QUOR_MKPACKET_SIGNING
    return list_signed_packet(path, nullptr);
#else
    return list_packet_file(path);
#endif
}

struct option_row {
    const char* name;
    const char* short_name;
    bool takes_value;
    int (*handle)(cli_state*, const std::string&);
};

const option_row k_options[] = {
    {"--output", "-o", true, on_output},
    {"--list", nullptr, true, on_list},
    {"--version", nullptr, true, on_version},
    {"--hardware", nullptr, true, on_hardware},
    {"--kvt-fs", nullptr, true, on_kvt_fs},
    {"--kvt-image", nullptr, true, on_kvt_image},
    {"--kvt-fix-sum", nullptr, false, on_kvt_fix_sum},
    {"--allow-bad-sum", nullptr, false, on_allow_bad_sum},
    {"--uart", nullptr, true, on_uart},
    {"--vers", nullptr, true, on_vers},
    {"--fwup", nullptr, true, on_fwup},
    {"--image", nullptr, true, on_image},
    {"--erase", nullptr, true, on_erase},
    {"--component", nullptr, true, on_component},
    {"--no-uart", nullptr, false, on_no_uart},
    {"--magic", nullptr, true, on_magic},
    {"--kvt-fs-offset", nullptr, true, on_kvt_fs_offset},
    {"--kvt-fs-len", nullptr, true, on_kvt_fs_len},
    {"--mh-offset", nullptr, true, on_mh_offset},
    {"--mh-len", nullptr, true, on_mh_len},
    {"--no-terminator", nullptr, false, on_no_terminator},
    {"--no-directory", nullptr, false, on_no_directory},
    {"--truncate", nullptr, true, on_truncate},
    {"--bad-md5", nullptr, true, on_bad_md5},
    {"--set", nullptr, true, on_set},
#ifdef QUOR_MKPACKET_SIGNING
    {"--sign", nullptr, true, on_sign},
#endif
};

const option_row* find_option(const std::string& name) {
    for (const option_row& row : k_options) {
        if (name == row.name || (row.short_name != nullptr && name == row.short_name)) return &row;
    }
    return nullptr;
}

// "--name value" and "--name=value" both work.
int parse_arguments(int argc, char** argv, cli_state* state) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg, value;
        size_t equals = arg.find('=');
        bool inline_value = arg.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const option_row* row = find_option(name);
        if (row == nullptr) return usage_error("unknown argument '" + arg + "'");
        if (row->takes_value && !inline_value) {
            if (i + 1 == argc) return usage_error(name + " needs a value");
            value = argv[++i];
        } else if (!row->takes_value && inline_value) {
            return usage_error(name + " takes no value");
        }
        int status = row->handle(state, value);
        if (status != EXIT_DONE) return status;
    }
    return EXIT_DONE;
}

// ---- assembling -----------------------------------------------------------------------

int apply_override(const field_override& o, component_plan* c) {
    if (o.field == "md5") {
        std::array<uint8_t, MD5_DIGEST_SIZE> digest;
        if (!parse_digest(o.value, &digest)) return usage_error("md5 takes 32 hex digits, got '" + o.value + "'");
        c->md5sum = digest;
        return EXIT_DONE;
    }
    uint32_t number;
    if (!parse_number(o.value, &number)) return usage_error(o.field + " takes a number, got '" + o.value + "'");
    if (o.field == "offs") c->offs = number;
    else if (o.field == "len") c->len = number;
    else if (o.field == "flash") c->flash = number;
    else return usage_error("--set knows the fields offs, len, flash and md5, not '" + o.field + "'");
    return EXIT_DONE;
}

int finish_spec(cli_state* state) {
    std::vector<component_plan>& components = state->plan.components;
    int kvt_status = compress_kvt_image(state);
    if (kvt_status != EXIT_DONE) return kvt_status;
    if (!state->uart_given && !state->no_uart) {
        components.insert(components.begin(), make_component("uart", {}));
        state->component_args.insert(state->component_args.begin(), "the implicit uart entry");
    }
    if (components.size() > size_t(MH_MAX_ENTRIES)) {
        return argument_error(state->component_args[MH_MAX_ENTRIES],
                              "entry " + std::to_string(MH_MAX_ENTRIES) + " is one more than the " +
                                  std::to_string(MH_MAX_ENTRIES) + " the updater reads");
    }

    for (const field_override& o : state->overrides) {
        if (o.index >= components.size()) return usage_error("--set: no entry " + std::to_string(o.index));
        int status = apply_override(o, &components[o.index]);
        if (status != EXIT_DONE) return status;
    }
    for (size_t index : state->bad_digests) {
        if (index >= components.size()) return usage_error("--bad-md5: no entry " + std::to_string(index));
        components[index].corrupt_md5sum = true;
    }
    return EXIT_DONE;
}

// ---- listing --------------------------------------------------------------------------

std::string printable(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char piece[5];
        if (data[i] >= 0x20 && data[i] < 0x7F && data[i] != '\\') snprintf(piece, sizeof piece, "%c", data[i]);
        else snprintf(piece, sizeof piece, "\\x%02x", data[i]);
        text += piece;
    }
    return text;
}

std::string digest_text(const uint8_t* digest) {
    std::string text;
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
        char piece[3];
        snprintf(piece, sizeof piece, "%02x", digest[i]);
        text += piece;
    }
    return text;
}

const char* payload_check(const bytes& file, uint32_t position, uint32_t len, const uint8_t* digest, bool* fault) {
    if (uint64_t(position) + len > file.size()) {
        *fault = true;
        return "payload beyond end of file";
    }
    if (md5_digest_equals(file.data() + position, len, digest)) return "md5 ok";
    *fault = true;
    return "md5 MISMATCH";
}

// Lists entries as the updater reads them: up to the terminator, and never more than one
// entry past the 32 it takes. True when the directory and every payload are sound.
bool list_directory(const bytes& file, uint32_t mh_offset) {
    printf("directory at 0x%08x:\n", mh_offset);
    bool fault = false;
    for (uint64_t at = mh_offset, index = 0;; at += MH_ENTRY_SIZE, ++index) {
        if (at + MH_ENTRY_SIZE > file.size()) {
            printf("  end: the file ends inside the directory, no terminator\n");
            return false;
        }
        const uint8_t* e = file.data() + at;
        if (classify_directory_entry(e, int(index)) == directory_step::end) {
            printf("  end: terminator at 0x%08llx\n", static_cast<unsigned long long>(at));
            return !fault;
        }
        if (index == uint64_t(MH_MAX_ENTRIES)) {
            printf("  end: entry %d at 0x%08llx is one more than the %d the updater reads\n", MH_MAX_ENTRIES,
                   static_cast<unsigned long long>(at), MH_MAX_ENTRIES);
            return false;
        }
        uint32_t offs = read_le32(e + ENTRY_AT_OFFS), len = read_le32(e + ENTRY_AT_LEN);
        uint32_t flash = read_le32(e + ENTRY_AT_FLASH);
        bool erase = memcmp(e, "eras", TAG_SIZE) == 0;
        // An erase entry has no payload to check.
        printf("  [%llu] %s offs=0x%08x len=%u flash=0x%08x md5=%s%s%s\n", static_cast<unsigned long long>(index),
               printable(e, TAG_SIZE).c_str(), offs, len, flash, digest_text(e + ENTRY_AT_MD5SUM).c_str(),
               erase ? "" : " ", erase ? "" : payload_check(file, mh_offset + offs, len, e + ENTRY_AT_MD5SUM, &fault));
    }
}

int list_packet_file(const std::string& path) {
    bytes file;
    if (!read_file(path, &file)) {
        io_error("read", path);
        return EXIT_NOT_A_PACKET;
    }
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    if (file.size() < size_t(KVT_HEADER_SIZE)) {
        printf("shorter than the %d-byte header: not a packet\n", KVT_HEADER_SIZE);
        return EXIT_NOT_A_PACKET;
    }
    const uint8_t* h = file.data();
    uint32_t mh_offset = read_le32(h + HEADER_AT_MH_OFFSET);
    printf("magic     \"%s\"%s\n", printable(h, 8).c_str(), header_magic_matches(h) ? "" : ": not a packet");
    if (!header_magic_matches(h)) return EXIT_NOT_A_PACKET;
    printf("version   \"%s\"\n",
           printable(h + HEADER_AT_VERSION, strnlen(reinterpret_cast<const char*>(h + HEADER_AT_VERSION), 4)).c_str());
    printf("hardware  %02x %02x %02x %02x\n", h[HEADER_AT_HARDWARE], h[HEADER_AT_HARDWARE + 1],
           h[HEADER_AT_HARDWARE + 2], h[HEADER_AT_HARDWARE + 3]);
    printf("KVT_FS    offset=0x%08x len=%u\n", read_le32(h + HEADER_AT_KVT_FS_OFFSET), read_le32(h + HEADER_AT_KVT_FS_LEN));
    printf("MH        offset=0x%08x len=%u\n", mh_offset, read_le32(h + HEADER_AT_MH_LEN));
    if (mh_offset != 0 && !list_directory(file, mh_offset)) return EXIT_PACKET_FAULT;
    return EXIT_PACKET_GOOD;
}

// ---- checking -------------------------------------------------------------------------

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

#ifdef QUOR_MKPACKET_SIGNING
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
#endif

// --check FILE [--key PUBLIC] [UPDATER OPTIONS]
int check_packet_file(const std::string& path, const char* key_path, const std::vector<std::string>& updater_args) {
    bytes file;
    if (!read_file(path, &file)) {
        io_error("read", path);
        return EXIT_NOT_A_PACKET;
    }
    packet_check check = check_packet(file, parse_updater_options(updater_args));
#ifdef QUOR_MKPACKET_SIGNING
    public_key key;
    std::string error;
    if (key_path != nullptr && !read_public_key(key_path, &key, &error)) {
        fprintf(stderr, "%s: %s\n", k_program, error.c_str());
        return EXIT_NOT_A_PACKET;
    }
    check_signature(file, key_path != nullptr ? &key : nullptr, &check);
#else
    (void)key_path;
#endif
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

void print_version() { printf("%s\n", k_program_version); }

int run(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return EXIT_DONE;
    }
    // Alone, --version tells the program's version; followed by a value it sets the packet's.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    if (argc >= 2 && strcmp(argv[1], "--check") == 0) {
        if (argc < 3) return usage_error("--check needs a packet file");
        int first_option = 3;
        const char* key_path = nullptr;
#ifdef QUOR_MKPACKET_SIGNING
        if (argc >= 5 && strcmp(argv[3], "--key") == 0) {
            key_path = argv[4];
            first_option = 5;
        }
#endif
        return check_packet_file(argv[2], key_path, std::vector<std::string>(argv + first_option, argv + argc));
    }
#ifdef QUOR_MKPACKET_SIGNING
    if (argc == 3 && strcmp(argv[1], "--gen-key") == 0) return gen_key(argv[2]);
    if (argc == 5 && strcmp(argv[1], "--list") == 0 && strcmp(argv[3], "--key") == 0)
        return list_signed_packet(argv[2], argv[4]);
#endif
    if (argc == 3 && strcmp(argv[1], "--list") == 0) return list_command(argv[2]);
    cli_state state;
    int status = parse_arguments(argc, argv, &state);
    if (status != EXIT_DONE) return status;
    if (!state.list_path.empty()) {
        if (argc != 2) return usage_error("--list takes a file and nothing else");
        return list_command(state.list_path);
    }
    if (state.output.empty()) return usage_error("no output file (-o OUT.pTFT)");
    status = finish_spec(&state);
    if (status != EXIT_DONE) return status;
#ifdef QUOR_MKPACKET_SIGNING
    status = sign_plan(&state);
    if (status != EXIT_DONE) return status;
#endif
    if (!write_file(state.output, build_packet(state.plan))) return io_error("write", state.output);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
