// DER reader: never crashes or recurses on input depth. Input that validates is walked element by
// element with the reader while the writer rebuilds it; DER being canonical, the rebuild must give the
// same bytes, and each universal value read must write back to the same contents.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/der.hpp"

namespace {

namespace der = codec::der;
namespace tags = codec::der::tags;

[[noreturn]] void fail() { std::abort(); }

// Writes the value of a universal primitive again from what its typed reader returned.
void rewrite_value(const der::Tlv& tlv, der::Writer& out) {
    der::Reader one(tlv.encoded);
    const der::Tag tag = tlv.tag;
    if (tag == tags::Boolean) return out.write_boolean(one.read_boolean().value());
    if (tag == tags::Integer) return out.write_integer(one.read_integer().value());
    if (tag == tags::BitString) {
        const auto bits = one.read_bit_string().value();
        return out.write_bit_string(bits.bytes, bits.unused_bits);
    }
    if (tag == tags::Null) {
        if (!one.read_null()) fail();
        return out.write_null();
    }
    if (tag == tags::ObjectIdentifier) {
        const auto oid = one.read_oid().value();
        const auto again = der::Oid::from_text(oid.to_text());
        if (!again || *again != oid) fail();
        return out.write_oid(*again);
    }
    if (tag == tags::Utf8String || tag == tags::PrintableString || tag == tags::Ia5String ||
        tag == tags::T61String || tag == tags::BmpString || tag == tags::UniversalString) {
        const auto text = one.read_string(tag).value();
        der::Writer probe;
        probe.write_string(tag, text);
        // A UniversalString may hold characters outside the BMP-only types but always writes back.
        if (!probe.finish()) fail();
        return out.write_string(tag, text);
    }
    if (tag == tags::UtcTime || tag == tags::GeneralizedTime) {
        const auto time = one.read_time().value();
        const auto& v = time.value;
        // The writer drops fraction digits past nanoseconds and trailing zeros; only exact forms compare.
        const bool exact = v.fraction_digits == 0 || (v.fraction_digits <= 9 && tlv.content[tlv.content.size() - 2] != '0');
        if (exact) return out.write_time(time.kind, v);
    }
    out.write_tlv(tag, tlv.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const codec::ByteView input(data, size);
    // A small budget keeps the fuzzer's deep inputs cheap; depth handling is the same at any budget.
    const der::ReaderOptions options{32};
    const auto valid = der::validate(input, options, der::TrailingData::Ignore);

    // Walk whatever comes, valid or not, with an explicit stack, as a schema-less decoder would.
    struct Level {
        der::Reader reader;
        der::Writer::Mark mark;
    };
    der::Reader top(input, options);
    der::Writer writer;
    std::vector<Level> stack;
    bool complete = true;
    auto visit = [&](der::Reader& parent) {
        auto tlv = parent.read_tlv();
        if (!tlv) return false;
        if (!tlv->tag.constructed()) {
            // Lossy text is always valid UTF-8, and equals the strict text whenever that exists.
            const auto lossy = der::string_to_utf8_lossy(tlv->tag, tlv->content);
            const codec::ByteView lossy_bytes(reinterpret_cast<const std::uint8_t*>(lossy.data()), lossy.size());
            if (!der::string_to_utf8(tags::Utf8String, lossy_bytes)) fail();
            if (auto strict = der::string_to_utf8(tlv->tag, tlv->content); strict && *strict != lossy) fail();
            if (tlv->tag.tag_class == der::TagClass::Universal && valid) {
                rewrite_value(*tlv, writer);
            } else {
                writer.write_tlv(tlv->tag, tlv->content);
            }
            return true;
        }
        auto child = parent.enter_tlv(*tlv);
        if (!child) return false;
        const auto mark = writer.begin(tlv->tag);
        stack.push_back(Level{std::move(*child), mark});
        return true;
    };
    complete = visit(top);
    while (complete && !stack.empty()) {
        if (stack.back().reader.at_end()) {
            writer.end(stack.back().mark);
            stack.pop_back();
            continue;
        }
        complete = visit(stack.back().reader);
    }
    if (valid && !complete) fail();  // the walk and validate() must agree
    if (!complete) return 0;

    const std::size_t consumed = size - top.remaining();
    auto rebuilt = writer.finish();
    if (valid) {
        if (!rebuilt) fail();
        if (rebuilt->size() != consumed || !std::equal(rebuilt->begin(), rebuilt->end(), data)) fail();
    }
    // read_single agrees with the reader on where the first element ends.
    auto single = der::read_single(input);
    if (!single || single->encoded.size() != consumed) fail();
    return 0;
}
