/*
 * Turns file operations on a token application into calls through the SkfFile table. File names
 * are first converted to CText, and a name that fails there ends the call before the driver is
 * reached; driver codes become UkeyResult errors. File content crosses this interface as base64
 * text, while the driver sees raw bytes.
 */
#include "vekta/skf/file.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "codec/utf8.hpp"
#include "skf/conventions.hpp"

namespace vekta {

UkeyResult<std::vector<std::string>> enum_files(const SkfFile& table, HAPPLICATION application) {
    return skf::read_name_list([&](BYTE* buffer, ULONG* size) {
        return table.enum_files(application, reinterpret_cast<LPSTR>(buffer), size);
    });
}

UkeyResult<FileAttribute> get_file_info(const SkfFile& table, HAPPLICATION application, std::string_view file_name) {
    auto name = skf::CText::from(file_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    FILEATTRIBUTE attribute;
    // Cleared first, so a field the driver leaves untouched reads as zero and an untouched name as
    // empty.
    std::memset(&attribute, 0, sizeof(attribute));
    if (auto ok = check_skf_result(table.get_file_info(application, name->get(), &attribute)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // The view spans the whole fixed array, so the search for the terminator stays inside it. Text
    // after the first NUL is dropped; with no NUL, find gives npos and substr keeps the full
    // array.
    const std::string_view stored(attribute.FileName, sizeof(attribute.FileName));
    return FileAttribute{codec::utf8_lossy(stored.substr(0, stored.find('\0'))), attribute.FileSize,
                         attribute.ReadRights, attribute.WriteRights};
}

UkeyResult<void> create_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                             std::uint32_t file_size, std::uint32_t read_rights, std::uint32_t write_rights) {
    auto name = skf::CText::from(file_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return check_skf_result(table.create_file(application, name->get(), file_size, read_rights, write_rights));
}

UkeyResult<void> delete_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name) {
    auto name = skf::CText::from(file_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return check_skf_result(table.delete_file(application, name->get()));
}

UkeyResult<std::string> read_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                                  std::uint32_t offset, std::uint32_t size) {
    // The buffer is allocated before the call: bound it first.
    if (size > kMaxReadFileSize) {
        return tl::unexpected(UkeyError::invalid_parameter(fmt::format("size 超过上限 {}", kMaxReadFileSize)));
    }
    auto name = skf::CText::from(file_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    // The same size is both the buffer's capacity and the count asked of the driver, so the
    // request can't exceed the room.
    auto data = skf::read_fixed(size, [&](BYTE* buffer, ULONG* length) {
        return table.read_file(application, name->get(), offset, size, buffer, length);
    });
    if (!data) return tl::unexpected(std::move(data.error()));
    return codec::base64_encode(*data);
}

UkeyResult<void> write_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                            std::uint32_t offset, std::string_view data_base64) {
    // Decoded before the name is converted, so when both are bad the data error is the one
    // reported. The length sent below counts decoded bytes: "AAAA" writes 3 bytes, not 4.
    auto data = codec::base64_decode(data_base64);
    if (!data) return tl::unexpected(UkeyError::invalid_parameter("data base64 解码失败"));
    auto name = skf::CText::from(file_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return check_skf_result(table.write_file(application, name->get(), offset, data->data(), skf::length_of(*data)));
}

}  // namespace vekta
