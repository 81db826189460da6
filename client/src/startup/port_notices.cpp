/*
 * Turns what a port check found into finished window texts: each public function picks a title and
 * fills in a format string, and nothing here looks at a port or shows a window. The helpers that
 * describe an account or a process are shared, so a holder reads alike in the notices that name
 * it. The fixed sentences bring their own full stop, which the format strings rely on when they
 * set two side by side.
 */
#include "startup/port_notices.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace talv::startup {
namespace {

constexpr const char* kRefusedTitle = "TALV 客户端未能启动";
constexpr const char* kUsbKeyTitle = "USB Key 无法使用";
constexpr const char* kPagesMayTalkToIt =
    "本机网页要交给本客户端的请求（包括要签名的内容），此时可能由该程序接收和回答。请不要在该程序显示的任何窗口中输入 PIN。";
constexpr const char* kCloseItOrAsk = "请关闭该程序后再启动本客户端；如果不清楚它是什么程序，请联系管理员。";
constexpr const char* kKeysGoneUntilRestart = "在重新启动本客户端之前，插入的 USB Key 都无法使用。";

// "nobody，uid 65534", or "uid 65534" for a uid without an account name.
std::string account_text(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    // The name found points into this buffer, so the text is formatted before the buffer goes. An
    // entry too large for it makes the call fail, which leaves the uid alone.
    std::vector<char> buffer(16384);
    // A uid without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return fmt::format("{}，uid {}", found->pw_name, uid);
    }
    return fmt::format("uid {}", uid);
}

// "python3，进程号 4321", or what stands in for a process this user may not look at.
std::string program_text(const utils::PortListener& holder) {
    if (!holder.pid) return "无法查看是哪个程序";
    return fmt::format("{}，进程号 {}", holder.name.value_or("名称不可读"), *holder.pid);
}

}  // namespace

utils::UserNotice api_port_of_another_account(std::uint16_t port, std::uint32_t uid) {
    return {kRefusedTitle, fmt::format("另一个账户（{}）的程序正在本机的端口 {} 上应答，而这是本客户端的端口，本客户端因此没有启动。\n\n{}\n\n请联系管理员。",
                                       account_text(uid), port, kPagesMayTalkToIt)};
}

utils::UserNotice api_port_of_another_program(std::uint16_t port, const utils::PortListener& holder) {
    return {kRefusedTitle, fmt::format("本账户的另一个程序（{}）正在本机的端口 {} 上应答，而这是本客户端的端口，本客户端因此没有启动。\n\n{}\n\n{}",
                                       program_text(holder), port, kPagesMayTalkToIt, kCloseItOrAsk)};
}

utils::UserNotice sidecar_given_up(std::uint16_t port, const std::optional<utils::PortListener>& holder, std::uint32_t self) {
    constexpr const char* kGivenUp = "USB Key 服务多次启动都没有成功，已停止重试。";
    if (!holder) {
        return {kUsbKeyTitle, fmt::format("{}\n\n{}如果重新启动后仍是这样，请联系管理员。", kGivenUp, kKeysGoneUntilRestart)};
    }
    if (holder->uid != self) {
        // The brackets belong to this piece, so a holder without a pid adds nothing instead of an
        // empty pair.
        const std::string program = holder->pid ? fmt::format("（{}）", program_text(*holder)) : std::string();
        return {kUsbKeyTitle, fmt::format("USB Key 服务要使用的端口 {} 被另一个账户（{}）的程序{}占用，{}\n\n{}请联系管理员。", port,
                                          account_text(holder->uid), program, kGivenUp, kKeysGoneUntilRestart)};
    }
    return {kUsbKeyTitle, fmt::format("USB Key 服务要使用的端口 {} 被本账户的另一个程序（{}）占用，{}\n\n{}{}", port, program_text(*holder),
                                      kGivenUp, kKeysGoneUntilRestart, kCloseItOrAsk)};
}

}  // namespace talv::startup
