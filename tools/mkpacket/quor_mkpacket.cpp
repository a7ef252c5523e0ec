// quor_mkpacket: writes *.pTFT packets for the updater, well-formed or broken on purpose,
// and lists what a packet file holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "md5/md5.h"
#include "packet/packet.h"
#include "lz77_compress.h"
#include "packet_builder.h"
#ifdef QUOR_MKPACKET_SIGNING
#include "signing.h"
#endif

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_IO = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* k_program = "quor_mkpacket";

const char* const k_help[] = {
    "usage: quor_mkpacket -o OUT.pTFT [options] [components]",
    "       quor_mkpacket --list FILE",
#ifdef QUOR_MKPACKET_SIGNING
    "       quor_mkpacket --list FILE --key PUBLIC",
    "       quor_mkpacket --gen-key NAME",
#endif
    "",
    "Writes a packet file for quor_fwupd: the 60-byte header, the KVT_FS area when one is",
    "given, then the MH area with its directory and the payloads. Components go into the",
    "directory in command-line order. Unless a \"uart\" component is given (or --no-uart),",
    "an empty \"uart\" entry comes first, as the updater requires.",
    "",
    "Header:",
    "  -o, --output FILE        the packet file to write",
    "  --version TEXT           packet version, up to 4 bytes (default 1.00)",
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
    "",
    "Numbers are decimal or 0x hex. TAG, TEXT and the magic take the escapes \\\\, \\0 and \\xNN.",
    "Exit values: 0 done, 1 a file could not be read or written, 2 a usage error.",
    "",
    "Examples:",
    "  quor_mkpacket -o update.pTFT --version 3.01 --vers 3.01a \\",
    "      --image linx:0xF0100000:kernel.bin --image rtfs:0xF0400000:rootfs.bin",
    "  quor_mkpacket -o wipe.pTFT --erase 0xF0700000:0x20000",
    "  quor_mkpacket -o bad.pTFT --image linx:0xF0100000:kernel.bin --bad-md5 1",
    "  quor_mkpacket -o notuart.pTFT --no-uart --component 'u\\x00rt:0:data.bin'",
    "  quor_mkpacket --list update.pTFT",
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

// Decimal, or hexadecimal after 0x; a leading zero does not mean octal.
bool parse_number(const std::string& text, uint32_t* value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start == text.size()) return false;
    uint64_t result = 0;
    for (size_t i = start; i < text.size(); ++i) {
        uint8_t digit;
        if (hex) {
            if (!hex_digit(text[i], &digit)) return false;
            result = result * 16 + digit;
        } else {
            if (text[i] < '0' || text[i] > '9') return false;
            result = result * 10 + uint8_t(text[i] - '0');
        }
        if (result > 0xFFFFFFFFu) return false;
    }
    *value = uint32_t(result);
    return true;
}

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

int add_component(cli_state* state, const std::array<char, TAG_SIZE>& tag, bytes payload, uint32_t flash) {
    component_plan c;
    c.tag = tag;
    c.payload = std::move(payload);
    c.flash = flash;
    if (memcmp(tag.data(), "uart", TAG_SIZE) == 0) state->uart_given = true;
    state->plan.components.push_back(std::move(c));
    return EXIT_DONE;
}

int add_file_component(cli_state* state, const char* tag_text, const std::string& path) {
    bytes payload;
    if (!read_file(path, &payload)) return io_error("read", path);
    std::array<char, TAG_SIZE> tag;
    memcpy(tag.data(), tag_text, TAG_SIZE);
    return add_component(state, tag, std::move(payload), 0);
}

// TAG:FLASH:FILE; the file name may hold colons of its own.
int add_tagged_component(cli_state* state, const std::string& value, bool image_only) {
    std::vector<std::string> parts = split(value, ':', 3);
    std::array<char, TAG_SIZE> tag;
    uint32_t flash;
    if (parts.size() != 3 || !parse_tag(parts[0], &tag) || !parse_number(parts[1], &flash) || parts[2].empty())
        return usage_error("expected TAG:FLASH:FILE, got '" + value + "'");
    if (image_only && memcmp(tag.data(), "linx", TAG_SIZE) != 0 && memcmp(tag.data(), "rtfs", TAG_SIZE) != 0)
        return usage_error("--image takes the tag linx or rtfs; use --component for '" + parts[0] + "'");
    bytes payload;
    if (!read_file(parts[2], &payload)) return io_error("read", parts[2]);
    return add_component(state, tag, std::move(payload), flash);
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

// After all options, so --kvt-fix-sum counts wherever it stands.
int compress_kvt_image(cli_state* state) {
    if (state->kvt_image_path.empty()) {
        return state->kvt_fix_sum ? usage_error("--kvt-fix-sum needs --kvt-image") : EXIT_DONE;
    }
    bytes image;
    if (!read_file(state->kvt_image_path, &image)) return io_error("read", state->kvt_image_path);
    return set_kvt_fs_area(state, make_kvt_fs_area(image, state->kvt_fix_sum));
}

int on_uart(cli_state* state, const std::string& value) { return add_file_component(state, "uart", value); }
int on_fwup(cli_state* state, const std::string& value) { return add_file_component(state, "fwup", value); }

int on_vers(cli_state* state, const std::string& value) {
    bytes text;
    if (!parse_escaped(value, &text)) return usage_error("bad escape in --vers '" + value + "'");
    return add_component(state, {{'v', 'e', 'r', 's'}}, std::move(text), 0);
}

int on_image(cli_state* state, const std::string& value) { return add_tagged_component(state, value, true); }
int on_component(cli_state* state, const std::string& value) { return add_tagged_component(state, value, false); }

int on_erase(cli_state* state, const std::string& value) {
    std::vector<std::string> parts = split(value, ':', 2);
    uint32_t flash, len;
    if (parts.size() != 2 || !parse_number(parts[0], &flash) || !parse_number(parts[1], &len))
        return usage_error("expected FLASH:LEN, got '" + value + "'");
    state->plan.components.push_back(make_erase(flash, len));
    return EXIT_DONE;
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

int list_packet_file(const std::string& path);

// The listing and, for a signed packet or with a key, one line on the signature.
int list_signed_packet(const std::string& path, const char* key_path) {
    int status = list_packet_file(path);
    if (status != EXIT_DONE) return status;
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
    return key_path == nullptr || report.verified ? EXIT_DONE : EXIT_NOT_VERIFIED;
}
#endif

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
    if (!state->uart_given && !state->no_uart) components.insert(components.begin(), make_component("uart", {}));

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

const char* payload_check(const bytes& file, uint32_t position, uint32_t len, const uint8_t* digest) {
    if (uint64_t(position) + len > file.size()) return "payload beyond end of file";
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, file.data() + position, len);
    md5_final(&ctx);
    return memcmp(ctx.digest, digest, MD5_DIGEST_SIZE) == 0 ? "md5 ok" : "md5 MISMATCH";
}

void list_directory(const bytes& file, uint32_t mh_offset) {
    printf("directory at 0x%08x:\n", mh_offset);
    for (uint64_t at = mh_offset, index = 0;; at += MH_ENTRY_SIZE, ++index) {
        if (at + MH_ENTRY_SIZE > file.size()) {
            printf("  end: the file ends inside the directory, no terminator\n");
            return;
        }
        const uint8_t* e = file.data() + at;
        if (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0) {
            printf("  end: terminator at 0x%08llx\n", static_cast<unsigned long long>(at));
            return;
        }
        uint32_t offs = read_le32(e + 4), len = read_le32(e + 8), flash = read_le32(e + 12);
        bool erase = memcmp(e, "eras", TAG_SIZE) == 0;
        // An erase entry has no payload to check.
        printf("  [%llu] %s offs=0x%08x len=%u flash=0x%08x md5=%s%s%s\n", static_cast<unsigned long long>(index),
               printable(e, TAG_SIZE).c_str(), offs, len, flash, digest_text(e + 16).c_str(), erase ? "" : " ",
               erase ? "" : payload_check(file, mh_offset + offs, len, e + 16));
    }
}

int list_packet_file(const std::string& path) {
    bytes file;
    if (!read_file(path, &file)) return io_error("read", path);
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    if (file.size() < size_t(KVT_HEADER_SIZE)) {
        printf("shorter than the %d-byte header\n", KVT_HEADER_SIZE);
        return EXIT_DONE;
    }
    const uint8_t* h = file.data();
    uint32_t mh_offset = read_le32(h + 44);
    printf("magic     \"%s\"\n", printable(h, 8).c_str());
    printf("version   \"%s\"\n", printable(h + 36, strnlen(reinterpret_cast<const char*>(h + 36), 4)).c_str());
    printf("hardware  %02x %02x %02x %02x\n", h[40], h[41], h[42], h[43]);
    printf("KVT_FS    offset=0x%08x len=%u\n", read_le32(h + 16), read_le32(h + 20));
    printf("MH        offset=0x%08x len=%u\n", mh_offset, read_le32(h + 48));
    if (mh_offset != 0) list_directory(file, mh_offset);
    return EXIT_DONE;
}

int run(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return EXIT_DONE;
    }
#ifdef QUOR_MKPACKET_SIGNING
    if (argc == 3 && strcmp(argv[1], "--gen-key") == 0) return gen_key(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--list") == 0) return list_signed_packet(argv[2], nullptr);
    if (argc == 5 && strcmp(argv[1], "--list") == 0 && strcmp(argv[3], "--key") == 0)
        return list_signed_packet(argv[2], argv[4]);
#endif
    if (argc == 3 && strcmp(argv[1], "--list") == 0) return list_packet_file(argv[2]);
    cli_state state;
    int status = parse_arguments(argc, argv, &state);
    if (status != EXIT_DONE) return status;
    if (!state.list_path.empty()) {
        if (argc != 2) return usage_error("--list takes a file and nothing else");
        return list_packet_file(state.list_path);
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
