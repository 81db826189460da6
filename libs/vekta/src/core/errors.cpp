/*
 * Builds the library's error values and turns them into text. Each factory pairs a kind with the
 * payload that kind requires, and display() and debug() later pick the payload out by kind, so a
 * mismatched pair would make std::get throw. Kinds with no payload or a single text share one
 * template table, which also decides which factory accepts them; the five kinds with a number or
 * structure are formatted by hand. Vendor return codes enter through check_skf_result(), which
 * looks up their message and wraps them as the Skf kind.
 */
#include "vekta/errors.hpp"

#include <array>
#include <cassert>

#include "codec/utf8.hpp"

namespace vekta {
namespace {

// Indexed by the numeric value of UkeyErrorKind, so the entries must stay in the enumerators'
// order. A new kind needs its name at the matching position and a larger array size; a name left
// out would shift every later one.
constexpr std::array<std::string_view, 37> kKindNames = {
    "Skf",
    "PinIncorrect",
    "PinLocked",
    "PinLengthInvalid",
    "InvalidDeviceHandle",
    "InvalidApplicationHandle",
    "InvalidContainerHandle",
    "InvalidKeyHandle",
    "InvalidParameter",
    "NullPointer",
    "LibraryLoad",
    "SymbolNotFound",
    "LibLoading",
    "VendorNotFound",
    "ApplicationNotFound",
    "ContainerNotFound",
    "DeviceAlreadyConnected",
    "DeviceNotConnected",
    "ApplicationAlreadyOpen",
    "ApplicationNotOpen",
    "ContainerAlreadyOpen",
    "ContainerNotOpen",
    "CryptoNotOpen",
    "DeviceLocked",
    "SecurityStatusNotSatisfied",
    "OperationNotSupported",
    "ConcurrentAccessConflict",
    "LockPoisoned",
    "ListenerAlreadyStarted",
    "ListenerNotStarted",
    "ListenerThreadPanicked",
    "ConnectionInvalid",
    "Io",
    "Utf8Error",
    "Timeout",
    "Cancelled",
    "Unknown",
};

// Display templates of the variants without payload and of those with one text ("{}" is the text).
std::string_view display_template(UkeyErrorKind kind) noexcept {
    using K = UkeyErrorKind;
    // There is no default label, so compilers that check enum switches can report a kind that was
    // added without a decision here.
    switch (kind) {
        case K::PinLocked:
            return "PIN locked";
        case K::InvalidDeviceHandle:
            return "Invalid device handle";
        case K::InvalidApplicationHandle:
            return "Invalid application handle";
        case K::InvalidContainerHandle:
            return "Invalid container handle";
        case K::InvalidKeyHandle:
            return "Invalid key handle";
        case K::InvalidParameter:
            return "Invalid parameter: {}";
        case K::NullPointer:
            return "Null pointer encountered";
        case K::LibraryLoad:
            return "Library load error: {}";
        case K::SymbolNotFound:
            return "Symbol not found: {}";
        case K::LibLoading:
            return "Library loading error: {}";
        case K::VendorNotFound:
            return "Vendor not found: {}";
        case K::ApplicationNotFound:
            return "Application not found: {}";
        case K::ContainerNotFound:
            return "Container not found: {}";
        case K::DeviceAlreadyConnected:
            return "Device already connected: {}";
        case K::DeviceNotConnected:
            return "Device not connected: {}";
        case K::ApplicationAlreadyOpen:
            return "Application already open: {}";
        case K::ApplicationNotOpen:
            return "Application not open: {}";
        case K::ContainerAlreadyOpen:
            return "Container already open: {}";
        case K::ContainerNotOpen:
            return "Container not open: {}";
        case K::CryptoNotOpen:
            return "Crypto not open: {}";
        case K::DeviceLocked:
            return "Device locked";
        case K::SecurityStatusNotSatisfied:
            return "Security status not satisfied: {}";
        case K::OperationNotSupported:
            return "Operation not supported: {}";
        case K::ConcurrentAccessConflict:
            return "Concurrent access conflict on: {}";
        case K::LockPoisoned:
            return "Lock poisoned: {}";
        case K::ListenerAlreadyStarted:
            return "Listener already started";
        case K::ListenerNotStarted:
            return "Listener not started";
        case K::ListenerThreadPanicked:
            return "Listener thread panicked";
        case K::ConnectionInvalid:
            return "Connection invalid";
        case K::Timeout:
            return "Operation timeout";
        case K::Cancelled:
            return "Operation cancelled";
        case K::Unknown:
            return "Unknown error: {}";
        // These kinds carry a number or a structure instead of a text. Their empty template is
        // what makes of() and with_text() refuse them in builds with assertions.
        case K::Skf:
        case K::PinIncorrect:
        case K::PinLengthInvalid:
        case K::Io:
        case K::Utf8Error:
            break;
    }
    return {};
}

// The I/O error as the system reports it: "No such file or directory (os error 2)".
std::string io_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace

std::string_view kind_name(UkeyErrorKind kind) noexcept {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// The template's ending is the sole mark of a text payload: "Symbol not found: {}" gives true,
// while "PIN locked" and the empty template give false. A placeholder anywhere but at the end
// would therefore go unnoticed.
bool carries_text(UkeyErrorKind kind) noexcept {
    const auto tmpl = display_template(kind);
    return tmpl.ends_with("{}");
}

// The message is looked up once and stored with the code, so display() and debug() show the same
// text. A code outside the table keeps its number and gets the generic unknown-error message.
UkeyError UkeyError::skf(std::uint32_t code) {
    return UkeyError(UkeyErrorKind::Skf, SkfCode{code, std::string(skf_error_message(code))});
}

UkeyError UkeyError::pin_incorrect(std::uint32_t remaining_retries) {
    return UkeyError(UkeyErrorKind::PinIncorrect, remaining_retries);
}

UkeyError UkeyError::pin_length_invalid(std::size_t expected, std::size_t actual) {
    return UkeyError(UkeyErrorKind::PinLengthInvalid, PinLength{expected, actual});
}

UkeyError UkeyError::io(std::error_code error) {
    return UkeyError(UkeyErrorKind::Io, error);
}

UkeyError UkeyError::utf8(codec::Utf8Error error) {
    return UkeyError(UkeyErrorKind::Utf8Error, Utf8Fault{error});
}

UkeyError UkeyError::with_text(UkeyErrorKind kind, std::string text) {
    // Checked only when assertions are enabled. With NDEBUG the caller alone must pass a text
    // kind; Skf with a string payload, for example, would make display() throw
    // std::bad_variant_access.
    assert(carries_text(kind));
    return UkeyError(kind, std::move(text));
}

UkeyError UkeyError::of(UkeyErrorKind kind) {
    // The first test rejects kinds with structured payloads, such as Io, and the second rejects
    // text kinds, such as Unknown. What remains are kinds whose template is already the full
    // message.
    assert(!display_template(kind).empty() && !carries_text(kind));
    return UkeyError(kind, std::monostate{});
}

std::optional<std::uint32_t> UkeyError::remaining_retries() const noexcept {
    // The kind is tested before the payload is touched, since std::get throws on another
    // alternative and an exception leaving this noexcept function would end the program.
    if (m_kind != UkeyErrorKind::PinIncorrect) return std::nullopt;
    return std::get<std::uint32_t>(m_payload);
}

std::string UkeyError::display() const {
    switch (m_kind) {
        case UkeyErrorKind::Skf: {
            const auto& skf = std::get<SkfCode>(m_payload);
            // The width of 10 includes the 0x prefix, so codes appear with eight lower-case hex
            // digits: 0x0A000024 prints as 0x0a000024. debug() prints the same code in decimal,
            // 167772196.
            return fmt::format("SKF error: code={:#010x}, message={}", skf.code, skf.message);
        }
        case UkeyErrorKind::PinIncorrect:
            return fmt::format("PIN incorrect, remaining retries: {}", std::get<std::uint32_t>(m_payload));
        case UkeyErrorKind::PinLengthInvalid: {
            const auto& pin = std::get<PinLength>(m_payload);
            return fmt::format("PIN length invalid: expected {}, got {}", pin.expected, pin.actual);
        }
        case UkeyErrorKind::Io:
            return "IO error: " + io_text(std::get<std::error_code>(m_payload));
        case UkeyErrorKind::Utf8Error:
            return "UTF-8 conversion error: " + utf8_error()->describe();
        default:
            break;
    }
    const auto tmpl = display_template(m_kind);
    // The template is chosen at run time, so fmt needs it marked as such. The payload is passed as
    // an argument, which means braces inside it are printed as they are and not read as
    // placeholders.
    if (const auto* payload = text()) return fmt::format(fmt::runtime(tmpl), *payload);
    return std::string(tmpl);
}

std::string UkeyError::debug() const {
    const auto name = kind_name(m_kind);
    switch (m_kind) {
        case UkeyErrorKind::Skf: {
            const auto& skf = std::get<SkfCode>(m_payload);
            return fmt::format("Skf {{ code: {}, message: {} }}", skf.code, codec::quote_escaped(skf.message));
        }
        case UkeyErrorKind::PinIncorrect:
            return fmt::format("PinIncorrect({})", std::get<std::uint32_t>(m_payload));
        case UkeyErrorKind::PinLengthInvalid: {
            const auto& pin = std::get<PinLength>(m_payload);
            return fmt::format("PinLengthInvalid {{ expected: {}, actual: {} }}", pin.expected, pin.actual);
        }
        case UkeyErrorKind::Io: {
            const auto& error = std::get<std::error_code>(m_payload);
            return fmt::format("Io(Os {{ code: {}, message: {} }})", error.value(),
                               codec::quote_escaped(error.message()));
        }
        case UkeyErrorKind::Utf8Error: {
            const auto& error = *utf8_error();
            // error_len is optional, and an absent length is written as None, the same notation
            // the table renderings use.
            const auto len = error.error_len ? fmt::format("Some({})", *error.error_len) : std::string("None");
            return fmt::format("Utf8Error(Utf8Error {{ valid_up_to: {}, error_len: {} }})", error.valid_up_to, len);
        }
        default:
            break;
    }
    // Text kinds show their name with the quoted text in parentheses; kinds without payload show
    // the bare name, for example Timeout.
    if (const auto* payload = text()) return fmt::format("{}({})", name, codec::quote_escaped(*payload));
    return std::string(name);
}

// The returned views refer to string literals, so they stay valid for the whole run and callers
// need not copy them.
std::string_view skf_error_message(std::uint32_t code) noexcept {
    // Codes 0x0A000001 .. 0x0A000032 in order.
    static constexpr std::array<std::string_view, 0x32> kTexts = {
        "失败",
        "异常错误",
        "不支持的服务",
        "文件操作错误",
        "无效的句柄",
        "无效的参数",
        "读文件错误",
        "写文件错误",
        "名称长度错误",
        "密钥用途错误",
        "模的长度错误",
        "未初始化",
        "对象错误",
        "内存错误",
        "超时",
        "输入数据长度错误",
        "输入数据错误",
        "生成随机数错误",
        "HASH对象错",
        "HASH运算错误",
        "产生RSA密钥错",
        "RSA密钥模长错误",
        "CSP服务导入公钥错误",
        "RSA加密错误",
        "RSA解密错误",
        "HASH值不相等",
        "密钥未发现",
        "证书未发现",
        "对象未导出",
        "解密时做补丁错误",
        "MAC长度错误",
        "缓冲区不足",
        "密钥类型错误",
        "无事件错误",
        "设备已移除",
        "PIN不正确",
        "PIN被锁死",
        "PIN无效",
        "PIN长度错误",
        "用户已经登录",
        "没有初始化用户口令",
        "PIN类型错误",
        "应用名称无效",
        "应用已经存在",
        "用户没有登录",
        "应用不存在",
        "文件已经存在",
        "空间不足",
        "文件不存在",
        "已达到最大可管理容器数",
    };
    if (code == 0) return "成功";
    // The table starts at code 0x0A000001, hence the subtraction: 0x0A000024 reads index 35, the
    // text for an incorrect PIN. Both bounds are needed, because a smaller code would wrap around
    // to a huge unsigned index and 0x0A000033 would read past the last entry.
    if (code >= 0x0A000001u && code <= 0x0A000032u) return kTexts[code - 0x0A000001u];
    return "未知错误";
}

// Zero is the sole success value. Every other code becomes the Skf kind, including the
// incorrect-PIN code 0x0A000024, so remaining_retries() is empty on such an error. A caller that
// knows the retry count has to build the error with pin_incorrect() instead.
UkeyResult<void> check_skf_result(std::uint32_t code) {
    if (code == 0) return {};
    return tl::unexpected(UkeyError::skf(code));
}

}  // namespace vekta
