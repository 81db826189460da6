// Containers and their certificates.

#include <algorithm>

#include "call.hpp"

using namespace softskf;

namespace {

// Compares names byte for byte, so case matters, and gives null when nothing matches. The result
// is a shared pointer of its own, so the container stays alive for the caller even if it later
// leaves the application's list.
std::shared_ptr<Container> find_container(const Application& application, std::string_view name) {
    for (const auto& container : application.containers) {
        if (container->name == name) return container;
    }
    return nullptr;
}

// Builds the handle that SKF_OpenContainer and SKF_CreateContainer both return. The generation is
// copied from the application's handle, not read afresh from the device, so the container handle
// belongs to the same generation as the handle it was opened through.
HCONTAINER open_container(Call& call, const Resolved& application, std::shared_ptr<Container> container) {
    Handle handle;
    handle.kind = HandleKind::Container;
    handle.parent = application.id;
    handle.device = application.device;
    handle.generation = application.handle->generation;
    handle.application = application.application;
    handle.container = std::move(container);
    HCONTAINER opened = call.token().open(std::move(handle));
    // The new handle does not exist when the export notes its arguments, so it is added to the
    // call here, after the application's handle.
    call.handle(opened);
    return opened;
}

// Any nonzero flag selects the signing slot and zero the encryption slot. Returning a reference to
// the optional lets SKF_ImportCertificate assign through it and SKF_ExportCertificate test whether
// the slot is filled.
std::optional<codec::Bytes>& certificate_of(Container& container, BOOL sign_flag) {
    return sign_flag ? container.sign_certificate : container.encrypt_certificate;
}

}  // namespace

// Only the size pointer is required here; a null name buffer is passed on to write_names_of
// together with the size.
extern "C" ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return run_export("SKF_EnumContainer", [&](Call& call) {
        call.handle(hApplication);
        call.output(szContainerName);
        return call.run([&]() -> ULONG {
            if (!pulSize) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) {
                return write_names_of(application.application->containers, szContainerName, pulSize);
            });
        });
    });
}

// Writes the output handle only on success, so a caller must not read it after an error. An
// unknown name gives SAR_FAIL.
extern "C" ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run_export("SKF_OpenContainer", [&](Call& call) {
        call.handle(hApplication);
        call.name(szContainerName);
        return call.run([&]() -> ULONG {
            if (!phContainer) return SAR_INVALIDPARAMERR;
            return call.with_name(hApplication, HandleKind::Application, szContainerName,
                                  [&](const Resolved& application, std::string_view name) {
                auto container = find_container(*application.application, name);
                if (!container) return SAR_FAIL;
                *phContainer = open_container(call, application, std::move(container));
                return SAR_OK;
            });
        });
    });
}

// Adds an empty container to the application and opens it in the same call, so no separate
// SKF_OpenContainer is needed. The checks run in a fixed order: output pointer, application and
// name, login, duplicate name, room.
extern "C" ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run_export("SKF_CreateContainer", [&](Call& call) {
        call.handle(hApplication);
        call.name(szContainerName);
        return call.run([&]() -> ULONG {
            if (!phContainer) return SAR_INVALIDPARAMERR;
            return call.with_name(hApplication, HandleKind::Application, szContainerName,
                                  [&](const Resolved& application, std::string_view name) {
                if (!call.token().user_logged_in(application)) return SAR_USER_NOT_LOGGED_IN;
                auto& containers = application.application->containers;
                // Names must be unique within an application, as the lookups stop at the first
                // match. This test precedes the count, so a name already in use gives SAR_FAIL
                // even when the application is full.
                if (find_container(*application.application, name)) return SAR_FAIL;
                // With kMaxContainers - 1 containers present one more is accepted; the call after
                // that is refused.
                if (containers.size() >= kMaxContainers) return SAR_REACH_MAX_CONTAINER_COUNT;
                auto container = std::make_shared<Container>();
                container->name = std::string(name);
                // The list takes a copy of the pointer before the original is moved into the
                // handle, so both share one object. Moving first would put a null pointer in the
                // list, which the name lookups dereference.
                containers.push_back(container);
                *phContainer = open_container(call, application, std::move(container));
                return SAR_OK;
            });
        });
    });
}

// Removes the container from the application's list, with the keys and certificates it holds, and
// needs a logged-in user.
extern "C" ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return run_export("SKF_DeleteContainer", [&](Call& call) {
        call.handle(hApplication);
        call.name(szContainerName);
        return call.run([&]() -> ULONG {
            return call.with_name(hApplication, HandleKind::Application, szContainerName,
                                  [&](const Resolved& application, std::string_view name) {
                if (!call.token().user_logged_in(application)) return SAR_USER_NOT_LOGGED_IN;
                auto& containers = application.application->containers;
                // Searches by iterator instead of calling find_container, because erase needs the
                // position and not the pointer.
                auto it = std::find_if(containers.begin(), containers.end(),
                                       [&](const auto& container) { return container->name == name; });
                if (it == containers.end()) return SAR_FAIL;
                // Drops the list's share of ownership only. A handle opened earlier has its own
                // shared pointer, so the object lives on until that is released.
                containers.erase(it);
                return SAR_OK;
            });
        });
    });
}

// Passes the expected kind along with the handle, as SKF_DisConnectDev does for devices.
extern "C" ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return run_export("SKF_CloseContainer", [&](Call& call) {
        call.handle(hContainer);
        return call.run([&] { return call.token().close(hContainer, HandleKind::Container); });
    });
}

// Reports the stored type, which key generation and key import set to ECC or RSA. Importing a
// certificate does not change it.
extern "C" ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return run_export("SKF_GetContainerType", [&](Call& call) {
        call.handle(hContainer);
        return call.run([&]() -> ULONG {
            if (!pulContainerType) return SAR_INVALIDPARAMERR;
            return call.with(hContainer, HandleKind::Container, [&](const Resolved& container) {
                *pulContainerType = container.container->type;
                return SAR_OK;
            });
        });
    });
}

// Stores the certificate as opaque bytes: it is neither parsed here nor compared with the
// container's keys. A certificate already in the chosen slot is replaced.
extern "C" ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return run_export("SKF_ImportCertificate", [&](Call& call) {
        call.handle(hContainer);
        call.flag(bSignFlag);
        call.length(ulCertLen);
        return call.run([&]() -> ULONG {
            if (!pbCert) return SAR_INVALIDPARAMERR;
            // A length of exactly kMaxObjectSize is accepted; zero is refused, so a filled slot is
            // never an empty byte string.
            if (ulCertLen == 0 || ulCertLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with_login(hContainer, [&](Container& container) {
                // The bytes are copied, so the caller may reuse its buffer as soon as the call
                // returns.
                certificate_of(container, bSignFlag) = codec::Bytes(pbCert, pbCert + ulCertLen);
                return SAR_OK;
            });
        });
    });
}

// Goes through call.with where the import uses with_login, as it only reads the slot.
extern "C" ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return run_export("SKF_ExportCertificate", [&](Call& call) {
        call.handle(hContainer);
        call.flag(bSignFlag);
        // The null test is needed here because this runs before the body below rejects a null
        // length pointer.
        if (pulCertLen) call.length(*pulCertLen);
        call.output(pbCert);
        return call.run([&]() -> ULONG {
            if (!pulCertLen) return SAR_INVALIDPARAMERR;
            return call.with(hContainer, HandleKind::Container, [&](const Resolved& container) {
                const auto& certificate = certificate_of(*container.container, bSignFlag);
                // An empty slot is reported before any size handling, so asking for the size of an
                // absent certificate gives this error and not a length of zero.
                if (!certificate) return SAR_CERTNOTFOUNTERR;
                return write_bytes(*certificate, pbCert, pulCertLen);
            });
        });
    });
}

SOFTSKF_CHECK_EXPORT(SKF_EnumContainer);
SOFTSKF_CHECK_EXPORT(SKF_OpenContainer);
SOFTSKF_CHECK_EXPORT(SKF_CreateContainer);
SOFTSKF_CHECK_EXPORT(SKF_DeleteContainer);
SOFTSKF_CHECK_EXPORT(SKF_CloseContainer);
SOFTSKF_CHECK_EXPORT(SKF_GetContainerType);
SOFTSKF_CHECK_EXPORT(SKF_ImportCertificate);
SOFTSKF_CHECK_EXPORT(SKF_ExportCertificate);
