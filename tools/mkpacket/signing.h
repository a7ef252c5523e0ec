// Signed packets on the builder's side: Ed25519 key files, the "sign" component over a
// packet plan or an existing packet, a signature made elsewhere attached to a packet, and
// what a packet's signature says for the listing. The payload's layout is the updater's own
// (src/sign/signature_layout.h). A builder without libsodium has these as stand-ins
// (signing_unavailable.cpp) that refuse every key with one message.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "packet_builder.h"
#include "sign_placement.h"

using secret_key = std::array<uint8_t, 64>;
using public_key = std::array<uint8_t, 32>;
using signature_bytes = std::array<uint8_t, 64>;


// False in a builder without libsodium, which signs nothing and checks no signature.
bool signing_available();

// NAME.key (the secret key, mode 0600, never overwritten) and NAME.pub. False with a reason.
bool generate_key_files(const std::string& name, std::string* error);

// A key file is one of quor_mkpacket's own (--gen-key) or PEM as the usual tools write it: a
// PKCS#8 "PRIVATE KEY" that holds an Ed25519 seed (openssl genpkey -algorithm ed25519), from
// which the key pair is derived, and a SubjectPublicKeyInfo "PUBLIC KEY" of an Ed25519 key
// (openssl pkey -pubout, a token's exported public key). False with a reason that names the
// file.
bool read_secret_key(const std::string& path, secret_key* key, std::string* error);
bool read_public_key(const std::string& path, public_key* key, std::string* error);
// The same for the text of a key file called name.
bool secret_key_from_text(const std::string& text, const std::string& name, secret_key* key, std::string* error);
bool public_key_from_text(const std::string& text, const std::string& name, public_key* key, std::string* error);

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

// An existing packet laid out for its signature (sign_placement.h): the "sign" payload holds
// the message that the signature covers, and its last 64 bytes wait for the signature.
struct packet_to_sign {
    sign_placement placement;    // placement.packet is the packet, signed once it is completed
    uint32_t message_size = 0;
    const uint8_t* message() const { return placement.packet.data() + placement.payload_at; }
};

// False with the reason when the packet has no room for a "sign" entry (place_sign_entry), or
// cannot be signed: as with --sign, a payload that does not match its digest, since the signed
// updater takes the signed hash in place of the digest.
bool prepare_packet_signature(const bytes& packet, packet_to_sign* prepared, std::string* error);

// Completes the packet with the signature of key.
void sign_prepared_packet(packet_to_sign* prepared, const secret_key& key);

// Completes the packet with a signature made elsewhere over its message; false, with the
// packet left as it was, when the signature does not verify with key.
bool attach_packet_signature(packet_to_sign* prepared, const signature_bytes& signature, const public_key& key);
