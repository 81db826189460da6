/*
 * Turns a vendor name and an open library into a shared Drive, and renders an existing one for
 * debugging. Creation binds six function tables one after another from a single symbol source, and
 * the first one that fails to bind ends it with that table's error, so no partly bound Drive is
 * ever built. The finished object stores the library handle beside the tables, because their
 * addresses are usable only while that handle is held. Listener state is the changeable part
 * touched here: rendering reads it and destruction shuts it down.
 */
#include "vekta/drive.hpp"

#include "codec/utf8.hpp"
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// The forwarded arguments let one helper serve both load(source) and load(source, vendor_name). A
// failed load is wrapped again because its result type differs from the one returned here.
template <class Table, class... Args>
UkeyResult<std::shared_ptr<const Table>> bind_shared(Args&&... args) {
    auto table = Table::load(std::forward<Args>(args)...);
    if (!table) return tl::unexpected(std::move(table.error()));
    return std::make_shared<const Table>(std::move(*table));
}

}  // namespace

UkeyResult<std::shared_ptr<Drive>> Drive::create(std::string vendor_name, LibraryHandle library) {
    const SymbolSource source(library);
    return create(std::move(vendor_name), std::move(library), source);
}

UkeyResult<std::shared_ptr<Drive>> Drive::create(std::string vendor_name, LibraryHandle library,
                                                 const SymbolSource& source) {
    auto device = bind_shared<SkfDevice>(source);
    if (!device) return tl::unexpected(std::move(device.error()));
    auto application = bind_shared<SkfApplication>(source);
    if (!application) return tl::unexpected(std::move(application.error()));
    auto container = bind_shared<SkfContainer>(source);
    if (!container) return tl::unexpected(std::move(container.error()));
    // vendor_name is only read here, to choose vendor-specific exports; it must not be moved from
    // until the final return.
    auto crypto = bind_shared<SkfOps>(source, vendor_name);
    if (!crypto) return tl::unexpected(std::move(crypto.error()));
    auto file = bind_shared<SkfFile>(source);
    if (!file) return tl::unexpected(std::move(file.error()));
    auto access_control = bind_shared<SkfAccessControl>(source);
    if (!access_control) return tl::unexpected(std::move(access_control.error()));
    return std::make_shared<Drive>(Token{}, std::move(vendor_name), std::move(library), std::move(*device),
                                   std::move(*application), std::move(*container), std::move(*crypto), std::move(*file),
                                   std::move(*access_control));
}

// The shared pointers own just the address records. A table copied out of the Drive does not keep
// the library loaded.
Drive::Drive(Token, std::string vendor_name_, LibraryHandle library_, std::shared_ptr<const SkfDevice> device,
             std::shared_ptr<const SkfApplication> application, std::shared_ptr<const SkfContainer> container,
             std::shared_ptr<const SkfOps> crypto, std::shared_ptr<const SkfFile> file,
             std::shared_ptr<const SkfAccessControl> access_control)
    : vendor_name(std::move(vendor_name_)),
      library(std::move(library_)),
      skf_device(std::move(device)),
      skf_application(std::move(application)),
      skf_container(std::move(container)),
      skf_crypto(std::move(crypto)),
      skf_file(std::move(file)),
      skf_access_control(std::move(access_control)) {}

Drive::~Drive() {
    // Members are destroyed after this body, so the tables and the library handle still exist
    // during the call.
    shutdown_listener();
}

std::string debug_string(const Drive& drive, DebugLayout layout) {
    // The mutex is held just long enough to test the handle, not during the rendering. The stop
    // flag is read later without it, so the two values may come from different moments.
    const bool running = [&] {
        std::lock_guard lock(drive.listener_mutex);
        return drive.listener_handle.has_value();
    }();
    return skf::render_fields("Drive",
                              {
                                  {"vendor_name", codec::quote_escaped(drive.vendor_name)},
                                  {"skf_device", debug_string(*drive.skf_device, layout)},
                                  {"skf_application", debug_string(*drive.skf_application, layout)},
                                  {"skf_container", debug_string(*drive.skf_container, layout)},
                                  {"skf_crypto", debug_string(*drive.skf_crypto, layout)},
                                  {"skf_file", debug_string(*drive.skf_file, layout)},
                                  {"skf_access_control", debug_string(*drive.skf_access_control, layout)},
                                  {"listener_handle", running ? "Some(<thread>)" : "None"},
                                  {"listener_stop_flag", drive.listener_stop_flag->load() ? "true" : "false"},
                                  {"event_callback", "\"<callback>\""},
                              },
                              layout);
}

}  // namespace vekta
