/*
 * Builds a fixed list of packet plans, signs each with the test-only key and turns it into packet
 * bytes. The seed writer stores these packets in the corpora, and the signed check's harness
 * builds them again at start to compare accepted inputs with them. Both must therefore come from
 * the same plans and key: a corpus packet signed from an older plan can pass the check, match no
 * original and abort the harness.
 */
#include "signed_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lz77_compress.h"

namespace {

bytes text(const std::string& t) { return bytes(t.begin(), t.end()); }

// A xorshift generator, so equal arguments give equal bytes on every run. The multiplier spreads
// small seeds apart, 1 starting from state 2654435762 and 2 from 1013904227; a state of 0 would
// yield only zeros.
bytes sample(size_t size, uint32_t seed) {
    bytes data(size);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& b : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = uint8_t(state >> 24);
    }
    return data;
}

packet_plan starting_with_uart(std::vector<component_plan> components) {
    packet_plan plan;
    plan.version = {{'3', '.', '0', '1'}};
    plan.components.push_back(make_component("uart", text("uart settings")));
    // The order given is kept, which matters for repeated tags.
    plan.components.insert(plan.components.end(), components.begin(), components.end());
    return plan;
}

// Append new plans at the end: the seed writer pairs packets with option sets by position, so an
// insertion shifts the later pairs.
std::vector<packet_plan> plans() {
    std::vector<packet_plan> list;
    list.push_back(starting_with_uart({}));
    packet_plan full = starting_with_uart({make_component("vers", text("3.01a")),
                                           make_component("linx", sample(300, 1), 0xF0120000u),
                                           make_component("rtfs", sample(200, 2), 0xF0400000u),
                                           make_erase(0xF0600000u, 0x20000)});
    full.kvt_fs = make_kvt_fs_area(sample(1500, 3), true);
    list.push_back(full);
    list.push_back(starting_with_uart({make_component("fwup", text("#!/bin/sh\necho staged\n")),
                                       make_component("vers", text("2.00")),
                                       make_component("linx", sample(64, 4), 0xF0100000u)}));
    // Repeated tags: the first "vers" and "fwup" are the ones the run reads.
    list.push_back(starting_with_uart({make_component("vers", text("1.50")), make_component("vers", text("9.99")),
                                       make_component("rtfs", sample(40, 5), 0xF0400000u),
                                       make_component("rtfs", sample(40, 6), 0xF0410000u),
                                       make_component("fwup", bytes()), make_component("fwup", text("second"))}));
    // Empty payloads, a tag of no phase, and an image whose words do not sum to 0.
    packet_plan odd = starting_with_uart({make_component("linx", bytes(), 0xF0100000u),
                                          make_component("ab10", sample(16, 7)), make_component("vers", bytes())});
    odd.kvt_fs = make_kvt_fs_area(sample(300, 8), false);
    list.push_back(odd);
    return list;
}

}  // namespace

void read_test_only_keys(secret_key* secret, public_key* pub) {
    std::string error;
    // The second read is skipped when the first fails, so the message printed belongs to the key
    // that failed.
    if (!read_secret_key(QUOR_FUZZ_KEY_DIR "/fuzz_test_only.key", secret, &error) ||
        !read_public_key(test_only_public_key_path(), pub, &error)) {
        fprintf(stderr, "fuzz harness: %s\n", error.c_str());
        abort();
    }
}

const char* test_only_public_key_path() { return QUOR_FUZZ_KEY_DIR "/fuzz_test_only.pub"; }

std::vector<bytes> signed_seed_packets(const secret_key& key) {
    std::vector<bytes> packets;
    // Each plan is a copy, because signing works on it through a pointer and the build then takes
    // the signed plan.
    for (packet_plan plan : plans()) {
        if (!sign_packet_plan(&plan, key)) {
            fprintf(stderr, "fuzz harness: a seed packet cannot be signed\n");
            abort();
        }
        packets.push_back(build_packet(plan));
    }
    return packets;
}
