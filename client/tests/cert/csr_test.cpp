/*
 * Builds certificate requests with software keys in place of a device and checks them from the
 * outside. Each test passes a subject as JSON, a public key and a signer callback; the generator
 * encodes the request information, awaits the callback for the signature and returns PEM. The
 * callbacks can record the bytes they were asked to sign, which lets the tests read the encoded
 * subject and compare it with the finished request. OpenSSL verifies the signatures, and further
 * cases cover the limits of the subject reader, failing keys and signers, and request attributes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cert/csr.hpp"
#include "cert/key_text.hpp"
#include "cert/sm2_signer.hpp"
#include "cert_test_support.hpp"
#include "codec/base64.hpp"
#include "codec/der.hpp"
#include "codec/pem.hpp"

using namespace talv::cert;
using namespace talv::cert::test;
namespace der = codec::der;

namespace {

using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// Uses both item forms the reader takes: an object with name and value, and a two-element array.
const std::string kSubject =
    R"([{"name":"CN","value":"张三"},{"name":"O","value":"测试单位"},{"name":"C","value":"CN"},["OU","研发部"]])";

// A soft signer that also keeps the bytes it was given.
Sm2CsrSigner soft_sm2_signer(std::string private_key, codec::Bytes* signed_bytes) {
    // The captures live in the closure, not in the coroutine frame, so the signer object has to
    // stay alive until the awaited call is done. The same goes for the buffer behind signed_bytes.
    // The info argument is taken by value and is held by the frame.
    return [key = std::move(private_key), signed_bytes](codec::Bytes info)
               -> boost::asio::awaitable<tl::expected<Signature, std::string>> {
        // A null pointer means the caller does not want the bytes.
        if (signed_bytes) *signed_bytes = info;
        // No user id is given, and the signature later verifies with 1234567812345678, so that is
        // the id used by default.
        auto sig = sign_sm2_with_private_key(key, std::nullopt, info);
        if (!sig) co_return tl::unexpected(sig.error().display());
        co_return std::move(*sig);
    };
}

RsaCsrSigner openssl_rsa_signer(std::string private_pem, codec::Bytes* signed_bytes) {
    return [pem = std::move(private_pem), signed_bytes](codec::Bytes info)
               -> boost::asio::awaitable<tl::expected<codec::Bytes, std::string>> {
        if (signed_bytes) *signed_bytes = info;
        auto key = openssl_private_key(pem);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
        // The first call has no output buffer and only reports the size needed; the second one
        // signs. RSA keys use PKCS #1 v1.5 padding unless told otherwise, which matches the
        // sha256WithRSAEncryption identifier the request has to carry.
        EVP_DigestSign(md.get(), nullptr, &len, info.data(), info.size());
        codec::Bytes sig(len);
        EVP_DigestSign(md.get(), sig.data(), &len, info.data(), info.size());
        co_return sig;
    };
}

// `openssl req -verify` on the request, when the command line tool is there.
void expect_cli_verifies(const std::string& pem, const char* options) {
    // Without the command line tool the check is left out silently; the verification through the
    // library has been done by then.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return;
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("talv-csr-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // command reads it.
    std::ofstream(path, std::ios::binary) << pem;
    const auto command = "openssl req -verify -noout " + std::string(options) + " -in " + path.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(path);
}

ReqPtr openssl_request(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return ReqPtr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
}

// The request information as it stands inside the request.
codec::Bytes request_info_of(const std::string& pem) {
    auto der = *codec::pem_decode_expect(pem, "CERTIFICATE REQUEST");
    der::Reader top(der);
    auto req = *top.enter_sequence();
    auto info = *req.read_tlv();
    // Copied out, since encoded refers to bytes of the local der. It includes tag and length,
    // because the signature covers those too.
    return codec::Bytes(info.encoded.begin(), info.encoded.end());
}

// The subject Name's DER inside the request information.
codec::Bytes subject_of(const codec::Bytes& info_der) {
    der::Reader top(info_der);
    auto info = *top.enter_sequence();
    (void)info.read_tlv();
    // The second element: the version stands before it and was read only to move past it.
    auto name = *info.read_tlv();
    return codec::Bytes(name.encoded.begin(), name.encoded.end());
}

tl::expected<std::string, CsrError> sm2_request(const std::string& subject, const std::string& cert_type = "1",
                                                codec::Bytes* signed_bytes = nullptr) {
    // Made once and shared by all calls, so the table tests do not pay for a new key pair in each
    // row.
    static const auto pair = *generate_keypair_pem("sm2");
    return run(generate_csr_with_signer(subject, pair.public_key, cert_type,
                                        soft_sm2_signer(pair.private_key, signed_bytes)));
}

// A one-item subject filled with spaces to `size` bytes.
std::string padded_subject(std::size_t size) {
    std::string text = R"([{"name":"CN","value":"a"}])";
    // The spaces go in after the opening bracket, where JSON allows them and where trimming the
    // ends would not remove them. The item text has 27 bytes, so 65536 needs 65509 spaces; size
    // must not be below 27, or the unsigned subtraction wraps round.
    text.insert(1, size - text.size(), ' ');
    return text;
}

// A one-item subject whose item carries an extra key holding arrays, `depth` levels deep in all.
std::string nested_subject(std::size_t depth) {
    // The outer array and the object are two levels already, so depth 4 puts [[]] into the note.
    // depth must be at least 2.
    return R"([{"name":"CN","value":"a","note":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}]";
}

}  // namespace

TEST(CertRequest, Sm2RequestVerifiesWithOpenSsl) {
    const auto pair = *generate_keypair_pem("sm2");
    codec::Bytes signed_bytes;
    // The blanks around the type and the line break before the private key are deliberate: both
    // must be accepted.
    auto pem = run(generate_csr_with_signer(kSubject, pair.public_key, " 1 ",
                                            soft_sm2_signer("\n" + pair.private_key, &signed_bytes)));
    ASSERT_TRUE(pem) << pem.error().display();
    EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n"));
    EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\r\n"));
    // The request must hold exactly the bytes the signer saw; encoding them a second time in
    // another way would make the signature void.
    EXPECT_EQ(signed_bytes, request_info_of(*pem));
    // The signature algorithm is SM2 with SM3 without parameters, the attribute set A0 00.
    const auto der = *codec::pem_decode_expect(*pem, "CERTIFICATE REQUEST");
    const auto alg = hex("300A06082A811CCF55018375");
    EXPECT_TRUE(std::search(der.begin(), der.end(), alg.begin(), alg.end()) != der.end());
    EXPECT_EQ(codec::hex_encode(codec::ByteView(signed_bytes).last(2)), "a000");

    auto req = openssl_request(*pem);
    ASSERT_TRUE(req);
    auto* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
    // SM2 mixes the signer's id into the digest, so it has to be set before verifying. set0 hands
    // the string over to the request, which is why it is not freed here.
    X509_REQ_set0_distinguishing_id(req.get(), id);
    auto key = openssl_public_key(pair.public_key);
    // Only 1 means verified: 0 is a wrong signature and a negative value an error. The key is the
    // generated one, not the one read from the request.
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    expect_cli_verifies(*pem, "-vfyopt distid:1234567812345678");
}

TEST(CertRequest, RsaRequestVerifiesWithOpenSsl) {
    const auto pair = *generate_keypair_pem("rsa");
    codec::Bytes signed_bytes;
    auto pem = run(generate_csr_rsa_with_signer(kSubject, "\r\n" + pair.public_key,
                                                openssl_rsa_signer(pair.private_key, &signed_bytes)));
    ASSERT_TRUE(pem) << pem.error().display();
    EXPECT_EQ(signed_bytes, request_info_of(*pem));
    auto req = openssl_request(*pem);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), openssl_public_key(pair.public_key).get()), 1);
    expect_cli_verifies(*pem, "");
    const auto der = *codec::pem_decode_expect(*pem, "CERTIFICATE REQUEST");
    // Unlike the SM2 identifier, this one ends in 05 00, the NULL parameter that belongs to
    // sha256WithRSAEncryption.
    const auto alg = hex("300D06092A864886F70D01010B0500");
    EXPECT_TRUE(std::search(der.begin(), der.end(), alg.begin(), alg.end()) != der.end());
}

// The written order is fixed and does not follow the JSON: the row that starts with TITLE and ends
// with O comes out as ST, L, O, OU, STREET, POSTALCODE, SN, GN, TITLE, and C goes before CN and O.
TEST(CertRequest, SubjectSlotsAndOrder) {
    struct Case {
        std::string subject;
        const char* name_der;
    };
    // To read an expected name, take 300C310A300806035504030C0161: a sequence of 12 bytes, a set
    // of 10, a pair of 8, then 06 03 55 04 03 for CN and 0C 01 61 for the UTF8String "a". Each
    // attribute gets a set of its own. C is written with tag 13, PrintableString, and the others
    // with 0C.
    const Case cases[] = {
        {"[]", "3000"},
        // CN before C is written C first; the later of two CN entries wins; extra keys are skipped.
        {R"([{"name":"CN","value":"a"},{"name":"C","value":"CN","x":1},{"name":"CN","value":"b"}])",
         "3019310B300906035504061302434E310A300806035504030C0162"},
        // Extra keys are skipped whatever they hold, up to the depth bound.
        {R"([{"name":"CN","value":"a","note":{"k":1}}])", "300C310A300806035504030C0161"},
        {nested_subject(kMaxSubjectDepth), "300C310A300806035504030C0161"},
        // An empty value is written as an empty string; C holds any PrintableString, not only two letters.
        {R"([{"name":"O","value":""},{"name":"C","value":"China"}])",
         "301B310E300C060355040613054368696E6131093007060355040A0C00"},
        {R"([["TITLE","t"],["GN","g"],["SN","s"],["POSTALCODE","p"],["STREET","r"],["ST","q"],["L","l"],["OU","u"],["O","o"]])",
         "306C310A300806035504080C0171310A300806035504070C016C310A3008060355040A0C016F310A3008060355040B0C0175"
         "310A300806035504090C0172310A300806035504110C0170310A300806035504040C0173310A3008060355042A0C0167"
         "310A3008060355040C0C0174"},
    };
    for (const auto& c : cases) {
        codec::Bytes signed_bytes;
        // The name is read from the recorded bytes, so the comparison sees just what was handed
        // over for signing.
        auto pem = sm2_request(c.subject, "1", &signed_bytes);
        ASSERT_TRUE(pem) << c.subject << ": " << pem.error().display();
        EXPECT_EQ(codec::hex_encode(subject_of(signed_bytes), codec::HexCase::Upper), c.name_der) << c.subject;
    }
}

TEST(CertRequest, SubjectAtTheLengthCapIsRead) {
    // Exactly at the cap, which is still allowed; one byte more is refused, as the error table
    // below shows.
    auto pem = sm2_request(padded_subject(kMaxSubjectBytes));
    ASSERT_TRUE(pem) << pem.error().display();
}

TEST(CertRequest, SubjectAndTypeErrors) {
    struct Case {
        std::string subject;
        const char* cert_type;
        CsrError::Kind kind;
        std::string display;  // whole text, or prefix when it ends in ": "
    };
    // Names are case-sensitive, so "cn" is unknown, and C cannot hold a character outside
    // PrintableString. A missing value, a repeated name and text after the array all count as JSON
    // faults. The 60000 brackets stay below the cap of 65536 bytes, so it is the depth limit that
    // has to stop them. A certificate type other than the accepted one is reported under the
    // Subject kind too, even when the subject itself is fine.
    const Case cases[] = {
        {R"([{"name":"cn","value":"a"}])", "1", CsrError::Kind::Subject,
         "Subject 解析失败: 构建 X509Name 失败: 未知的 Subject 字段名: cn"},
        {R"([{"name":"C","value":"中"}])", "1", CsrError::Kind::Subject, "Subject 解析失败: 构建 X509Name 失败: "},
        {R"([{"name":"CN"}])", "1", CsrError::Kind::Subject, "Subject 解析失败: Subject JSON 解析失败: "},
        {R"([{"name":"CN","value":"a","name":"O"}])", "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: "},
        {R"([] x)", "1", CsrError::Kind::Subject, "Subject 解析失败: Subject JSON 解析失败: "},
        // A container where an item needs a text is a type fault, not a bound.
        {R"([{"name":"CN","value":["a"]}])", "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: invalid type: array, expected a string"},
        {R"([[["CN","a"]]])", "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: invalid length 1, expected struct SubjectItem with 2 elements"},
        // Read with bounds: a depth limit far below the length cap, and the cap itself.
        {nested_subject(kMaxSubjectDepth + 1), "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: recursion limit exceeded"},
        {std::string(60000, '['), "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: recursion limit exceeded"},
        {padded_subject(kMaxSubjectBytes + 1), "1", CsrError::Kind::Subject,
         "Subject 解析失败: Subject JSON 解析失败: text of 65537 bytes exceeds the limit of 65536 bytes"},
        {"[]", "2", CsrError::Kind::Subject,
         "Subject 解析失败: 无效的证书类型: 2（RSA 请走 generate_csr_rsa_with_signer）"},
    };
    for (const auto& c : cases) {
        auto pem = sm2_request(c.subject, c.cert_type);
        ASSERT_FALSE(pem) << c.subject;
        EXPECT_EQ(pem.error().kind, c.kind) << c.subject;
        const auto shown = pem.error().display();
        if (c.display.ends_with(": ")) {
            EXPECT_TRUE(shown.starts_with(c.display)) << shown;
        } else {
            EXPECT_EQ(shown, c.display);
        }
    }
}

TEST(CertRequest, KeyAndSignerErrors) {
    const auto pair = *generate_keypair_pem("sm2");
    // A private key in the place of the public one: its PEM must be refused with the error for the
    // key, not with one about signing.
    auto bad_key = run(generate_csr_with_signer("[]", pair.private_key, "1", soft_sm2_signer(pair.private_key, nullptr)));
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().display().starts_with("公钥解析失败: 公钥 PEM 解析失败: ")) << bad_key.error().display();

    // The signer's own text has to reach the caller at the end of the message, behind the prefixes
    // for the stage that failed.
    auto failing = run(generate_csr_with_signer(
        "[]", pair.public_key, "1",
        [](codec::Bytes) -> boost::asio::awaitable<tl::expected<Signature, std::string>> {
            co_return tl::unexpected(std::string{"设备未响应"});
        }));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().display(), "CSR 生成失败: 请求信息签名失败: 设备未响应");

    // The signer has an empty key and no buffer, which does no harm: the SM2 key is refused as an
    // RSA key before anything is signed.
    auto sm2_as_rsa = run(generate_csr_rsa_with_signer("[]", pair.public_key, openssl_rsa_signer("", nullptr)));
    ASSERT_FALSE(sm2_as_rsa);
    EXPECT_TRUE(sm2_as_rsa.error().display().starts_with("公钥解析失败: RSA 公钥 PEM 解析失败: "));
}

TEST(CertRequest, RequestAttributes) {
    // The order of the arguments is the order of the attributes, and each has one value here that
    // is finished DER.
    auto attrs = build_request_attributes(std::string{"a@b.c"}, std::string{"u1"}, std::string{"example"});
    ASSERT_TRUE(attrs);
    ASSERT_EQ(attrs->size(), 3u);
    EXPECT_EQ((*attrs)[0].type.to_text(), "1.2.840.113549.1.9.1");
    EXPECT_EQ((*attrs)[0].values[0], hex("16056140622E63"));
    EXPECT_EQ((*attrs)[1].values[0], hex("0C027531"));
    EXPECT_EQ((*attrs)[2].type.to_text(), "0.9.2342.19200300.100.1.25");
    // Absent values are left out rather than written empty, and having none at all is still a
    // success.
    EXPECT_TRUE(build_request_attributes(std::nullopt, std::nullopt, std::nullopt)->empty());
    // IA5String holds ASCII only, so an address with é is refused.
    EXPECT_FALSE(build_request_attributes(std::string{"é@b.c"}, std::nullopt, std::nullopt));
}
