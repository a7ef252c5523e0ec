// Building a packet: every option of the command line, the components in their order, and
// the packet written only when it is whole.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "lz77_compress.h"
#include "md5/md5.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "packet_check.h"
#include "signing.h"
#include "values.h"

namespace {

struct field_override {
    size_t index = 0;
    std::string field;
    std::string value;
};

struct cli_state {
    std::string output;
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

// ---- option handlers ------------------------------------------------------------------

std::string tag_text(const char* tag) { return std::string(tag, TAG_SIZE); }

// The components that the updater writes into flash, whose range must fit one flash area.
bool has_flash_range(const std::array<char, TAG_SIZE>& tag) { return is_image_tag(tag.data()) || is_erase_tag(tag.data()); }

int add_component(cli_state* state, const std::string& argument, component_plan c) {
    uint32_t len = c.len.value_or(uint32_t(c.payload.size()));
    std::string fault = has_flash_range(c.tag) ? flash_range_fault(c.flash, len) : std::string();
    if (!fault.empty()) return argument_error(argument, fault + ", where the board refuses it");
    if (tag_equals(c.tag.data(), TAG_UART)) state->uart_given = true;
    state->plan.components.push_back(std::move(c));
    state->component_args.push_back(argument);
    return EXIT_DONE;
}

int add_file_component(cli_state* state, const char* option, const char* tag, const std::string& path) {
    bytes payload;
    if (!read_file(path, &payload)) return io_error("read", path);
    return add_component(state, std::string(option) + " " + path, make_component(tag_text(tag), std::move(payload)));
}

// Why a tag does not suit --image; empty when it does.
std::string image_tag_fault(const std::array<char, TAG_SIZE>& tag, const std::string& text) {
    if (is_image_tag(tag.data())) return "";
    if (is_known_tag(tag.data())) return "--image takes the tag linx or rtfs; use --component for '" + text + "'";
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

int on_packet_version(cli_state* state, const std::string& value) {
    if (!parse_padded(value, &state->plan.version)) return usage_error("--packet-version takes up to 4 bytes");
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

int on_uart(cli_state* state, const std::string& value) { return add_file_component(state, "--uart", TAG_UART, value); }
int on_fwup(cli_state* state, const std::string& value) { return add_file_component(state, "--fwup", TAG_FWUP, value); }

int on_vers(cli_state* state, const std::string& value) {
    bytes text;
    if (!parse_escaped(value, &text)) return usage_error("bad escape in --vers '" + value + "'");
    return add_component(state, "--vers " + value, make_component(tag_text(TAG_VERS), std::move(text)));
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
        report_error(error);
        return EXIT_IO;
    }
    if (!sign_packet_plan(&state->plan, key))
        return usage_error("cannot sign a packet with a payload past its end or a wrong digest");
    return EXIT_DONE;
}

struct option_row {
    const char* name;
    const char* short_name;
    bool takes_value;
    int (*handle)(cli_state*, const std::string&);
};

const option_row k_options[] = {
    {"--output", "-o", true, on_output},
    {"--packet-version", nullptr, true, on_packet_version},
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
    {"--sign", nullptr, true, on_sign},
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
        components.insert(components.begin(), make_component(tag_text(TAG_UART), {}));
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

}  // namespace

bool build_option_takes_value(const std::string& name) {
    const option_row* row = find_option(name);
    return row != nullptr && row->takes_value;
}

int build_command(int argc, char** argv) {
    cli_state state;
    int status = parse_arguments(argc, argv, &state);
    if (status != EXIT_DONE) return status;
    if (state.output.empty()) return usage_error("no output file (-o OUT.pTFT)");
    status = finish_spec(&state);
    if (status != EXIT_DONE) return status;
    status = sign_plan(&state);
    if (status != EXIT_DONE) return status;
    if (!write_file(state.output, build_packet(state.plan))) return io_error("write", state.output);
    return EXIT_DONE;
}
