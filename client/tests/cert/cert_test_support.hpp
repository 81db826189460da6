/*
 * Gives the tests their input and an independent view of the output. Fixtures are read as raw
 * bytes from the source tree, and the OpenSSL readers turn PEM text into owning handles that are
 * null when the text cannot be read, so a test should check them before use. Coroutines are driven
 * to their end on the calling thread, which lets a test use their result like that of a plain
 * call.
 */
#pragma once
// Helpers of the cert tests: fixture files, hex, running a coroutine to its end, OpenSSL handles.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"

namespace talv::cert::test {

// Binary mode keeps line breaks as they are in the file. A file that cannot be opened gives an
// empty string, so a misspelt name shows up only later, as a parse failure.
inline std::string fixture(std::string_view name) {
    std::ifstream in(std::string(TALV_SOURCE_DIR) + "/client/tests/cert/data/" + std::string(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Unchecked dereference: the text must be valid hex, as the literals in the tests are.
inline codec::Bytes hex(std::string_view text) { return *codec::hex_decode(text); }
// A view without a copy; the string behind it has to outlive the result.
inline codec::ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs the coroutine on a fresh context until it completes.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx;
    std::optional<T> result;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        // Thrown inside a completion handler, so it leaves through ctx.run() and reaches the
        // caller of run() as if the coroutine had been called directly.
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    ctx.run();
    return std::move(*result);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The memory BIO reads the string in place, which is fine as it is gone before this function
// returns; the parsed certificate holds its own data.
inline X509Ptr openssl_cert(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

inline PkeyPtr openssl_private_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

inline PkeyPtr openssl_public_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

inline bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace talv::cert::test
