/*
 * Wraps the container entries of an SKF function table, so that callers get name lists, handles,
 * container types, and keys and certificates as base64 text. Container names first become
 * zero-terminated text, and a name that cannot is refused before the token is called. Exporting a
 * public key asks for the container type first, because the type decides which blob layout to
 * read. Handles from create_container and open_container are plain values that nothing here
 * closes, so the caller passes them to close_container.
 */
#include "vekta/skf/container.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "skf/conventions.hpp"

namespace vekta {
namespace {

// When the size query of export_certificate answers with one of these codes, the result is empty
// text instead of an error. The same codes from the second call are still errors.
constexpr std::array<ULONG, 2> kNoCertificate = {SAR_FAIL, SAR_CERTNOTFOUNTERR};

// The blob of the container's key as the type says, read in two calls of exactly its size.
template <class Blob>
UkeyResult<PublicKeyBlob> read_public_key_blob(const SkfContainer& table, HCONTAINER container, BOOL flag,
                                               std::string_view kind) {
    ULONG reported = 0;
    if (auto ok = check_skf_result(table.export_public_key(container, flag, nullptr, &reported)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // The second call writes into a fixed struct, so the size must match exactly: a longer key
    // would run past it and a shorter one would leave its tail zero.
    if (reported != sizeof(Blob)) {
        return tl::unexpected(UkeyError::invalid_parameter(
            fmt::format("{} 公钥 blob 长度异常: 期望 {} 字节, 实际 {} 字节", kind, sizeof(Blob), reported)));
    }
    Blob blob;
    // Bytes the driver leaves unwritten come out as zero instead of old stack contents.
    std::memset(&blob, 0, sizeof(blob));
    ULONG length = sizeof(Blob);
    if (auto ok = check_skf_result(table.export_public_key(container, flag, reinterpret_cast<BYTE*>(&blob), &length));
        !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return PublicKeyBlob(blob);
}

}  // namespace

UkeyResult<std::vector<std::string>> enum_container(const SkfContainer& table, HAPPLICATION application) {
    return skf::read_name_list([&](BYTE* buffer, ULONG* size) {
        return table.enum_container(application, reinterpret_cast<LPSTR>(buffer), size);
    });
}

UkeyResult<HCONTAINER> create_container(const SkfContainer& table, HAPPLICATION application,
                                        std::string_view container_name) {
    // The buffer behind get() belongs to name, which must outlive the table call; read_handle runs
    // the lambda before it returns, so it does.
    auto name = skf::CText::from(container_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return skf::read_handle([&](HANDLE* out) { return table.create_container(application, name->get(), out); });
}

UkeyResult<void> delete_container(const SkfContainer& table, HAPPLICATION application,
                                  std::string_view container_name) {
    auto name = skf::CText::from(container_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return check_skf_result(table.delete_container(application, name->get()));
}

UkeyResult<HCONTAINER> open_container(const SkfContainer& table, HAPPLICATION application,
                                      std::string_view container_name) {
    auto name = skf::CText::from(container_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return skf::read_handle([&](HANDLE* out) { return table.open_container(application, name->get(), out); });
}

UkeyResult<void> close_container(const SkfContainer& table, HCONTAINER container) {
    return check_skf_result(table.close_container(container));
}

UkeyResult<ContainerType> get_container_type(const SkfContainer& table, HCONTAINER container) {
    ULONG type = 0;
    if (auto ok = check_skf_result(table.get_container_type(container, &type)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // The range is checked before the cast: 0, 1 and 2 pass, and 3 is refused, so no value above 2
    // becomes a ContainerType.
    if (type > 2) return tl::unexpected(UkeyError::invalid_parameter(fmt::format("Unknown container type: {}", type)));
    return static_cast<ContainerType>(type);
}

UkeyResult<std::string> export_public_key(const SkfContainer& table, HCONTAINER container, bool sign_flag) {
    auto type = get_container_type(table, container);
    if (!type) return tl::unexpected(std::move(type.error()));
    const BOOL flag = skf::flag_of(sign_flag);
    // The result starts as the empty-container error and keeps it unless one of the two branches
    // below replaces it.
    UkeyResult<PublicKeyBlob> blob = tl::unexpected(UkeyError::invalid_parameter("容器为空，未生成密钥对"));
    if (*type == ContainerType::Rsa) blob = read_public_key_blob<RSAPUBLICKEYBLOB>(table, container, flag, "RSA");
    if (*type == ContainerType::Ecc) blob = read_public_key_blob<ECCPUBLICKEYBLOB>(table, container, flag, "ECC");
    if (!blob) return tl::unexpected(std::move(blob.error()));
    return public_key_blob_to_base64(*blob);
}

UkeyResult<std::string> export_certificate(const SkfContainer& table, HCONTAINER container, bool sign_flag) {
    const BOOL flag = skf::flag_of(sign_flag);
    auto read = skf::read_two_calls(
        [&](BYTE* buffer, ULONG* length) { return table.export_certificate(container, flag, buffer, length); },
        kNoCertificate);
    if (!read) return tl::unexpected(std::move(read.error()));
    // The second call may report a different length than the first. With a buffer of 1000 bytes, a
    // reported 900 encodes 900 and a reported 1200 encodes 1000.
    const auto size = std::min<std::size_t>(read->reported, read->buffer.size());
    return codec::base64_encode(codec::ByteView(read->buffer).first(size));
}

UkeyResult<void> import_certificate(const SkfContainer& table, HCONTAINER container, bool sign_flag,
                                    std::string_view certificate_base64) {
    // Only the base64 is checked here; the decoded bytes go to the token as they are.
    auto der = codec::base64_decode(certificate_base64);
    if (!der) return tl::unexpected(UkeyError::invalid_parameter("certificate base64 解码失败"));
    return check_skf_result(
        table.import_certificate(container, skf::flag_of(sign_flag), der->data(), skf::length_of(*der)));
}

}  // namespace vekta
