// The file, digest and RSA key-transport wrappers against a scripted vendor.

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "vekta/skf/digest.hpp"
#include "vekta/skf/file.hpp"
#include "vekta/skf/rsa_keygen.hpp"

namespace {

using namespace vekta;
using namespace std::string_view_literals;
using test::vendor;

// Runs the file, digest and RSA wrappers against function tables whose entries answer from the
// shared vendor script. A test fills in the lengths and bytes to return, calls a wrapper, then
// checks both the result and the log of what reached the vendor. The script is a global because
// captureless functions cannot carry state, so it must be reset before each new scenario: SetUp
// does it for the fixture, and tests with several scenarios assign a fresh one in between.
class FileWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        // This also rewinds the call counter, which indexes the scripted codes and lengths;
        // without it a test would start partway through its script.
        vendor = {};
        // The log entry is formatted before answer() overwrites the length, so it shows the
        // capacity the wrapper offered, not the length sent back.
        files.read_file = [](HAPPLICATION, LPSTR name, ULONG offset, ULONG size, BYTE* data, ULONG* length) {
            return vendor.answer(fmt::format("ReadFile({},{},{},{})", test::text_of(name), offset, size,
                                             test::buffer_of(data, length)),
                                 data, length);
        };
        files.write_file = [](HAPPLICATION, LPSTR name, ULONG offset, BYTE* data, ULONG size) {
            return vendor.answer(fmt::format("WriteFile({},{},{:02x})", test::text_of(name), offset,
                                             fmt::join(data, data + size, " ")));
        };
        // The name is copied without adding a terminator, so 32 scripted bytes leave no zero among
        // them.
        files.get_file_info = [](HAPPLICATION, LPSTR, FILEATTRIBUTE* info) {
            std::memcpy(info->FileName, vendor.out.data(), std::min<std::size_t>(vendor.out.size(), 32));
            info->FileSize = 100;
            info->ReadRights = 0x10;
            info->WriteRights = 0xff;
            return vendor.answer("GetFileInfo");
        };
    }
    SkfFile files;
};

TEST_F(FileWrappers, ReadHonoursTheReturnedLengthUpToTheSize) {
    vendor.lengths = {0};
    auto empty = read_file(files, test::handle(1), "f", 0, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(vendor.log.back(), "ReadFile(\"f\",0,0,null,0)");  // an empty buffer

    vendor = {};
    vendor.out = codec::Bytes(16, 0x01);
    // The vendor fills all 16 bytes but reports 10, so only ten may be encoded: 16 base64
    // characters ending in "==", where 16 bytes would give 24.
    vendor.lengths = {10};
    auto ten = read_file(files, test::handle(1), "f", 4, 16);
    ASSERT_TRUE(ten);
    EXPECT_EQ(*ten, "AQEBAQEBAQEBAQ==");
    EXPECT_EQ(vendor.log.back(), "ReadFile(\"f\",4,16,buf,16)");

    vendor = {};
    // A reported length beyond the buffer is cut to the requested size. Three bytes encode to 4
    // characters, while forty would give 56 and mean reading past the buffer.
    vendor.lengths = {40};
    EXPECT_EQ(read_file(files, test::handle(1), "f", 0, 3)->size(), 4u);  // three bytes, not forty
}

TEST_F(FileWrappers, ReadSizeIsBounded) {
    vendor.lengths = {0};
    // The limit itself, 16777216 bytes, is still accepted. The scripted length of 0 keeps the
    // result empty, so nothing that large is encoded.
    ASSERT_TRUE(read_file(files, test::handle(1), "f", 0, kMaxReadFileSize));
    vendor = {};
    for (const std::uint32_t size : {kMaxReadFileSize + 1, std::uint32_t{32} << 20, 0xffffffffu}) {
        auto refused = read_file(files, test::handle(1), "f", 0, size);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Invalid parameter: size 超过上限 16777216");
    }
    // The size is refused before the vendor is reached; the reset above makes this count cover
    // just the refused reads.
    EXPECT_EQ(vendor.calls, 0u);
}

TEST_F(FileWrappers, WriteDecodesTheDataBeforeTheName) {
    ASSERT_TRUE(write_file(files, test::handle(1), "f", 8, "AAE="));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"WriteFile(\"f\",8,00 01)"}));

    // Both arguments are bad here: "AAE" lacks its padding and the name holds a nul. The base64
    // error shows that the data is decoded first. The sv suffix keeps the nul in the name, which a
    // plain literal would lose on conversion.
    auto bad = write_file(files, test::handle(1), "f\0"sv, 0, "AAE");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Invalid parameter: data base64 解码失败");
    EXPECT_EQ(write_file(files, test::handle(1), "f\0"sv, 0, "AAE=").error().display(),
              "Invalid parameter: nul byte found in provided data at position: 1");
    // The one call is the successful write at the top; neither bad argument got as far as the
    // vendor.
    EXPECT_EQ(vendor.calls, 1u);
}

TEST_F(FileWrappers, FileInfoNames) {
    // A name that fills the field has no terminating zero, so reading it must stop at 32 bytes.
    vendor.out = codec::Bytes(32, 'n');
    auto full = get_file_info(files, test::handle(1), "f");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (FileAttribute{std::string(32, 'n'), 100, 0x10, 0xff}));

    vendor = {};
    // The name ends at the first zero, which drops "zz", and the invalid byte 0xFF becomes U+FFFD,
    // the bytes EF BF BD.
    vendor.out = test::bytes("a\xff"
                             "b\0zz"sv);
    EXPECT_EQ(get_file_info(files, test::handle(1), "f")->file_name, "a\xEF\xBF\xBD"
                                                                    "b");
}

TEST(DigestAndRsaWrappers, FixedBuffers) {
    vendor = {};
    DigestService digests;
    digests.digest = [](HANDLE, BYTE*, ULONG size, BYTE* out, ULONG* length) {
        return vendor.answer(fmt::format("Digest({},{})", size, *length), out, length);
    };
    vendor.out = codec::Bytes(64, 0x33);
    // The wrapper offers 64 bytes, and the result must shrink to the 32 the vendor reports.
    vendor.lengths = {32};
    EXPECT_EQ(*digest(digests, test::handle(3), test::bytes("abc")), codec::Bytes(32, 0x33));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"Digest(3,64)"}));

    vendor = {};
    RsaOps rsa;
    rsa.ext_rsa_pri_key_operation = [](DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG size, BYTE* out, ULONG* length) {
        return vendor.answer(fmt::format("ExtRSAPriKeyOperation({},{})", size, test::buffer_of(out, length)), out,
                             length);
    };
    RSAPRIVATEKEYBLOB key{};
    const codec::Bytes input(256, 0x42);
    // No length is scripted, so the offered one stands and the whole 256-byte output comes back.
    vendor.out = codec::Bytes(256, 0x24);
    auto output = ext_rsa_pri_key_operation(rsa, test::handle(1), key, input);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 256u);
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ExtRSAPriKeyOperation(256,buf,256)"}));
}

}  // namespace
