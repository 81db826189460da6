#pragma once
// The PIN request channel: the one road by which code on the runtime (the PIN guards, the GUI's
// PIN test) asks the user for a PIN. A request carries what to ask, a verifier the GUI runs on
// the typed PIN, and a one-shot reply. The GUI takes requests from the receiver start-up gives it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "codec/secret.hpp"

namespace talv::utils {

namespace pin_kind {
struct Verify {                    // the PIN of an existing soft identity
    std::string label;             // the identity, "{name} ({alg})"
};
struct SetPin {                    // a new PIN for a soft identity, asked twice
    std::string label;
};
struct Ukey {                      // the user PIN of a USB key, shown like Verify
    std::string vendor;
    std::string device_name;
};
}  // namespace pin_kind

using PinRequestKind = std::variant<pin_kind::Verify, pin_kind::SetPin, pin_kind::Ukey>;

// Run on a thread of the blocking pool, never on the GUI thread or an event thread: it may
// derive a key or wait for the sidecar. Success, or the text the PIN window shows.
using PinVerifier = std::function<tl::expected<void, std::string>(std::string_view pin)>;

// The reply carries the accepted PIN, or nothing (the user cancelled, or the GUI refused the
// request); dropping it unanswered tells the asker the request was interrupted.
using PinReplySender = async::OneshotSender<std::optional<codec::SecretString>>;
using PinReplyReceiver = async::OneshotReceiver<std::optional<codec::SecretString>>;

// What the PIN is asked for, as the window names it. ReplaceKey: a new key pair over an existing
// identity's.
enum class PinOperation { Read, Sign, Decrypt, DeleteIdentity, GenerateKey, InstallCert, CertRequest, ReplaceKey };
// 读取 (any other guarded use), 签名, 解密, 删除身份, 生成密钥, 安装证书, 生成证书请求, 替换密钥.
std::string_view operation_text(PinOperation operation);
// What the operation destroys, said under it: "删除后无法恢复" for DeleteIdentity, "原有密钥与证书将被
// 永久删除" for ReplaceKey; empty for the others.
std::string_view operation_warning(PinOperation operation);

// One of several windows a request opens in turn: the `index`-th (from 1) of `count`.
struct PinPosition {
    std::size_t index = 1;
    std::size_t count = 1;
};

// Who asks: a caller of the local HTTP API, or the client itself (the main window's PIN test).
enum class PinAskerKind { ApiCaller, ClientPinTest };

// Who asks and for what: for a caller of the API, the requesting page's origin (its Origin header
// exactly as sent; none for a request without one, a program on this machine); the operation the
// PIN is for and, for a request that asks once per identity, which of them this is.
struct PinAsker {
    std::optional<std::string> origin;
    PinOperation operation = PinOperation::Read;
    std::optional<PinPosition> position;
    PinAskerKind kind = PinAskerKind::ApiCaller;
};

struct PinRequest {
    PinRequestKind kind;
    PinVerifier verifier;
    PinReplySender reply;
    PinAsker asker;
};

inline constexpr std::size_t kPinChannelCapacity = 4;

using PinReceiver = async::ChannelReceiver<PinRequest>;

// The sender slot of one PIN channel. The process has one (pin_channel()); tests build their own.
class PinChannel {
public:
    // A new channel of capacity 4. Its sending end goes into the sender slot unless that is
    // already filled (then the new channel's receiver never receives anything).
    PinReceiver init_pin_channel();
    // Never waits, callable from any thread. The reply reports closed when the channel is full or
    // its receiver gone ("PIN 请求通道发送失败"), and answers no PIN when no channel exists yet
    // ("PIN 请求通道未初始化").
    PinReplyReceiver request_pin(PinRequestKind kind, PinVerifier verifier, PinAsker asker = {});

private:
    mutable std::mutex m_mutex;
    std::optional<async::ChannelSender<PinRequest>> m_sender;
};

// The process's PIN channel.
PinChannel& pin_channel();

PinReceiver init_pin_channel();
PinReplyReceiver request_pin(PinRequestKind kind, PinVerifier verifier, PinAsker asker = {});

// How an asker reads its reply.
enum class PinAnswerKind { Pin, Cancelled, Interrupted };
struct PinAnswer {
    PinAnswerKind kind = PinAnswerKind::Interrupted;
    codec::SecretString pin;  // set for Pin
};
boost::asio::awaitable<PinAnswer> await_pin_answer(PinReplyReceiver receiver);
// await_pin_answer, given up at `deadline`, when the wait is cancelled or when the receiver is
// interrupted: nothing then, and the request stays pending for a later wait.
boost::asio::awaitable<std::optional<PinAnswer>> await_pin_answer_before(PinReplyReceiver& receiver,
                                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace talv::utils
