/*
 * Carries PIN requests from the code that needs a PIN to whoever holds the channel's receiver, and
 * brings each answer back through a one-shot reply. init_pin_channel must run first, since it
 * stores the sender that request_pin uses. The asker then awaits the reply receiver, with or
 * without a deadline, and answer_of turns the raw result into a PinAnswer. A mutex guards the
 * stored sender.
 */
#include "utils/pin_channel.hpp"

#include "logging/log.hpp"

namespace talv::utils {
namespace {

const std::shared_ptr<spdlog::logger>& pin_log() {
    static const auto log = logging::logger("talv_client::pin_dialog");
    return log;
}

// A reply that ended without a value leaves the default PinAnswer; an empty optional means
// Cancelled; a string is moved out as the PIN.
PinAnswer answer_of(async::OneshotResult<std::optional<codec::SecretString>> result) {
    PinAnswer answer;
    if (result.status != async::OneshotStatus::Value) return answer;
    if (!result.value->has_value()) {
        answer.kind = PinAnswerKind::Cancelled;
        return answer;
    }
    answer.kind = PinAnswerKind::Pin;
    answer.pin = std::move(**result.value);
    return answer;
}

}  // namespace

PinReceiver PinChannel::init_pin_channel() {
    auto [sender, receiver] = async::make_bounded_channel<PinRequest>(kPinChannelCapacity);
    std::lock_guard lock(m_mutex);
    // Only the first call's sender is kept. A later call's sender dies on return, so the receiver
    // it hands back gets no requests from request_pin.
    if (!m_sender) m_sender = std::move(sender);
    return std::move(receiver);
}

std::string_view operation_text(PinOperation operation) {
    switch (operation) {
        case PinOperation::Sign: return "签名";
        case PinOperation::Decrypt: return "解密";
        case PinOperation::DeleteIdentity: return "删除身份";
        case PinOperation::GenerateKey: return "生成密钥";
        case PinOperation::InstallCert: return "安装证书";
        case PinOperation::CertRequest: return "生成证书请求";
        case PinOperation::ReplaceKey: return "替换密钥";
        // Leaves the switch for the shared fallback, which also serves a value outside the
        // enumerators.
        case PinOperation::Read: break;
    }
    return "读取";
}

std::string_view operation_warning(PinOperation operation) {
    switch (operation) {
        case PinOperation::DeleteIdentity: return "删除后无法恢复";
        case PinOperation::ReplaceKey: return "原有密钥与证书将被永久删除";
        default: break;
    }
    return {};
}

PinReplyReceiver PinChannel::request_pin(PinRequestKind kind, PinVerifier verifier, PinAsker asker) {
    auto [reply, receiver] = async::make_oneshot<std::optional<codec::SecretString>>();
    std::optional<async::ChannelSender<PinRequest>> sender;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock so that sending happens after the mutex is released.
        sender = m_sender;
    }
    if (!sender) {
        pin_log()->warn("PIN 请求通道未初始化");
        // The empty optional makes answer_of report Cancelled, unlike a refused send, which yields
        // no value at all.
        reply.send(std::nullopt);
        return std::move(receiver);
    }
    // A refused request takes its reply sender with it, so the asker sees an interrupted request.
    if (!sender->try_send(PinRequest{std::move(kind), std::move(verifier), std::move(reply), std::move(asker)})) {
        pin_log()->warn("PIN 请求通道发送失败");
    }
    // The explicit move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

PinChannel& pin_channel() {
    // Never destroyed: its channel may outlive the runtime and is reached until the process ends.
    static auto* const instance = new PinChannel();
    return *instance;
}

PinReceiver init_pin_channel() { return pin_channel().init_pin_channel(); }
PinReplyReceiver request_pin(PinRequestKind kind, PinVerifier verifier, PinAsker asker) {
    return pin_channel().request_pin(std::move(kind), std::move(verifier), std::move(asker));
}

boost::asio::awaitable<PinAnswer> await_pin_answer(PinReplyReceiver receiver) {
    auto result = co_await receiver.receive();
    co_return answer_of(std::move(result));
}

// Null means the deadline passed first, which differs from a Cancelled answer. The receiver is
// held by reference, so it must outlive this coroutine and remains the caller's after a timeout.
boost::asio::awaitable<std::optional<PinAnswer>> await_pin_answer_before(PinReplyReceiver& receiver,
                                                                        std::chrono::steady_clock::time_point deadline) {
    auto waiting = receiver.receive_before(deadline);
    auto result = co_await std::move(waiting);
    if (!result) co_return std::nullopt;
    co_return answer_of(std::move(*result));
}

}  // namespace talv::utils
