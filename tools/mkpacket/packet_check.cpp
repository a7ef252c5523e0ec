#include "packet_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <memory>

#include "flash/flash.h"
#include "flash/selection.h"
#include "lz/bit_file.h"
#include "lz/extract.h"
#include "lz/lz77.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "main/version_text.h"
#include "md5/md5.h"
#include "options.h"
#include "status.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using stream_ptr = std::unique_ptr<FILE, file_closer>;

// What execv's failure leaves as the updater's exit value; a script sees 255.
constexpr int EXEC_FAILED = -1;

// The most a C library's file stream holds of the packet at a time (glibc: 8 KiB at most). An
// image written over the packet itself can still be expanded from what the stream holds only
// when the whole area lies inside that much of the file.
constexpr uint64_t STREAM_BUFFER_MAX = 8192;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string printable(const void* data, size_t size) {
    const uint8_t* bytes_in = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = bytes_in[i];
        text += c >= 0x20 && c < 0x7F && c != '\\' && c != '"' ? std::string(1, char(c)) : format("\\x%02x", c);
    }
    return text;
}

std::string printable(const std::string& text) { return printable(text.data(), text.size()); }

// ---- paths as the board's file system sees them ------------------------------------------

// The parts of a path as the kernel walks it: empty parts and "." left out, ".." taking the
// part before it back.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Two names of the same file, as far as their texts tell.
bool same_path(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.empty() || b.empty() || is_absolute(a) != is_absolute(b)) return false;
    return path_parts(a) == path_parts(b) && (a.back() == '/') == (b.back() == '/');
}

bool is_file_name(const std::string& arg) { return arg.empty() || arg[0] != '-'; }

// The options as parse_option takes them, up to the first that it refuses; file names are the
// run's to take in their turn.
updater_options read_command_line(updater_options line) {
    fwupd_options parsed = {};
    for (size_t i = 0; i < line.args.size(); ++i) {
        const std::string& arg = line.args[i];
        if (is_file_name(arg)) continue;
        if (!parse_option(arg.c_str() + 1, &parsed)) {
            line.refused_at = i;
            break;
        }
    }
    // The text options point into the arguments, which line still holds.
    line.list = parsed.list != 0;
    if (parsed.kvt_out != nullptr) line.kvt_out = std::string(parsed.kvt_out);
    memcpy(line.exec_id.data(), parsed.exec_id, TAG_SIZE);
    line.exec_all = parsed.exec_all != 0;
    if (parsed.min_version != nullptr) line.min_version = std::string(parsed.min_version);
    return line;
}

// ---- the reading --------------------------------------------------------------------------

struct kvt_outcome {
    int magic_status = ST_OK;  // what the seek and the magic give
    int sum_status = ST_OK;    // what the word sum gives, once the magic is right
};

// What the reader found in the file, shared by every run that the check follows.
struct reading {
    const bytes& file;
    const board_model& board;
    packet_check* out;
    bool header_ok = false;
    int directory_status = ST_OK;
    kvt_outcome kvt;
};

void add(reading* r, finding_level level, const std::string& text) { r->out->findings.push_back({level, text}); }

bool file_holds(const reading* r, uint64_t position, uint64_t length) { return position + length <= r->file.size(); }

int index_of(const reading* r, const checked_entry& c) { return int(&c - r->out->entries.data()); }

std::string entry_name(const reading* r, const checked_entry& c) {
    return format("mh[%d] %s", index_of(r, c), printable(c.entry.tag, TAG_SIZE).c_str());
}

const checked_entry* first_with_tag(const reading* r, const char* tag) {
    for (const checked_entry& c : r->out->entries) {
        if (tag_equals(c.entry.tag, tag)) return &c;
    }
    return nullptr;
}

bool is_image(const checked_entry& c) { return is_image_tag(c.entry.tag); }
bool is_erase(const checked_entry& c) { return is_erase_tag(c.entry.tag); }

void check_area(reading* r, const char* name, uint32_t offset, int32_t len) {
    uint64_t end = uint64_t(offset) + uint32_t(len);
    if (offset >= r->file.size()) {
        add(r, finding_level::warning,
            format("%s area at 0x%08X starts past the end of the file (%zu bytes)", name, offset, r->file.size()));
    } else if (end > r->file.size()) {
        add(r, finding_level::warning,
            format("%s area at 0x%08X with len=%u runs %llu bytes past the end of the file", name, offset,
                   uint32_t(len), static_cast<unsigned long long>(end - r->file.size())));
    }
}

void read_header(reading* r) {
    const char* zero_header = "the updater goes on with an all-zero header and does nothing";
    if (r->file.size() < size_t(KVT_HEADER_SIZE)) {
        r->out->is_packet = false;
        add(r, finding_level::error,
            format("the file has %zu bytes, fewer than the %d-byte header: %s", r->file.size(), KVT_HEADER_SIZE,
                   zero_header));
        return;
    }
    if (!header_magic_matches(r->file.data())) {
        r->out->is_packet = false;
        add(r, finding_level::error,
            format("the magic is \"%s\", not \"Quor KVT\": %s", printable(r->file.data(), 8).c_str(), zero_header));
        return;
    }
    r->header_ok = true;
    decode_header(r->file.data(), &r->out->header);
    const kvt_header& h = r->out->header;
    add(r, finding_level::note,
        format("header: version \"%s\", KVT_FS at 0x%08X (%d bytes), MH at 0x%08X (%d bytes)",
               printable(h.version, strlen(h.version)).c_str(), h.kvt_fs_offset, h.kvt_fs_len, h.mh_offset,
               h.mh_len));
    if (h.kvt_fs_offset != 0) check_area(r, "KVT_FS", h.kvt_fs_offset, h.kvt_fs_len);
    if (h.mh_offset != 0) check_area(r, "MH", h.mh_offset, h.mh_len);
}

payload_state state_of(const reading* r, const mh_entry& e, uint32_t position) {
    if (is_erase_tag(e.tag)) return payload_state::none;
    uint32_t len = uint32_t(e.len);
    if (len == 0) return payload_state::empty;
    if (!file_holds(r, position, len)) return payload_state::past_end;
    return md5_digest_equals(r->file.data() + position, len, e.md5sum) ? payload_state::sound
                                                                        : payload_state::digest_differs;
}

void stop_directory(reading* r, directory_end end, uint64_t at) {
    r->out->end = end;
    r->out->end_at = at;
}

// The directory as read_mh_directory reads it; returns the status it gives.
int read_directory(reading* r) {
    const uint32_t mh_offset = r->out->header.mh_offset;
    if (mh_offset == 0) {
        if (r->header_ok) add(r, finding_level::note, "no directory (mh_offset 0): nothing to program");
        return ST_OK;
    }
    for (int index = 0;; ++index) {
        uint64_t at = uint64_t(mh_offset) + uint64_t(index) * MH_ENTRY_SIZE;
        unsigned long long shown = at;
        if (!file_holds(r, at, MH_ENTRY_SIZE)) {
            stop_directory(r, directory_end::cut_short, at);
            add(r, finding_level::error,
                format("directory: entry %d at 0x%08llX is cut short by the end of the file: no terminator, the "
                       "updater refuses the packet (exit 1)",
                       index, shown));
            return ST_BAD_PACKET;
        }
        const uint8_t* raw = r->file.data() + at;
        switch (classify_directory_entry(raw, index)) {
            case directory_step::end:
                stop_directory(r, directory_end::terminator, at);
                add(r, finding_level::note, format("directory: %d entries, terminator at 0x%08llX", index, shown));
                return ST_OK;
            case directory_step::not_uart_first:
                stop_directory(r, directory_end::not_uart_first, at);
                add(r, finding_level::error,
                    format("directory: the first entry is \"%s\", not \"uart\": the updater refuses the packet (exit 1)",
                           printable(raw, TAG_SIZE).c_str()));
                return ST_BAD_PACKET;
            case directory_step::too_many:
                stop_directory(r, directory_end::too_many, at);
                add(r, finding_level::error,
                    format("directory: entry %d at 0x%08llX is one more than the %d the updater reads: it refuses the "
                           "packet (exit 2)",
                           index, shown, MH_MAX_ENTRIES));
                return ST_NO_MEMORY;
            case directory_step::entry:
                break;
        }
        checked_entry c;
        decode_entry(raw, &c.entry);
        c.position = mh_offset + c.entry.offs;
        c.payload = state_of(r, c.entry, c.position);
        r->out->entries.push_back(c);
    }
}

// ---- the program that a "fwup" entry carries ---------------------------------------------

enum class carried_kind {
    this_updater,    // an executable build of quor_fwupd: the run goes on in it as in this one
    other_program,   // something the board starts, whose doings are its own
    not_executable,  // execv refuses it, and the hand-over returns -1
};

struct carried_program {
    carried_kind kind;
    std::string what;  // what it is, for the findings
};

struct elf_machine {
    uint8_t elf_class;
    uint8_t byte_order;
    uint16_t machine;
    bool operator==(const elf_machine& other) const {
        return elf_class == other.elf_class && byte_order == other.byte_order && machine == other.machine;
    }
};

constexpr elf_machine BOARD_MACHINE = {ELFCLASS32, ELFDATA2LSB, EM_ARM};

// The machine this check runs on, which also runs a simulated board's programs.
constexpr elf_machine host_machine() {
    constexpr uint8_t order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    constexpr uint8_t elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__x86_64__) || defined(__i386__)
    return {elf_class, order, sizeof(void*) == 8 ? uint16_t(EM_X86_64) : uint16_t(EM_386)};
#elif defined(__aarch64__)
    return {elf_class, order, EM_AARCH64};
#elif defined(__arm__)
    return {elf_class, order, EM_ARM};
#else
    return BOARD_MACHINE;
#endif
}

std::string machine_text(const elf_machine& m) {
    const char* name;
    switch (m.machine) {
        case EM_ARM: name = "ARM"; break;
        case EM_AARCH64: name = "AArch64"; break;
        case EM_X86_64: name = "x86-64"; break;
        case EM_386: name = "x86"; break;
        case EM_MIPS: name = "MIPS"; break;
        default: name = nullptr;
    }
    std::string machine = name != nullptr ? name : format("machine %u", m.machine);
    return format("%s-bit %s-endian %s", m.elf_class == ELFCLASS64 ? "64" : "32",
                  m.byte_order == ELFDATA2MSB ? "big" : "little", machine.c_str());
}

uint16_t elf_half(const uint8_t* at, uint8_t byte_order) {
    return byte_order == ELFDATA2MSB ? uint16_t(at[0] << 8 | at[1]) : uint16_t(at[1] << 8 | at[0]);
}

// The version text that every build of the updater carries, or empty when there is none.
std::string carried_version(const uint8_t* data, size_t size) {
    static const char prefix[] = FWUPD_VERSION_PREFIX;
    const size_t prefix_size = sizeof prefix - 1;
    const uint8_t* end = data + size;
    for (const uint8_t* at = data; at + prefix_size < end; ++at) {
        at = std::search(at, end, prefix, prefix + prefix_size);
        if (at + prefix_size >= end) break;
        // "quor_fwupd 1.0.0": the usage text's "quor_fwupd [options]" is no version.
        if (at[prefix_size] >= '0' && at[prefix_size] <= '9') {
            const uint8_t* text_end = std::find(at, at + std::min<size_t>(64, size_t(end - at)), uint8_t(0));
            return std::string(at, text_end);
        }
    }
    return "";
}

carried_program classify_carried_program(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == '#' && data[1] == '!') {
        const uint8_t* line_end = std::find(data, data + std::min<size_t>(size, 64), uint8_t('\n'));
        return {carried_kind::other_program, "a script (\"" + printable(data, size_t(line_end - data)) + "\")"};
    }
    constexpr size_t ELF_MACHINE_END = 20;  // e_ident, e_type and e_machine
    if (size < ELF_MACHINE_END || memcmp(data, ELFMAG, SELFMAG) != 0) {
        return {carried_kind::not_executable, "no ELF executable and no script"};
    }
    elf_machine m = {data[EI_CLASS], data[EI_DATA], 0};
    m.machine = elf_half(data + 18, m.byte_order);
    uint16_t type = elf_half(data + 16, m.byte_order);
    if (type != ET_EXEC && type != ET_DYN) {
        return {carried_kind::not_executable, format("an ELF file of type %u, not an executable", type)};
    }
    if (!(m == BOARD_MACHINE) && !(m == host_machine())) {
        return {carried_kind::not_executable, "an ELF executable for " + machine_text(m) + ", which runs neither on the "
                                                  "board (" + machine_text(BOARD_MACHINE) + ") nor here"};
    }
    std::string version = carried_version(data, size);
    if (version.empty()) {
        return {carried_kind::other_program, "an ELF executable for " + machine_text(m) + " that is not quor_fwupd"};
    }
    return {carried_kind::this_updater, printable(version) + " for " + machine_text(m)};
}

// ---- what the packet holds ------------------------------------------------------------------

std::string range_fault(const mh_entry& e) { return flash_range_fault(e.flash, uint32_t(e.len)); }

// Why the updater cannot read a payload whole or finds it wrong; empty when it can use it.
std::string payload_fault(const reading* r, const checked_entry& c) {
    switch (c.payload) {
        case payload_state::empty: return "its payload is empty (len 0), which the updater never reads";
        case payload_state::past_end:
            return format("its payload of %u bytes at 0x%08X runs past the end of the file (%zu bytes)",
                          uint32_t(c.entry.len), c.position, r->file.size());
        case payload_state::digest_differs: return "its payload does not match its digest";
        default: return "";
    }
}

// A len of 2 GiB or more is negative as the updater holds it, and no 32-bit process can
// allocate that much.
bool allocation_fails(const reading* r, const mh_entry& e) { return e.len < 0 && !r->board.wide_addresses; }

// What staging the packet's updater at /tmp/fwupd gives: it is allocated, read and checked
// against its digest before anything is written.
int staging_status(const reading* r, const checked_entry& fwup) {
    if (allocation_fails(r, fwup.entry)) return ST_NO_MEMORY;
    return payload_fault(r, fwup).empty() ? ST_OK : ST_BAD_PACKET;
}

void check_fwup(reading* r, const checked_entry& c) {
    std::string name = entry_name(r, c);
    if (allocation_fails(r, c.entry)) {
        add(r, finding_level::error,
            format("%s: its payload of %u bytes (2 GiB or more) cannot be allocated on the 32-bit board: staging fails "
                   "and the running updater goes on, ending with exit 2 unless a later step succeeds (a 64-bit host "
                   "running the updater allocates it and fails to read it instead: exit 1)",
                   name.c_str(), uint32_t(c.entry.len)));
        return;
    }
    std::string fault = payload_fault(r, c);
    if (!fault.empty()) {
        add(r, finding_level::error, name + ": " + fault + ": staging fails and the running updater goes on");
        return;
    }
    carried_program program = classify_carried_program(r->file.data() + c.position, uint32_t(c.entry.len));
    switch (program.kind) {
        case carried_kind::this_updater:
            add(r, finding_level::note,
                name + ": " + program.what + ": the run is handed over to it, staged as /tmp/fwupd, and it acts as "
                       "this updater");
            break;
        case carried_kind::other_program:
            add(r, finding_level::warning,
                name + ": " + program.what + ": the run is handed over to it, staged as /tmp/fwupd; what it does, "
                       "its exit value included, is its own");
            break;
        case carried_kind::not_executable:
            add(r, finding_level::error,
                name + ": " + program.what + ": the board cannot execute it, so the hand-over fails: the updater "
                       "returns -1, a script sees 255, and nothing is programmed");
            break;
    }
}

// The version record's text as the gate reads it: at most 31 bytes, up to a NUL; false when
// nothing can be read.
bool version_record(const reading* r, const checked_entry& c, std::string* text) {
    uint32_t wanted = version_read_length(c.entry.len);
    size_t got = c.position < r->file.size() ? std::min<size_t>(wanted, r->file.size() - c.position) : 0;
    if (got == 0) return false;
    const char* record = reinterpret_cast<const char*>(r->file.data() + c.position);
    *text = std::string(record, strnlen(record, got));
    return true;
}

void check_component(reading* r, const checked_entry& c) {
    std::string name = entry_name(r, c);
    if (is_image(c) || is_erase(c)) {
        std::string fault = range_fault(c.entry);
        if (!fault.empty()) add(r, finding_level::error, name + ": " + fault + ": running it fails (exit 1)");
    }
    if (is_image(c)) {
        std::string fault = payload_fault(r, c);
        if (!fault.empty()) add(r, finding_level::error, name + ": " + fault + ": programming it fails (exit 1)");
    } else if (tag_equals(c.entry.tag, TAG_FWUP) && &c == first_with_tag(r, TAG_FWUP)) {
        check_fwup(r, c);
    } else if (tag_equals(c.entry.tag, TAG_VERS) && &c == first_with_tag(r, TAG_VERS)) {
        std::string text;
        if (version_record(r, c, &text)) {
            add(r, finding_level::note, name + ": version record \"" + printable(text) + "\"");
        } else {
            add(r, finding_level::error, name + ": the version record cannot be read: -version= ends the run (exit 1)");
        }
    } else if (!is_known_tag(c.entry.tag)) {
        add(r, finding_level::note, name + ": no phase of the updater acts on this tag");
    }
    bool digest_checked = is_image(c) || (tag_equals(c.entry.tag, TAG_FWUP) && &c == first_with_tag(r, TAG_FWUP));
    if (!digest_checked && c.payload == payload_state::digest_differs) {
        add(r, finding_level::warning, name + ": its payload does not match its digest, which the updater never checks");
    }
}

struct flash_span {
    uint64_t start;
    uint64_t end;  // past the last byte
};

// The bytes that two components' flash ranges share; empty when either range fits no area.
flash_span shared_flash(const mh_entry& a, const mh_entry& b) {
    if (!range_fault(a).empty() || !range_fault(b).empty()) return {0, 0};
    uint64_t start = std::max<uint64_t>(a.flash, b.flash);
    uint64_t end = std::min<uint64_t>(uint64_t(a.flash) + uint32_t(a.len), uint64_t(b.flash) + uint32_t(b.len));
    return {start, std::max(start, end)};
}

// Two images, or two erase ranges, whose flash ranges share bytes. An erase range over an
// image is the run's affair: it matters only when the same run does both.
void check_overlaps(reading* r) {
    const std::vector<checked_entry>& entries = r->out->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const checked_entry &a = entries[i], &b = entries[j];
            bool both_images = is_image(a) && is_image(b), both_erased = is_erase(a) && is_erase(b);
            if (!both_images && !both_erased) continue;
            flash_span span = shared_flash(a.entry, b.entry);
            if (span.start >= span.end) continue;
            add(r, finding_level::warning,
                format("%s and %s overlap at 0x%08X to 0x%08X: the later one overwrites the earlier",
                       entry_name(r, a).c_str(), entry_name(r, b).c_str(), unsigned(span.start),
                       unsigned(span.end - 1)));
        }
    }
}

// ---- the firmware image -------------------------------------------------------------------

ssize_t discard(void*, const char*, size_t size) { return ssize_t(size); }

// The whole expansion, through the updater's own expander, into a stream that keeps nothing.
void expand_image(reading* r) {
    const kvt_header& h = r->out->header;
    stream_ptr in(fmemopen(const_cast<uint8_t*>(r->file.data()), r->file.size(), "rb"));
    cookie_io_functions_t sink_functions = {nullptr, discard, nullptr, nullptr};
    stream_ptr sink(fopencookie(nullptr, "wb", sink_functions));
    if (!in || !sink || fseeko(in.get(), off_t(h.kvt_fs_offset) + off_t(sizeof KVT_FS_MAGIC), SEEK_SET) != 0) {
        add(r, finding_level::error, "KVT_FS: no stream for the expansion, the image was not checked");
        r->kvt.sum_status = ST_BAD_PACKET;
        return;
    }
    bit_file input, output;
    bit_file_init(&input, BIT_FILE_INPUT);
    bit_file_init(&output, BIT_FILE_OUTPUT);
    input.file = in.get();
    input.length = uint32_t(h.kvt_fs_len) - sizeof KVT_FS_MAGIC;
    output.file = sink.get();
    lz77_expand(&input, &output);

    add(r, finding_level::note,
        format("KVT_FS: %u coded bytes expand to an image of %u bytes%s (the updater drops the first %u expanded "
               "bytes)",
               input.count, output.length, output.sum == 0 ? " whose words sum to 0" : "", OUTPUT_DROPPED_BYTES));
    if (input.error_text == nullptr || strcmp(input.error_text, END_OF_STREAM_TEXT) != 0) {
        bool area_end = input.count >= input.length;
        add(r, finding_level::warning,
            format("KVT_FS: the coded stream has no end marker: the expander stopped at the end of the %s, after %u "
                   "bytes",
                   area_end ? "area" : "file", input.count));
    }
    if (output.sum != 0) {
        add(r, finding_level::error,
            format("KVT_FS: the image's big-endian 32-bit words sum to 0x%08X, not 0: -kvt= refuses it (exit 1)",
                   output.sum));
        r->kvt.sum_status = ST_BAD_PACKET;
    }
}

void check_kvt_fs(reading* r) {
    const kvt_header& h = r->out->header;
    if (h.kvt_fs_offset == 0) return;
    if (!file_holds(r, h.kvt_fs_offset, sizeof KVT_FS_MAGIC)) {
        add(r, finding_level::error,
            format("KVT_FS: the area's magic at 0x%08X lies past the end of the file: -kvt= ends the run (exit 1)",
                   h.kvt_fs_offset));
        r->kvt.magic_status = ST_BAD_PACKET;
    } else if (memcmp(r->file.data() + h.kvt_fs_offset, KVT_FS_MAGIC, sizeof KVT_FS_MAGIC) != 0) {
        add(r, finding_level::error,
            format("KVT_FS: the area starts with \"%s\", not \"LZ77\": -kvt= ends the run (exit 1)",
                   printable(r->file.data() + h.kvt_fs_offset, sizeof KVT_FS_MAGIC).c_str()));
        r->kvt.magic_status = ST_BAD_PACKET;
    } else {
        expand_image(r);
    }
}

// ---- one process of the run -----------------------------------------------------------------

// One updater process on the board: the script's, or the packet's own updater that it hands
// the run to.
struct process {
    reading* r;
    const updater_options& o;
    bool staged;                // started as /tmp/fwupd, so it stages nothing itself
    bool outcome_known = true;  // false once something the check cannot follow decides the run
};

struct run_result {
    int status;
    int exit_value;
    bool known;
};

// The findings of the staged updater say whose they are.
void add(process* p, finding_level level, const std::string& text) {
    add(p->r, level, (p->staged ? "the staged updater: " : "") + text);
}

run_result finish(const process* p, int status) {
    run_result result = {status, 0, p->outcome_known};
    mapped_exit_value(status, &result.exit_value);
    return result;
}

// What the board opens for a file name on the command line.
enum class named_file {
    packet,        // the checked packet
    missing,       // nothing of that name: the board's /tmp is empty when a run starts
    not_a_packet,  // something that opens but has no packet header
    unknown,       // a file the check has not read
};

named_file what_the_board_opens(const process* p, const std::string& name) {
    if (same_path(name, p->o.packet_name)) return named_file::packet;
    if (name.empty()) return named_file::missing;
    std::vector<std::string> parts = path_parts(name);
    if (!is_absolute(name) || parts.empty() || parts[0] != "tmp") return named_file::unknown;
    // /tmp itself is a folder, and the staged updater's own file is a program.
    if (parts.size() == 1) return named_file::not_a_packet;
    if (p->staged && parts.size() == 2 && parts[1] == "fwupd" && name.back() != '/') return named_file::not_a_packet;
    return named_file::missing;
}

// Takes one file name as the argument parser does; false when it ends the run.
bool take_file_name(process* p, const std::string& name, named_file* open, int* status) {
    if (*open != named_file::missing) {
        add(p, finding_level::error,
            "'" + printable(name) + "' is a second packet name: the updater ends the run with its usage text (exit 1)");
        *status = ST_USAGE;
        return false;
    }
    *open = what_the_board_opens(p, name);
    switch (*open) {
        case named_file::packet: *status = p->r->header_ok ? ST_OK : ST_BAD_PACKET; break;
        case named_file::missing:
            add(p, finding_level::warning,
                "'" + printable(name) + "' cannot be opened on the board, whose /tmp is empty when a run starts: the "
                                         "updater goes on with the next name");
            *status = ST_OPEN_PACKET;
            break;
        case named_file::not_a_packet:
            add(p, finding_level::error,
                "'" + printable(name) + "' opens on the board but holds no packet header: the updater goes on with "
                                         "an all-zero header");
            *status = ST_BAD_PACKET;
            break;
        case named_file::unknown:
            add(p, finding_level::warning,
                "'" + printable(name) + "' is not the checked packet: the board decides whether it opens; the check "
                                         "assumes that it does");
            *status = ST_OK;
            break;
    }
    return true;
}

// Steps 2 and 3 of the run (as numbered in run.cpp): the arguments from left to right, each
// file name opened where it stands. False when the run ends here, with *status.
bool parse_arguments(process* p, named_file* open, int* status) {
    *open = named_file::missing;
    for (size_t i = 0; i < p->o.args.size(); ++i) {
        const std::string& arg = p->o.args[i];
        if (p->o.refused_at == i) {
            add(p, finding_level::error,
                "the updater refuses the argument '" + printable(arg) + "' and does nothing (exit 1)");
            *status = ST_USAGE;
            return false;
        }
        if (is_file_name(arg) && !take_file_name(p, arg, open, status)) return false;
    }
    if (*open == named_file::missing) {
        add(p, finding_level::error, "no packet file opens: the updater prints its usage text (exit 1)");
        *status = ST_USAGE;
        return false;
    }
    return true;
}

run_result run_process(reading* r, const updater_options& o, bool staged);

// The hand-over: the final stage starts /tmp/fwupd with the first 30 arguments.
run_result hand_over(process* p, const checked_entry& fwup) {
    const bytes& file = p->r->file;
    carried_program program = classify_carried_program(file.data() + fwup.position, uint32_t(fwup.entry.len));
    if (program.kind == carried_kind::not_executable) return {ST_OK, EXEC_FAILED, true};
    if (program.kind == carried_kind::other_program) return {ST_OK, 0, false};

    const std::vector<std::string>& args = p->o.args;
    size_t passed = std::min<size_t>(args.size(), EXEC_MAX_PASSED_ARGS);
    if (passed < args.size()) {
        add(p, finding_level::warning,
            format("the staged updater gets only the first %d of the %zu arguments: from '%s' on, none reaches it",
                   EXEC_MAX_PASSED_ARGS, args.size(), printable(args[passed]).c_str()));
    }
    updater_options staged_line = {};
    staged_line.args.assign(args.begin(), args.begin() + long(passed));
    staged_line.packet_name = p->o.packet_name;
    return run_process(p->r, read_command_line(staged_line), true);
}

// ---- step 7: the image ------------------------------------------------------------------------

// Where the board's file system puts the -kvt= image.
enum class image_file {
    creatable,         // a new file in /tmp
    unnamed,           // -kvt= with nothing after it
    no_folder,         // a folder under /tmp, which is empty when a run starts
    folder,            // /tmp itself, or a name that ends in '/'
    running_updater,   // /tmp/fwupd while the staged updater runs from it
    the_packet,        // the packet being read
    outside_tmp,       // a place the check knows nothing of
};

image_file where_the_image_goes(const process* p, const std::string& path) {
    if (path.empty()) return image_file::unnamed;
    if (same_path(path, p->o.packet_name)) return image_file::the_packet;
    std::vector<std::string> parts = path_parts(path);
    if (!is_absolute(path) || parts.empty() || parts[0] != "tmp") return image_file::outside_tmp;
    if (parts.size() == 1 || path.back() == '/') return image_file::folder;
    if (parts.size() > 2) return image_file::no_folder;
    if (p->staged && parts[1] == "fwupd") return image_file::running_updater;
    return image_file::creatable;
}

// Opening the packet for the image empties it; the expander then gets only what the
// packet's stream still holds.
bool image_over_the_packet(process* p, const std::string& option, int* status) {
    const kvt_header& h = p->r->out->header;
    if (uint64_t(h.kvt_fs_offset) + uint32_t(h.kvt_fs_len) <= STREAM_BUFFER_MAX) {
        add(p, finding_level::warning,
            option + " names the packet itself: opening it for the image empties the packet, and whether the "
                     "expander still gets the whole area from what the packet's stream holds is the board's affair");
        p->outcome_known = false;
        return true;
    }
    add(p, finding_level::error,
        option + " names the packet itself: opening it for the image empties the packet, the expander runs out of "
                 "coded bytes and the image is refused (exit 1); the packet is lost");
    *status = ST_BAD_PACKET;
    return false;
}

// Fails the extraction with ST_USAGE, as a -kvt= file that cannot be created does.
bool image_not_created(process* p, const std::string& why, int* status) {
    add(p, finding_level::error, why + ": the updater cannot create the image and ends the run (exit 1), nothing is "
                                       "programmed");
    *status = ST_USAGE;
    return false;
}

// Opens the -kvt= file as the board would; false when the run ends here, with *status.
bool create_image_file(process* p, int* status) {
    const std::string& path = *p->o.kvt_out;
    const std::string option = "-kvt=" + printable(path);
    switch (where_the_image_goes(p, path)) {
        case image_file::creatable: return true;
        case image_file::unnamed: return image_not_created(p, "-kvt= names no file", status);
        case image_file::no_folder:
            return image_not_created(p, option + ": that folder does not exist on the board, whose /tmp is empty "
                                                 "when a run starts", status);
        case image_file::folder: return image_not_created(p, option + " names a folder", status);
        case image_file::running_updater:
            return image_not_created(p, option + " names the file that the staged updater runs from, which cannot "
                                                 "be opened for writing while it runs", status);
        case image_file::the_packet: return image_over_the_packet(p, option, status);
        case image_file::outside_tmp:
            add(p, finding_level::warning,
                option + " lies outside /tmp: the board decides whether it can be created; the check assumes it can");
            return true;
    }
    return true;
}

// Step 7; false when the run ends here, with *status.
bool extract_image(process* p, int* status) {
    const reading* r = p->r;
    if (r->out->header.kvt_fs_offset == 0) {
        add(p, finding_level::warning,
            "-kvt=" + printable(*p->o.kvt_out) + ": the packet has no KVT_FS area: the updater only warns, writes no "
                                                 "image and leaves an earlier /tmp/fwupd.result as it was");
        return true;
    }
    *status = r->kvt.magic_status;
    if (*status != ST_OK) return false;
    if (!create_image_file(p, status)) return false;
    if (!p->outcome_known) return true;
    // A good image, and the result file written after it, leave ST_OK whatever came before.
    *status = r->kvt.sum_status;
    return *status == ST_OK;
}

// ---- step 8: the version gate ----------------------------------------------------------------

struct reader_comparison {
    int order;                 // below, at or above 0 as a reader orders the two texts
    bool digit_counts_differ;  // decided by two numbers of different digit counts
};

// How a person reads two versions: runs of digits as numbers, everything else as text, and
// a text that goes on after the other's end as the greater one.
reader_comparison compare_as_reader(const std::string& a, const std::string& b) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t a_end = i, b_end = j;
            while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
            while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
            std::string x = a.substr(i, a_end - i), y = b.substr(j, b_end - j);
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return {x.size() < y.size() ? -1 : 1, true};
            if (x != y) return {x < y ? -1 : 1, false};
            i = a_end;
            j = b_end;
        } else {
            if (a[i] != b[j]) return {uint8_t(a[i]) < uint8_t(b[j]) ? -1 : 1, false};
            ++i;
            ++j;
        }
    }
    return {i < a.size() ? 1 : (j < b.size() ? -1 : 0), false};
}

// The gate compares text over the argument's length; a reader expects otherwise now and then.
void check_version_texts(process* p, const std::string& record, const std::string& wanted) {
    bool gate_passes = version_is_newer(record.c_str(), wanted.c_str());
    reader_comparison reader = compare_as_reader(record, wanted);
    if (gate_passes == (reader.order > 0)) return;
    const std::string option = "-version=" + printable(wanted);
    const std::string shown = "\"" + printable(record) + "\"";
    const char* outcome = gate_passes ? "passes" : "refuses";
    std::string why;
    if (wanted.empty()) {
        why = option + " is empty: the gate compares nothing and refuses every record";
    } else if (record.size() > wanted.size() && record.compare(0, wanted.size(), wanted) == 0) {
        why = format("the record %s is longer than %s: the gate compares only its first %zu characters, which equal "
                     "the argument, and refuses it",
                     shown.c_str(), option.c_str(), wanted.size());
    } else if (reader.digit_counts_differ) {
        why = format("the record %s and %s hold numbers of different digit counts: the gate compares them as text, "
                     "digit by digit, and %s the record",
                     shown.c_str(), option.c_str(), outcome);
    } else {
        why = format("the gate compares the record %s with %s as text and %s it", shown.c_str(), option.c_str(),
                     outcome);
    }
    add(p, finding_level::warning, why + format(", where a reader would expect it %s", gate_passes ? "refused" : "to pass"));
}

// Step 8; false when the run ends here, with *status.
bool apply_version_gate(process* p, int* status) {
    const std::string& wanted = *p->o.min_version;
    const checked_entry* vers = first_with_tag(p->r, TAG_VERS);
    if (vers == nullptr) {
        add(p, finding_level::warning,
            "-version=" + printable(wanted) + ": the packet has no \"vers\" record, so the gate does not apply and "
                                              "the selected components are programmed whatever their version");
        return true;
    }
    std::string record;
    if (!version_record(p->r, *vers, &record)) {
        *status = ST_BAD_PACKET;
        return false;
    }
    check_version_texts(p, record, wanted);
    if (version_is_newer(record.c_str(), wanted.c_str())) {
        *status = ST_OK;
        return true;
    }
    add(p, finding_level::error,
        "-version=" + printable(wanted) + ": the version record \"" + printable(record) +
            "\" is not newer: nothing is programmed (exit 4)");
    *status = ST_NOT_NEWER;
    return false;
}

// ---- step 9: the components ---------------------------------------------------------------------

fwupd_options selection_of(const updater_options& o) {
    fwupd_options selection = {};
    memcpy(selection.exec_id, o.exec_id.data(), TAG_SIZE);
    selection.exec_all = o.exec_all ? 1 : 0;
    return selection;
}

int component_status(const reading* r, const checked_entry& c) {
    if (!range_fault(c.entry).empty()) return ST_USAGE;
    if (is_erase(c)) return ST_OK;
    return payload_fault(r, c).empty() ? ST_OK : ST_BAD_PACKET;
}

std::string target_text(const mh_entry& e) {
    mtd_target target;
    if (!find_flash_target(e.flash, uint32_t(e.len), &target)) return "no flash area";
    return format("%s +0x%06X", target.device, unsigned(target.offset));
}

std::string programmed_line(const reading* r, const checked_entry& c, int status) {
    const mh_entry& e = c.entry;
    std::string line = status != ST_OK ? "fails " : (is_image(c) ? "programs " : "erases ");
    line += entry_name(r, c) + format(": %u bytes at flash 0x%08X (%s)", uint32_t(e.len), e.flash,
                                      target_text(e).c_str());
    // The updater's listing shows offs, counted from the MH area; its handler the file offset.
    if (is_image(c)) line += format(", payload at packet offset 0x%08X (offs 0x%08X)", c.position, e.offs);
    return line;
}

// -exec=TAG that programs nothing is most likely a typo.
void check_exec_selection(process* p, const std::vector<const checked_entry*>& selected) {
    const updater_options& o = p->o;
    if (o.exec_all || o.exec_id == std::array<char, TAG_SIZE>{}) return;
    for (const checked_entry* c : selected) {
        if (is_image(*c) || is_erase(*c)) return;
    }
    const std::string option = "-exec=" + printable(o.exec_id.data(), TAG_SIZE);
    if (selected.empty()) {
        add(p, finding_level::warning,
            option + " selects no component: the packet has no entry of that tag (four bytes, case counts), so "
                     "nothing is programmed");
    } else {
        add(p, finding_level::warning,
            option + " selects " + entry_name(p->r, *selected.front()) + ", which no handler programs: nothing is "
                                                                          "programmed");
    }
}

// An erase range and an image that the same run writes, in the order the run writes them.
void check_erased_images(process* p, const std::vector<const checked_entry*>& done) {
    for (size_t i = 0; i < done.size(); ++i) {
        for (size_t j = i + 1; j < done.size(); ++j) {
            const checked_entry &a = *done[i], &b = *done[j];
            if (is_image(a) == is_image(b)) continue;
            flash_span span = shared_flash(a.entry, b.entry);
            if (span.start >= span.end) continue;
            std::string range = format("0x%08X to 0x%08X", unsigned(span.start), unsigned(span.end - 1));
            std::string first = entry_name(p->r, a), second = entry_name(p->r, b);
            add(p, finding_level::warning,
                is_image(a) ? second + " erases " + range + " after " + first + " is programmed there in the same run: "
                                                                                 "those bytes of the image end up erased"
                            : first + " erases " + range + " before " + second + " is programmed there in the same "
                                                                                  "run: the image is written over it");
        }
    }
}

// Step 9: every selected component runs, the first failure decides.
int run_components(process* p, int run_status) {
    const fwupd_options selection = selection_of(p->o);
    std::vector<const checked_entry*> selected, done;
    int failure = ST_OK;
    for (const checked_entry& c : p->r->out->entries) {
        if (!is_selected(&c.entry, &selection)) continue;
        selected.push_back(&c);
        if (!is_image(c) && !is_erase(c)) continue;
        int status = component_status(p->r, c);
        p->r->out->programmed.push_back(programmed_line(p->r, c, status));
        if (status == ST_OK) done.push_back(&c);
        failure = first_failure(failure, status);
    }
    check_exec_selection(p, selected);
    check_erased_images(p, done);
    return status_after_components(run_status, failure);
}

// ---- the run ------------------------------------------------------------------------------------

// Steps 6 to 9 of the run (as numbered in run.cpp), from the listing on; the listing itself
// changes nothing.
int run_after_staging(process* p, int status) {
    if (p->o.kvt_out && !extract_image(p, &status)) return status;
    if (!p->outcome_known) return status;
    if (p->o.min_version && !apply_version_gate(p, &status)) return status;
    return run_components(p, status);
}

// The signed updater acts on nothing that its trusted keys have not signed.
bool signature_refused(process* p) {
    const board_model& board = p->r->board;
    if (!board.trusts_key || board.signature_verifies) return false;
    add(p, finding_level::error, board.signature_line + ": an updater built with this key refuses the packet before it acts");
    return true;
}

run_result run_process(reading* r, const updater_options& o, bool staged) {
    process p = {r, o, staged, true};
    int status = ST_OK;
    named_file open;
    if (!parse_arguments(&p, &open, &status)) return finish(&p, status);
    if (open == named_file::unknown) {
        p.outcome_known = false;
        return finish(&p, status);
    }
    // A file without a packet header leaves an all-zero one: nothing is read or done.
    if (open == named_file::not_a_packet) return finish(&p, ST_BAD_PACKET);
    if (r->out->header.mh_offset != 0) {
        status = r->directory_status;
        if (status != ST_OK) return finish(&p, status);
    }
    if (signature_refused(&p)) return finish(&p, ST_BAD_PACKET);
    const checked_entry* fwup = first_with_tag(r, TAG_FWUP);
    if (fwup != nullptr && !staged) {
        int staging = staging_status(r, *fwup);
        if (staging == ST_OK) return hand_over(&p, *fwup);
        // A failed staging lets this updater do the rest itself; its status stays unless a
        // later step succeeds.
        status = staging;
    }
    return finish(&p, run_after_staging(&p, status));
}

void note_signature(reading* r) {
    const board_model& board = r->board;
    if (board.signature_line.empty() || (board.trusts_key && !board.signature_verifies)) return;
    add(r, finding_level::note, board.signature_line);
}

}  // namespace

std::string flash_range_fault(uint32_t flash, uint32_t len) {
    mtd_target target;
    if (find_flash_target(flash, len, &target)) return "";
    for (const flash_area& area : FLASH_MAP) {
        if (flash >= area.first && flash < area.end) {
            unsigned long long over = uint64_t(flash) + len - area.end;
            return format("the %u bytes at 0x%08X run %llu bytes past the end of %s (0x%08X)", len, flash, over,
                          area.device, area.end);
        }
    }
    return format("the flash address 0x%08X lies in neither flash area (0x%08X to 0x%08X, 0x%08X to 0x%08X)", flash,
                  FLASH_MAP[0].first, FLASH_MAP[0].end - 1, FLASH_MAP[1].first, FLASH_MAP[1].end - 1);
}

updater_options parse_updater_options(const std::vector<std::string>& args, const std::string& packet_name) {
    updater_options line;
    line.args = args;
    line.packet_name = packet_name.empty() ? DEFAULT_PACKET_NAME : packet_name;
    bool named = std::any_of(args.begin(), args.end(), [&line](const std::string& arg) {
        return is_file_name(arg) && same_path(arg, line.packet_name);
    });
    if (!named) line.args.push_back(line.packet_name);
    return read_command_line(line);
}

board_model board_trusting(const bytes& file, const public_key* key) {
    board_model board;
    signature_report report = describe_signature(file, key);
    board.trusts_key = key != nullptr;
    board.signature_verifies = report.verified;
    board.signature_line = report.line;
    return board;
}

packet_check check_packet(const bytes& file, const updater_options& options, const board_model& board) {
    packet_check result;
    reading r{file, board, &result, false, ST_OK, {}};
    read_header(&r);
    r.directory_status = read_directory(&r);
    if (result.is_packet) note_signature(&r);
    for (const checked_entry& c : result.entries) check_component(&r, c);
    check_overlaps(&r);
    check_kvt_fs(&r);
    updater_options line = options;
    if (line.args.empty()) line = parse_updater_options({}, options.packet_name);
    run_result run = run_process(&r, line, false);
    result.status = run.status;
    result.exit_value = run.exit_value;
    result.exit_value_known = run.known;
    return result;
}

int check_verdict(const packet_check& check) {
    if (!check.is_packet) return 2;
    if (!check.exit_value_known) return 1;
    for (const finding& f : check.findings) {
        if (f.level == finding_level::error) return 1;
    }
    return shell_exit_value(check) == 0 ? 0 : 1;
}
