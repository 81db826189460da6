#pragma once
// Calls through a driver's file table (SkfFile), on the files of an open application.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// The owned form of FILEATTRIBUTE.
struct FileAttribute {
    std::string file_name;
    std::uint32_t file_size = 0;
    std::uint32_t read_rights = 0;
    std::uint32_t write_rights = 0;
    friend bool operator==(const FileAttribute&, const FileAttribute&) = default;
};

// The most bytes one read may ask for; more is refused before anything is allocated.
inline constexpr std::uint32_t kMaxReadFileSize = 16 * 1024 * 1024;

UkeyResult<std::vector<std::string>> enum_files(const SkfFile& table, HAPPLICATION application);
// The name is the FileName bytes up to the first NUL (all 32 without one), invalid UTF-8 replaced.
UkeyResult<FileAttribute> get_file_info(const SkfFile& table, HAPPLICATION application, std::string_view file_name);
UkeyResult<void> create_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                             std::uint32_t file_size, std::uint32_t read_rights, std::uint32_t write_rights);
UkeyResult<void> delete_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name);
// Base64 of at most `size` bytes from `offset`. A size above kMaxReadFileSize is InvalidParameter
// "size 超过上限 16777216" without a call.
UkeyResult<std::string> read_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                                  std::uint32_t offset, std::uint32_t size);
// `data_base64` is decoded first ("data base64 解码失败"), before the name is looked at.
UkeyResult<void> write_file(const SkfFile& table, HAPPLICATION application, std::string_view file_name,
                            std::uint32_t offset, std::string_view data_base64);

}  // namespace vekta
