// What the updater under test was built with, as its own version string says: "quor_fwupd
// 1.0.0" for the default build, "quor_fwupd 1.0.0 (signed: 2 keys; hardware 01:02:03:04;
// checks first)" with the board maker's options. Suites that run whichever updater
// QUOR_FWUPD names read it here, so that one suite holds every build to what it promises.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "main/version_text.h"
#include "packet_builder.h"
#include "signing.h"

struct updater_build {
    std::string version_text;   // the whole string; empty when the binary carries none
    int keys = 0;               // trusted keys of a signed build
    bool checks_first = false;
    std::vector<std::array<uint8_t, 4>> hardware;  // empty: packets of any hardware are taken
    bool is_signed() const { return keys > 0; }
    bool default_build() const { return keys == 0 && !checks_first && hardware.empty(); }
};

// The first "quor_fwupd <digit>..." text of the binary, up to its NUL.
inline std::string version_text_of(const bytes& binary) {
    const std::string prefix = FWUPD_VERSION_PREFIX;
    const std::string text(binary.begin(), binary.end());
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        if (start >= text.size() || !isdigit(static_cast<unsigned char>(text[start]))) continue;
        size_t end = text.find('\0', start);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return std::string();
}

// "01:02:03:04,01:02:03:05" as the version string lists it.
inline std::vector<std::array<uint8_t, 4>> hardware_list_of(const std::string& list) {
    std::vector<std::array<uint8_t, 4>> ids;
    for (size_t at = 0; at + 11 <= list.size(); at += 12) {
        std::array<uint8_t, 4> id{};
        for (size_t i = 0; i < 4; ++i) id[i] = uint8_t(strtoul(list.substr(at + 3 * i, 2).c_str(), nullptr, 16));
        ids.push_back(id);
    }
    return ids;
}

inline updater_build build_of_text(const std::string& version_text) {
    updater_build build;
    build.version_text = version_text;
    size_t open = version_text.find(" (");
    if (open == std::string::npos || version_text.back() != ')') return build;
    std::string features = version_text.substr(open + 2, version_text.size() - open - 3);
    for (size_t at = 0; at <= features.size();) {
        size_t end = features.find("; ", at);
        if (end == std::string::npos) end = features.size();
        const std::string feature = features.substr(at, end - at);
        if (feature.rfind("signed: ", 0) == 0) build.keys = atoi(feature.c_str() + 8);
        if (feature.rfind("hardware ", 0) == 0) build.hardware = hardware_list_of(feature.substr(9));
        if (feature == "checks first") build.checks_first = true;
        at = end + 2;
    }
    return build;
}

// The build of the updater that the board runs (updater_path()), read once.
inline const updater_build& build_under_test() {
    static const updater_build build = [] {
        bytes binary;
        read_file(updater_path(), &binary);
        return build_of_text(version_text_of(binary));
    }();
    return build;
}

// The hardware bytes a packet needs to be taken by the updater under test: its first listed
// identity, or zeros for a build that takes any.
inline std::array<uint8_t, 4> accepted_hardware() {
    const updater_build& build = build_under_test();
    return build.hardware.empty() ? std::array<uint8_t, 4>{} : build.hardware.front();
}

// The folder of a signed build's secret test keys (first.key is trusted by every signed
// build that the legs make): $QUOR_TEST_KEYS_DIR, else the folder that the test tree was
// configured with; empty when neither names one.
inline std::string test_keys_dir() {
    const char* chosen = getenv("QUOR_TEST_KEYS_DIR");
    return chosen != nullptr && chosen[0] != '\0' ? chosen : QUOR_E2E_TEST_KEYS_DIR;
}

// A key of the signed build's test keys folder, first.key or first.pub. A signed build takes
// only signed packets, so the test fails when no folder is named or the key cannot be read.
template <typename Key>
bool read_test_key(const std::string& file, bool (*read_key)(const std::string&, Key*, std::string*), Key* key) {
    const std::string keys = test_keys_dir();
    if (keys.empty()) {
        ADD_FAILURE() << "a signed updater takes only signed packets: QUOR_TEST_KEYS_DIR names no folder of test keys";
        return false;
    }
    std::string error;
    if (!read_key(keys + "/" + file, key, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

// How taken_by_build signs for a signed build: every packet, or those that can be signed (a
// packet with a payload past its end or a wrong digest cannot be, and stays unsigned).
enum class signing { required, where_possible };

// The plan as the updater under test takes it, but for its faults: built for its first
// hardware identity unless the plan names another, and for a signed build signed by the
// trusted test key "first".
inline packet_plan taken_by_build(packet_plan plan, signing how = signing::required) {
    if (plan.hardware == std::array<uint8_t, 4>{}) plan.hardware = accepted_hardware();
    if (!build_under_test().is_signed()) return plan;
    secret_key key{};
    if (!read_test_key("first.key", read_secret_key, &key)) return plan;
    const bool signed_it = sign_packet_plan(&plan, key);
    if (how == signing::required) {
        EXPECT_TRUE(signed_it) << "the packet cannot be signed";
    }
    return plan;
}
