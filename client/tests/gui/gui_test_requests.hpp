#pragma once
// A stand-in requester: builds a PIN request on the real one-shot reply and watches what becomes
// of it, without a runtime (a private io_context is polled on every look).

#include <cassert>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "gui/pin_request_link.hpp"

namespace talv::gui::test {

enum class Outcome { Waiting, Pin, Cancelled, Dropped };

class Requester {
public:
    using Reply = std::optional<codec::SecretString>;

    explicit Requester(PinRequestKind kind, PinVerifier verifier = {}) {
        auto [sender, receiver] = async::make_oneshot<Reply>();
        m_request.emplace(PinRequest{std::move(kind), std::move(verifier), std::move(sender)});
        m_receiver.emplace(std::move(receiver));
    }

    // Watches the reply of a request already sent (through the PIN channel).
    explicit Requester(utils::PinReplyReceiver receiver) { m_receiver.emplace(std::move(receiver)); }

    PinRequest take_request() {
        assert(m_request);
        PinRequest r = std::move(*m_request);
        m_request.reset();
        return r;
    }

    Outcome outcome() {
        look();
        return m_outcome;
    }
    std::string pin() {
        look();
        return m_pin;
    }
    // The requester stops waiting, as a guard does when its HTTP request times out.
    void give_up() {
        if (!m_receiver) return;
        m_receiver->close();
        m_receiver.reset();
    }

private:
    void look() {
        if (m_outcome != Outcome::Waiting || !m_receiver) return;
        namespace asio = boost::asio;
        asio::io_context context;
        asio::cancellation_signal stop;
        std::optional<async::OneshotResult<Reply>> got;
        asio::co_spawn(context, m_receiver->receive(),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, async::OneshotResult<Reply> r) {
                           got = std::move(r);
                       }));
        context.poll();
        if (!got) {
// Qt defines `emit` as a keyword macro.
#pragma push_macro("emit")
#undef emit
            stop.emit(asio::cancellation_type::terminal);
#pragma pop_macro("emit")
            context.poll();
        }
        if (!got || got->status == async::OneshotStatus::Cancelled) return;
        if (got->status == async::OneshotStatus::Closed) {
            m_outcome = Outcome::Dropped;
        } else if (!*got->value) {
            m_outcome = Outcome::Cancelled;
        } else {
            m_outcome = Outcome::Pin;
            m_pin = std::string((**got->value).view());
        }
    }

    std::optional<PinRequest> m_request;
    std::optional<async::OneshotReceiver<Reply>> m_receiver;
    Outcome m_outcome = Outcome::Waiting;
    std::string m_pin;
};

}  // namespace talv::gui::test
