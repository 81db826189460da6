// The symmetric, MAC, session-key, agreement and handle wrappers against a scripted vendor.

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "vekta/skf/session_key.hpp"
#include "vekta/skf/symmetric.hpp"

namespace {

using namespace vekta;
using test::vendor;

// Every byte-returning entry logs the capacity it was given.
ULONG data_step(const char* name, BYTE* out, ULONG* length, ULONG size) {
    // The text is formatted before `answer` runs, so the log holds the capacity the wrapper passed
    // in and not the length left there afterwards. "Encrypt(5,buf,21)" reads as 5 input bytes, a
    // buffer present and room for 21.
    return vendor.answer(fmt::format("{}({},{})", name, size, test::buffer_of(out, length)), out, length);
}

// Fills three function tables with entries that log their arguments and answer from the shared
// `vendor` script. A test sets the script's codes, lengths and output bytes, calls a wrapper, then
// checks its result against the log.
class SessionServices : public ::testing::Test {
protected:
    void SetUp() override {
        // `vendor` is shared by all the tests here, so its log, call count and script are cleared
        // before each one.
        vendor = {};
        symmetric.encrypt = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) {
            return data_step("Encrypt", out, length, size);
        };
        symmetric.encrypt_update = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) {
            return data_step("EncryptUpdate", out, length, size);
        };
        // The final steps take no input, so the size position in their log entries is a fixed 0.
        symmetric.encrypt_final = [](HANDLE, BYTE* out, ULONG* length) { return data_step("EncryptFinal", out, length, 0); };
        symmetric.decrypt = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) {
            return data_step("Decrypt", out, length, size);
        };
        symmetric.decrypt_update = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) {
            return data_step("DecryptUpdate", out, length, size);
        };
        symmetric.decrypt_final = [](HANDLE, BYTE* out, ULONG* length) { return data_step("DecryptFinal", out, length, 0); };
        symmetric.encrypt_init = [](HANDLE, BLOCKCIPHERPARAM params) {
            return vendor.answer(fmt::format("EncryptInit({},{},{})", params.IV[0], params.IVLen, params.PaddingType));
        };
        macs.mac = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) { return data_step("Mac", out, length, size); };
        macs.mac_final = [](HANDLE, BYTE* out, ULONG* length) { return data_step("MacFinal", out, length, 0); };
        macs.mac_init = [](HANDLE, BLOCKCIPHERPARAM* params, HANDLE* mac) {
            *mac = test::handle(0x3ac);
            return vendor.answer(fmt::format("MacInit({})", params->IVLen));
        };
        // The flag is logged in the size position: true shows up as the 1 in
        // "ExportPublicKey(1,buf,256)".
        sessions.export_public_key = [](HCONTAINER, BOOL flag, BYTE* out, ULONG* length) {
            return data_step("ExportPublicKey", out, length, flag);
        };
        sessions.set_symm_key = [](DEVHANDLE, BYTE* key, ULONG algorithm, HANDLE* out) {
            *out = test::handle(0x5e);
            // Logs the sixteenth key byte, which shows that the key arrived whole; the entry
            // therefore relies on getting at least 16 bytes.
            return vendor.answer(fmt::format("SetSymmKey({:02x},{:#x})", key[15], algorithm));
        };
    }
    SymmetricOps symmetric;
    MacService macs;
    SessionKeyManager sessions;
};

// Encryption leaves room for 16 bytes beyond the input (5 + 16 = 21), decryption for as many as
// came in, the final steps for 16, the MACs for 32 and the key export for 256. One log entry per
// wrapper shows that no separate call asks for the length first.
TEST_F(SessionServices, CapacitiesAndOneCallEach) {
    const codec::Bytes five(5, 0);
    const auto key = test::handle(0x4b);
    ASSERT_TRUE(encrypt(symmetric, key, five));
    ASSERT_TRUE(encrypt_update(symmetric, key, five));
    ASSERT_TRUE(encrypt_final(symmetric, key));
    ASSERT_TRUE(decrypt(symmetric, key, five));
    // Empty input makes the capacity 0, and the entry then sees a null output pointer.
    ASSERT_TRUE(decrypt_update(symmetric, key, {}));
    ASSERT_TRUE(decrypt_final(symmetric, key));
    ASSERT_TRUE(mac(macs, key, five));
    ASSERT_TRUE(mac_final(macs, key));
    ASSERT_TRUE(export_public_key(sessions, key, true));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"Encrypt(5,buf,21)", "EncryptUpdate(5,buf,21)",
                                                    "EncryptFinal(0,buf,16)", "Decrypt(5,buf,5)",
                                                    "DecryptUpdate(0,null,0)", "DecryptFinal(0,buf,16)",
                                                    "Mac(5,buf,32)", "MacFinal(0,buf,32)",
                                                    "ExportPublicKey(1,buf,256)"}));
}

TEST_F(SessionServices, ReturnedLengths) {
    vendor.out = codec::Bytes(64, 0x6d);
    // The three calls report 16, 48 and 0 bytes. The first result is cut to 16, the second stops
    // at the 32-byte capacity though 48 were reported, and the third is empty and still a success.
    vendor.lengths = {16, 48, 0};
    EXPECT_EQ(mac_final(macs, test::handle(1))->size(), 16u);
    EXPECT_EQ(*mac_final(macs, test::handle(1)), codec::Bytes(32, 0x6d));
    EXPECT_TRUE(encrypt_final(symmetric, test::handle(1))->empty());

    vendor = {};
    vendor.codes = {SAR_BUFFER_TOO_SMALL};
    auto small = export_public_key(sessions, test::handle(1), false);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), UkeyError::skf(SAR_BUFFER_TOO_SMALL));
    // A single call: the code for a short buffer goes back to the caller as it is, with no second
    // try using a larger one.
    EXPECT_EQ(vendor.calls, 1u);
}

TEST_F(SessionServices, InitPassesTheParameters) {
    BLOCKCIPHERPARAM params{};
    params.IV[0] = 9;
    params.IVLen = 16;
    params.PaddingType = 1;
    ASSERT_TRUE(encrypt_init(symmetric, test::handle(1), params));
    // The MAC entry takes the parameters by pointer and the cipher entry by value. The handle
    // written through the out pointer becomes the wrapper's result.
    EXPECT_EQ(*mac_init(macs, test::handle(1), params), test::handle(0x3ac));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"EncryptInit(9,16,1)", "MacInit(16)"}));
}

TEST_F(SessionServices, SessionKeysNeedSixteenBytes) {
    codec::Bytes key(16, 0);
    key[15] = 0xee;
    EXPECT_EQ(*set_symm_key(sessions, test::handle(1), key, 0x401), test::handle(0x5e));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"SetSymmKey(ee,0x401)"}));
    // Fifteen bytes are refused before the vendor is reached, which is why the call count below is
    // still 1 from the first key.
    auto short_key = set_symm_key(sessions, test::handle(1), codec::ByteView(key).first(15), 0x401);
    ASSERT_FALSE(short_key);
    EXPECT_EQ(short_key.error().display(), "Invalid parameter: 会话密钥长度不足 16 字节，实际 15");
    EXPECT_EQ(vendor.calls, 1u);
}

TEST(HandleAndAgreement, CodesAndOutValues) {
    // This test doesn't use the fixture, so it has to clear the script itself.
    vendor = {};
    HandleManager handles;
    handles.close_handle = [](HANDLE) { return vendor.answer("CloseHandle"); };
    // The codes are answered in order: the first close succeeds and the second gets the
    // invalid-handle code.
    vendor.codes = {0, SAR_INVALIDHANDLEERR};
    EXPECT_TRUE(close_handle(handles, test::handle(1)));
    EXPECT_EQ(close_handle(handles, test::handle(1)).error().display(), "SKF error: code=0x0a000005, message=无效的句柄");

    vendor = {};
    EccAgreement agreement;
    agreement.generate_agreement_data_with_ecc = [](HCONTAINER, ULONG, ECCPUBLICKEYBLOB* temp, BYTE*, ULONG id_length,
                                                    HANDLE* out) {
        // The key and handle are written before the code is answered, so the failing call further
        // down fills them too, and the wrapper must still return the error instead of the pair.
        temp->BitLen = 256;
        temp->YCoordinate[63] = 7;
        *out = test::handle(0xa9);
        return vendor.answer(fmt::format("GenerateAgreementDataWithECC({})", id_length));
    };
    auto data = generate_agreement_data_with_ecc(agreement, test::handle(2), 0x401, test::bytes("1234567812345678"));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->first.BitLen, 256u);
    EXPECT_EQ(data->first.YCoordinate[63], 7);
    EXPECT_EQ(data->second, test::handle(0xa9));
    vendor.codes = {SAR_FAIL};
    // The count goes back to zero with the new code, so the next call is the first of its script
    // again.
    vendor.calls = 0;
    EXPECT_EQ(generate_agreement_data_with_ecc(agreement, test::handle(2), 0x401, {}).error().kind(),
              UkeyErrorKind::Skf);
}

}  // namespace
