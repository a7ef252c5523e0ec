// The builder without libsodium: it makes and lists unsigned packets, and says why it takes
// no key wherever one is given.
#include "signing.h"

namespace {

constexpr const char* k_no_signing = "this quor_mkpacket was built without libsodium";

bool no_signing(std::string* error) {
    *error = k_no_signing;
    return false;
}

}  // namespace

bool signing_available() { return false; }

bool generate_key_files(const std::string&, std::string* error) { return no_signing(error); }
bool read_secret_key(const std::string&, secret_key*, std::string* error) { return no_signing(error); }
bool read_public_key(const std::string&, public_key*, std::string* error) { return no_signing(error); }
bool secret_key_from_text(const std::string&, const std::string&, secret_key*, std::string* error) {
    return no_signing(error);
}
bool public_key_from_text(const std::string&, const std::string&, public_key*, std::string* error) {
    return no_signing(error);
}
bool sign_packet_plan(packet_plan*, const secret_key&) { return false; }

bool prepare_packet_signature(const bytes&, packet_to_sign*, std::string* error) { return no_signing(error); }
// Never reached: no packet is prepared.
void sign_prepared_packet(packet_to_sign*, const secret_key&) {}
bool attach_packet_signature(packet_to_sign*, const signature_bytes&, const public_key&) { return false; }

// The listing of a packet stays as it is: this builder cannot say what a signature binds.
signature_report describe_signature(const bytes&, const public_key*) { return signature_report(); }
