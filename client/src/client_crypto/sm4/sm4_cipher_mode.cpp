/*
 * Encrypts and decrypts whole messages with SM4 in five modes, and decrypts hex text to a string.
 * A call on the mode cipher first checks the IV length, then hands the data to one helper for its
 * mode; GCM leaves for the engine before the 16-byte IV rule is applied. CFB encryption and OFB
 * must go block by block, because each register comes from the block before, while CFB decryption,
 * CTR and CBC decryption can pass many blocks to the engine at once. The keystream modes run the
 * block cipher forwards in both directions, so CBC decryption alone takes the reversed round keys.
 */
#include "client_crypto/sm4/sm4_cipher_mode.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"
#include "client_crypto/padding/pkcs7.hpp"
#include "crypto/pkcs7.hpp"
#include "client_crypto/sm4/sm4_gcm.hpp"

namespace talv::crypto {

namespace sm4 = ::crypto::sm4;

namespace {

constexpr std::size_t kBlock = 16;
// Sizes the stack buffer of cfb_decrypt and sm4_ctr_apply: 64 blocks of 16 bytes are 1024 bytes.
// The output does not depend on this number, since both loops carry their position or counter from
// one batch to the next.
constexpr std::size_t kBatchBlocks = 64;

// out may be the same buffer as a, as in cbc_decrypt, because each byte is read before it is
// written.
void xor_into(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

// Big-endian: the carry starts at byte 15 and moves left while a byte wraps to zero. An ending of
// 00 FF becomes 01 00 after two steps, and a block of sixteen FF bytes wraps to zero.
void increment128(Sm4Block& counter) {
    for (int i = 15; i >= 0; --i) {
        if (++counter[static_cast<std::size_t>(i)] != 0) break;
    }
}

// The caller must supply at least 16 bytes, as nothing is checked here. The mode functions compare
// the IV size first, and the CTR and OFB entry points take spans fixed at 16.
Sm4Block to_block(std::span<const std::uint8_t> bytes) {
    Sm4Block b;
    std::copy_n(bytes.begin(), kBlock, b.begin());
    return b;
}

// Keystream from a register that depends only on the previous keystream (OFB) or on the previous
// ciphertext block (CFB encryption): one block at a time.
enum class Feedback { Output, Ciphertext };
std::vector<std::uint8_t> serial_stream(const Sm4RoundKeys& keys, std::span<const std::uint8_t> in, Sm4Block reg,
                                        Feedback feedback) {
    std::vector<std::uint8_t> out(in.size());
    Sm4Block stream;
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
        // The last block may be short: 20 bytes of input give n = 16, then n = 4, and the unused
        // keystream is dropped, so the output is as long as the input.
        const std::size_t n = std::min(kBlock, in.size() - pos);
        sm4::crypt_block(keys.keys(), reg.data(), stream.data());
        xor_into(out.data() + pos, in.data() + pos, stream.data(), n);
        // The register has to change after the XOR, because CFB feeds back the ciphertext just
        // produced. A short block is the last one, so it needs no successor register, and copying
        // 16 bytes from it would read past the end of out.
        if (feedback == Feedback::Output) {
            reg = stream;
        } else if (n == kBlock) {
            std::copy_n(out.data() + pos, kBlock, reg.begin());
        }
    }
    codec::secure_wipe(stream.data(), stream.size());
    return out;
}

// CFB decryption: every register is known in advance (the IV, then the ciphertext blocks), so the
// keystream is computed in batches.
std::vector<std::uint8_t> cfb_decrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> in, const Sm4Block& iv) {
    std::vector<std::uint8_t> out(in.size());
    std::uint8_t stream[kBatchBlocks * kBlock];
    for (std::size_t pos = 0; pos < in.size(); pos += sizeof(stream)) {
        const std::size_t chunk = std::min(sizeof(stream), in.size() - pos);
        // Rounds up so that a partial block still gets keystream: a chunk of 20 bytes gives (20 +
        // 15) / 16 = 2 blocks.
        const std::size_t blocks = (chunk + kBlock - 1) / kBlock;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t at = pos + b * kBlock;
            // Only the very first block uses the IV. A later batch starts from the last ciphertext
            // block of the one before: at pos 1024 the register is read from offset 1008. The
            // block before any position is complete, so a short final block causes no read past
            // the input.
            const std::uint8_t* reg = at == 0 ? iv.data() : in.data() + at - kBlock;
            std::copy_n(reg, kBlock, stream + b * kBlock);
        }
        // Registers are overwritten by their keystream in place. CFB uses the forward cipher here
        // too, so keys must be the encryption schedule.
        sm4::crypt_blocks(keys.keys(), stream, stream, blocks);
        xor_into(out.data() + pos, in.data() + pos, stream, chunk);
    }
    codec::secure_wipe(stream, sizeof(stream));
    return out;
}

std::vector<std::uint8_t> cbc_encrypt(const Sm4RoundKeys& keys, std::span<const std::uint8_t> in, const Sm4Block& iv) {
    const std::size_t whole = in.size() / kBlock;
    // There is always one block beyond the whole ones. For 20 bytes, whole = 1 and r = 4, giving
    // 32 bytes that end in twelve 0x0C; for 16 bytes, r = 0, giving 32 bytes that end in sixteen
    // 0x10.
    std::vector<std::uint8_t> out((whole + 1) * kBlock);
    // The message and its padding (a whole block of 0x10 when nothing remains), chained in place.
    const std::size_t r = in.size() % kBlock;
    if (!in.empty()) std::copy(in.begin(), in.end(), out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(in.size()), out.end(), static_cast<std::uint8_t>(kBlock - r));
    sm4::cbc_encrypt(keys.keys(), iv.data(), out.data(), out.data(), whole + 1);
    return out;
}

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> cbc_decrypt(const Sm4RoundKeys& decryption_keys,
                                                                  std::span<const std::uint8_t> in,
                                                                  const Sm4Block& iv) {
    // An empty ciphertext has no padding byte to read.
    if (in.empty() || in.size() % kBlock != 0) return tl::unexpected(Sm4ErrorKind::DataLength);
    std::vector<std::uint8_t> out(in.size());
    // The block decryptions are independent; only the chaining XOR follows them.
    sm4::crypt_blocks(decryption_keys.keys(), in.data(), out.data(), in.size() / kBlock);
    // The length check above guarantees this first block. The later ones are XORed with in, the
    // untouched ciphertext, so out[16] takes in[0]; this relies on out being a separate buffer.
    xor_into(out.data(), out.data(), iv.data(), kBlock);
    for (std::size_t pos = kBlock; pos < in.size(); ++pos) out[pos] ^= in[pos - kBlock];
    // Every padding byte is checked, in time that does not depend on where a wrong one sits, so
    // the answer tells an oracle nothing about the plaintext.
    auto unpadded = ::crypto::Pkcs7Padding(kBlock).pkcs7_unpad_ct(out);
    // Wiped before the result is examined, so the padded plaintext is cleared whether or not the
    // padding was valid.
    codec::secure_wipe(out.data(), out.size());
    if (!unpadded) return tl::unexpected(Sm4ErrorKind::CbcPadding);
    return std::move(*unpadded);
}

}  // namespace

// SM4 decrypts by running the same rounds with the round keys in reverse order. The reversed
// schedule is built once for any mode, so later calls only read the object.
Sm4ModeCipher::Sm4ModeCipher(const Sm4RoundKeys& keys, Sm4Mode mode)
    : m_keys(keys), m_decrypt(sm4::reversed(keys.keys())), m_mode(mode) {}

tl::expected<Sm4ModeCipher, Sm4ErrorKind> sm4_mode_new(std::span<const std::uint8_t> key, Sm4Mode mode) {
    auto keys = sm4_expand_key(key);
    if (!keys) return tl::unexpected(keys.error());
    return Sm4ModeCipher(*keys, mode);
}

std::vector<std::uint8_t> sm4_ctr_apply(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t, 16> counter_block) {
    std::vector<std::uint8_t> out(data.size());
    Sm4Block counter = to_block(counter_block);
    std::uint8_t stream[kBatchBlocks * kBlock];
    for (std::size_t pos = 0; pos < data.size(); pos += sizeof(stream)) {
        const std::size_t chunk = std::min(sizeof(stream), data.size() - pos);
        const std::size_t blocks = (chunk + kBlock - 1) / kBlock;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::copy(counter.begin(), counter.end(), stream + b * kBlock);
            // Advances after the copy, so the first keystream block is the encryption of
            // counter_block itself. The counter lives outside the batch loop and runs on: the
            // second batch starts at counter_block + 64.
            increment128(counter);
        }
        sm4::crypt_blocks(keys.keys(), stream, stream, blocks);
        xor_into(out.data() + pos, data.data() + pos, stream, chunk);
    }
    codec::secure_wipe(stream, sizeof(stream));
    return out;
}

std::vector<std::uint8_t> sm4_ofb_apply(const Sm4RoundKeys& keys, std::span<const std::uint8_t> data,
                                        std::span<const std::uint8_t, 16> iv) {
    return serial_stream(keys, data, to_block(iv), Feedback::Output);
}

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> sm4_mode_encrypt(const Sm4ModeCipher& cipher,
                                                                       std::span<const std::uint8_t> aad,
                                                                       std::span<const std::uint8_t> plaintext,
                                                                       std::span<const std::uint8_t> iv) {
    // GCM is settled first because it also accepts a 12-byte IV, which the check below would
    // refuse. The other modes ignore aad, so it is not authenticated there.
    if (cipher.mode() == Sm4Mode::Gcm) {
        if (iv.size() != 12 && iv.size() != 16) return tl::unexpected(Sm4ErrorKind::BlockSize);
        return detail::gcm_encrypt(cipher.round_keys(), aad, plaintext, iv);
    }
    if (iv.size() != kBlock) return tl::unexpected(Sm4ErrorKind::BlockSize);
    const Sm4Block reg = to_block(iv);
    switch (cipher.mode()) {
        case Sm4Mode::Cfb: return serial_stream(cipher.round_keys(), plaintext, reg, Feedback::Ciphertext);
        case Sm4Mode::Ofb: return serial_stream(cipher.round_keys(), plaintext, reg, Feedback::Output);
        case Sm4Mode::Ctr: return sm4_ctr_apply(cipher.round_keys(), plaintext, reg);
        case Sm4Mode::Cbc: return cbc_encrypt(cipher.round_keys(), plaintext, reg);
        case Sm4Mode::Gcm: break;
    }
    // Reached only when the mode holds a value outside the five enumerators, since GCM has already
    // returned.
    return tl::unexpected(Sm4ErrorKind::BlockSize);
}

tl::expected<std::vector<std::uint8_t>, Sm4ErrorKind> sm4_mode_decrypt(const Sm4ModeCipher& cipher,
                                                                       std::span<const std::uint8_t> aad,
                                                                       std::span<const std::uint8_t> ciphertext,
                                                                       std::span<const std::uint8_t> iv) {
    if (cipher.mode() == Sm4Mode::Gcm) {
        if (iv.size() != 12 && iv.size() != 16) return tl::unexpected(Sm4ErrorKind::BlockSize);
        return detail::gcm_decrypt(cipher.round_keys(), aad, ciphertext, iv);
    }
    if (iv.size() != kBlock) return tl::unexpected(Sm4ErrorKind::BlockSize);
    const Sm4Block reg = to_block(iv);
    // CFB, OFB and CTR recreate the keystream of encryption and so take the forward keys; the
    // reversed ones would give a different keystream and garbage instead of an error.
    switch (cipher.mode()) {
        case Sm4Mode::Cfb: return cfb_decrypt(cipher.round_keys(), ciphertext, reg);
        case Sm4Mode::Ofb: return serial_stream(cipher.round_keys(), ciphertext, reg, Feedback::Output);
        case Sm4Mode::Ctr: return sm4_ctr_apply(cipher.round_keys(), ciphertext, reg);
        case Sm4Mode::Cbc: return cbc_decrypt(cipher.decryption_keys(), ciphertext, reg);
        case Sm4Mode::Gcm: break;
    }
    return tl::unexpected(Sm4ErrorKind::BlockSize);
}

namespace {
// The offset of the first byte that does not start or continue a valid UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t len;
        // The smallest code point that needs this many bytes. It refuses overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        std::uint32_t min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000;
        } else {
            return i;
        }
        if (i + len > s.size()) return i;
        // The shift keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
        // for 4. E4 B8 AD starts with 4, becomes 0x138, then 0x4E2D.
        std::uint32_t cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            // The offset returned is that of the lead byte, not of the byte that broke the
            // sequence: 41 E4 B8 41 gives 1.
            if ((s[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Also refuses values past the Unicode range, such as F4 90 80 80 (0x110000), and the
        // surrogates, such as ED A0 80 (0xD800).
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}
}  // namespace

// The hex is decoded before the key is expanded, so when both are bad the caller sees the hex
// error.
tl::expected<std::string, std::string> sm4_decrypt_hex_text(std::span<const std::uint8_t> key, std::string_view hex) {
    auto bytes = codec::hex_decode(hex);
    if (!bytes) return tl::unexpected(fmt::format("十六进制解码失败: {}", bytes.error().description()));
    auto keys = sm4_expand_key(key);
    if (!keys) return tl::unexpected(fmt::format("SM4 密钥初始化失败: {}", sm4_error_text(keys.error())));
    std::vector<std::uint8_t> plain = sm4_decrypt_blocks(*keys, *bytes);
    if (auto stripped = pkcs7_strip_padding(plain); !stripped) {
        return tl::unexpected(fmt::format("PKCS7 去填充失败: {}", stripped.error()));
    }
    if (auto bad = invalid_utf8_at(plain)) {
        codec::secure_wipe(plain.data(), plain.size());
        return tl::unexpected(fmt::format("UTF-8 解码失败: invalid UTF-8 sequence at byte {}", *bad));
    }
    // The string takes its own copy, so the buffer can be wiped afterwards without touching the
    // result.
    std::string text(plain.begin(), plain.end());
    codec::secure_wipe(plain.data(), plain.size());
    return text;
}

}  // namespace talv::crypto
