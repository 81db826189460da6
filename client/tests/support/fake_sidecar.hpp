#pragma once
// A stand-in for the sidecar behind the link's writer slot: every request frame written to it is
// recorded and handed to a script, whose reply completes the request waiting for that id.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "services/ws_client/client.hpp"
#include "services/ws_client/messages.hpp"

namespace talv::test {

class FakeSidecar : public services::ws_client::WsWriter {
public:
    // No reply: the request is left waiting (until its own time limit).
    using Script = std::function<std::optional<services::ws_client::WsResponse>(const nlohmann::json& frame)>;

    // Holds the reply table only: the writer slot holds the fake.
    FakeSidecar(const services::ws_client::WsClient& client, Script script)
        : m_pending(client.pending), m_script(std::move(script)) {}

    // Puts `writer` into the client's writer slot, as the connection loop does on connecting.
    static bool connect(const services::ws_client::WsClient& client,
                        std::shared_ptr<services::ws_client::WsWriter> writer) {
        auto slot = client.writer->try_lock();
        if (!slot) return false;
        **slot = std::move(writer);
        return true;
    }

    boost::asio::awaitable<tl::expected<void, std::string>> send_text(std::string text) override {
        auto frame = nlohmann::json::parse(text);
        {
            std::lock_guard lock(m_mutex);
            m_frames.push_back(frame);
        }
        auto reply = m_script(frame);
        if (!reply) co_return tl::expected<void, std::string>{};
        reply->id = frame["id"];
        auto locking = m_pending->lock();
        auto pending = co_await std::move(locking);
        auto entry = pending->find(reply->id);
        if (entry != pending->end()) {
            entry->second.send(std::move(*reply));
            pending->erase(entry);
        }
        co_return tl::expected<void, std::string>{};
    }

    std::vector<nlohmann::json> frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    nlohmann::json last_frame() {
        std::lock_guard lock(m_mutex);
        return m_frames.empty() ? nlohmann::json() : m_frames.back();
    }

private:
    std::shared_ptr<services::ws_client::PendingReplies> m_pending;
    Script m_script;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_frames;
};

}  // namespace talv::test
