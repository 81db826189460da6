/*
 * Turns the JSON state into a Model, with one function per level: model_from_state reads the
 * devices, device its applications, and application its PINs, containers and files. Each level
 * wraps its object in Fields, checks the keys against a list, reads the values with their defaults
 * and moves the finished child into its parent. The first fault met ends the reading and travels
 * up unchanged as text of the form "place: reason". The tree is built in local values, so a fault
 * never hands the caller a partial model.
 */
#include "state.hpp"

#include <algorithm>
#include <cstring>

#include "sm2.hpp"

namespace softskf {

namespace {

constexpr const char* kDefaultAdminPin = "12345678";
constexpr const char* kDefaultUserPin = "12345678";
// Stands in for an absent max_retries; remaining in turn defaults to max_retries, so a PIN with
// neither key starts at 10 of 10.
constexpr ULONG kDefaultRetries = 10;

tl::unexpected<std::string> refuse(const std::string& where, std::string_view what) {
    return tl::unexpected(where + ": " + std::string(what));
}

// Items are either shared pointers or plain File values, and the requires test picks the matching
// member access at compile time. Names compare byte for byte, so "App" and "app" may stand side by
// side. Callers run this before their push_back, since an item already in the list would match
// itself.
template <class Items>
Result<void> refuse_duplicate(const Items& items, std::string_view name, const std::string& where) {
    const bool seen = std::any_of(items.begin(), items.end(), [&](const auto& item) {
        if constexpr (requires { item->name; }) {
            return item->name == name;
        } else {
            return item.name == name;
        }
    });
    if (seen) return refuse(where, "duplicate name");
    return {};
}

Result<std::string> object_name(const Fields& fields, std::size_t limit) {
    auto name = fields.text_or_hex("name", limit);
    if (!name) return name;
    if (name->empty()) return refuse(fields.where("name"), "empty");
    // A NUL can arrive through a JSON escape or a hex name, and would cut the name short wherever
    // it is read as a C string.
    if (name->find('\0') != std::string::npos) return refuse(fields.where("name"), "holds a NUL byte");
    return name;
}

// An absent key means version 1.0; a present one must be an array of exactly two unsigned
// integers.
Result<VERSION> version(const Fields& fields, std::string_view key) {
    if (!fields.has(key)) return VERSION{1, 0};
    const Json& value = fields.at(key);
    // The range is tested on the 64-bit value, before the cast to BYTE: [1, 256] is refused here,
    // where the cast alone would turn it into 1.0. Negative numbers and fractions already fail
    // is_number_unsigned.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned() ||
        value[0].get<std::uint64_t>() > 255 || value[1].get<std::uint64_t>() > 255) {
        return refuse(fields.where(key), "must be [major, minor], each from 0 to 255");
    }
    return VERSION{static_cast<BYTE>(value[0].get<std::uint64_t>()), static_cast<BYTE>(value[1].get<std::uint64_t>())};
}

// Copies the value without a terminator and relies on the caller having zeroed the field. The
// fallback is cut to N - 1 bytes so that at least one zero byte ends it: a 32-byte field takes at
// most the first 31 bytes of a long device name. The copy has no bound of its own and depends on
// text_or_hex keeping to the limit N.
template <std::size_t N>
Result<void> text_field(const Fields& fields, std::string_view key, const std::string& fallback, CHAR (&field)[N]) {
    auto value = fields.text_or_hex(key, N, fallback.substr(0, N - 1));
    if (!value) return tl::unexpected(value.error());
    std::memcpy(field, value->data(), value->size());
    return {};
}

// Yields the DEVINFO record as raw bytes, either taken whole from info_hex or assembled from info
// and the defaults. The device name serves as the default label and the index as part of the
// default serial number.
Result<std::array<std::uint8_t, sizeof(DEVINFO)>> device_info(const Json& device, const std::string& where,
                                                              const std::string& device_name, std::size_t index) {
    const Fields outer(device, where);
    std::array<std::uint8_t, sizeof(DEVINFO)> raw{};
    // The raw form is checked for its length only; its contents go into the record as they are.
    // Giving both forms is refused, because neither has precedence over the other.
    if (outer.has("info_hex")) {
        if (outer.has("info")) return refuse(where, "info and info_hex together");
        auto bytes = outer.hex("info_hex");
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->size() != raw.size()) return refuse(outer.where("info_hex"), "must be 294 bytes");
        std::copy(bytes->begin(), bytes->end(), raw.begin());
        return raw;
    }
    // An absent info is read as an empty object, so the defaults come from the same code as for a
    // partly filled one. Being static, the object outlives any reference kept to it.
    static const Json kNoInfo = Json::object();
    const Fields fields(outer.has("info") ? outer.at("info") : kNoInfo, outer.where("info"));
    if (auto ok = fields.only({"version", "manufacturer", "issuer", "label", "serial", "serial_hex",
                               "manufacturer_hex", "issuer_hex", "label_hex", "hw_version", "firmware_version",
                               "alg_sym_cap", "alg_asym_cap", "alg_hash_cap", "dev_auth_alg_id", "total_space",
                               "free_space", "max_ecc_buffer_size", "max_buffer_size"});
        !ok) {
        return tl::unexpected(ok.error());
    }
    DEVINFO info{};
    // The position keeps default serial numbers apart: the device at index 0 gets SOFTSKF1000, the
    // one at index 2 SOFTSKF1002.
    const std::string serial = "SOFTSKF" + std::to_string(1000 + index);
    auto v = version(fields, "version");
    auto hw = version(fields, "hw_version");
    auto fw = version(fields, "firmware_version");
    if (!v) return tl::unexpected(v.error());
    if (!hw) return tl::unexpected(hw.error());
    if (!fw) return tl::unexpected(fw.error());
    info.Version = *v;
    info.HWVersion = *hw;
    info.FirmwareVersion = *fw;
    // The braced list runs all four calls, in order, before the loop tests the first result. A
    // failed field therefore does not stop the later ones from being written, which is harmless as
    // info is local and dropped on return.
    for (auto step : {text_field(fields, "manufacturer", "softskf", info.Manufacturer),
                      text_field(fields, "issuer", "softskf", info.Issuer),
                      text_field(fields, "label", device_name, info.Label),
                      text_field(fields, "serial", serial, info.SerialNumber)}) {
        if (!step) return tl::unexpected(step.error());
    }
    struct Number {
        std::string_view key;
        std::size_t offset;  // a member pointer would store unaligned into the packed record
        ULONG fallback;
    };
    const Number numbers[] = {
        {"alg_sym_cap", offsetof(DEVINFO, AlgSymCap), SGD_SM4_ECB | SGD_SM4_CBC},
        {"alg_asym_cap", offsetof(DEVINFO, AlgAsymCap), SGD_RSA | SGD_SM2_1 | SGD_SM2_3},
        {"alg_hash_cap", offsetof(DEVINFO, AlgHashCap), SGD_SM3 | SGD_SHA256},
        {"dev_auth_alg_id", offsetof(DEVINFO, DevAuthAlgId), SGD_SM4_ECB},
        {"total_space", offsetof(DEVINFO, TotalSpace), 64 * 1024},
        {"free_space", offsetof(DEVINFO, FreeSpace), 48 * 1024},
        {"max_ecc_buffer_size", offsetof(DEVINFO, MaxECCBufferSize), 2048},
        {"max_buffer_size", offsetof(DEVINFO, MaxBufferSize), 2048},
    };
    for (const auto& number : numbers) {
        auto value = fields.u32(number.key, number.fallback);
        if (!value) return tl::unexpected(value.error());
        // Copies sizeof(ULONG) bytes out of the u32 value, so the two types must have the same
        // width.
        std::memcpy(reinterpret_cast<unsigned char*>(&info) + number.offset, &*value, sizeof(ULONG));
    }
    std::memcpy(raw.data(), &info, raw.size());
    return raw;
}

// A missing PIN object is read as an empty one and gives the default PIN with its full number of
// tries.
Result<Pin> pin(const Fields& application, std::string_view key, const char* default_pin) {
    static const Json kNoPin = Json::object();
    const Fields fields(application.has(key) ? application.at(key) : kNoPin, application.where(key));
    if (auto ok = fields.only({"pin", "max_retries", "remaining", "default_flag"}); !ok) return tl::unexpected(ok.error());
    auto value = fields.text("pin", default_pin);
    auto max_retries = fields.u32("max_retries", kDefaultRetries);
    if (!value) return tl::unexpected(value.error());
    if (!max_retries) return tl::unexpected(max_retries.error());
    // Read only after max_retries has passed its check, as it takes that value as its default:
    // {"max_retries": 6} alone gives 6 remaining. A remaining of 0 is accepted.
    auto remaining = fields.u32("remaining", *max_retries);
    auto default_flag = fields.u32("default_flag", 0);
    if (!remaining) return tl::unexpected(remaining.error());
    if (!default_flag) return tl::unexpected(default_flag.error());
    if (value->empty() || value->size() > 64) return refuse(fields.where("pin"), "must be 1 to 64 bytes");
    if (*remaining > *max_retries) return refuse(fields.where("remaining"), "above max_retries");
    Pin out;
    out.value.assign(value->begin(), value->end());
    std::fill(value->begin(), value->end(), '\0');
    out.max_retries = *max_retries;
    out.remaining = *remaining;
    out.default_flag = *default_flag;
    return out;
}

// Only a signing key can come from the state; encrypt_key stays null in a container built here.
Result<std::shared_ptr<Container>> container(const Json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto ok = fields.only({"name", "name_hex", "type", "sm2_sign_key", "sign_certificate", "encrypt_certificate"});
        !ok) {
        return tl::unexpected(ok.error());
    }
    auto out = std::make_shared<Container>();
    auto name = object_name(fields, kMaxNameLength);
    if (!name) return tl::unexpected(name.error());
    out->name = std::move(*name);
    if (fields.has("sm2_sign_key")) {
        auto scalar = fields.hex("sm2_sign_key");
        if (!scalar) return tl::unexpected(scalar.error());
        out->sign_key = sm2_key_from_scalar(*scalar);
        // Wiped before the result is tested, so a refused scalar is cleared as well.
        codec::secure_wipe(scalar->data(), scalar->size());
        if (!out->sign_key) return refuse(fields.where("sm2_sign_key"), "not an SM2 private scalar of 32 bytes");
        out->type = SKF_CONTAINER_ECC;
    }
    // The default is the type the key implies: ECC with a signing key, otherwise the empty type of
    // a new Container. A stated type may name an algorithm without a key, but with an SM2 key
    // anything except 2 is refused.
    auto type = fields.u32("type", out->type);
    if (!type) return tl::unexpected(type.error());
    if (*type > SKF_CONTAINER_ECC || (out->sign_key && *type != SKF_CONTAINER_ECC)) {
        return refuse(fields.where("type"), "must be 0, 1 or 2 (2 with an SM2 key)");
    }
    out->type = *type;
    // Both certificates go through the same checks, each with a pointer to its own slot. An absent
    // key leaves the optional unset and an empty value is refused, so a set certificate holds at
    // least one byte.
    for (auto [key, slot] : {std::pair{"sign_certificate", &out->sign_certificate},
                             std::pair{"encrypt_certificate", &out->encrypt_certificate}}) {
        if (!fields.has(key)) continue;
        auto bytes = fields.base64(key);
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->empty() || bytes->size() > kMaxObjectSize) return refuse(fields.where(key), "must be 1 byte to 1 MiB");
        *slot = std::move(*bytes);
    }
    return out;
}

Result<File> file(const Json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto ok = fields.only({"name", "name_hex", "data", "size", "read_rights", "write_rights"}); !ok) {
        return tl::unexpected(ok.error());
    }
    File out;
    auto name = object_name(fields, kMaxFileNameLength);
    auto data = fields.base64("data");
    if (!name) return tl::unexpected(name.error());
    if (!data) return tl::unexpected(data.error());
    // The length is capped at 1 MiB + 1 before the cast to 32 bits, so the cast loses nothing and
    // oversized data still lands above the limit tested below.
    auto size = fields.u32("size", static_cast<std::uint32_t>(std::min(data->size(), kMaxObjectSize + 1)));
    auto read_rights = fields.u32("read_rights", 0xFF);
    auto write_rights = fields.u32("write_rights", 0xFF);
    if (!size) return tl::unexpected(size.error());
    if (!read_rights) return tl::unexpected(read_rights.error());
    if (!write_rights) return tl::unexpected(write_rights.error());
    if (*size > kMaxObjectSize || data->size() > *size) return refuse(where, "data beyond size, or size over 1 MiB");
    // A size larger than the data pads the file with zeros: 3 bytes of data with size 8 end in
    // five zero bytes.
    data->resize(*size, 0);
    out.name = std::move(*name);
    out.data = std::move(*data);
    out.read_rights = *read_rights;
    out.write_rights = *write_rights;
    return out;
}

Result<std::shared_ptr<Application>> application(const Json& value, const std::string& where) {
    const Fields fields(value, where);
    if (auto ok = fields.only({"name", "name_hex", "admin", "user", "containers", "files"}); !ok) {
        return tl::unexpected(ok.error());
    }
    auto out = std::make_shared<Application>();
    auto name = object_name(fields, kMaxNameLength);
    auto admin = pin(fields, "admin", kDefaultAdminPin);
    auto user = pin(fields, "user", kDefaultUserPin);
    auto containers = fields.array("containers");
    auto files = fields.array("files");
    // All five parts are read before the first test, so the order of these tests decides which
    // fault is reported when there are several.
    if (!name) return tl::unexpected(name.error());
    if (!admin) return tl::unexpected(admin.error());
    if (!user) return tl::unexpected(user.error());
    if (!containers) return tl::unexpected(containers.error());
    if (!files) return tl::unexpected(files.error());
    out->name = std::move(*name);
    out->admin = std::move(*admin);
    out->user = std::move(*user);
    // Tested before the loop, so an oversized list is refused without importing any of its keys.
    if ((*containers)->size() > kMaxContainers) return refuse(fields.where("containers"), "more than 64");
    for (std::size_t i = 0; i < (*containers)->size(); ++i) {
        const std::string at = fields.where("containers") + "[" + std::to_string(i) + "]";
        auto next = container((**containers)[i], at);
        if (!next) return tl::unexpected(next.error());
        // Only this application's containers are compared; another application may use the same
        // name. The place reported is that of the later duplicate.
        if (auto unique = refuse_duplicate(out->containers, (*next)->name, at); !unique) {
            return tl::unexpected(unique.error());
        }
        out->containers.push_back(std::move(*next));
    }
    for (std::size_t i = 0; i < (*files)->size(); ++i) {
        const std::string at = fields.where("files") + "[" + std::to_string(i) + "]";
        auto next = file((**files)[i], at);
        if (!next) return tl::unexpected(next.error());
        if (auto unique = refuse_duplicate(out->files, next->name, at); !unique) return tl::unexpected(unique.error());
        out->files.push_back(std::move(*next));
    }
    return out;
}

Result<std::shared_ptr<Device>> device(const Json& value, const std::string& where, std::size_t index) {
    const Fields fields(value, where);
    // info and info_hex are listed here because device_info reads them from this same object and
    // does not check its keys again.
    if (auto ok = fields.only({"name", "name_hex", "present", "info", "info_hex", "applications"}); !ok) {
        return tl::unexpected(ok.error());
    }
    auto out = std::make_shared<Device>();
    auto name = object_name(fields, kMaxNameLength);
    auto present = fields.boolean("present", true);
    auto applications = fields.array("applications");
    if (!name) return tl::unexpected(name.error());
    if (!present) return tl::unexpected(present.error());
    if (!applications) return tl::unexpected(applications.error());
    // Needs the name for the default label, so it must run before the name is moved into the
    // device below.
    auto info = device_info(value, where, *name, index);
    if (!info) return tl::unexpected(info.error());
    out->name = std::move(*name);
    out->present = *present;
    out->info = *info;
    for (std::size_t i = 0; i < (*applications)->size(); ++i) {
        const std::string at = fields.where("applications") + "[" + std::to_string(i) + "]";
        auto next = application((**applications)[i], at);
        if (!next) return tl::unexpected(next.error());
        if (auto unique = refuse_duplicate(out->applications, (*next)->name, at); !unique) {
            return tl::unexpected(unique.error());
        }
        out->applications.push_back(std::move(*next));
    }
    return out;
}

}  // namespace

// An error from any depth arrives here with its place already in the text, such as
// "state.devices[1]: duplicate name", and is passed on as it is.
Result<Model> model_from_state(const Json& state) {
    const Fields fields(state, "state");
    if (auto ok = fields.only({"devices"}); !ok) return tl::unexpected(ok.error());
    auto devices = fields.array("devices");
    if (!devices) return tl::unexpected(devices.error());
    Model model;
    for (std::size_t i = 0; i < (*devices)->size(); ++i) {
        const std::string at = "state.devices[" + std::to_string(i) + "]";
        // The index goes along only for the default serial number, so reordering the devices
        // changes the defaults they get.
        auto next = device((**devices)[i], at, i);
        if (!next) return tl::unexpected(next.error());
        if (auto unique = refuse_duplicate(model.devices, (*next)->name, at); !unique) {
            return tl::unexpected(unique.error());
        }
        model.devices.push_back(std::move(*next));
    }
    return model;
}

}  // namespace softskf
