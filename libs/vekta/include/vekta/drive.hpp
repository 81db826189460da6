#pragma once
// A `Drive`: one loaded vendor SKF library with its bound function tables and the state of its
// device-event listener. Built only by Drive::create and held through shared holders (the loader's
// result, the registry, the device threads); the tables are immutable and may be read from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "vekta/errors.hpp"
#include "vekta/library.hpp"
#include "vekta/tables.hpp"

namespace vekta {

// What the device-event listener hands to the callback.
struct DeviceEvent {
    enum class Kind { Inserted, Removed };  // SKF event kinds 1 and 2
    Kind kind = Kind::Inserted;
    std::string device_name;
    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

using DeviceEventCallback = std::function<void(DeviceEvent)>;

// The receiver of a Drive's device events, shared with its listener thread.
struct EventCallbackSlot {
    std::mutex mutex;
    std::optional<DeviceEventCallback> callback;
};

class Drive {
    struct Token {};

public:
    // Binds every table from `library` in this order: SkfDevice, SkfApplication, SkfContainer, SkfOps
    // (with the vendor name), SkfFile, SkfAccessControl. The first missing required export fails the
    // whole driver with its SymbolNotFound; what was bound, the name and the handle are released (the
    // library unloads when no other holder remains). Calls nothing in the library but lookups.
    static UkeyResult<std::shared_ptr<Drive>> create(std::string vendor_name, LibraryHandle library);
    // The same with the exports found through `source` (a wrapper around the library's lookup).
    static UkeyResult<std::shared_ptr<Drive>> create(std::string vendor_name, LibraryHandle library,
                                                     const SymbolSource& source);

    Drive(Token, std::string vendor_name, LibraryHandle library, std::shared_ptr<const SkfDevice> device,
          std::shared_ptr<const SkfApplication> application, std::shared_ptr<const SkfContainer> container,
          std::shared_ptr<const SkfOps> crypto, std::shared_ptr<const SkfFile> file,
          std::shared_ptr<const SkfAccessControl> access_control);
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    // Stops the device-event listener first; the members go after it.
    ~Drive();

    const std::string vendor_name;
    const LibraryHandle library;
    const std::shared_ptr<const SkfDevice> skf_device;
    const std::shared_ptr<const SkfApplication> skf_application;
    const std::shared_ptr<const SkfContainer> skf_container;
    const std::shared_ptr<const SkfOps> skf_crypto;
    const std::shared_ptr<const SkfFile> skf_file;
    const std::shared_ptr<const SkfAccessControl> skf_access_control;

    // The running device-event listener thread, if any, under its mutex.
    mutable std::mutex listener_mutex;
    std::optional<std::thread> listener_handle;
    const std::shared_ptr<std::atomic<bool>> listener_stop_flag = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<EventCallbackSlot> event_callback = std::make_shared<EventCallbackSlot>();

private:
    void shutdown_listener() noexcept;
};

// `Drive { vendor_name: "excelsecu", skf_device: SkfDevice { … }, …, listener_stop_flag: false,
// event_callback: "<callback>" }`; the library handle is not shown.
std::string debug_string(const Drive& drive, DebugLayout layout = DebugLayout::Plain);

}  // namespace vekta
