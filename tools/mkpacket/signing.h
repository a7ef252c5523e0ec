// Signed packets on the builder's side: Ed25519 key files, the "sign" component over a
// packet plan, and what a packet's signature says for the listing. The payload's layout is
// the updater's own (src/sign/signature_layout.h). A builder without libsodium has these
// as stand-ins (signing_unavailable.cpp) that refuse every key with one message.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "packet_builder.h"

using secret_key = std::array<uint8_t, 64>;
using public_key = std::array<uint8_t, 32>;

// Exit value of quor_mkpacket --list --key when the signature does not verify.
constexpr int EXIT_NOT_VERIFIED = 3;

// False in a builder without libsodium, which signs nothing and checks no signature.
bool signing_available();

// NAME.key (the secret key, mode 0600, never overwritten) and NAME.pub. False with a reason.
bool generate_key_files(const std::string& name, std::string* error);
bool read_secret_key(const std::string& path, secret_key* key, std::string* error);
bool read_public_key(const std::string& path, public_key* key, std::string* error);

// Appends the "sign" component to the plan's directory, signed with key over the packet
// that build_packet makes of the plan. False when that packet has a payload past its end
// or a digest that does not match its payload.
bool sign_packet_plan(packet_plan* plan, const secret_key& key);

// One listing line about the packet's "sign" component: malformed, or what it binds; with a
// key, whether the signature verifies with it and binds the packet as it is, or "none".
// Empty for a packet without one when no key is given, whose listing stays as it was.
struct signature_report {
    std::string line;
    bool verified = false;
};
signature_report describe_signature(const bytes& file, const public_key* key);
