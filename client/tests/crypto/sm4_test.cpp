// SM4 block, modes, GCM and PKCS#7: the published examples, the edge rules of each mode, and
// agreement with OpenSSL (CBC, CTR, CFB, OFB) and Botan (GCM) on random inputs.

#include <botan/aead.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "client_crypto/padding/pkcs7.hpp"
#include "client_crypto/sm4/sm4_cipher.hpp"
#include "client_crypto/sm4/sm4_cipher_mode.hpp"
#include "client_crypto/sm4/sm4_gcm.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::hex;
using ctest::to_hex;

// Serves as the key throughout and, in the block example, as the plaintext too.
const Bytes kKey = hex("0123456789ABCDEFFEDCBA9876543210");

// The result is dereferenced unchecked, which holds because kKey has the 16 bytes that the
// expansion demands.
Sm4RoundKeys keys() { return *sm4_expand_key(kKey); }
Sm4ModeCipher cipher(Sm4Mode mode) { return *sm4_mode_new(kKey, mode); }
// Runs the bare block cipher with no chaining, so that a test can build a mode's expected output
// by hand. Pass whole blocks, since a trailing partial block is dropped.
Bytes ecb(const Bytes& block) { return sm4_encrypt_blocks(keys(), block); }
// The length comes from a, so b must be at least as long.
Bytes xor_of(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

TEST(Sm4Block, PublishedExampleAndLengths) {
    const Sm4RoundKeys rk = keys();
    // Each SM4 round key is derived from the ones before it, so the first and last of the 32 pin
    // the whole schedule.
    EXPECT_EQ(rk[0], 0xf12186f9u);
    EXPECT_EQ(rk[31], 0x9124a012u);
    auto c = sm4_block_encrypt(rk, kKey);
    ASSERT_TRUE(c);
    EXPECT_EQ(to_hex(*c), "681EDF34D206965E86B3E94F536E4246");
    EXPECT_EQ(to_hex(*sm4_block_decrypt(rk, *c)), to_hex(kKey));

    // One byte too few and one too many. A wrong key length is reported with the block-size text,
    // because both are 16.
    for (std::size_t len : {15u, 17u}) {
        auto r = sm4_expand_key(Bytes(len));
        ASSERT_FALSE(r);
        EXPECT_EQ(sm4_error_text(r.error()), "the block size of SM4 must be 16");
    }
    EXPECT_EQ(sm4_block_encrypt(rk, Bytes(15)).error(), Sm4ErrorKind::BlockSize);
    EXPECT_EQ(sm4_block_decrypt(rk, Bytes(17)).error(), Sm4ErrorKind::BlockSize);
    // 40 bytes are two whole blocks and 8 bytes over. The rest is dropped without an error, so 32
    // come back, and 15 bytes give nothing.
    EXPECT_EQ(sm4_encrypt_blocks(rk, Bytes(40)).size(), 32u);
    EXPECT_TRUE(sm4_encrypt_blocks(rk, Bytes(15)).empty());
    std::mt19937 rng(31);
    // 37 blocks leave a remainder for any even batch width, so the last blocks are covered as
    // well.
    const Bytes data = ctest::random_bytes(rng, 16 * 37);
    EXPECT_EQ(sm4_decrypt_blocks(rk, sm4_encrypt_blocks(rk, data)), data);
}

TEST(Sm4Modes, CbcRules) {
    const Sm4ModeCipher cbc = cipher(Sm4Mode::Cbc);
    const Bytes iv = hex("000102030405060708090A0B0C0D0E0F");
    // A plaintext that already fills a block still gains a whole block of padding: 16 + 16 = 32
    // bytes.
    const Bytes p(16, 0x61);
    auto c = sm4_mode_encrypt(cbc, {}, p, iv);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 32u);
    const Bytes c1(c->begin(), c->begin() + 16);
    // The second block must be E(padding xor c1), with sixteen bytes of 0x10 as padding. This
    // checks the padding value and the chaining at once.
    EXPECT_EQ(to_hex(std::span(*c).subspan(16)), to_hex(ecb(xor_of(Bytes(16, 0x10), c1))));
    // Empty plaintext becomes one block of pure padding, which must decrypt to nothing again two
    // lines below.
    EXPECT_EQ(sm4_mode_encrypt(cbc, {}, {}, iv)->size(), 16u);
    EXPECT_EQ(sm4_mode_decrypt(cbc, {}, *c, iv), p);
    EXPECT_EQ(sm4_mode_decrypt(cbc, {}, *sm4_mode_encrypt(cbc, {}, {}, iv), iv), Bytes{});

    // a single block whose decryption ends in the given bytes
    auto block_ending = [&](Bytes plain_block) { return ecb(xor_of(plain_block, iv)); };
    // CBC decrypts its first block as D(c) xor IV, so block_ending encrypts plain xor IV to get a
    // chosen result. The last byte is the padding length: 0 and 17 lie just outside the allowed 1
    // to 16, while 3 lies inside.
    Bytes ends_0(16, 0x41), ends_17(16, 0x41), ends_3(16, 0x41);
    ends_0[15] = 0;
    ends_17[15] = 17;
    ends_3[15] = 3;
    // 20 is no multiple of 16. Empty input is refused with the same kind of error, since even an
    // empty plaintext encrypts to one block.
    auto r20 = sm4_mode_decrypt(cbc, {}, Bytes(20), iv);
    ASSERT_FALSE(r20);
    EXPECT_EQ(sm4_error_text(r20.error()), "the data len of SM4 must be 16");
    EXPECT_EQ(sm4_mode_decrypt(cbc, {}, {}, iv).error(), Sm4ErrorKind::DataLength);
    for (const Bytes& bad : {ends_0, ends_17}) {
        auto r = sm4_mode_decrypt(cbc, {}, block_ending(bad), iv);
        ASSERT_FALSE(r);
        EXPECT_EQ(sm4_error_text(r.error()),
                  "the last u8 of cbc_decrypt out in SM4 must be positive which isn't greater than 16");
    }
    // every padding byte is read: a 3 preceded by other values is refused, three of them removed
    EXPECT_EQ(sm4_mode_decrypt(cbc, {}, block_ending(ends_3), iv).error(), Sm4ErrorKind::CbcPadding);
    // Now bytes 13, 14 and 15 are all 3, so the padding is whole and 16 - 3 = 13 bytes of text
    // remain.
    ends_3[13] = ends_3[14] = 3;
    EXPECT_EQ(sm4_mode_decrypt(cbc, {}, block_ending(ends_3), iv), Bytes(13, 0x41));
}

TEST(Sm4Modes, StreamModeRules) {
    const Bytes ones(16, 0xFF);
    // the 128-bit counter wraps from all-FF to all-zero
    const Bytes two_blocks(32, 0);
    auto ctr = sm4_mode_encrypt(cipher(Sm4Mode::Ctr), {}, two_blocks, ones);
    ASSERT_TRUE(ctr);
    // A plaintext of zeros leaves the bare key stream: E(FF…FF) for the first block, then E(00…00)
    // after the wrap.
    EXPECT_EQ(to_hex(*ctr), to_hex(ecb(ones)) + to_hex(ecb(Bytes(16, 0))));
    for (Sm4Mode mode : {Sm4Mode::Cfb, Sm4Mode::Ofb, Sm4Mode::Ctr, Sm4Mode::Cbc}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // A wrong IV length is an error in all four modes. The decryption below gets 16 bytes of
        // data, a length CBC accepts, so the IV is the one thing left to refuse.
        EXPECT_EQ(sm4_mode_encrypt(cipher(mode), {}, Bytes(5), Bytes(15)).error(), Sm4ErrorKind::BlockSize);
        EXPECT_EQ(sm4_mode_decrypt(cipher(mode), {}, Bytes(16), Bytes(17)).error(), Sm4ErrorKind::BlockSize);
        // CBC pads its output, so the length-preserving checks below do not hold for it.
        if (mode == Sm4Mode::Cbc) continue;
        // Five bytes use just the start of one key stream block, and the output must not be
        // rounded up to 16.
        auto five = sm4_mode_encrypt(cipher(mode), {}, Bytes(5, 9), ones);
        ASSERT_TRUE(five);
        EXPECT_EQ(five->size(), 5u);
        EXPECT_EQ(sm4_mode_decrypt(cipher(mode), {}, *five, ones), Bytes(5, 9));
        EXPECT_TRUE(sm4_mode_encrypt(cipher(mode), {}, {}, ones)->empty());
    }
    EXPECT_EQ(sm4_mode_new(Bytes(15), Sm4Mode::Ofb).error(), Sm4ErrorKind::BlockSize);
    // The extent of 16 is part of the span's type, so these functions need no length check at run
    // time. The span borrows from ones, which must outlive it.
    const std::span<const std::uint8_t, 16> iv(ones.data(), 16);
    // OFB and CTR xor the data with a key stream that does not depend on it, so applying the same
    // function twice gives the input back. 40 bytes end in a half block.
    EXPECT_EQ(sm4_ofb_apply(keys(), sm4_ofb_apply(keys(), Bytes(40, 3), iv), iv), Bytes(40, 3));
    EXPECT_EQ(sm4_ctr_apply(keys(), sm4_ctr_apply(keys(), Bytes(40, 3), iv), iv), Bytes(40, 3));
}

// Lets unique_ptr release the context on every way out of the helper.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Reference result from OpenSSL. Padding stays at its default, which is on, so SM4-CBC adds PKCS#7
// as the client's mode does, while the stream modes keep the length.
Bytes openssl_crypt(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbyname(name), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // The spare 32 bytes leave room for the padding block that CBC adds.
    Bytes out(in.size() + 32);
    int len = 0, tail = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
    // Update holds back an unfinished block and Final writes it behind the first len bytes. For 20
    // bytes in CBC, Update gives 16 and Final another 16, so the result is cut to 32.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1) << name;
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

TEST(Sm4Modes, AgreeWithOpenSsl) {
    struct Mode {
        Sm4Mode mode;
        const char* openssl_name;
    };
    const Mode modes[] = {{Sm4Mode::Cbc, "SM4-CBC"}, {Sm4Mode::Ctr, "SM4-CTR"}, {Sm4Mode::Cfb, "SM4-CFB"},
                          {Sm4Mode::Ofb, "SM4-OFB"}};
    // The fixed seed makes each run draw the same inputs, so a failure can be repeated.
    std::mt19937 rng(32);
    for (const auto& m : modes) {
        SCOPED_TRACE(m.openssl_name);
        for (int round = 0; round < 12; ++round) {
            const Bytes key = ctest::random_bytes(rng, 16);
            Bytes iv = ctest::random_bytes(rng, 16);
            if (round == 0) iv.assign(16, 0xFF);  // counter carry across all bytes
            // Round 1 is the empty input. The other rounds below 6 draw 0 to 69 bytes, at most
            // four blocks and a bit, and the later ones up to 2999.
            const std::size_t len = round == 1 ? 0 : rng() % (round < 6 ? 70 : 3000);
            const Bytes data = ctest::random_bytes(rng, len);
            const Sm4ModeCipher c = *sm4_mode_new(key, m.mode);
            auto ours = sm4_mode_encrypt(c, {}, data, iv);
            ASSERT_TRUE(ours);
            EXPECT_EQ(to_hex(*ours), to_hex(openssl_crypt(m.openssl_name, true, key, iv, data)));
            EXPECT_EQ(sm4_mode_decrypt(c, {}, *ours, iv), data);
        }
    }
}

TEST(Sm4Gcm, Rfc8998Example) {
    const Sm4ModeCipher gcm = cipher(Sm4Mode::Gcm);
    const Bytes iv = hex("00001234567800000000ABCD");
    const Bytes aad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    const Bytes p = hex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
                        "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    const std::string c = "17F399F08C67D5EE19D0DC9969C4BB7D5FD46FD3756489069157B282BB200735"
                          "D82710CA5C22F0CCFA7CBF93D496AC15A56834CBCF98C397B4024A2691233B8D";
    auto sealed = sm4_mode_encrypt(gcm, aad, p, iv);
    ASSERT_TRUE(sealed);
    // The sealed form is the ciphertext, as long as the plaintext, followed by the 16-byte tag: 64
    // + 16 = 80 bytes here.
    EXPECT_EQ(to_hex(*sealed), c + "83DE3541E4C2B58177E065A9BF7B62EC");
    EXPECT_EQ(sm4_mode_decrypt(gcm, aad, *sealed, iv), p);
    // The encrypted zero block is GCM's hash key H, so a wrong value here points to the cipher and
    // not to GHASH.
    EXPECT_EQ(to_hex(ecb(Bytes(16, 0))), "2677F46B09C122CC975533105BD4A22A");

    // Takes its bytes by value, so the original stays intact for the next case. One changed bit
    // must be enough to fail the tag.
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 1;
        return b;
    };
    const Bytes other_iv = flipped(iv, 0);
    struct Case {
        const char* name;
        Bytes aad, sealed, iv;
    };
    const Case cases[] = {
        {"ciphertext", aad, flipped(*sealed, 3), iv},
        {"tag", aad, flipped(*sealed, sealed->size() - 1), iv},
        {"associated data", flipped(aad, 0), *sealed, iv},
        {"IV", aad, *sealed, other_iv},
    };
    // Each case alters one input and leaves the other two as sealed. All of them must end in the
    // same error, with no plaintext returned.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = sm4_mode_decrypt(gcm, k.aad, k.sealed, k.iv);
        ASSERT_FALSE(r);
        EXPECT_EQ(sm4_error_text(r.error()), "invalid hmac tag");
    }
    // 15 bytes cannot hold a 16-byte tag, so this is reported as a length error before any tag
    // could be compared.
    auto short_input = sm4_mode_decrypt(gcm, {}, Bytes(15), iv);
    ASSERT_FALSE(short_input);
    EXPECT_EQ(sm4_error_text(short_input.error()), "invalid input length");
    // GCM as a standard allows other IV lengths, but this interface refuses 8 and 13 bytes; the
    // tests seal with 12 and 16.
    for (std::size_t len : {8u, 13u}) {
        EXPECT_EQ(sm4_mode_encrypt(gcm, {}, p, Bytes(len)).error(), Sm4ErrorKind::BlockSize);
        EXPECT_EQ(sm4_mode_decrypt(gcm, {}, *sealed, Bytes(len)).error(), Sm4ErrorKind::BlockSize);
    }
}

TEST(Sm4Gcm, PiecesAndEdges) {
    const Sm4ModeCipher gcm = cipher(Sm4Mode::Gcm);
    const Bytes iv12 = hex("00112233445566778899AABB");
    // empty plaintext and data: the tag is E(J0) (GHASH of one zero block is zero)
    Bytes j0 = iv12;
    // For a 12-byte IV, GCM's first counter block J0 is the IV followed by the 32-bit number 1.
    j0.insert(j0.end(), {0, 0, 0, 1});
    EXPECT_EQ(to_hex(*sm4_mode_encrypt(gcm, {}, {}, iv12)), to_hex(ecb(j0)));
    // a 16-byte IV is hashed, not used as its first 12 bytes
    Bytes iv16 = iv12;
    // These 16 bytes equal the J0 that iv12 leads to. Code that cut the IV to 12 bytes, or took it
    // as J0 directly, would give the same output for both.
    iv16.insert(iv16.end(), {0, 0, 0, 1});
    EXPECT_NE(to_hex(*sm4_mode_encrypt(gcm, {}, Bytes(20), iv16)), to_hex(*sm4_mode_encrypt(gcm, {}, Bytes(20), iv12)));
    // inc32 wraps its four bytes only
    Bytes wrap = hex("0102030405060708090A0B0CFFFFFFFF");
    // Zeros again expose the key stream. The given block itself is encrypted first; then FFFFFFFF
    // becomes 00000000 while the 0C before it stays, unlike CTR mode, where the carry runs through
    // all 16 bytes.
    const auto stream = sm4_gctr(keys(), Bytes(32, 0), std::span<const std::uint8_t, 16>(wrap.data(), 16));
    EXPECT_EQ(to_hex(stream), to_hex(ecb(wrap)) + to_hex(ecb(hex("0102030405060708090A0B0C00000000"))));
    EXPECT_TRUE(sm4_gctr(keys(), {}, std::span<const std::uint8_t, 16>(wrap.data(), 16)).empty());
    EXPECT_EQ(ghash_blocks(Bytes(15)).error(), Sm4ErrorKind::InvalidInputLength);
    EXPECT_EQ(ghash_blocks(Bytes(32))->size(), 2u);
    const Bytes h = ecb(Bytes(16, 0));
    const std::span<const std::uint8_t, 16> hs(h.data(), 16);
    // GHASH takes whole blocks and does not pad by itself, so its caller must fill up partial data
    // with zeros first.
    EXPECT_EQ(sm4_ghash(hs, Bytes(17)).error(), Sm4ErrorKind::InvalidInputLength);
    // the block 80 00 … 00 is the one of GCM's field, so its GHASH is H itself
    Bytes unit(16, 0);
    // GCM counts bits from the top of the first byte, so the constant term of the polynomial is
    // 0x80 in byte 0.
    unit[0] = 0x80;
    EXPECT_EQ(to_hex(*sm4_ghash(hs, unit)), to_hex(h));
}

// Reference result from Botan. The key and associated data must be set before start. finish works
// in place: it appends the tag when encrypting, and checks and removes it when decrypting,
// throwing on a mismatch.
Bytes botan_gcm(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in) {
    auto mode = Botan::AEAD_Mode::create("SM4/GCM", encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
    mode->set_key(key);
    mode->set_associated_data(aad.data(), aad.size());
    mode->start(iv);
    Botan::secure_vector<std::uint8_t> buf(in.begin(), in.end());
    mode->finish(buf);
    return Bytes(buf.begin(), buf.end());
}

TEST(Sm4Gcm, AgreesWithBotan) {
    std::mt19937 rng(33);
    for (int round = 0; round < 16; ++round) {
        const Bytes key = ctest::random_bytes(rng, 16);
        // Even rounds use the 12-byte IV that goes straight into J0, odd rounds the 16-byte one
        // that is hashed.
        const Bytes iv = ctest::random_bytes(rng, round % 2 ? 16 : 12);
        const Bytes aad = ctest::random_bytes(rng, rng() % 40);
        const Bytes p = ctest::random_bytes(rng, rng() % 300);
        const Sm4ModeCipher c = *sm4_mode_new(key, Sm4Mode::Gcm);
        auto ours = sm4_mode_encrypt(c, aad, p, iv);
        ASSERT_TRUE(ours);
        EXPECT_EQ(to_hex(*ours), to_hex(botan_gcm(true, key, iv, aad, p)));
        // The other direction: Botan must accept our tag and recover the plaintext.
        EXPECT_EQ(botan_gcm(false, key, iv, aad, *ours), p);
    }
}

TEST(Pkcs7, Rules) {
    Bytes full(16, 1), fifteen(15, 1), empty;
    ASSERT_TRUE(pkcs7_add_padding(full, 16));
    // A full block gets sixteen bytes of 0x10, so that the last byte can be read as a length in
    // every case.
    EXPECT_EQ(to_hex(std::span(full).subspan(16)), to_hex(Bytes(16, 0x10)));
    ASSERT_TRUE(pkcs7_add_padding(fifteen, 16));
    // The content bytes are 1 as well, so this value alone proves little; the size of 16 shows
    // that one byte was added.
    EXPECT_EQ(fifteen.back(), 1);
    EXPECT_EQ(fifteen.size(), 16u);
    // An empty buffer is an error here, whereas CBC encryption above pads empty plaintext to a
    // full block.
    EXPECT_EQ(pkcs7_add_padding(empty, 16).error(), "empty block");
    Bytes some(3, 1);
    EXPECT_EQ(pkcs7_add_padding(some, 0).error(), "invalid block size");
    // The refused call must leave the buffer as it was.
    EXPECT_EQ(some.size(), 3u);

    struct Case {
        const char* input;
        const char* after;
    };
    const Case cases[] = {
        {"0102030303", "0102"},
        {"0102030203", "0102030203"},  // not a padding: left as it is, and no error
        {"00", "00"},
        {"05", "05"},  // longer than the buffer
        {"0101", "01"},
    };
    // Stripping knows no block size and goes by the last byte alone. In 0102030203 that is 3, but
    // the last three bytes are 03 02 03, so nothing is removed; in 0101 it is 1, so one byte goes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes b = hex(c.input);
        ASSERT_TRUE(pkcs7_strip_padding(b));
        EXPECT_EQ(to_hex(b), c.after);
    }
    Bytes nothing;
    EXPECT_EQ(pkcs7_strip_padding(nothing).error(), "empty block");
}

TEST(Sm4HexText, DecryptsAndNamesEachFailure) {
    auto encrypt_text = [](std::string_view text) {
        Bytes b(text.begin(), text.end());
        // Padding has to come first, because sm4_encrypt_blocks would drop the unfinished last
        // block of the text.
        EXPECT_TRUE(pkcs7_add_padding(b, 16));
        return codec::hex_encode(sm4_encrypt_blocks(keys(), b));
    };
    EXPECT_EQ(sm4_decrypt_hex_text(kKey, encrypt_text("你好, SM4")), "你好, SM4");
    // 0F is 15, so fifteen bytes are stripped as padding. The FF that remains cannot occur in
    // UTF-8, which makes the text step fail.
    EXPECT_EQ(sm4_decrypt_hex_text(kKey, codec::hex_encode(sm4_encrypt_blocks(keys(), hex("FF0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"))))
                  .error()
                  .rfind("UTF-8 解码失败: ", 0),
              0u);
    struct Case {
        const char* name;
        Bytes key;
        std::string hex_text;
        std::string prefix;
    };
    // The hex of the second case is valid under kKey, so the short key is its one fault. In the
    // third, four bytes hold no whole block, so decryption yields nothing and the padding step
    // reports it.
    const Case cases[] = {
        {"odd digits", kKey, "abc", "十六进制解码失败: "},
        {"15-byte key", Bytes(15), encrypt_text("x"), "SM4 密钥初始化失败: the block size of SM4 must be 16"},
        {"shorter than a block", kKey, "00112233", "PKCS7 去填充失败: empty block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm4_decrypt_hex_text(c.key, c.hex_text);
        ASSERT_FALSE(r);
        // rfind from position 0 tests for a prefix, as the detail after it is not fixed for each
        // case.
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
}

}  // namespace
