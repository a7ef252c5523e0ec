#include "packet_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "flash/flash.h"
#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "main/version_gate.h"
#include "md5/md5.h"
#include "status.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using stream_ptr = std::unique_ptr<FILE, file_closer>;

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

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Everything the simulated run needs: the file, the options, and what the reader found.
struct reading {
    const bytes& file;
    const updater_options& options;
    packet_check* out;
    kvt_header header{};
    bool header_ok = false;
    std::vector<mh_entry> entries;
};

void add(reading* r, finding_level level, const std::string& text) { r->out->findings.push_back({level, text}); }

bool file_holds(const reading* r, uint64_t position, uint64_t length) { return position + length <= r->file.size(); }

std::string entry_name(const reading* r, const mh_entry& e) {
    return format("mh[%d] %s", int(&e - r->entries.data()), printable(e.tag, TAG_SIZE).c_str());
}

const mh_entry* first_with_tag(const reading* r, const char* tag) {
    for (const mh_entry& e : r->entries) {
        if (tag_equals(e.tag, tag)) return &e;
    }
    return nullptr;
}

// ---- header and directory ---------------------------------------------------------------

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
    decode_header(r->file.data(), &r->header);
    const kvt_header& h = r->header;
    add(r, finding_level::note,
        format("header: version \"%s\", KVT_FS at 0x%08X (%d bytes), MH at 0x%08X (%d bytes)",
               printable(h.version, strlen(h.version)).c_str(), h.kvt_fs_offset, h.kvt_fs_len, h.mh_offset,
               h.mh_len));
    if (h.kvt_fs_offset != 0) check_area(r, "KVT_FS", h.kvt_fs_offset, h.kvt_fs_len);
    if (h.mh_offset != 0) check_area(r, "MH", h.mh_offset, h.mh_len);
}

// The directory as read_mh_directory reads it; returns the status it gives.
int read_directory(reading* r) {
    if (r->header.mh_offset == 0) {
        if (r->header_ok) add(r, finding_level::note, "no directory (mh_offset 0): nothing to program");
        return ST_OK;
    }
    for (int index = 0;; ++index) {
        uint64_t at = uint64_t(r->header.mh_offset) + uint64_t(index) * MH_ENTRY_SIZE;
        unsigned long long shown = at;
        if (!file_holds(r, at, MH_ENTRY_SIZE)) {
            add(r, finding_level::error,
                format("directory: entry %d at 0x%08llX is cut short by the end of the file: no terminator, the "
                       "updater refuses the packet (exit 1)",
                       index, shown));
            return ST_BAD_PACKET;
        }
        const uint8_t* raw = r->file.data() + at;
        switch (classify_directory_entry(raw, index)) {
            case directory_step::end:
                add(r, finding_level::note, format("directory: %d entries, terminator at 0x%08llX", index, shown));
                return ST_OK;
            case directory_step::not_uart_first:
                add(r, finding_level::error,
                    format("directory: the first entry is \"%s\", not \"uart\": the updater refuses the packet (exit 1)",
                           printable(raw, TAG_SIZE).c_str()));
                return ST_BAD_PACKET;
            case directory_step::too_many:
                add(r, finding_level::error,
                    format("directory: entry %d at 0x%08llX is one more than the %d the updater reads: it refuses the "
                           "packet (exit 2)",
                           index, shown, MH_MAX_ENTRIES));
                return ST_NO_MEMORY;
            case directory_step::entry:
                break;
        }
        mh_entry e;
        decode_entry(raw, &e);
        r->entries.push_back(e);
    }
}

// ---- components ---------------------------------------------------------------------------

uint32_t position_of(const reading* r, const mh_entry& e) { return r->header.mh_offset + e.offs; }

// Why the updater cannot read a payload whole or finds it wrong; empty when it can use it.
std::string payload_fault(const reading* r, const mh_entry& e) {
    uint32_t len = uint32_t(e.len), position = position_of(r, e);
    if (len == 0) return "its payload is empty (len 0), which the updater never reads";
    if (!file_holds(r, position, len)) {
        return format("its payload of %u bytes at 0x%08X runs past the end of the file (%zu bytes)", len, position,
                      r->file.size());
    }
    if (!md5_digest_equals(r->file.data() + position, len, e.md5sum)) return "its payload does not match its digest";
    return "";
}

std::string range_fault(const mh_entry& e) { return flash_range_fault(e.flash, uint32_t(e.len)); }

bool is_image(const mh_entry& e) { return is_image_tag(e.tag); }
bool is_erase(const mh_entry& e) { return is_erase_tag(e.tag); }
bool is_known(const mh_entry& e) { return is_known_tag(e.tag); }

std::string target_text(const mh_entry& e) {
    mtd_target target;
    if (!find_flash_target(e.flash, uint32_t(e.len), &target)) return "no flash area";
    return format("%s +0x%06X", target.device, unsigned(target.offset));
}

// The version record's text as the gate reads it: at most 31 bytes, up to a NUL; false when
// nothing can be read.
bool version_record(const reading* r, const mh_entry& e, std::string* text) {
    uint32_t position = position_of(r, e);
    uint32_t wanted = version_read_length(e.len);
    size_t got = position < r->file.size() ? std::min<size_t>(wanted, r->file.size() - position) : 0;
    if (got == 0) return false;
    const char* record = reinterpret_cast<const char*>(r->file.data() + position);
    *text = std::string(record, strnlen(record, got));
    return true;
}

void check_component(reading* r, const mh_entry& e) {
    std::string name = entry_name(r, e);
    if (is_image(e) || is_erase(e)) {
        std::string fault = range_fault(e);
        if (!fault.empty()) add(r, finding_level::error, name + ": " + fault + ": running it fails (exit 1)");
    }
    if (is_image(e)) {
        std::string fault = payload_fault(r, e);
        if (!fault.empty()) add(r, finding_level::error, name + ": " + fault + ": programming it fails (exit 1)");
    } else if (tag_equals(e.tag, TAG_FWUP) && &e == first_with_tag(r, TAG_FWUP)) {
        std::string fault = payload_fault(r, e);
        if (fault.empty()) {
            add(r, finding_level::note,
                name + ": the run is handed over to this updater, staged as /tmp/fwupd; the rest of this check "
                       "assumes it acts as this one");
        } else {
            add(r, finding_level::error, name + ": " + fault + ": staging fails and the running updater goes on");
        }
    } else if (tag_equals(e.tag, TAG_VERS) && &e == first_with_tag(r, TAG_VERS)) {
        std::string text;
        if (version_record(r, e, &text)) {
            add(r, finding_level::note, name + ": version record \"" + printable(text.data(), text.size()) + "\"");
        } else {
            add(r, finding_level::error, name + ": the version record cannot be read: -version= ends the run (exit 1)");
        }
    } else if (!is_known(e)) {
        add(r, finding_level::note, name + ": no phase of the updater acts on this tag");
    }
}

// Two components whose flash ranges share bytes: the later one overwrites the earlier.
void check_overlaps(reading* r) {
    for (size_t i = 0; i < r->entries.size(); ++i) {
        for (size_t j = i + 1; j < r->entries.size(); ++j) {
            const mh_entry &a = r->entries[i], &b = r->entries[j];
            mtd_target ta, tb;
            if (!(is_image(a) || is_erase(a)) || !(is_image(b) || is_erase(b))) continue;
            if (!find_flash_target(a.flash, uint32_t(a.len), &ta) || !find_flash_target(b.flash, uint32_t(b.len), &tb))
                continue;
            uint64_t start = std::max<uint64_t>(a.flash, b.flash);
            uint64_t end = std::min<uint64_t>(uint64_t(a.flash) + uint32_t(a.len), uint64_t(b.flash) + uint32_t(b.len));
            if (start >= end) continue;
            add(r, finding_level::warning,
                format("%s and %s overlap at 0x%08X to 0x%08X: the later one overwrites the earlier",
                       entry_name(r, a).c_str(), entry_name(r, b).c_str(), unsigned(start), unsigned(end - 1)));
        }
    }
}

// ---- the firmware image -------------------------------------------------------------------

struct kvt_outcome {
    int magic_status = ST_OK;  // what the seek and the magic give
    int sum_status = ST_OK;    // what the word sum gives, once the magic is right
};

ssize_t discard(void*, const char*, size_t size) { return ssize_t(size); }

// The whole expansion, through the updater's own expander, into a stream that keeps nothing.
void expand_image(reading* r, kvt_outcome* outcome) {
    const kvt_header& h = r->header;
    stream_ptr in(fmemopen(const_cast<uint8_t*>(r->file.data()), r->file.size(), "rb"));
    cookie_io_functions_t sink_functions = {nullptr, discard, nullptr, nullptr};
    stream_ptr sink(fopencookie(nullptr, "wb", sink_functions));
    if (!in || !sink || fseeko(in.get(), off_t(h.kvt_fs_offset) + off_t(sizeof KVT_FS_MAGIC), SEEK_SET) != 0) {
        add(r, finding_level::error, "KVT_FS: no stream for the expansion, the image was not checked");
        outcome->sum_status = ST_BAD_PACKET;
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
        outcome->sum_status = ST_BAD_PACKET;
    }
}

kvt_outcome check_kvt_fs(reading* r) {
    kvt_outcome outcome;
    const kvt_header& h = r->header;
    if (h.kvt_fs_offset == 0) return outcome;
    if (!file_holds(r, h.kvt_fs_offset, sizeof KVT_FS_MAGIC)) {
        add(r, finding_level::error,
            format("KVT_FS: the area's magic at 0x%08X lies past the end of the file: -kvt= ends the run (exit 1)",
                   h.kvt_fs_offset));
        outcome.magic_status = ST_BAD_PACKET;
    } else if (memcmp(r->file.data() + h.kvt_fs_offset, KVT_FS_MAGIC, sizeof KVT_FS_MAGIC) != 0) {
        add(r, finding_level::error,
            format("KVT_FS: the area starts with \"%s\", not \"LZ77\": -kvt= ends the run (exit 1)",
                   printable(r->file.data() + h.kvt_fs_offset, sizeof KVT_FS_MAGIC).c_str()));
        outcome.magic_status = ST_BAD_PACKET;
    } else {
        expand_image(r, &outcome);
    }
    return outcome;
}

// ---- the run --------------------------------------------------------------------------------

int image_status(const reading* r, const mh_entry& e) {
    if (!range_fault(e).empty()) return ST_USAGE;
    return payload_fault(r, e).empty() ? ST_OK : ST_BAD_PACKET;
}

bool is_selected(const reading* r, const mh_entry& e) {
    return r->options.exec_all || tag_equals(e.tag, r->options.exec_id.data());
}

// execute_components: every selected component runs, the first failure decides.
int run_components(reading* r, int run_status) {
    int first_failure = ST_OK;
    for (const mh_entry& e : r->entries) {
        if (!is_selected(r, e) || !(is_image(e) || is_erase(e))) continue;
        int status = is_image(e) ? image_status(r, e) : (range_fault(e).empty() ? ST_OK : ST_USAGE);
        std::string line = entry_name(r, e) + format(": %u bytes at flash 0x%08X (%s)", uint32_t(e.len), e.flash,
                                                       target_text(e).c_str());
        if (is_image(e)) line += format(", payload at packet offset 0x%08X", position_of(r, e));
        r->out->programmed.push_back((status == ST_OK ? (is_image(e) ? "programs " : "erases ") : "fails ") + line);
        if (first_failure == ST_OK) first_failure = status;
    }
    return first_failure == ST_OK ? run_status : first_failure;
}

int version_gate(reading* r, const mh_entry& vers) {
    std::string record;
    const std::string& wanted = *r->options.min_version;
    if (!version_record(r, vers, &record)) return ST_BAD_PACKET;
    if (version_is_newer(record.c_str(), wanted.c_str())) return ST_OK;
    add(r, finding_level::error,
        format("-version=%s: the version record \"%s\" is not newer: nothing is programmed (exit 4)", wanted.c_str(),
               printable(record.data(), record.size()).c_str()));
    return ST_NOT_NEWER;
}

// Phases 6 to 9 of the run, from the listing on.
int run_after_staging(reading* r, const kvt_outcome& kvt, int status) {
    const updater_options& o = r->options;
    if (o.kvt_out && r->header.kvt_fs_offset != 0) {
        status = kvt.magic_status;
        if (status == ST_OK && o.kvt_out->empty()) {
            add(r, finding_level::error, "-kvt= names no file: the updater cannot create it (exit 1)");
            status = ST_USAGE;
        }
        if (status == ST_OK) status = kvt.sum_status;
        if (status != ST_OK) return status;
    }
    const mh_entry* vers = first_with_tag(r, TAG_VERS);
    if (o.min_version && vers != nullptr) {
        status = version_gate(r, *vers);
        if (status != ST_OK) return status;
    }
    return run_components(r, status);
}

int simulate_run(reading* r, int directory_status, const kvt_outcome& kvt) {
    if (r->options.refused) {
        add(r, finding_level::error,
            "the updater refuses the argument '" + *r->options.refused + "' and does nothing (exit 1)");
        return ST_USAGE;
    }
    int status = r->header_ok ? ST_OK : ST_BAD_PACKET;
    if (r->header.mh_offset != 0) {
        status = directory_status;
        if (status != ST_OK) return status;
    }
    const mh_entry* fwup = first_with_tag(r, TAG_FWUP);
    // A staged updater reads the packet again, under a name that skips the staging.
    if (fwup != nullptr) status = payload_fault(r, *fwup).empty() ? ST_OK : ST_BAD_PACKET;
    return run_after_staging(r, kvt, status);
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

updater_options parse_updater_options(const std::vector<std::string>& args) {
    updater_options o;
    for (const std::string& arg : args) {
        std::string option = arg.empty() ? std::string() : arg.substr(1);
        if (arg.empty() || arg[0] != '-') {
            o.refused = arg;  // a second packet name
        } else if (option == "list") {
            o.list = true;
        } else if (starts_with(option, "kvt=")) {
            o.kvt_out = option.substr(4);
        } else if (starts_with(option, "exec=") && option.size() >= 5 + TAG_SIZE) {
            memcpy(o.exec_id.data(), option.data() + 5, TAG_SIZE);
        } else if (option == "exec_all") {
            o.exec_all = true;
        } else if (starts_with(option, "version=")) {
            o.min_version = option.substr(8);
        } else {
            o.refused = arg;
        }
        // The updater looks at nothing after an argument it refuses.
        if (o.refused) break;
    }
    return o;
}

packet_check check_packet(const bytes& file, const updater_options& options) {
    packet_check result;
    reading r{file, options, &result, {}, false, {}};
    read_header(&r);
    int directory_status = read_directory(&r);
    for (const mh_entry& e : r.entries) check_component(&r, e);
    check_overlaps(&r);
    kvt_outcome kvt = check_kvt_fs(&r);
    result.status = simulate_run(&r, directory_status, kvt);
    mapped_exit_value(result.status, &result.exit_value);
    return result;
}

int check_verdict(const packet_check& check) {
    if (!check.is_packet) return 2;
    for (const finding& f : check.findings) {
        if (f.level == finding_level::error) return 1;
    }
    return shell_exit_value(check) == 0 ? 0 : 1;
}
