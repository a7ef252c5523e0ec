// The signed build's check over mutated signed packets. The updater here trusts the
// test-only key alone, and every packet that key ever signed is one of the seed packets,
// which the harness makes again at start. So whenever the check accepts a packet, it is
// one of those originals as far as the run can tell: the header, every directory entry's
// fields and every bound payload and the KVT_FS area must equal the original's, the
// payloads kept for the run must be the original's, the later reads must pass on them and
// fail on anything else, and the version gate and the extraction must end as they end for
// the original. The packet builder's own signature check (quor_mkpacket --list/--check
// --key) must accept exactly what this updater accepts.
//
// The first input byte chooses the run: bits 0 to 3 the selection (0 none, 1 -exec_all,
// 2 and up -exec= with a tag), bit 4 a run started as the staged updater. The rest is the
// packet.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check/first_check.h"
#include "check_input.h"
#include "flash/selection.h"
#include "fuzz_input.h"
#include "lz/extract.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "options.h"
#include "packet/packet.h"
#include "sign/packet_signature.h"
#include "sign/signature_layout.h"
#include "signed_seeds.h"
#include "signing.h"
#include "status.h"

namespace {

void expect(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "signed check harness: %s\n", what);
    abort();
}

constexpr uint8_t SELECT_NONE = 0, SELECT_ALL = 1, SELECT_FIRST_TAG = 2;
constexpr uint8_t AS_STAGED = 0x10;
constexpr const char* MIN_VERSION = "2.00";
char g_image_path[] = "/dev/null";

// What the updater read of a packet, decoded.
struct packet_view {
    bytes file;
    uint8_t header[KVT_HEADER_SIZE] = {};
    std::vector<mh_entry> entries;
    bytes signature;  // the "sign" entry's payload
};

// How a run on one packet ended.
struct run_outcome {
    bool accepted = false;
    int version_status = -1;  // -1: not run
    int extract_status = -1;
};

packet_file* g_input;
public_key g_public;
std::vector<packet_view> g_originals;
std::map<std::pair<size_t, uint8_t>, run_outcome> g_original_outcomes;

const char* program_name(uint8_t selector) { return (selector & AS_STAGED) != 0 ? FWUPD_STAGING_PATH : "quor_fwupd"; }

void select_components(uint8_t selector) {
    g_options = fwupd_options{0, nullptr, {0, 0, 0, 0}, 0, nullptr};
    g_kvt_out = g_image_path;
    uint8_t choice = selector & 0x0F;
    if (choice == SELECT_ALL) g_exec_all = 1;
    if (choice >= SELECT_FIRST_TAG && choice < SELECT_FIRST_TAG + EXEC_TAG_COUNT)
        memcpy(g_exec_id, EXEC_TAGS[choice - SELECT_FIRST_TAG], TAG_SIZE);
}

bytes bytes_at(const bytes& file, uint64_t position, uint64_t length) {
    if (position + length > file.size()) return bytes();
    return bytes(file.begin() + long(position), file.begin() + long(position + length));
}

// The entries whose payload the check keeps for the run to write.
bool written_in_run(const mh_entry* e, uint8_t selector) {
    if (is_image_tag(e->tag)) return is_selected(e, &g_options);
    return e == find_mh_entry(TAG_FWUP) && (selector & AS_STAGED) == 0;
}

bool entries_equal(const mh_entry& a, const mh_entry& b) {
    return memcmp(a.tag, b.tag, TAG_SIZE) == 0 && a.offs == b.offs && a.len == b.len && a.flash == b.flash &&
           memcmp(a.md5sum, b.md5sum, sizeof a.md5sum) == 0;
}

// Opens the held packet and reads it as the signed updater's run does up to its check.
bool open_and_verify(uint8_t selector) {
    select_components(selector);
    open_packet_file(g_input->path().c_str());
    if (g_kvt_header.mh_offset != 0 && read_mh_directory() != ST_OK) return false;
    return verify_packet_signature(program_name(selector)) == ST_OK;
}

// The packet as the updater decoded it, from the open packet.
packet_view view_of_open_packet(const bytes& file) {
    packet_view view;
    view.file = file;
    if (file.size() >= size_t(KVT_HEADER_SIZE)) memcpy(view.header, file.data(), KVT_HEADER_SIZE);
    view.entries.assign(g_mh, g_mh + g_mh_count);
    if (const mh_entry* sign = find_mh_entry(TAG_SIGN)) view.signature = bytes_at(file, payload_position(sign), uint32_t(sign->len));
    return view;
}

const packet_view* original_signed_as(const packet_view& view) {
    for (const packet_view& original : g_originals) {
        if (!view.signature.empty() && original.signature == view.signature) return &original;
    }
    return nullptr;
}

bytes payload_of(const packet_view& view, const mh_entry& e) {
    return bytes_at(view.file, payload_position(&e), uint32_t(e.len));
}

// Every bound field and byte of an accepted packet is the original's.
void expect_bound_as_original(const packet_view& view, const packet_view& original) {
    expect(memcmp(view.header, original.header, KVT_HEADER_SIZE) == 0, "accepted with a header that was not signed");
    kvt_header decoded;
    decode_header(original.header, &decoded);
    const kvt_header& h = g_kvt_header;
    expect(memcmp(h.version, decoded.version, sizeof h.version) == 0 &&
               memcmp(h.hardware, decoded.hardware, sizeof h.hardware) == 0 &&
               h.kvt_fs_offset == decoded.kvt_fs_offset && h.kvt_fs_len == decoded.kvt_fs_len &&
               h.mh_offset == decoded.mh_offset && h.mh_len == decoded.mh_len,
           "accepted, but the run decoded another header");
    expect(view.entries.size() == original.entries.size(), "accepted with another number of entries");
    for (size_t i = 0; i < view.entries.size(); ++i) {
        const mh_entry &e = view.entries[i], &o = original.entries[i];
        expect(entries_equal(e, o), "accepted with a directory entry that was not signed");
        if (record_has_payload_hash(e.tag)) expect(payload_of(view, e) == payload_of(original, o), "accepted with a payload that was not signed");
    }
    if (decoded.kvt_fs_offset != 0) {
        expect(bytes_at(view.file, decoded.kvt_fs_offset, uint32_t(decoded.kvt_fs_len)) ==
                   bytes_at(original.file, decoded.kvt_fs_offset, uint32_t(decoded.kvt_fs_len)),
               "accepted with a KVT_FS area that was not signed");
    }
}

// The payloads kept by the check, and the later reads' comparisons, against the original.
void expect_later_reads_hold(const packet_view& original, uint8_t selector) {
    for (int i = 0; i < g_mh_count; ++i) {
        const mh_entry* e = &g_mh[i];
        bytes payload = payload_of(original, original.entries[size_t(i)]);
        heap_bytes kept = take_checked_payload(e);
        bool written = written_in_run(e, selector) && e->len != 0;
        expect(bool(kept) == written, "the check kept a payload the run does not write, or none it writes");
        if (kept) expect(memcmp(kept.get(), payload.data(), payload.size()) == 0, "the check kept another payload");
        if (!record_has_payload_hash(e->tag)) continue;
        expect(check_signed_payload(e, payload.data()) == ST_OK, "a later read of the signed payload is refused");
        if (payload.empty()) continue;
        bytes changed = payload;
        changed[changed.size() / 2] ^= 0x01;
        expect(check_signed_payload(e, changed.data()) != ST_OK, "a later read of a changed payload is taken");
        if (written) continue;
        uint32_t start = std::min<uint32_t>(uint32_t(payload.size()), VERSION_RECORD_MAX);
        expect(check_signed_record_start(e, payload.data(), start) == ST_OK, "the signed start of a record is refused");
        changed = payload;
        changed[start - 1] ^= 0x01;
        expect(check_signed_record_start(e, changed.data(), start) != ST_OK, "a changed start of a record is taken");
    }
}

// The version gate and the extraction, which read the packet again after the check.
void run_later_phases(run_outcome* outcome) {
    if (const mh_entry* vers = find_mh_entry(TAG_VERS)) outcome->version_status = check_version_record(vers, MIN_VERSION);
    if (g_kvt_header.kvt_fs_offset != 0) outcome->extract_status = extract_kvt_file();
}

void drain_kept_payloads() {
    for (int i = 0; i < g_mh_count; ++i) take_checked_payload(&g_mh[i]);
}

// A run on the original with the same selection, made once.
const run_outcome& original_outcome(size_t index, uint8_t selector) {
    auto found = g_original_outcomes.find({index, selector});
    if (found != g_original_outcomes.end()) return found->second;
    const packet_view& original = g_originals[index];
    run_outcome outcome;
    g_input->hold(original.file.data(), original.file.size());
    outcome.accepted = open_and_verify(selector);
    expect(outcome.accepted, "an original signed packet is refused");
    expect_later_reads_hold(original, selector);
    run_later_phases(&outcome);
    close_packet_file();
    return g_original_outcomes[{index, selector}] = outcome;
}

void read_originals(const secret_key& secret) {
    for (const bytes& packet : signed_seed_packets(secret)) {
        g_input->hold(packet.data(), packet.size());
        open_and_verify(SELECT_NONE);
        g_originals.push_back(view_of_open_packet(packet));
        drain_kept_payloads();
        close_packet_file();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The keys first: a private /tmp hides a tree that lies under the machine's /tmp.
    secret_key secret;
    read_test_only_keys(&secret, &g_public);
    use_private_tmp();
    silence_trace_output();
    g_input = new packet_file();
    read_originals(secret);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t selector = data[0];
    bytes file(data + 1, data + size);

    g_input->hold(file.data(), file.size());
    run_outcome outcome;
    outcome.accepted = open_and_verify(selector);
    packet_view view = view_of_open_packet(file);
    const packet_view* original = outcome.accepted ? original_signed_as(view) : nullptr;
    if (outcome.accepted) {
        expect(original != nullptr, "accepted a packet whose signature the test-only key never made");
        expect_bound_as_original(view, *original);
        expect_later_reads_hold(*original, selector);
        run_later_phases(&outcome);
    } else {
        drain_kept_payloads();
    }
    close_packet_file();
    expect(describe_signature(file, &g_public).verified == outcome.accepted,
           "the packet builder's signature check and the signed updater's disagree");
    if (original == nullptr) return 0;
    const run_outcome& expected = original_outcome(size_t(original - g_originals.data()), selector);
    expect(outcome.version_status == expected.version_status, "the version gate ends otherwise than on the original");
    expect(outcome.extract_status == expected.extract_status, "the extraction ends otherwise than on the original");
    return 0;
}
