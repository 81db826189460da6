// Certificate and SM2 record readers: any input is refused or read without a crash, a read past its end
// or a leak. A certificate that decodes must also summarise, and its public key written again must be
// the very bytes it came from (the key's parameters are kept as they were).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cert/cert_info.hpp"
#include "cert/sm2_signer.hpp"
#include "codec/x509.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const codec::ByteView input(data, size);
    if (auto cert = codec::x509::decode_certificate_der(input)) {
        auto spki = codec::x509::encode_spki_der(cert->tbs_certificate.subject_public_key_info);
        if (!spki || std::search(input.begin(), input.end(), spki->begin(), spki->end()) == input.end()) std::abort();
        if (!talv::cert::build_cert_info(*cert, input, std::nullopt)) std::abort();
    }
    (void)talv::cert::decode_sm2_signature_der(input);
    (void)talv::cert::decode_sm2_cipher_der(input);
    (void)codec::x509::decode_directory_string(input);
    (void)talv::cert::load_cert_info(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
