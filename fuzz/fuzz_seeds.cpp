// Writes the seed corpora: packets made by the packet builder for the packet reader, and
// KVT_FS areas made by its compressor for the extraction.
//   fuzz_seeds PACKET_FOLDER AREA_FOLDER
#include <cstdio>
#include <string>
#include <vector>

#include "lz77_compress.h"
#include "packet_builder.h"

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

bool write_all(const std::string& folder, const std::string& prefix, const std::vector<bytes>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        std::string path = folder + "/" + prefix + std::to_string(i);
        if (!write_file(path, items[i])) {
            fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds PACKET_FOLDER AREA_FOLDER\n");
        return 2;
    }
    std::vector<bytes> built;
    for (const packet_plan& plan : packets()) built.push_back(build_packet(plan));
    if (!write_all(argv[1], "packet_", built)) return 1;
    if (!write_all(argv[2], "area_", areas())) return 1;
    printf("%zu packets, %zu areas\n", built.size(), areas().size());
    return 0;
}
