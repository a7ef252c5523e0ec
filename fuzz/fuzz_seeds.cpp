// Writes the seed corpora, one folder per harness under CORPUS_FOLDER: packets made by the
// packet builder for the packet reader, KVT_FS areas made by its compressor for the
// extraction, the same packets and signed ones with option sets for quor_mkpacket's check,
// option values for the value parsing, and the signed packets with run selections for the
// signed check.
//   fuzz_seeds CORPUS_FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check_input.h"
#include "lz77_compress.h"
#include "packet_builder.h"
#include "signed_seeds.h"

namespace {

bytes text(const std::string& t) { return bytes(t.begin(), t.end()); }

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

// Data with repeats, so that the compressor uses copies of every length.
bytes repetitive(size_t size) {
    bytes data;
    while (data.size() < size) {
        std::string word = "firmware block " + std::to_string(data.size() % 97) + ";";
        data.insert(data.end(), word.begin(), word.end());
    }
    data.resize(size);
    return data;
}

packet_plan with_components(std::vector<component_plan> components) {
    packet_plan plan;
    plan.components.push_back(make_component("uart", text("uart")));
    plan.components.insert(plan.components.end(), components.begin(), components.end());
    return plan;
}

std::vector<packet_plan> packets() {
    std::vector<packet_plan> plans;
    packet_plan empty;
    empty.with_directory = false;
    plans.push_back(empty);
    plans.push_back(with_components({}));
    plans.push_back(with_components({make_component("vers", text("3.01a")),
                                     make_component("linx", sample(300, 1), 0xF0100000u),
                                     make_component("rtfs", sample(200, 2), 0xF0400000u),
                                     make_erase(0xF0200000u, 70000)}));
    plans.push_back(with_components({make_component("fwup", text("#!/bin/sh\necho staged\n")),
                                     make_component("vers", text("2.00"))}));
    std::vector<component_plan> many;
    for (int i = 0; i < 31; ++i) many.push_back(make_component("ab" + std::to_string(10 + i), sample(8, uint32_t(i))));
    plans.push_back(with_components(many));
    packet_plan imaged = with_components({make_component("vers", text("1.23"))});
    imaged.kvt_fs = make_kvt_fs_area(repetitive(3000), true);
    plans.push_back(imaged);
    packet_plan unterminated = with_components({make_component("linx", sample(64, 3), 0xF0100000u)});
    unterminated.terminator = false;
    plans.push_back(unterminated);
    return plans;
}

std::vector<bytes> areas() {
    std::vector<bytes> list;
    list.push_back(text("LZ77"));
    list.push_back(make_kvt_fs_area(bytes(), true));
    list.push_back(make_kvt_fs_area(sample(100, 4), true));
    list.push_back(make_kvt_fs_area(sample(2000, 5), false));
    list.push_back(make_kvt_fs_area(repetitive(5000), true));
    list.push_back(make_kvt_fs_area(bytes(20000, 0), true));
    // Hand-made streams: copies through the window's wrap, then a stream cut short.
    lz77_stream_writer wrap;
    wrap.literal('a');
    wrap.copy(16383, 63);
    wrap.copy(1, 0);
    wrap.end_marker();
    bytes coded = text("LZ77");
    bytes stream = wrap.finish();
    coded.insert(coded.end(), stream.begin(), stream.end());
    list.push_back(coded);
    lz77_stream_writer cut;
    for (int i = 0; i < 20; ++i) cut.literal(uint8_t(i));
    bytes short_stream = text("LZ77");
    bytes cut_bytes = cut.finish();
    short_stream.insert(short_stream.end(), cut_bytes.begin(), cut_bytes.end());
    list.push_back(short_stream);
    return list;
}

// Option sets that a script passes the updater, for the packets of the check.
std::vector<std::vector<argument_plan>> option_sets() {
    using k = argument_kind;
    return {
        {},
        {{k::list, ""}},
        {{k::exec_all, ""}},
        {{k::exec_tag, "linx"}},
        {{k::exec_tag, "eras"}, {k::version, "3.00c"}},
        {{k::version, "3.00c"}, {k::exec_all, ""}, {k::kvt, "/tmp/kvt.dat"}},
        {{k::kvt, ""}, {k::list, ""}},
        {{k::exec, "ab"}},
        {{k::file_name, "second.pTFT"}, {k::exec_all, ""}},
        {{k::other_option, "help"}},
    };
}

std::vector<bytes> check_inputs(const std::vector<bytes>& packets, const std::vector<bytes>& signed_packets) {
    std::vector<bytes> inputs;
    std::vector<std::vector<argument_plan>> sets = option_sets();
    for (size_t i = 0; i < packets.size(); ++i) inputs.push_back(encode_check_input(false, sets[i % sets.size()], packets[i]));
    for (size_t i = 0; i < signed_packets.size(); ++i) {
        inputs.push_back(encode_check_input(true, sets[(i + 2) % sets.size()], signed_packets[i]));
        inputs.push_back(encode_check_input(i % 2 == 0, sets[(i + 5) % sets.size()], signed_packets[i]));
    }
    return inputs;
}

// A separator byte, the most pieces, and the option value after them.
std::vector<bytes> value_inputs() {
    std::vector<bytes> inputs;
    const std::pair<char, std::string> values[] = {
        {':', "linx:0xF0100000:image.bin"}, {':', "4294967295"}, {':', "0x0000FFFFFFFF"}, {',', "uart\\x00\\\\x"},
        {':', "3.01\\0"},                   {':', "d41d8cd98f00b204e9800998ecf8427E"}, {':', "0a:1B:c:ff:00"},
        {'=', "4294967296"},                {':', "\\xZZ\\"},
    };
    for (const auto& value : values) {
        bytes input = {uint8_t(value.first), uint8_t(inputs.size())};
        input.insert(input.end(), value.second.begin(), value.second.end());
        inputs.push_back(input);
    }
    return inputs;
}

// Each signed packet with a few run selections: none, -exec_all, -exec=linx (choice 5, the
// fourth of the tags), and -exec_all in a run started as the staged updater.
std::vector<bytes> signed_check_inputs(const std::vector<bytes>& signed_packets) {
    std::vector<bytes> inputs;
    const uint8_t selectors[] = {0x00, 0x01, 0x05, 0x11};
    for (const bytes& packet : signed_packets) {
        for (uint8_t selector : selectors) {
            bytes input = {selector};
            input.insert(input.end(), packet.begin(), packet.end());
            inputs.push_back(input);
        }
    }
    return inputs;
}

bool write_all(const std::string& folder, const std::vector<bytes>& items) {
    mkdir(folder.c_str(), 0755);
    for (size_t i = 0; i < items.size(); ++i) {
        std::string path = folder + "/seed_" + std::to_string(i);
        if (!write_file(path, items[i])) {
            fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
            return false;
        }
    }
    printf("%s: %zu seeds\n", folder.c_str(), items.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds CORPUS_FOLDER\n");
        return 2;
    }
    std::string corpus = argv[1];
    mkdir(corpus.c_str(), 0755);
    std::vector<bytes> built;
    for (const packet_plan& plan : packets()) built.push_back(build_packet(plan));
    secret_key secret;
    public_key pub;
    read_test_only_keys(&secret, &pub);
    std::vector<bytes> signed_packets = signed_seed_packets(secret);
    bool written = write_all(corpus + "/packet", built) && write_all(corpus + "/extract", areas()) &&
                   write_all(corpus + "/check", check_inputs(built, signed_packets)) &&
                   write_all(corpus + "/values", value_inputs()) &&
                   write_all(corpus + "/signed_check", signed_check_inputs(signed_packets));
    return written ? 0 : 1;
}
