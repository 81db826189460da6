// Files of an application: fixed-size byte strings created zero-filled, written and read by range.

#include <algorithm>

#include "call.hpp"

using namespace softskf;

namespace {

// Files are stored by value, so the pointer leads into the application's list and can be
// invalidated by adding or removing a file. Use it before the list changes and do not keep it.
File* find_file(Application& application, std::string_view name) {
    for (auto& file : application.files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

// Runs `body` with the application and its named file, or returns why there is none.
template <class Body>
ULONG with_file(Call& call, HAPPLICATION application_handle, const char* file_name, Body&& body) {
    // The lookup and `body` run inside one with_name callback, so the file reference is used while
    // the application is resolved and is not carried out of it. File names have their own length
    // limit, passed as the last argument.
    return call.with_name(
        application_handle, HandleKind::Application, file_name,
        [&](const Resolved& application, std::string_view name) -> ULONG {
            File* file = find_file(*application.application, name);
            if (!file) return SAR_FILE_NOT_EXIST;
            return body(*application.application, *file);
        },
        kMaxFileNameLength);
}

}  // namespace

// Mirrors SKF_EnumContainer: the size pointer is required, and a null list buffer is left to
// write_names_of.
extern "C" ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    return run_export("SKF_EnumFiles", [&](Call& call) {
        call.handle(hApplication);
        call.output(szFileList);
        return call.run([&]() -> ULONG {
            if (!pulSize) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) {
                return write_names_of(application.application->files, szFileList, pulSize);
            });
        });
    });
}

extern "C" ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                ULONG ulWriteRights) {
    return run_export("SKF_CreateFile", [&](Call& call) {
        call.handle(hApplication);
        call.name(szFileName);
        call.length(ulFileSize);
        call.flag(ulReadRights);
        call.flag(ulWriteRights);
        return call.run([&]() -> ULONG {
            return call.with_name(
                hApplication, HandleKind::Application, szFileName,
                [&](const Resolved& application, std::string_view name) {
                    // The name is tested before the size, so an oversized request for an existing
                    // name reports the duplicate.
                    if (find_file(*application.application, name)) return SAR_FILE_ALREADY_EXIST;
                    // Zero passes this test and creates an empty file, which has room for no data,
                    // as SKF_WriteFile does not extend files.
                    if (ulFileSize > kMaxObjectSize) return SAR_NO_ROOM;
                    // The values are matched to File's members by position, so their order must
                    // follow the declaration of File.
                    application.application->files.push_back(
                        File{std::string(name), codec::Bytes(ulFileSize, 0), ulReadRights, ulWriteRights});
                    return SAR_OK;
                },
                kMaxFileNameLength);
        });
    });
}

extern "C" ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return run_export("SKF_DeleteFile", [&](Call& call) {
        call.handle(hApplication);
        call.name(szFileName);
        return call.run([&] {
            return with_file(call, hApplication, szFileName, [&](Application& application, File& file) {
                // Matches by address, so exactly the file that was found is removed. With A, B and
                // C and B to delete, C moves into B's place; from then on `file` no longer refers
                // to B and must not be used.
                std::erase_if(application.files, [&](const File& other) { return &other == &file; });
                return SAR_OK;
            });
        });
    });
}

// Reads up to the end of the file and shortens a request that runs past it. In a 100-byte file,
// offset 90 with size 20 gives 10 bytes, offset 100 gives none, and offset 101 is an error.
extern "C" ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                              BYTE* pbOutData, ULONG* pulOutLen) {
    return run_export("SKF_ReadFile", [&](Call& call) {
        call.handle(hApplication);
        call.name(szFileName);
        call.length(ulOffset);
        call.length(ulSize);
        call.output(pbOutData);
        return call.run([&]() -> ULONG {
            if (!pulOutLen) return SAR_INVALIDPARAMERR;
            return with_file(call, hApplication, szFileName, [&](Application&, File& file) {
                if (ulOffset > file.data.size()) return SAR_INDATALENERR;
                // The check above keeps this subtraction from wrapping below zero. The template
                // argument is spelled out because ULONG and std::size_t may be different types,
                // which std::min would not accept.
                const std::size_t count = std::min<std::size_t>(ulSize, file.data.size() - ulOffset);
                return write_bytes(codec::ByteView(file.data).subspan(ulOffset, count), pbOutData, pulOutLen);
            });
        });
    });
}

// Unlike a read, a write is all or nothing: a range that does not fit entirely is refused and the
// file stays unchanged. In a 100-byte file, offset 90 with size 20 fails, while size 10 fills the
// tail.
extern "C" ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                               ULONG ulSize) {
    return run_export("SKF_WriteFile", [&](Call& call) {
        call.handle(hApplication);
        call.name(szFileName);
        call.length(ulOffset);
        call.length(ulSize);
        return call.run([&]() -> ULONG {
            // A null buffer is accepted with size zero; the copy below then touches nothing.
            if (!pbData && ulSize > 0) return SAR_INVALIDPARAMERR;
            return with_file(call, hApplication, szFileName, [&](Application&, File& file) {
                // The sum is formed in 64 bits. In 32 bits, 0xFFFFFFF0 plus 0x20 would wrap to
                // 0x10 and seem to fit.
                if (static_cast<std::uint64_t>(ulOffset) + ulSize > file.data.size()) return SAR_INDATALENERR;
                std::copy(pbData, pbData + ulSize, file.data.begin() + ulOffset);
                return SAR_OK;
            });
        });
    });
}

SOFTSKF_CHECK_EXPORT(SKF_EnumFiles);
SOFTSKF_CHECK_EXPORT(SKF_CreateFile);
SOFTSKF_CHECK_EXPORT(SKF_DeleteFile);
SOFTSKF_CHECK_EXPORT(SKF_ReadFile);
SOFTSKF_CHECK_EXPORT(SKF_WriteFile);
