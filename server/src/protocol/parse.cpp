/*
 * Reads one frame's text into a request by handing a table of three fields to the shared JSON
 * record reader, which reports the faults it finds. What remains here is to move the values out by
 * position and to refuse an empty op.
 */
#include "protocol/parse.hpp"

#include <array>
#include <utility>

#include "codec/json_record.hpp"

namespace talv::server::protocol {
namespace {

// 127 levels counted from the request object; the values of keys outside the table are checked but
// not counted.
constexpr codec::ReadRules kRequestRules{127, codec::SkippedValues::Uncounted, codec::KeyPrefix::None,
                                         codec::ExtraElements::TrailingCharacters};
// The order matters twice: it is the order of the positional form, and parse_request picks the
// values by these indexes.
constexpr std::array kRequestFields{
    codec::FieldShape{"id", codec::FieldKind::Text, codec::Presence::Required},
    codec::FieldShape{"op", codec::FieldKind::Text, codec::Presence::Required},
    codec::FieldShape{"params", codec::FieldKind::Json, codec::Presence::Defaulted},
};
const codec::RecordShape kRequestShape{"struct WsRequest", "struct WsRequest with 3 elements", kRequestFields,
                                       kRequestRules};

}  // namespace

tl::expected<WsRequest, WsErrorDetail> parse_request(std::string_view text) {
    auto values = codec::read_json_record(text, kRequestShape);
    if (!values) {
        return tl::unexpected(
            WsErrorDetail{"PROTO_MALFORMED_REQUEST", "无法解析请求: " + values.error().description, std::nullopt});
    }
    auto& fields = *values;
    WsRequest request{std::move(std::get<std::string>(fields[0])), std::move(std::get<std::string>(fields[1])),
                      nlohmann::json()};
    // With params left out, no JSON value is held here and the null set above stays.
    if (auto* params = std::get_if<nlohmann::json>(&fields[2])) request.params = std::move(*params);
    // An empty id passes; only op is checked.
    if (request.op.empty()) return tl::unexpected(WsErrorDetail{"PROTO_INVALID_OP", "缺少操作类型", std::nullopt});
    return request;
}

}  // namespace talv::server::protocol
