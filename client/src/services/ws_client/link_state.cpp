#include "services/ws_client/link_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace talv::services::ws_client {

std::string debug_string(const DeviceKey& key) {
    // Quoted like a debug dump so an empty or odd name stays visible in the log.
    auto quote = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    };
    return "DeviceKey { vendor: " + quote(key.vendor) + ", device_name: " + quote(key.device_name) + " }";
}

std::shared_ptr<LinkState> new_link_state() { return std::make_shared<LinkState>(); }

void set_link_status(LinkState& link, LinkStatus status) { link.link_status.replace(std::move(status)); }

LinkStatus read_link_status(const LinkState& link) { return link.link_status.read(); }

void store_device_list(LinkState& link, std::vector<DeviceKey> devices, bool inserted) {
    link.device_state.modify([&](UkeyDeviceState& state) {
        auto previous = std::move(state.selected_device);
        state.ready_devices = std::move(devices);
        state.inserted = inserted;
        state.selected_device.reset();
        if (!inserted) return;
        const auto& list = state.ready_devices;
        if (previous && std::find(list.begin(), list.end(), *previous) != list.end()) {
            state.selected_device = std::move(previous);
        } else if (!list.empty()) {
            state.selected_device = list.front();
        }
    });
}

void remove_device_from_state(LinkState& link, std::string_view device_name, std::optional<std::string_view> vendor) {
    const auto removed = [&](const DeviceKey& key) {
        return key.device_name == device_name && (!vendor || key.vendor == *vendor);
    };
    link.device_state.modify([&](UkeyDeviceState& state) {
        if (state.selected_device && removed(*state.selected_device)) state.selected_device.reset();
        std::erase_if(state.ready_devices, removed);
        if (state.ready_devices.empty()) state.inserted = false;
    });
}

UkeyDeviceState read_device_state(const LinkState& link) { return link.device_state.read(); }

std::optional<DeviceKey> keep_ready_device(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto state = entry.find("state");
    if (state == entry.end() || !state->is_string() || state->get_ref<const std::string&>() != "ready") {
        return std::nullopt;
    }
    auto vendor = entry.find("vendor");
    if (vendor == entry.end() || !vendor->is_string()) return std::nullopt;
    auto name = entry.find("device_name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    return DeviceKey{vendor->get<std::string>(), name->get<std::string>()};
}

namespace {

// FNV-1a over the parts of a key, so that a lookup hashes the name and the algorithm where they lie.
class KeyHasher {
public:
    void add(std::string_view bytes) noexcept {
        for (const char c : bytes) add_byte(static_cast<unsigned char>(c));
    }
    void add_byte(unsigned char byte) noexcept {
        m_state ^= byte;
        m_state *= 0x100000001b3ULL;
    }
    void add_origin(const std::optional<std::string_view>& origin) noexcept {
        // Absent and empty are two scopes.
        add_byte(origin ? 1 : 0);
        if (origin) add(*origin);
        add_byte(0);
    }
    std::size_t value() const noexcept { return static_cast<std::size_t>(m_state); }

private:
    std::uint64_t m_state = 0xcbf29ce484222325ULL;
};

std::optional<std::string_view> origin_view(const std::optional<std::string>& origin) {
    if (!origin) return std::nullopt;
    return std::string_view(*origin);
}

}  // namespace

std::size_t ScopedPinKeyHash::operator()(const ScopedPinKey& key) const noexcept {
    KeyHasher hasher;
    hasher.add_origin(origin_view(key.origin));
    hasher.add(key.identity);
    return hasher.value();
}

std::size_t ScopedPinKeyHash::operator()(const ScopedPinKeyView& key) const noexcept {
    KeyHasher hasher;
    hasher.add_origin(key.origin);
    hasher.add(key.name);
    hasher.add_byte(0x1F);
    hasher.add(key.alg);
    return hasher.value();
}

bool ScopedPinKeyEqual::operator()(const ScopedPinKey& a, const ScopedPinKey& b) const noexcept {
    return a.origin == b.origin && a.identity == b.identity;
}

bool ScopedPinKeyEqual::operator()(const ScopedPinKeyView& a, const ScopedPinKey& b) const noexcept {
    return a.origin == origin_view(b.origin) && same_identity(b, a.name, a.alg);
}

bool same_identity(const ScopedPinKey& key, std::string_view name, std::string_view alg) noexcept {
    const std::string_view identity = key.identity;
    return identity.size() == name.size() + 1 + alg.size() && identity.starts_with(name) &&
           identity[name.size()] == '\x1F' && identity.ends_with(alg);
}

bool VerifiedDevices::contains(const DeviceKey& key, PinScope scope) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_keys.begin(), m_keys.end(), [&](const Verified& verified) {
        return verified.key == key && origin_view(verified.origin) == scope.origin;
    });
}

void VerifiedDevices::insert(const DeviceKey& key, PinScope scope) {
    if (scope.keeps_nothing()) return;
    std::lock_guard lock(m_mutex);
    const bool there = std::any_of(m_keys.begin(), m_keys.end(), [&](const Verified& verified) {
        return verified.key == key && origin_view(verified.origin) == scope.origin;
    });
    if (there) return;
    m_keys.push_back(Verified{key, scope.origin ? std::optional<std::string>(*scope.origin) : std::nullopt});
}

bool VerifiedDevices::erase(const DeviceKey& key) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_keys, [&](const Verified& verified) { return verified.key == key; }) > 0;
}

bool VerifiedDevices::erase_device(std::string_view device_name) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_keys, [&](const Verified& verified) { return verified.key.device_name == device_name; }) > 0;
}

bool VerifiedDevices::clear() {
    std::lock_guard lock(m_mutex);
    const bool any = !m_keys.empty();
    m_keys.clear();
    return any;
}

bool is_ukey_pin_verified(const LinkState& link, const DeviceKey& key, PinScope scope) {
    return link.ukey_pin_verified.contains(key, scope);
}

void set_ukey_pin_verified(LinkState& link, const DeviceKey& key, PinScope scope) {
    link.ukey_pin_verified.insert(key, scope);
}

bool clear_ukey_pin_verified(LinkState& link, const DeviceKey& key) { return link.ukey_pin_verified.erase(key); }

bool clear_ukey_pin_verified_for_device(LinkState& link, std::string_view device_name) {
    return link.ukey_pin_verified.erase_device(device_name);
}

bool clear_all_ukey_pin_verified(LinkState& link) { return link.ukey_pin_verified.clear(); }

}  // namespace talv::services::ws_client
