// The application, container and random-number wrappers against a scripted vendor.

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "vekta/skf/application.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/random.hpp"

namespace {

using namespace vekta;
using namespace std::string_view_literals;
using test::vendor;

// Drives the application, container and random-number wrappers through three function tables
// filled with fakes. Each fake logs its arguments and lets the shared `vendor` supply the code,
// the output bytes and the reported length, which the tests script beforehand. Lengths and codes
// are matched to calls by position, counting calls of every function, so a script has to follow
// the wrapper's exact call order. The log then shows whether a wrapper asked for a size, passed a
// buffer or stopped early. Tests with several scripts clear `vendor` between them.
class ContainerWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        vendor = {};
        // buffer_of logs the buffer state and the length passed in, before answer() can overwrite
        // that length. A size query reads "null,0" and a real read "buf,5".
        applications.enum_application = [](DEVHANDLE, LPSTR list, ULONG* size) {
            return vendor.answer(fmt::format("EnumApplication({})", test::buffer_of(list, size)),
                                 reinterpret_cast<BYTE*>(list), size);
        };
        applications.open_application = [](DEVHANDLE, LPSTR name, HAPPLICATION* out) {
            *out = test::handle(0xa1);
            return vendor.answer(fmt::format("OpenApplication({})", test::text_of(name)));
        };
        containers.get_container_type = [](HCONTAINER, ULONG* type) {
            *type = vendor.cell(0);
            return vendor.answer("GetContainerType");
        };
        containers.export_public_key = [](HCONTAINER, BOOL flag, BYTE* blob, ULONG* length) {
            return vendor.answer(fmt::format("ExportPublicKey({},{})", flag, test::buffer_of(blob, length)), blob,
                                 length);
        };
        containers.export_certificate = [](HCONTAINER, BOOL flag, BYTE* cert, ULONG* length) {
            return vendor.answer(fmt::format("ExportCertificate({},{})", flag, test::buffer_of(cert, length)), cert,
                                 length);
        };
        // The bytes are logged in hex, so a test can see exactly what the wrapper decoded.
        containers.import_certificate = [](HCONTAINER, BOOL flag, BYTE* cert, ULONG length) {
            return vendor.answer(fmt::format("ImportCertificate({},{:02x},{})", flag, fmt::join(cert, cert + length, ""),
                                             length));
        };
        random.gen_random = [](DEVHANDLE, BYTE* buffer, ULONG length) {
            // A zero-length request may come with a null buffer, which memset must not get even
            // for 0 bytes.
            if (length != 0) std::memset(buffer, 0xab, length);
            return vendor.answer(fmt::format("GenRandom({})", length));
        };
    }
    SkfApplication applications;
    SkfContainer containers;
    RandomGenerator random;
};

TEST_F(ContainerWrappers, ApplicationLists) {
    struct Case {
        std::string_view what;
        std::string_view buffer;
        std::vector<std::string> names;
        // A reported size of 0 ends the read after the first call; a list holding only the closing
        // name has size 2 and still takes both.
        std::size_t calls;
    };
    const Case cases[] = {
        {"two names", "AppA\0AppB\0\0"sv, {"AppA", "AppB"}, 2},
        {"only the closing name", "\0\0"sv, {}, 2},
        {"size 0", ""sv, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vendor = {};
        vendor.out = test::bytes(c.buffer);
        vendor.lengths = {static_cast<ULONG>(c.buffer.size())};
        auto names = enum_application(applications, test::handle(1));
        ASSERT_TRUE(names) << names.error().display();
        EXPECT_EQ(*names, c.names);
        EXPECT_EQ(vendor.calls, c.calls);
    }
}

TEST_F(ContainerWrappers, InvalidUtf8InASecondName) {
    // The literal is split because a hex escape takes every hex digit after it: "\xB2A" would be
    // one escape. B2 is a continuation byte with no lead byte.
    vendor.out = test::bytes("AppA\0\xB2"
                             "A\0\0"sv);
    vendor.lengths = {9};
    auto names = enum_application(applications, test::handle(1));
    ASSERT_FALSE(names);
    // The index counts from the start of the name, not of the buffer, where the byte sits at
    // offset 5.
    EXPECT_EQ(names.error().display(), "UTF-8 conversion error: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(ContainerWrappers, NamesWithANulAreRefusedWithoutACall) {
    // The NUL is found before the call. Passed on, the vendor would see the name "ab".
    auto opened = open_application(applications, test::handle(1), "ab\0c"sv);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "Invalid parameter: nul byte found in provided data at position: 2");
    EXPECT_EQ(vendor.calls, 0u);

    auto handle = open_application(applications, test::handle(1), "AppA");
    ASSERT_TRUE(handle);
    EXPECT_EQ(*handle, test::handle(0xa1));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"OpenApplication(\"AppA\")"}));
}

TEST_F(ContainerWrappers, ContainerTypes) {
    for (const ULONG type : {0u, 1u, 2u}) {
        vendor = {};
        vendor.cells = {type};
        auto got = get_container_type(containers, test::handle(2));
        ASSERT_TRUE(got);
        EXPECT_EQ(static_cast<ULONG>(*got), type);
    }
    vendor = {};
    // 3 is the first value past the known types, and it is refused rather than cast.
    vendor.cells = {3};
    EXPECT_EQ(get_container_type(containers, test::handle(2)).error().display(),
              "Invalid parameter: Unknown container type: 3");
}

TEST_F(ContainerWrappers, PublicKeyExportChecksTypeAndBlobSize) {
    vendor.cells = {2};
    // The type query is the first call and takes the 0; the export is the second and reports 64.
    // That is not the ECC blob size, so the wrapper stops after the size query, without passing a
    // buffer.
    vendor.lengths = {0, 64};
    auto wrong = export_public_key(containers, test::handle(2), true);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Invalid parameter: ECC 公钥 blob 长度异常: 期望 132 字节, 实际 64 字节");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"GetContainerType", "ExportPublicKey(1,null,0)"}));

    vendor = {};
    vendor.cells = {1};
    // 132 bytes would suit an ECC key, but type 1 means RSA and 268 are expected: the container
    // type picks the size.
    vendor.lengths = {0, 132};
    EXPECT_EQ(export_public_key(containers, test::handle(2), false).error().display(),
              "Invalid parameter: RSA 公钥 blob 长度异常: 期望 268 字节, 实际 132 字节");

    // With nothing scripted the type reads as 0, an empty container, so no export is attempted.
    vendor = {};
    auto empty = export_public_key(containers, test::handle(2), true);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "Invalid parameter: 容器为空，未生成密钥对");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"GetContainerType"}));
}

TEST_F(ContainerWrappers, CertificateExport) {
    // On the size query, "certificate not found" means there is none: a success with an empty
    // string.
    vendor.codes = {SAR_CERTNOTFOUNTERR};
    auto none = export_certificate(containers, test::handle(2), false);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ExportCertificate(0,null,0)"}));

    vendor = {};
    // Once a size has been reported, the same code on the second call is a real error.
    vendor.codes = {0, SAR_CERTNOTFOUNTERR};
    vendor.lengths = {4};
    auto second = export_certificate(containers, test::handle(2), true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().skf_code()->code, SAR_CERTNOTFOUNTERR);

    vendor = {};
    vendor.out = {0x30, 0x03, 0x02, 0x01, 0x07};
    // The size query says 5 but the read reports 3, so only 30 03 02 is encoded, giving "MAMC".
    vendor.lengths = {5, 3};
    auto cut = export_certificate(containers, test::handle(2), true);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "MAMC");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ExportCertificate(1,null,0)", "ExportCertificate(1,buf,5)"}));

    vendor = {};
    // A general failure of the size query also counts as no certificate, while an invalid handle
    // below does not.
    vendor.codes = {SAR_FAIL};
    EXPECT_EQ(*export_certificate(containers, test::handle(2), true), "");
    vendor = {};
    vendor.codes = {SAR_INVALIDHANDLEERR};
    EXPECT_EQ(export_certificate(containers, test::handle(2), true).error().kind(), UkeyErrorKind::Skf);
}

TEST_F(ContainerWrappers, CertificateImportDecodesStrictly) {
    ASSERT_TRUE(import_certificate(containers, test::handle(2), true, "MAMCAQc="));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ImportCertificate(1,3003020107,5)"}));
    // In turn: a line break, missing padding, nonzero unused bits ('d' is 011101 where 'c' is
    // 011100), and a character outside the alphabet.
    for (const auto text : {"MAMC\nAQc="sv, "MAMCAQc"sv, "MAMCAQd="sv, "MA#CAQc="sv}) {
        auto refused = import_certificate(containers, test::handle(2), true, text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Invalid parameter: certificate base64 解码失败");
    }
    // The one call is the valid import above.
    EXPECT_EQ(vendor.calls, 1u);
}

TEST_F(ContainerWrappers, RandomBytes) {
    auto sixteen = gen_random(random, test::handle(1), 16);
    ASSERT_TRUE(sixteen);
    // 16 bytes make five full groups of 3 and one byte over: 6 groups of 4 characters, the last
    // padded with two '='.
    EXPECT_EQ(sixteen->size(), 24u);
    EXPECT_TRUE(sixteen->ends_with("=="));
    // Length 0 is still passed to the vendor, and its result is an empty string.
    EXPECT_EQ(*gen_random(random, test::handle(1), 0), "");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"GenRandom(16)", "GenRandom(0)"}));
    // The limit itself is allowed; the last length in the loop below, one more, is the first
    // refused.
    ASSERT_TRUE(gen_random(random, test::handle(1), kMaxRandomLength));

    // Beyond 1 MiB (2 MiB, and 2^32, which would travel as 0) nothing is allocated or called.
    vendor = {};
    for (const std::uint64_t length : {std::uint64_t{2} << 20, std::uint64_t{1} << 32, kMaxRandomLength + 1}) {
        auto refused = gen_random(random, test::handle(1), length);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Invalid parameter: len 超过上限 1048576");
    }
    EXPECT_EQ(vendor.calls, 0u);

    vendor.codes = {SAR_GENRANDERR};
    EXPECT_EQ(gen_random(random, test::handle(1), 8).error().kind(), UkeyErrorKind::Skf);
}

}  // namespace
