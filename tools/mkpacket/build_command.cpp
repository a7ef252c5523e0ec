// Building a packet: every option of the command line, the components in their order, and
// the packet written only when it is whole.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "build_refusals.h"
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

// One --set, held as text until finish_plan. The index counts entries of the finished list, so
// when the uart entry is implicit it takes index 0 and the first component given on the command
// line is 1.
struct field_override {
    size_t index = 0;
    std::string field;
    std::string value;
};

// A file that the packet is made from, which the output must not replace.
struct input_file {
    std::string argument;  // the option and value that named it
    dev_t device;
    ino_t inode;
};

// What the handlers collect while the command line is read. Checks that depend on more than one
// option wait for finish_plan. component_args runs parallel to plan.components: whatever is
// inserted into one must go into the other at the same position, or messages name the wrong
// option.
struct cli_state {
    std::string output;
    packet_plan plan;
    bool uart_given = false;
    bool no_uart = false;
    std::string kvt_fs_argument;  // --kvt-fs FILE, when the area came from it
    // Only the path: the image is read in compress_kvt_image, once the flags that affect it are
    // known. A repeated --kvt-image replaces the earlier path.
    std::string kvt_image_path;
    bool kvt_fix_sum = false;
    bool allow_bad_sum = false;
    std::vector<std::string> component_args;  // the argument behind each component, for messages
    std::vector<field_override> overrides;
    // Entry indexes, range-checked in finish_plan for the same reason as those of the overrides.
    std::vector<size_t> bad_digests;
    std::string sign_key_path;
    std::vector<input_file> inputs;
    bool broken_on_purpose = false;  // an option for broken packets was given
};

// Remembers which file an input is, by device and inode, so that another name for it (a
// link, a path through another folder) is recognised as the same file.
void remember_input(cli_state* state, const std::string& argument, const std::string& path) {
    struct stat st;
    // A failing stat adds nothing and reports nothing; reading the file is what reports an
    // unusable input. stat follows symbolic links, so a link is recorded as the file it points to.
    if (stat(path.c_str(), &st) == 0) state->inputs.push_back({argument, st.st_dev, st.st_ino});
}

// Reads a whole file into data and records it for the later comparison with the output. A failed
// read ends here with an I/O error and leaves the list of inputs as it was.
int read_input(cli_state* state, const std::string& argument, const std::string& path, bytes* data) {
    if (!read_file(path, data)) return io_error("read", path);
    remember_input(state, argument, path);
    return EXIT_DONE;
}

// ---- option handlers ------------------------------------------------------------------

std::string tag_text(const char* tag) { return std::string(tag, TAG_SIZE); }

// The components that the updater writes into flash, whose range must fit one flash area.
bool has_flash_range(const std::array<char, TAG_SIZE>& tag) { return is_image_tag(tag.data()) || is_erase_tag(tag.data()); }

// The board takes only the directory's first entry as its "uart" one, reads the first
// "vers" and stages the first "fwup": a second copy of any of them it never reads.
constexpr const char* k_read_once_tags[] = {TAG_UART, TAG_VERS, TAG_FWUP};

// Must run before c joins the plan, since it compares c with every component already there and
// would otherwise find c itself. Tags outside k_read_once_tags may repeat freely.
int second_copy_error(const cli_state* state, const std::string& argument, const component_plan& c) {
    for (const char* tag : k_read_once_tags) {
        if (!tag_equals(c.tag.data(), tag)) continue;
        for (size_t i = 0; i < state->plan.components.size(); ++i) {
            if (!tag_equals(state->plan.components[i].tag.data(), tag)) continue;
            return argument_error(argument, "a second \"" + tag_text(tag) + "\" entry, after the one of " +
                                                state->component_args[i] + ": the board never reads it");
        }
    }
    return EXIT_DONE;
}

// The way into the plan for every component that an option names. All checks come before the first
// change to the state, so a refused component leaves the plan and component_args as they were.
int add_component(cli_state* state, const std::string& argument, component_plan c) {
    // An explicit length wins over the payload's size, so the flash range is checked over the
    // length that the entry declares.
    uint32_t len = c.len.value_or(uint32_t(c.payload.size()));
    std::string fault = has_flash_range(c.tag) ? flash_range_fault(c.flash, len) : std::string();
    if (!fault.empty()) return argument_error(argument, fault + ", where the board refuses it");
    int status = second_copy_error(state, argument, c);
    if (status != EXIT_DONE) return status;
    std::string warning;
    fault = component_fault(c, &warning);
    if (!fault.empty()) return argument_error(argument, fault);
    // A warning does not stop the component. It arises for an updater program that is an ELF
    // executable but not one for the board's processor.
    if (!warning.empty()) report_error("warning: " + argument + ": " + warning);
    // Decided by the tag and not by the option, so a uart entry given through --component also
    // keeps finish_plan from adding the implicit one.
    if (tag_equals(c.tag.data(), TAG_UART)) state->uart_given = true;
    state->plan.components.push_back(std::move(c));
    state->component_args.push_back(argument);
    return EXIT_DONE;
}

int add_file_component(cli_state* state, const char* option, const char* tag, const std::string& path) {
    const std::string argument = std::string(option) + " " + path;
    bytes payload;
    int status = read_input(state, argument, path, &payload);
    if (status != EXIT_DONE) return status;
    return add_component(state, argument, make_component(tag_text(tag), std::move(payload)));
}

// Why a tag does not suit --image; empty when it does.
std::string image_tag_fault(const std::array<char, TAG_SIZE>& tag, const std::string& text) {
    // Gives an empty string for an image tag, a pointer to --component for another known tag, and
    // a message about an unknown tag for the rest, which is where a misspelt linx or rtfs ends up.
    if (is_image_tag(tag.data())) return "";
    if (is_known_tag(tag.data())) return "--image takes the tag linx or rtfs; use --component for '" + text + "'";
    return "the tag '" + text + "' is unknown: --image takes the tag linx or rtfs (--component takes any four bytes)";
}

// TAG:FLASH:FILE; the file name may hold colons of its own.
int add_tagged_component(cli_state* state, const char* option, const std::string& value, bool image_only) {
    const std::string argument = std::string(option) + " " + value;
    // The limit of three keeps later colons in the last part: linx:0x1000:a:b gives the file name
    // a:b.
    std::vector<std::string> parts = split(value, ':', 3);
    if (parts.size() != 3) return argument_error(argument, "expected TAG:FLASH:FILE");
    // Zeroed because image_tag_fault below looks at it even when parse_tag has failed.
    std::array<char, TAG_SIZE> tag{};
    bool four_bytes = parse_tag(parts[0], &tag);
    // Asked before the length of the tag, so that a malformed tag under --image can be answered
    // with the tags that the option takes, and not merely with a byte count.
    if (image_only) {
        std::string fault = image_tag_fault(tag, parts[0]);
        if (!fault.empty()) return argument_error(argument, fault);
    }
    if (!four_bytes) return argument_error(argument, "the tag '" + parts[0] + "' is not four bytes");
    uint32_t flash;
    // A null result means that the number is good and flash has been filled in.
    if (const char* fault = number_fault(parts[1], &flash))
        return argument_error(argument, std::string("the flash address ") + fault);
    if (parts[2].empty()) return argument_error(argument, "the file name is empty");
    bytes payload;
    int status = read_input(state, argument, parts[2], &payload);
    if (status != EXIT_DONE) return status;
    component_plan c;
    c.tag = tag;
    c.payload = std::move(payload);
    c.flash = flash;
    return add_component(state, argument, std::move(c));
}

// The last --output wins. An empty value is stored like any other and then counts as no output
// file in build_command.
int on_output(cli_state* state, const std::string& value) {
    state->output = value;
    return EXIT_DONE;
}

int on_packet_version(cli_state* state, const std::string& value) {
    if (!parse_padded(value, &state->plan.version)) return usage_error("--packet-version takes up to 4 bytes");
    return EXIT_DONE;
}

int on_hardware(cli_state* state, const std::string& value) {
    if (!parse_hardware(value, state->plan.hardware.data()))
        return usage_error("--hardware takes four hex bytes HH:HH:HH:HH");
    return EXIT_DONE;
}

// The KVT_FS area comes from exactly one source: the raw bytes of a file, or the output of
// a step that prepares them.
int set_kvt_fs_area(cli_state* state, bytes area) {
    // An area that is still empty does not count as a source. An empty --kvt-fs file on its own
    // gets past this point and is refused by check_kvt_fs_file, as it lacks the leading magic.
    if (!state->plan.kvt_fs.empty()) return usage_error("only one KVT_FS area per packet");
    state->plan.kvt_fs = std::move(area);
    return EXIT_DONE;
}

int on_kvt_fs(cli_state* state, const std::string& value) {
    // Set before the file is read; from here on a non-empty argument is what tells the later
    // checks that --kvt-fs was used. The contents are not judged yet, since --allow-bad-sum may
    // still follow.
    state->kvt_fs_argument = "--kvt-fs " + value;
    bytes area;
    int status = read_input(state, state->kvt_fs_argument, value, &area);
    if (status != EXIT_DONE) return status;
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

// Besides relaxing the checks of the area, this option is marked in k_options as one for broken
// packets, so the finished packet also skips the check as the board reads it.
int on_allow_bad_sum(cli_state* state, const std::string&) {
    state->allow_bad_sum = true;
    return EXIT_DONE;
}

// After all options, so --allow-bad-sum counts wherever it stands.
int check_kvt_fs_file(const cli_state* state) {
    if (state->kvt_fs_argument.empty()) return EXIT_DONE;
    // Even with --allow-bad-sum an area without its leading "LZ77" is refused, as are warnings
    // from the trial expansion; the flag forgives only the findings of error level and the exit
    // value.
    std::string fault = kvt_fs_area_fault(state->plan.kvt_fs, state->allow_bad_sum);
    return fault.empty() ? EXIT_DONE : argument_error(state->kvt_fs_argument, fault);
}

// After all options, so --kvt-fix-sum and --allow-bad-sum count wherever they stand.
int compress_kvt_image(cli_state* state) {
    // Without an image, --kvt-fix-sum has nothing to work on, while --allow-bad-sum still has a
    // use for an area from --kvt-fs, hence the two different conditions.
    if (state->kvt_image_path.empty()) {
        if (state->kvt_fix_sum) return usage_error("--kvt-fix-sum needs --kvt-image");
        if (state->allow_bad_sum && state->kvt_fs_argument.empty())
            return usage_error("--allow-bad-sum needs --kvt-image or --kvt-fs");
        return EXIT_DONE;
    }
    bytes image;
    int status = read_input(state, "--kvt-image " + state->kvt_image_path, state->kvt_image_path, &image);
    if (status != EXIT_DONE) return status;
    uint32_t sum = word_sum_be(image);
    // The sum wraps at 32 bits: the words 0x00000001 and 0xffffffff add up to 0 and pass. Either
    // flag lifts the demand, one because the sum is to be mended, the other because a bad one is
    // wanted.
    if (!state->kvt_fix_sum && !state->allow_bad_sum && sum != 0) {
        char fault[160];
        snprintf(fault, sizeof fault,
                 "the image's big-endian 32-bit words sum to 0x%08x, not 0, and the board refuses it; add "
                 "--kvt-fix-sum (or --allow-bad-sum for a broken packet)",
                 unsigned(sum));
        return argument_error("--kvt-image " + state->kvt_image_path, fault);
    }
    // A --kvt-fs area is already in the plan by now, so giving both sources fails here, whichever
    // option came first.
    return set_kvt_fs_area(state, make_kvt_fs_area(image, state->kvt_fix_sum));
}

int on_uart(cli_state* state, const std::string& value) { return add_file_component(state, "--uart", TAG_UART, value); }
int on_fwup(cli_state* state, const std::string& value) { return add_file_component(state, "--fwup", TAG_FWUP, value); }

int on_vers(cli_state* state, const std::string& value) {
    bytes text;
    if (!parse_escaped(value, &text)) return usage_error("bad escape in --vers '" + value + "'");
    // An empty text is shown as '' so that the message does not end in a bare option name. Such a
    // text is then refused by component_fault, as the version gate cannot use it.
    const std::string argument = "--vers " + (value.empty() ? std::string("''") : value);
    return add_component(state, argument, make_component(tag_text(TAG_VERS), std::move(text)));
}

int on_image(cli_state* state, const std::string& value) {
    return add_tagged_component(state, "--image", value, true);
}
int on_component(cli_state* state, const std::string& value) {
    return add_tagged_component(state, "--component", value, false);
}

// An erase entry has no file behind it, so nothing is remembered as an input. Its flash range is
// checked in add_component like that of an image.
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
    // Parsed into a local first, so a refused value never reaches the plan.
    std::array<char, 8> magic;
    if (!parse_padded(value, &magic)) return usage_error("--magic takes up to 8 bytes");
    state->plan.magic = magic;
    return EXIT_DONE;
}

// Setting the optional at all is what overrides the computed header field, so an explicit 0
// differs from an option not given: --kvt-fs-offset 0 replaces the laid-out offset with 0.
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

// Splits 2:flash=0x100 into index 2, field flash and value 0x100. Only the shape and the index are
// parsed here; the field name and value are judged by apply_override.
int on_set(cli_state* state, const std::string& value) {
    std::vector<std::string> parts = split(value, ':', 2);
    uint32_t index;
    // A missing colon is folded into the same "not found" value as a missing equals sign, so one
    // test below covers both, and parts[0] is parsed only when both are there.
    size_t equals = parts.size() == 2 ? parts[1].find('=') : std::string::npos;
    if (equals == std::string::npos || !parse_number(parts[0], &index))
        return usage_error("expected INDEX:FIELD=VALUE, got '" + value + "'");
    state->overrides.push_back({index, parts[1].substr(0, equals), parts[1].substr(equals + 1)});
    return EXIT_DONE;
}

// Keeps only the path. The key is read in sign_plan, when the rest of the plan is settled.
int on_sign(cli_state* state, const std::string& value) {
    // One signature per packet: of two keys, one would be dropped without a word.
    if (!state->sign_key_path.empty())
        return argument_error("--sign " + value, "a second --sign, after --sign " + state->sign_key_path +
                                                     ": a packet carries one signature");
    state->sign_key_path = value;
    return EXIT_DONE;
}

// After every other step, so that the signature covers the packet as it is written.
int sign_plan(cli_state* state) {
    if (state->sign_key_path.empty()) return EXIT_DONE;
    const std::string argument = "--sign " + state->sign_key_path;
    // Asked before the key is opened, so a plan whose KVT_FS area does not allow a signature fails
    // without reading the key.
    std::string fault = signing_fault(state->plan);
    if (!fault.empty()) return argument_error(argument, fault);
    // The key counts as an input too, so that check_output_is_no_input keeps the packet from
    // replacing it.
    remember_input(state, argument, state->sign_key_path);
    secret_key key;
    std::string error;
    if (!read_secret_key(state->sign_key_path, &key, &error)) {
        report_error(error);
        return EXIT_IO;
    }
    // Changes the plan itself. Any later change to the plan could leave the signature covering
    // something other than what build_packet writes.
    if (!sign_packet_plan(&state->plan, key))
        return usage_error("cannot sign a packet with a payload past its end or a wrong digest");
    return EXIT_DONE;
}

// One option of the build command. The handler of an option that takes no value is still called
// with a string, an empty one.
struct option_row {
    const char* name;
    const char* short_name;
    bool takes_value;
    bool for_broken_packets;  // makes a packet the board refuses, which is then written all the same
    int (*handle)(cli_state*, const std::string&);
};

// The second flag needs care when a row is added: true switches off the board's check for the
// whole packet, false makes a packet that the board refuses an error.
const option_row k_options[] = {
    {"--output", "-o", true, false, on_output},
    {"--packet-version", nullptr, true, false, on_packet_version},
    {"--hardware", nullptr, true, false, on_hardware},
    {"--kvt-fs", nullptr, true, false, on_kvt_fs},
    {"--kvt-image", nullptr, true, false, on_kvt_image},
    {"--kvt-fix-sum", nullptr, false, false, on_kvt_fix_sum},
    {"--allow-bad-sum", nullptr, false, true, on_allow_bad_sum},
    {"--uart", nullptr, true, false, on_uart},
    {"--vers", nullptr, true, false, on_vers},
    {"--fwup", nullptr, true, false, on_fwup},
    {"--image", nullptr, true, false, on_image},
    {"--erase", nullptr, true, false, on_erase},
    {"--component", nullptr, true, false, on_component},
    {"--no-uart", nullptr, false, true, on_no_uart},
    {"--magic", nullptr, true, true, on_magic},
    {"--kvt-fs-offset", nullptr, true, true, on_kvt_fs_offset},
    {"--kvt-fs-len", nullptr, true, true, on_kvt_fs_len},
    {"--mh-offset", nullptr, true, true, on_mh_offset},
    {"--mh-len", nullptr, true, true, on_mh_len},
    {"--no-terminator", nullptr, false, true, on_no_terminator},
    {"--no-directory", nullptr, false, true, on_no_directory},
    {"--truncate", nullptr, true, true, on_truncate},
    {"--bad-md5", nullptr, true, true, on_bad_md5},
    {"--set", nullptr, true, true, on_set},
    {"--sign", nullptr, true, false, on_sign},
};

// Matches whole names only, so abbreviations are unknown. The pointer leads into the constant
// table and stays valid.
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
        // Only the first equals sign separates: --set=0:len=4 gives the name --set and the value
        // 0:len=4. The short form has no such spelling, so -o=x is looked up whole and is unknown.
        size_t equals = arg.find('=');
        bool inline_value = arg.compare(0, 2, "--") == 0 && equals != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const option_row* row = find_option(name);
        if (row == nullptr) return usage_error("unknown argument '" + arg + "'");
        if (row->for_broken_packets) state->broken_on_purpose = true;
        if (row->takes_value && !inline_value) {
            if (i + 1 == argc) return usage_error(name + " needs a value");
            // The next argument is taken as it stands, even if it begins with dashes. An inline
            // value that is empty, as in --vers=, does not reach this branch and so does not
            // consume the next argument.
            value = argv[++i];
        } else if (!row->takes_value && inline_value) {
            return usage_error(name + " takes no value");
        }
        // Handlers run in command-line order, which makes the order of the component options the
        // order of the packet's entries. The first failure ends the parsing.
        int status = row->handle(state, value);
        if (status != EXIT_DONE) return status;
    }
    return EXIT_DONE;
}

// ---- assembling -----------------------------------------------------------------------

int apply_override(const field_override& o, component_plan* c) {
    // Handled apart because its value is a digest in hex, while the other fields share the number
    // parsing below.
    if (o.field == "md5") {
        std::array<uint8_t, MD5_DIGEST_SIZE> digest;
        if (!parse_digest(o.value, &digest)) return usage_error("md5 takes 32 hex digits, got '" + o.value + "'");
        c->md5sum = digest;
        return EXIT_DONE;
    }
    uint32_t number;
    // Parsed before the field name is known to be valid, so an unknown field with a bad value is
    // reported for its value first.
    if (!parse_number(o.value, &number)) return usage_error(o.field + " takes a number, got '" + o.value + "'");
    if (o.field == "offs") c->offs = number;
    else if (o.field == "len") c->len = number;
    else if (o.field == "flash") c->flash = number;
    else return usage_error("--set knows the fields offs, len, flash and md5, not '" + o.field + "'");
    return EXIT_DONE;
}

// The order matters: the implicit uart entry goes in before the entries are counted and before any
// index is used, so --set and --bad-md5 address the entries as they will stand in the packet.
int finish_plan(cli_state* state) {
    std::vector<component_plan>& components = state->plan.components;
    int kvt_status = compress_kvt_image(state);
    if (kvt_status == EXIT_DONE) kvt_status = check_kvt_fs_file(state);
    if (kvt_status != EXIT_DONE) return kvt_status;
    // --no-uart only suppresses the implicit entry; a uart component that was given stays, at its
    // place in the command line.
    if (!state->uart_given && !state->no_uart) {
        // Goes to the front, where the board looks for it, with an empty payload. With --image and
        // --fwup the entries become uart 0, the image 1 and fwup 2.
        components.insert(components.begin(), make_component(tag_text(TAG_UART), {}));
        state->component_args.insert(state->component_args.begin(), "the implicit uart entry");
    }
    // Counts the implicit entry too, so exactly MH_MAX_ENTRIES given components without a uart
    // among them are one too many. The argument named is that of the first entry beyond the limit.
    if (components.size() > size_t(MH_MAX_ENTRIES)) {
        return argument_error(state->component_args[MH_MAX_ENTRIES],
                              "entry " + std::to_string(MH_MAX_ENTRIES) + " is one more than the " +
                                  std::to_string(MH_MAX_ENTRIES) + " the updater reads");
    }

    // Applied in command-line order, so the later of two --set for the same field wins. The new
    // values do not pass through add_component's checks again.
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

// ---- what is written ------------------------------------------------------------------

// Every input has been read whole by now; writing the packet over one of them would still
// destroy what it was made from.
int check_output_is_no_input(const cli_state* state) {
    struct stat st;
    // An output that does not exist yet cannot be one of the inputs. The comparison follows links,
    // so an output that is a link to an input is caught as well.
    if (stat(state->output.c_str(), &st) != 0) return EXIT_DONE;
    for (const input_file& input : state->inputs) {
        // Both numbers are needed, since inode numbers are unique only within one device.
        if (input.device == st.st_dev && input.inode == st.st_ino)
            return argument_error("-o " + state->output,
                                  "the output is the file of " + input.argument + ", which the packet would replace");
    }
    return EXIT_DONE;
}

// A packet that the board refuses is written only where an option for broken packets asks
// for one.
int check_as_the_board_reads_it(const cli_state* state, const bytes& packet) {
    // One such option lifts the whole check, not just the finding it is expected to cause.
    if (state->broken_on_purpose) return EXIT_DONE;
    // Judged for a run with the arguments the plan implies: -exec_all, -kvt= when there is an
    // area, and -version= just below a vers record. For the text 1.2 that version is 0, its first
    // byte lowered by one and the rest cut off.
    board_verdict verdict = board_verdict_on(packet, state->plan);
    if (verdict.takes_it) return EXIT_DONE;
    std::string run = "quor_fwupd";
    for (const std::string& arg : verdict.updater_args) run += " " + arg;
    for (const std::string& error : verdict.errors) report_error(error);
    report_error("-o " + state->output + ": the board would refuse this packet ('" + run + " " + state->output +
                 "' would end with exit value " + std::to_string(verdict.exit_value) + "), so it is not written");
    return EXIT_USAGE;
}

}  // namespace

// Uses the same table as parse_arguments, so the two cannot disagree. It expects the bare name,
// without =value, and answers false for an unknown one.
bool build_option_takes_value(const std::string& name) {
    const option_row* row = find_option(name);
    return row != nullptr && row->takes_value;
}

// Each step relies on those before it, and each failure returns before the only write, so an
// existing output file is untouched unless the packet has passed every check.
int build_command(int argc, char** argv) {
    cli_state state;
    int status = parse_arguments(argc, argv, &state);
    if (status != EXIT_DONE) return status;
    // Tested before finish_plan and signing, though files named by options such as --uart have
    // already been read by their handlers.
    if (state.output.empty()) return usage_error("no output file (-o OUT.pTFT)");
    status = finish_plan(&state);
    if (status != EXIT_DONE) return status;
    status = sign_plan(&state);
    if (status != EXIT_DONE) return status;
    // Comes after signing because the KVT image and the key join the list of inputs only in the
    // two steps above.
    status = check_output_is_no_input(&state);
    if (status != EXIT_DONE) return status;
    bytes packet = build_packet(state.plan);
    status = check_as_the_board_reads_it(&state, packet);
    if (status != EXIT_DONE) return status;
    if (!write_file(state.output, packet)) return io_error("write", state.output);
    return EXIT_DONE;
}
