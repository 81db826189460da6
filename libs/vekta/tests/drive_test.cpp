// Building a Drive from copies of the software token's variants: the vendor-dependent decrypt entries,
// the first missing export, and what a failed build leaves behind.

#include <gtest/gtest.h>

#include "support.hpp"
#include "vekta/drive.hpp"

namespace {

using namespace vekta;
using vekta::test::RecordingSource;
using vekta::test::TempDir;

// Keeps the library next to the result, so symbols can be looked up and handles counted after the
// build.
struct Built {
    LibraryHandle library;
    UkeyResult<std::shared_ptr<Drive>> drive;
    // Names in the order they were requested, so the last element tells where a failed build
    // stopped.
    std::vector<std::string> asked;
};

Built build(const TempDir& dir, std::string vendor, std::string_view variant) {
    // The variant is copied under the vendor's name first, because `vendor` is moved into the
    // drive further down.
    auto library = load_library(dir.add_variant(vendor, variant));
    EXPECT_TRUE(library) << library.error().display();
    RecordingSource recording(*library);
    auto drive = Drive::create(std::move(vendor), *library, recording.source());
    // The local handle and the recorder go away on return, which leaves this copy as the helper's
    // only handle. The use count in the failure test depends on that.
    return Built{*library, std::move(drive), recording.asked()};
}

bool asked_for(const Built& built, std::string_view name) {
    return std::find(built.asked.begin(), built.asked.end(), name) != built.asked.end();
}

// The vendor name picks the export and the variant decides whether it exists. "longmai" matches in
// either case and takes its own export; the other names here take `SKF_ECCDecrypt`. RSA decryption
// needs the exact spelling "excelsecu". A missing decrypt export leaves the entry empty and does
// not fail the drive.
TEST(DriveDecryptEntries, FollowTheVendorName) {
    struct Case {
        std::string vendor;
        std::string_view variant;
        std::optional<EccDecryptEntry::Vendor> ecc;  // absent: no entry
        std::string_view ecc_export;                 // the only decrypt export asked for
        bool rsa;
    };
    const Case cases[] = {
        {"longmai", "full", EccDecryptEntry::Vendor::Longmai, "SKF_ECCPrvKeyDecryptEx", false},
        {"LongMai", "full", EccDecryptEntry::Vendor::Longmai, "SKF_ECCPrvKeyDecryptEx", false},
        {"longmai", "excelsecu", std::nullopt, "SKF_ECCPrvKeyDecryptEx", false},
        {"excelsecu", "full", EccDecryptEntry::Vendor::Excelsecu, "SKF_ECCDecrypt", true},
        {"Excelsecu", "full", EccDecryptEntry::Vendor::Excelsecu, "SKF_ECCDecrypt", false},
        {"feitian", "full", EccDecryptEntry::Vendor::Excelsecu, "SKF_ECCDecrypt", false},
        {"excelsecu", "longmai", std::nullopt, "SKF_ECCDecrypt", false},
        {"excelsecu", "nodecrypt", std::nullopt, "SKF_ECCDecrypt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor + " with " + std::string(c.variant));
        TempDir dir;
        const auto built = build(dir, c.vendor, c.variant);
        ASSERT_TRUE(built.drive) << built.drive.error().display();
        const auto& ecc = (*built.drive)->skf_crypto->ecc;
        const auto& rsa = (*built.drive)->skf_crypto->rsa;
        // Both sides must agree before the entry is dereferenced below.
        ASSERT_EQ(ecc.ecc_decrypt.has_value(), c.ecc.has_value());
        if (c.ecc) {
            EXPECT_EQ(ecc.ecc_decrypt->vendor, *c.ecc);
            // `data()` is handed over as a C string, which works because the views in the table
            // cover whole string literals.
            EXPECT_EQ(reinterpret_cast<void*>(ecc.ecc_decrypt->function), *built.library->symbol(c.ecc_export.data()));
        }
        // The export that was not chosen must not even be looked up, rather than found and
        // ignored.
        const auto other = c.ecc_export == "SKF_ECCDecrypt" ? "SKF_ECCPrvKeyDecryptEx" : "SKF_ECCDecrypt";
        EXPECT_TRUE(asked_for(built, c.ecc_export));
        EXPECT_FALSE(asked_for(built, other));
        EXPECT_EQ(rsa.rsa_decrypt.has_value(), c.rsa);
        // Asking depends on the name alone, while having the entry also needs the export:
        // "excelsecu" with the "longmai" variant asks for it and ends up without one.
        EXPECT_EQ(asked_for(built, "SKF_RSADecrypt"), c.vendor == "excelsecu");
    }
}

TEST(DriveBuild, FirstMissingExportFailsTheDriveAndReleasesTheLibrary) {
    struct Case {
        std::string_view variant;
        // Where a variant lacks two exports, this is the one the build reaches first, so the rows
        // fix the order in which tables are loaded.
        std::string_view missing;
    };
    constexpr Case kCases[] = {
        {"no_transmit_enumfiles", "SKF_Transmit"},  // the device table comes before the file table
        {"no_macinit_closehandle", "SKF_MacInit"},  // the MAC table comes before the handle table
        {"no_devauth", "SKF_DevAuth"},
        {"no_closehandle", "SKF_CloseHandle"},
        {"no_exportpublickey", "SKF_ExportPublicKey"},  // the container table's, before the session keys'
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.variant);
        TempDir dir;
        const auto built = build(dir, "vendor", c.variant);
        ASSERT_FALSE(built.drive);
        EXPECT_EQ(built.drive.error().kind(), UkeyErrorKind::SymbolNotFound);
        // Only the start is compared, since the text after "dlsym failed: " comes from the
        // system's loader.
        EXPECT_TRUE(built.drive.error().display().starts_with(
            fmt::format("Symbol not found: Failed to load symbol '{}': dlsym failed: ", c.missing)))
            << built.drive.error().display();
        // Nothing is asked for after the missing name, and no table keeps the library.
        EXPECT_EQ(built.asked.back(), c.missing);
        // The 1 is the handle in `Built`. A table finished before the failure that still held the
        // library would make it 2 or more.
        EXPECT_EQ(built.library.use_count(), 1);
    }
}

TEST(DriveBuild, TablesCallIntoTheLibraryAndShowInTheDebugForm) {
    TempDir dir;
    auto library = load_library(dir.add_variant("excelsecu", "full"));
    ASSERT_TRUE(library);
    // Without a source argument the symbols come from the library itself, the path the recorder
    // replaces in the tests above.
    auto drive = Drive::create("excelsecu", *library);
    ASSERT_TRUE(drive) << drive.error().display();
    const auto& d = **drive;
    EXPECT_EQ(d.vendor_name, "excelsecu");
    // A new drive has a stop flag ready but no listener running.
    EXPECT_FALSE(d.listener_stop_flag->load());
    EXPECT_FALSE(d.listener_handle);
    // Comparing addresses shows that the table points straight at the library's export, with no
    // wrapper between.
    EXPECT_EQ(reinterpret_cast<void*>(d.skf_access_control->verify_pin), *(*library)->symbol("SKF_VerifyPIN"));
    ASSERT_TRUE(d.skf_access_control->get_secure_state);

    // An empty token answers a size query of its device list with 0.
    ULONG size = 1;
    EXPECT_EQ(d.skf_device->enum_dev(SKF_TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);

    const auto plain = fmt::format("{}", d);
    // The match stops at "0x" because the addresses change from load to load.
    EXPECT_TRUE(plain.starts_with(R"(Drive { vendor_name: "excelsecu", skf_device: SkfDevice { enum_dev: 0x)"))
        << plain;
    EXPECT_NE(plain.find(", skf_access_control: SkfAccessControl { change_dev_auth_key: 0x"), std::string::npos);
    EXPECT_TRUE(plain.ends_with(R"(listener_handle: None, listener_stop_flag: false, event_callback: "<callback>" })"))
        << plain;
    // The `#` form puts one field on a line, indents four spaces per level and ends the last field
    // with a comma as well.
    const auto alternate = fmt::format("{:#}", d);
    EXPECT_TRUE(alternate.starts_with(
        "Drive {\n    vendor_name: \"excelsecu\",\n    skf_device: SkfDevice {\n        enum_dev: 0x"))
        << alternate;
    EXPECT_TRUE(alternate.ends_with("    listener_stop_flag: false,\n    event_callback: \"<callback>\",\n}"))
        << alternate;
}

}  // namespace
