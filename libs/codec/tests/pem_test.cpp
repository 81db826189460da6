/*
 * Checks the PEM writer against fixed texts and against OpenSSL, and the reader against
 * well-formed, tolerated and malformed blocks. Encoding and decoding are compared with OpenSSL
 * separately, so an error that the codec's own writer and reader shared would still show. Refusals
 * are matched by error kind, and one test also follows the error offset back into the text. The
 * last test covers the visitor form, which hands over blocks one at a time and can be stopped
 * early.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "codec/pem.hpp"

namespace {

using codec::ErrorKind;

// Drops a carriage return only when a line feed follows; a lone one is kept, so a misplaced one
// would still show up in a comparison.
std::string to_lf(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

codec::Bytes random_bytes(std::size_t size) {
    codec::Bytes data(size);
    // An empty vector may have a null data pointer, so nothing is requested for size 0.
    if (size > 0) RAND_bytes(data.data(), static_cast<int>(size));
    return data;
}

TEST(Pem, WritesSixtyFourCharacterLinesEachEndedByCrLf) {
    const codec::Bytes data(100, 0x5A);  // 136 Base64 characters: lines of 64, 64 and 8
    const std::string pem = codec::pem_encode("CERTIFICATE", data).value();
    // The BEGIN line has 27 characters and CR LF adds 2, which is why the body starts at offset 29
    // below. The END line is 25 + 2 = 27 long.
    EXPECT_EQ(pem.substr(0, 29), "-----BEGIN CERTIFICATE-----\r\n");
    EXPECT_EQ(pem.substr(pem.size() - 27), "-----END CERTIFICATE-----\r\n");
    std::size_t pos = 29, lines = 0;
    // A hyphen is not in the Base64 alphabet used here, so five of them can only be the start of
    // the END line.
    while (pem.compare(pos, 5, "-----") != 0) {
        const std::size_t eol = pem.find("\r\n", pos);
        EXPECT_LE(eol - pos, 64u);
        pos = eol + 2;
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
    // No data means no body line at all, not an empty one.
    EXPECT_EQ(codec::pem_encode("PUBLIC KEY", {}).value(), "-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----\r\n");
    // The single byte 0x01 gives "AQ==", which also shows padding and the plain line feed ending.
    EXPECT_EQ(codec::pem_encode("X", codec::Bytes{1}, codec::LineEnding::Lf).value(),
              "-----BEGIN X-----\nAQ==\n-----END X-----\n");
    EXPECT_EQ(codec::pem_encode("BAD--LABEL", data).error().kind, ErrorKind::PemInvalidLabel);
}

TEST(Pem, AgreesWithOpenSslBothWays) {
    // 48 bytes make exactly one full line of 64 characters, so 47, 48 and 49 lie around the point
    // where a second line starts, and 96 fills two lines exactly.
    for (const std::size_t size : {1, 47, 48, 49, 96, 500}) {
        SCOPED_TRACE(size);
        const codec::Bytes data = random_bytes(size);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        ASSERT_EQ(PEM_write_bio(bio.get(), "CERTIFICATE REQUEST", "", data.data(), static_cast<long>(size)) > 0, true);
        char* raw = nullptr;
        // `raw` points into memory the BIO still owns, so the text is copied into a string of its
        // own.
        const long n = BIO_get_mem_data(bio.get(), &raw);
        const std::string theirs(raw, static_cast<std::size_t>(n));
        const std::string ours = codec::pem_encode("CERTIFICATE REQUEST", data).value();
        // OpenSSL ends lines with a line feed here while pem_encode defaults to CR LF, so only the
        // line ends are evened out before comparing.
        EXPECT_EQ(to_lf(ours), theirs);
        auto block = codec::pem_decode(theirs);
        ASSERT_TRUE(block) << block.error().description();
        EXPECT_EQ(block->label, "CERTIFICATE REQUEST");
        EXPECT_EQ(codec::Bytes(block->bytes.begin(), block->bytes.end()), data);
    }
}

TEST(Pem, ReadsTheFirstBlockTolerantOfLineEndsAndSurroundingText) {
    // All four hold the bytes 1 to 4. Between them they cover a body split over lines, a missing
    // final line end, mixed line ends, blanks at line ends, text around the block, and a second
    // block that must be left unread.
    const std::string_view kCases[] = {
        "-----BEGIN DATA-----\r\nAQID\r\nBA==\r\n-----END DATA-----\r\n",
        "-----BEGIN DATA-----\nAQIDBA==\n-----END DATA-----",
        "leading text\nmore\n-----BEGIN DATA-----\nAQID \t\nBA==\r\n-----END DATA-----  \nafter\n",
        "-----BEGIN DATA-----\nAQIDBA==\n-----END DATA-----\n-----BEGIN OTHER-----\nAA==\n-----END OTHER-----\n",
    };
    for (const auto text : kCases) {
        SCOPED_TRACE(std::string(text));
        auto block = codec::pem_decode(text);
        ASSERT_TRUE(block) << block.error().description();
        EXPECT_EQ(block->label, "DATA");
        EXPECT_EQ(codec::Bytes(block->bytes.begin(), block->bytes.end()), (codec::Bytes{1, 2, 3, 4}));
    }
    // A block without a body is valid and gives no bytes, matching what pem_encode writes for
    // empty data.
    auto empty = codec::pem_decode("-----BEGIN PUBLIC KEY-----\r\n-----END PUBLIC KEY-----\r\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
}

TEST(Pem, RefusesMalformedBlocks) {
    struct Case {
        std::string_view name, text;
        ErrorKind kind;
    };
    // Every text breaks one rule, and the kind shows which check caught it. In "AR==" the R stands
    // for 17, binary 010001: its low four bits belong to no byte and must be zero, as they are in
    // "AQ==". "AQI" lacks its padding, so its length is not a multiple of four. Header fields are
    // not supported: their hyphen is refused as a body character.
    const Case kCases[] = {
        {"plain Base64", "AQIDBA==", ErrorKind::PemNotFound},
        {"empty text", "", ErrorKind::PemNotFound},
        {"BEGIN not at a line start", "x-----BEGIN DATA-----\nAA==\n-----END DATA-----\n", ErrorKind::PemNotFound},
        {"BEGIN prefix alone", "-----BEGIN \r\n", ErrorKind::PemMalformedBoundary},
        {"BEGIN without dashes", "-----BEGIN DATA\nAA==\n-----END DATA-----\n", ErrorKind::PemMalformedBoundary},
        {"END without dashes", "-----BEGIN DATA-----\nAA==\n-----END DATA\n", ErrorKind::PemMalformedBoundary},
        {"label with double space", "-----BEGIN A  B-----\nAA==\n-----END A  B-----\n", ErrorKind::PemInvalidLabel},
        {"label with leading space", "-----BEGIN  AB-----\nAA==\n-----END  AB-----\n", ErrorKind::PemInvalidLabel},
        {"no END line", "-----BEGIN DATA-----\nAA==\n", ErrorKind::PemMissingEnd},
        {"BEGIN line alone", "-----BEGIN DATA-----", ErrorKind::PemMissingEnd},
        {"END label differs", "-----BEGIN DATA-----\nAA==\n-----END OTHER-----\n", ErrorKind::PemLabelMismatch},
        {"nested BEGIN", "-----BEGIN A-----\n-----BEGIN B-----\nAA==\n-----END B-----\n-----END A-----\n",
         ErrorKind::PemMalformedBoundary},
        {"header fields", "-----BEGIN DATA-----\nProc-Type: 4,ENCRYPTED\n\nAA==\n-----END DATA-----\n",
         ErrorKind::InvalidCharacter},
        {"inner space in body", "-----BEGIN DATA-----\nAQ ID\n-----END DATA-----\n", ErrorKind::InvalidCharacter},
        {"padding inside body", "-----BEGIN DATA-----\nAQ==\nAQ==\n-----END DATA-----\n", ErrorKind::InvalidPadding},
        {"non-canonical bits", "-----BEGIN DATA-----\nAR==\n-----END DATA-----\n", ErrorKind::NonCanonicalBits},
        {"truncated body", "-----BEGIN DATA-----\nAQI\n-----END DATA-----\n", ErrorKind::InvalidLength},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto result = codec::pem_decode(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().description();
    }
}

TEST(Pem, BodyErrorOffsetPointsIntoTheText) {
    // The BEGIN line takes 21 characters and "AQID" with its line feed 5 more, so '*' is at offset
    // 27 of the text. Counted in the joined Base64 alone it would be 5, which is not what callers
    // get.
    const std::string text = "-----BEGIN DATA-----\nAQID\nB*==\n-----END DATA-----\n";
    auto result = codec::pem_decode(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidCharacter);
    ASSERT_TRUE(result.error().offset);
    EXPECT_EQ(text[*result.error().offset], '*');
}

TEST(Pem, ExpectNamesBothLabels) {
    const std::string text = codec::pem_encode("PRIVATE KEY", codec::Bytes{1, 2}).value();
    EXPECT_EQ(codec::pem_decode_expect(text, "PRIVATE KEY").value().size(), 2u);
    auto wrong = codec::pem_decode_expect(text, "PUBLIC KEY");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::PemUnexpectedLabel);
    EXPECT_EQ(wrong.error().message, "expected PEM label \"PUBLIC KEY\", found \"PRIVATE KEY\"");
}

TEST(Pem, LabelRules) {
    // An empty label is allowed, and single spaces or hyphens may stand between other characters.
    for (const auto label : {"", "CERTIFICATE", "X509 CRL", "NEW-CERT", "A"}) EXPECT_TRUE(codec::is_valid_pem_label(label)) << label;
    // Refused are a separator at either end, two in a row, control characters and bytes outside
    // ASCII.
    for (const auto label : {" A", "A ", "A--B", "-A", "A\tB", "A\x80"}) EXPECT_FALSE(codec::is_valid_pem_label(label)) << label;
}

TEST(Pem, EachBlockInOrderUntilTheVisitorStops) {
    const std::string first = codec::pem_encode("CERTIFICATE", codec::Bytes{1}).value();
    const std::string second = codec::pem_encode("PRIVATE KEY", codec::Bytes{2, 3}, codec::LineEnding::Lf).value();
    const std::string broken = "-----BEGIN X-----\n*\n-----END X-----\n";
    std::vector<std::string> labels;
    // The label is recorded before the answer is given, so the block that stops the reading is
    // itself in the list.
    const auto collect = [&](codec::PemBlock&& block) {
        labels.push_back(block.label);
        return block.label != "PRIVATE KEY";
    };
    // Text between blocks is skipped; a bad block after the visitor stopped is never read.
    ASSERT_TRUE(codec::pem_decode_each("intro\n" + first + "between\n" + second + broken, collect));
    EXPECT_EQ(labels, (std::vector<std::string>{"CERTIFICATE", "PRIVATE KEY"}));
    labels.clear();
    // Blocks are handed over as they are read: the first has already reached the visitor when the
    // broken one fails, and the third is not reached.
    auto failed = codec::pem_decode_each(first + broken + second, collect);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::InvalidCharacter);
    EXPECT_EQ(labels, std::vector<std::string>{"CERTIFICATE"});
    // Finding no block is a success here, whereas pem_decode reports PemNotFound.
    EXPECT_TRUE(codec::pem_decode_each("no blocks", collect));
}

}  // namespace
