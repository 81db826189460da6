// Devices: listing, connecting, device information, random numbers and the device-event wait.

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "call.hpp"

using namespace softskf;

// With bPresent nonzero only present devices are listed; with zero, absent ones are too. For a
// present A and an absent B the results are A, and A with B.
extern "C" ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return run_export("SKF_EnumDev", [&](Call& call) {
        call.flag(bPresent);
        call.output(szNameList);
        return call.run([&] {
            // The views borrow the names held by the devices, so the list must be written out
            // before the model can change.
            std::vector<std::string_view> names;
            for (const auto& device : call.token().model.devices) {
                if (device->present || !bPresent) names.push_back(device->name);
            }
            return write_name_list(names, szNameList, pulSize);
        });
    });
}

// Starts a chain of handles, so there is no parent handle to resolve and the name is read
// directly. It is read before phDev is tested, so a bad name is the error reported when both are
// wrong.
extern "C" ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return run_export("SKF_ConnectDev", [&](Call& call) {
        call.name(szName);
        return call.run([&]() -> ULONG {
            auto name = read_name(szName);
            if (!name) return name.error();
            if (!phDev) return SAR_INVALIDPARAMERR;
            auto device = call.token().find_device(*name);
            // An unknown name and a known but absent device give the same answer.
            if (!device || !device->present) return SAR_DEVICE_REMOVED;
            Handle handle;
            handle.kind = HandleKind::Device;
            handle.device = device;
            // Ties the handle to the device's generation at the moment of connecting.
            handle.generation = device->generation;
            *phDev = call.token().open(std::move(handle));
            call.record().handles.push_back(handle_id(*phDev));
            return SAR_OK;
        });
    });
}

extern "C" ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return run_export("SKF_DisConnectDev", [&](Call& call) {
        call.handle(hDev);
        return call.run([&] { return call.token().close(hDev, HandleKind::Device); });
    });
}

extern "C" ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return run_export("SKF_GetDevInfo", [&](Call& call) {
        call.handle(hDev);
        return call.run([&]() -> ULONG {
            if (!pDevInfo) return SAR_INVALIDPARAMERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved& device) {
                // Copies a whole DEVINFO whatever the size of the stored data, so the device's
                // info must hold at least that many bytes.
                std::memcpy(pDevInfo, device.device->info.data(), sizeof(DEVINFO));
                return SAR_OK;
            });
        });
    });
}

// A null buffer is allowed when the length is zero. The handle is still resolved in that case, so
// a bad handle is reported even when no bytes are asked for.
extern "C" ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return run_export("SKF_GenRandom", [&](Call& call) {
        call.handle(hDev);
        call.length(ulRandomLen);
        return call.run([&]() -> ULONG {
            if (!pbRandom && ulRandomLen > 0) return SAR_INVALIDPARAMERR;
            if (ulRandomLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved&) {
                if (ulRandomLen == 0) return SAR_OK;
                // RAND_bytes takes an int, so the bound checked above must stay within int range
                // for this cast to keep the value.
                return RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) == 1 ? SAR_OK : SAR_GENRANDERR;
            });
        });
    });
}

// Blocks with the mutex released until an event is queued (handed over oldest first) or a cancel
// arrives; a cancel made while no wait was running ends the next wait at once. While the control
// interface holds the wait, cancels are remembered but do not end it. An event whose name does not
// fit the buffer is answered once with the size it needs and dropped: a caller with a fixed buffer
// would otherwise meet it at the head of the queue for ever.
extern "C" ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    return run_export("SKF_WaitForDevEvent", [&](Call& call) {
        if (pulDevNameLen) call.length(*pulDevNameLen);
        call.output(szDevName);
        return call.run([&]() -> ULONG {
            // The name buffer is mandatory here, so a caller cannot ask for the size alone with a
            // null pointer.
            if (!szDevName || !pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
            Token& token = call.token();
            // A cancel counts against this wait only if the generation moves past this snapshot.
            // The second copy, noted, tracks which cancels have already been counted as ignored
            // while the wait is held.
            const std::uint64_t generation = token.cancel_generation;
            std::uint64_t noted = generation;
            ++token.waiters;
            // Lowers the count on every way out. A count left too high would make
            // SKF_CancelWaitForDevEvent bump the generation with nobody waiting, and the next wait
            // would take its snapshot after that and miss the cancel.
            struct Leave {
                Token& token;
                ~Leave() { --token.waiters; }
            } leave{token};
            for (;;) {
                // Tested before the queue, so events still queued are not handed out once closing
                // has begun.
                if (token.closing) return SAR_NOT_EVENTERR;
                if (!token.events.empty()) {
                    const Event& event = token.events.front();
                    // The terminator is not counted. For a five-character name, a length of 4 is
                    // too small and becomes 5, a length of 5 takes the name without a terminator,
                    // and 6 leaves room for one.
                    if (event.name.size() > *pulDevNameLen) {
                        *pulDevNameLen = static_cast<ULONG>(event.name.size());
                        token.events.erase(token.events.begin());
                        return SAR_BUFFER_TOO_SMALL;
                    }
                    std::copy(event.name.begin(), event.name.end(), szDevName);
                    // The length returned next is the event's reported_length when one is set, and
                    // otherwise the name's real size.
                    if (event.name.size() < *pulDevNameLen) szDevName[event.name.size()] = '\0';
                    *pulDevNameLen = event.reported_length.value_or(static_cast<ULONG>(event.name.size()));
                    *pulEvent = event.kind;
                    call.record().names.push_back(event.name);
                    call.flag(event.kind);
                    // Must come after the last use of event, which refers to the element being
                    // erased.
                    token.events.erase(token.events.begin());
                    return SAR_OK;
                }
                // Only noted moves here, not generation. If the snapshot is 3 and a cancel makes
                // it 4 during the hold, the wait goes on, but ends once the hold is lifted because
                // 4 still differs from 3.
                if (token.wait_held) {
                    if (token.cancel_generation != noted) {
                        ++token.ignored_cancels;
                        noted = token.cancel_generation;
                    }
                } else {
                    if (token.cancel_generation != generation) return SAR_NOT_EVENTERR;
                    // Clearing the flag makes a kept cancel end one wait only. The queue is looked
                    // at first, so a waiting event is delivered and the cancel stays for a later
                    // pass.
                    if (token.kept_cancel) {
                        token.kept_cancel = false;
                        return SAR_NOT_EVENTERR;
                    }
                }
                // There is no predicate, so a wake-up proves nothing by itself; the loop tests
                // every condition again.
                token.changed.wait(call.lock());
            }
        });
    });
}

// With waits running, the new generation ends each one that is not held. With none, a flag is
// kept, so two cancels in a row still end just one later wait.
extern "C" ULONG SKF_CancelWaitForDevEvent(void) {
    return run_export("SKF_CancelWaitForDevEvent", [&](Call& call) {
        return call.run([&] {
            Token& token = call.token();
            if (token.waiters > 0) {
                ++token.cancel_generation;
            } else {
                token.kept_cancel = true;
            }
            // All waiters are woken, since each has to compare the generation with its own
            // snapshot.
            token.changed.notify_all();
            return SAR_OK;
        });
    });
}

SOFTSKF_CHECK_EXPORT(SKF_EnumDev);
SOFTSKF_CHECK_EXPORT(SKF_ConnectDev);
SOFTSKF_CHECK_EXPORT(SKF_DisConnectDev);
SOFTSKF_CHECK_EXPORT(SKF_GetDevInfo);
SOFTSKF_CHECK_EXPORT(SKF_GenRandom);
SOFTSKF_CHECK_EXPORT(SKF_WaitForDevEvent);
SOFTSKF_CHECK_EXPORT(SKF_CancelWaitForDevEvent);
