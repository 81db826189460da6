// The wrappers against the software token: keys generated on it export as SubjectPublicKeyInfo that
// OpenSSL reads, and signatures made through the raw entries verify with OpenSSL under those keys.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "codec/base64.hpp"
#include "crypto/sm2/za.hpp"
#include "sm2_peers.hpp"
#include "testing/skf_token.hpp"
#include "vekta/crypto/encoding.hpp"
#include "vekta/skf/access_control.hpp"
#include "vekta/skf/application.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/device.hpp"
#include "vekta/skf/file.hpp"
#include "vekta/skf/random.hpp"
#include "vekta/skf/rsa_keygen.hpp"

namespace {

using namespace vekta;
using talv::testing::SkfToken;
using Json = nlohmann::json;

// Runs the wrappers end to end against the software token, with OpenSSL as the independent judge
// of keys and signatures. The fixture walks the order the calls need: list and connect the device,
// open the application, verify the PIN, and only then work with containers. The key tests generate
// a pair, export its public half through the wrapper, sign through the raw entry and let OpenSSL
// verify under the exported key. The last test covers an empty container, file access, random
// bytes and the PIN retry count.
constexpr ULONG kSgdSm2_1 = 0x00020100;

// Starting state of the token: one device with one application, which holds a container without
// keys and a file of five bytes. The names here are the ones the tests expect from the
// enumerations.
Json one_device() {
    return Json{{"devices", Json::array({Json{
                                {"name", "Key A"},
                                {"applications",
                                 Json::array({Json{{"name", "APP"},
                                                   {"containers", Json::array({Json{{"name", "empty"}}})},
                                                   {"files", Json::array({Json{{"name", "hello"},
                                                                               {"data", "aGVsbG8="}}})}}})}}})}};
}

// googletest builds a new fixture object for each test, so each one has its own token, and keys,
// files or PIN attempts used in one test don't reach the next.
class SoftTokenWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(*token.drive->enum_devices(true), std::vector<std::string>{"Key A"});
        auto connected = connect_dev(*token.drive->skf_device, "Key A");
        ASSERT_TRUE(connected) << connected.error().display();
        device = *connected;
        ASSERT_EQ(*enum_application(*token.drive->skf_application, device), std::vector<std::string>{"APP"});
        auto opened = open_application(*token.drive->skf_application, device, "APP");
        ASSERT_TRUE(opened) << opened.error().display();
        app = *opened;
        auto verified = verify_pin(*token.drive->skf_access_control, app, PinType::User, "12345678");
        ASSERT_TRUE(verified) << verified.error().display();
    }
    // Runs even when SetUp stopped at a failed ASSERT, hence the null checks: `device` and `app`
    // are set only once their calls have succeeded. The application is closed before the device
    // under it is disconnected.
    void TearDown() override {
        if (app) (void)close_application(*token.drive->skf_application, app);
        if (device) (void)disconnect_dev(*token.drive->skf_device, device);
    }
    // A failure is recorded and gives a null handle; ASSERT can't be used in a function that
    // returns a value.
    HCONTAINER new_container(const char* name) {
        auto created = create_container(*token.drive->skf_container, app, name);
        EXPECT_TRUE(created) << created.error().display();
        return created ? *created : nullptr;
    }

    SkfToken token{{.vendor = "soft", .state = one_device()}};
    DEVHANDLE device = nullptr;
    HAPPLICATION app = nullptr;
};

TEST_F(SoftTokenWrappers, Sm2KeyExportsAndItsSignatureVerifies) {
    const auto& drive = *token.drive;
    HCONTAINER container = new_container("sm2");
    ECCPUBLICKEYBLOB generated{};
    ASSERT_EQ(drive.skf_crypto->ecc.gen_ecc_key_pair(container, kSgdSm2_1, &generated), SAR_OK);
    EXPECT_EQ(*get_container_type(*drive.skf_container, container), ContainerType::Ecc);

    auto exported = export_public_key(*drive.skf_container, container, true);
    ASSERT_TRUE(exported) << exported.error().display();
    const auto spki = codec::base64_decode(*exported).value();
    auto openssl_key = sm2_peers::openssl_public_key(spki);
    ASSERT_NE(openssl_key, nullptr);
    // Two routes to the same text: the wrapper's export, and the blob that the raw generation call
    // filled in.
    EXPECT_EQ(*exported, *ecc_public_key_blob_to_base64(generated));

    const auto key = crypto::sm2::public_key_from_spki_der(spki).value();
    const auto message = codec::bytes_of("signed on the token");
    // The signing entry takes a finished digest. For SM2 that digest also covers the user ID and
    // the public key, so it needs the exported key, and OpenSSL must be given the same default ID
    // below to arrive at the same value.
    auto digest = crypto::sm2::compute_message_digest(key, message).value();
    ECCSIGNATUREBLOB signature{};
    ASSERT_EQ(drive.skf_crypto->ecc.ecc_sign_data(container, digest.data(), static_cast<ULONG>(digest.size()), &signature),
              SAR_OK);
    // OpenSSL reads SM2 signatures as DER, so the blob is converted first.
    const auto der = signature_blob_to_der(signature).value();
    EXPECT_TRUE(sm2_peers::openssl_verify(openssl_key.get(), codec::bytes_of(crypto::sm2::kDefaultUid), message, der));

    // No certificate was stored, and both kinds report that as an empty string, not as an error.
    EXPECT_EQ(*export_certificate(*drive.skf_container, container, true), "");
    EXPECT_EQ(*export_certificate(*drive.skf_container, container, false), "");
    ASSERT_TRUE(close_container(*drive.skf_container, container));
}

TEST_F(SoftTokenWrappers, Rsa2048KeyExportsAndItsSignatureVerifies) {
    const auto& drive = *token.drive;
    HCONTAINER container = new_container("rsa");
    auto generated = gen_rsa_key_pair(drive.skf_crypto->rsa, container, 2048);
    ASSERT_TRUE(generated) << generated.error().display();
    auto exported = export_public_key(*drive.skf_container, container, true);
    ASSERT_TRUE(exported) << exported.error().display();
    // Generation and a later export must give the same Base64 text.
    EXPECT_EQ(*exported, *generated);
    const auto spki = codec::base64_decode(*exported).value();
    auto openssl_key = sm2_peers::openssl_public_key(spki);
    ASSERT_NE(openssl_key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(openssl_key.get()), 2048);

    // The token pads what it is given (PKCS#1 v1.5 type 1): give it a SHA-256 DigestInfo.
    const auto message = codec::bytes_of("signed with RSA on the token");
    // These 19 bytes are the DER header that names SHA-256 and announces a 32-byte hash. With the
    // hash appended the input is 51 bytes: 0x31 = 49 after the first two.
    codec::Bytes digest_info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned int size = 0;
    std::uint8_t hash[32];
    EVP_Digest(message.data(), message.size(), hash, &size, EVP_sha256(), nullptr);
    digest_info.insert(digest_info.end(), hash, hash + 32);
    codec::Bytes signature(256);
    // Capacity on the way in, signature length on the way out. A 2048-bit modulus gives 2048 / 8 =
    // 256 bytes.
    ULONG length = 256;
    ASSERT_EQ(drive.skf_crypto->rsa.rsa_sign_data(container, digest_info.data(), static_cast<ULONG>(digest_info.size()),
                                                  signature.data(), &length),
              SAR_OK);
    signature.resize(length);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL's default RSA padding here is PKCS#1 v1.5, the same as the token's. It hashes the
    // message itself and rebuilds the DigestInfo, so a wrong header above would fail the check.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, openssl_key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()), 1);
}

TEST_F(SoftTokenWrappers, ContainersFilesAndRandomBytes) {
    const auto& drive = *token.drive;
    auto empty = open_container(*drive.skf_container, app, "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*get_container_type(*drive.skf_container, *empty), ContainerType::Empty);
    // A container without a key pair is an error for the public key, while the certificate export
    // just below returns an empty string.
    EXPECT_EQ(export_public_key(*drive.skf_container, *empty, true).error().display(),
              "Invalid parameter: 容器为空，未生成密钥对");
    EXPECT_EQ(*export_certificate(*drive.skf_container, *empty, true), "");
    ASSERT_TRUE(close_container(*drive.skf_container, *empty));

    // The returned handle isn't needed, since the container is listed and deleted by name.
    new_container("made");
    EXPECT_EQ(*enum_container(*drive.skf_container, app), (std::vector<std::string>{"empty", "made"}));
    ASSERT_TRUE(delete_container(*drive.skf_container, app, "made"));

    EXPECT_EQ(*enum_files(*drive.skf_file, app), std::vector<std::string>{"hello"});
    // Asking for 16 bytes of a five-byte file returns the five there are.
    EXPECT_EQ(*read_file(*drive.skf_file, app, "hello", 0, 16), "aGVsbG8=");
    // The data is Base64 for three bytes, so writing at offset 1 replaces bytes 1 to 3; the first
    // and last bytes and the length stay the same.
    ASSERT_TRUE(write_file(*drive.skf_file, app, "hello", 1, "QUxM"));
    EXPECT_EQ(*read_file(*drive.skf_file, app, "hello", 0, 5), "aEFMTG8=");

    auto random = gen_random(drive.skf_crypto->random, device, 32);
    ASSERT_TRUE(random) << random.error().display();
    EXPECT_EQ(codec::base64_decode(*random)->size(), 32u);

    auto info = get_pin_info(*drive.skf_access_control, app, PinType::User);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->max_retry_count, 10u);
    // The correct PIN in SetUp used up no attempt, so one wrong PIN leaves 10 - 1 = 9.
    EXPECT_EQ(verify_pin(*drive.skf_access_control, app, PinType::User, "wrong").error(), UkeyError::pin_incorrect(9));
}

}  // namespace
