#pragma once
// The device library's one error value, `UkeyError`: a kind and its payload, with the display texts the
// sidecar logs and maps to protocol codes. Every fallible operation of the library returns it; no
// exception leaves the library. The SKF return-code texts and the rule that turns a code into an error
// live here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "codec/utf8.hpp"

namespace vekta {

// In declaration order; the sidecar tells Skf, PinIncorrect, PinLocked and a few text variants apart.
enum class UkeyErrorKind : std::uint8_t {
    Skf,
    PinIncorrect,
    PinLocked,
    PinLengthInvalid,
    InvalidDeviceHandle,
    InvalidApplicationHandle,
    InvalidContainerHandle,
    InvalidKeyHandle,
    InvalidParameter,
    NullPointer,
    LibraryLoad,
    SymbolNotFound,
    LibLoading,
    VendorNotFound,
    ApplicationNotFound,
    ContainerNotFound,
    DeviceAlreadyConnected,
    DeviceNotConnected,
    ApplicationAlreadyOpen,
    ApplicationNotOpen,
    ContainerAlreadyOpen,
    ContainerNotOpen,
    CryptoNotOpen,
    DeviceLocked,
    SecurityStatusNotSatisfied,
    OperationNotSupported,
    ConcurrentAccessConflict,
    LockPoisoned,
    ListenerAlreadyStarted,
    ListenerNotStarted,
    ListenerThreadPanicked,
    ConnectionInvalid,
    Io,
    Utf8Error,
    Timeout,
    Cancelled,
    Unknown,
};

// The variant's name, e.g. "PinIncorrect".
std::string_view kind_name(UkeyErrorKind kind) noexcept;

// True for the variants whose payload is one text (InvalidParameter, LibraryLoad, ..., Unknown).
bool carries_text(UkeyErrorKind kind) noexcept;

class UkeyError {
public:
    struct SkfCode {
        std::uint32_t code = 0;
        std::string message;  // the code's text from skf_error_message
        friend bool operator==(const SkfCode&, const SkfCode&) = default;
    };
    struct PinLength {
        std::size_t expected = 0;
        std::size_t actual = 0;
        friend bool operator==(const PinLength&, const PinLength&) = default;
    };

    // `Skf` with the code and its text.
    static UkeyError skf(std::uint32_t code);
    static UkeyError pin_incorrect(std::uint32_t remaining_retries);
    static UkeyError pin_length_invalid(std::size_t expected, std::size_t actual);
    static UkeyError io(std::error_code error);
    static UkeyError utf8(codec::Utf8Error error);
    // A text-carrying variant (carries_text(kind) must hold).
    static UkeyError with_text(UkeyErrorKind kind, std::string text);
    // A variant without payload (PinLocked, NullPointer, DeviceLocked, ...).
    static UkeyError of(UkeyErrorKind kind);

    static UkeyError invalid_parameter(std::string text) {
        return with_text(UkeyErrorKind::InvalidParameter, std::move(text));
    }
    static UkeyError library_load(std::string text) { return with_text(UkeyErrorKind::LibraryLoad, std::move(text)); }
    static UkeyError symbol_not_found(std::string text) {
        return with_text(UkeyErrorKind::SymbolNotFound, std::move(text));
    }
    static UkeyError vendor_not_found(std::string text) {
        return with_text(UkeyErrorKind::VendorNotFound, std::move(text));
    }
    static UkeyError operation_not_supported(std::string text) {
        return with_text(UkeyErrorKind::OperationNotSupported, std::move(text));
    }

    UkeyErrorKind kind() const noexcept { return m_kind; }
    // The payload of its variant, or null / nothing for every other variant.
    const SkfCode* skf_code() const noexcept { return std::get_if<SkfCode>(&m_payload); }
    std::optional<std::uint32_t> remaining_retries() const noexcept;
    const PinLength* pin_length() const noexcept { return std::get_if<PinLength>(&m_payload); }
    const std::string* text() const noexcept { return std::get_if<std::string>(&m_payload); }
    const std::error_code* io_error() const noexcept { return std::get_if<std::error_code>(&m_payload); }
    const codec::Utf8Error* utf8_error() const noexcept {
        const auto* fault = std::get_if<Utf8Fault>(&m_payload);
        return fault ? &fault->error : nullptr;
    }

    // "SKF error: code=0x0a000024, message=PIN不正确", "PIN incorrect, remaining retries: 3", ...
    std::string display() const;
    // The structural form: `Skf { code: 167772196, message: "PIN不正确" }`, `PinIncorrect(3)`, `PinLocked`.
    std::string debug() const;

    friend bool operator==(const UkeyError&, const UkeyError&) = default;

private:
    struct Utf8Fault {
        codec::Utf8Error error;
        friend bool operator==(const Utf8Fault& a, const Utf8Fault& b) noexcept {
            return a.error.valid_up_to == b.error.valid_up_to && a.error.error_len == b.error.error_len;
        }
    };
    using Payload =
        std::variant<std::monostate, SkfCode, std::uint32_t, PinLength, std::string, std::error_code, Utf8Fault>;
    UkeyError(UkeyErrorKind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    UkeyErrorKind m_kind;
    Payload m_payload;
};

template <class T>
using UkeyResult = tl::expected<T, UkeyError>;

// The GM/T 0016 text of an SKF return code ("成功" for 0, "未知错误" for codes outside the table).
std::string_view skf_error_message(std::uint32_t code) noexcept;

// 0 is success; any other code is `Skf` with that code and its text.
UkeyResult<void> check_skf_result(std::uint32_t code);

}  // namespace vekta

// "{}" gives the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<vekta::UkeyError> {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    auto format(const vekta::UkeyError& error, fmt::format_context& ctx) const {
        const auto text = debug ? error.debug() : error.display();
        return fmt::format_to(ctx.out(), "{}", text);
    }
};
