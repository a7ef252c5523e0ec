// The signed packets that the signed check's harness mutates, and the test-only key pair
// that signs them (fuzz/test_only_key). The harness makes the same packets again at start,
// so that it knows, for any packet the check accepts, the original that was signed.
#pragma once

#include <vector>

#include "packet_builder.h"
#include "signing.h"

// Reads the test-only key pair; aborts when it cannot.
void read_test_only_keys(secret_key* secret, public_key* pub);

// The path of the test-only public key file, for quor_mkpacket's --key.
const char* test_only_public_key_path();

// A few small packets, each signed with the secret key: every kind of component, with and
// without an image, a staged updater, repeated tags and empty payloads. Always the same
// bytes for the same key.
std::vector<bytes> signed_seed_packets(const secret_key& key);
