#pragma once
// Where a device thread records how its session stands, for the dispatcher to read (the thread's
// entry of the device registry, in the sidecar). Each call acts only on the thread's own record, so
// a thread still cleaning up never touches the record of a successor started for the same token.

#include <optional>
#include <string>

namespace talv::server::device_thread {

class SessionRecord {
public:
    virtual ~SessionRecord() = default;
    // The session is set up: its application and its container, if it has one.
    virtual void set_ready(const std::string& app_name, const std::optional<std::string>& container_name) = 0;
    // The set-up failed with `error`.
    virtual void set_failed(const std::string& error) = 0;
    // The thread has cleaned up: the record goes.
    virtual void remove() = 0;
};

}  // namespace talv::server::device_thread
