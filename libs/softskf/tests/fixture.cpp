/*
 * Builds the JSON state the tests share and opens sessions on it through the library's exported
 * functions. run_rows joins the two: for each row it loads the state, opens the session the row
 * asks for, runs its calls and compares the final code.
 */
#include "fixture.hpp"

#include "codec/hex.hpp"

namespace softskf::testing {

std::vector<std::uint8_t> unhex(std::string_view hex) { return codec::hex_decode(hex).value(); }

Json standard_state() {
    const Json application = {
        {"name", "APP"},
        {"admin", {{"pin", kAdminPin}, {"max_retries", 5}}},
        {"user", {{"pin", kUserPin}, {"max_retries", 3}, {"default_flag", 1}}},
        {"containers", {{{"name", "signer"}, {"sm2_sign_key", kVectorScalar}}, {{"name", "empty"}}}},
        {"files", {{{"name", "hello"}, {"data", "aGVsbG8="}}}},
    };
    return {{"devices",
             {{{"name", "Key A"}, {"applications", {application, {{"name", "SECOND"}}}}},
              {{"name", "Key B"}, {"present", false}}}}};
}

Session open_session(const TokenCopy& copy, Login login, const char* container) {
    Session session;
    // These checks do not stop the function, so after a failed step the caller still gets the
    // session, with the failure already recorded.
    EXPECT_EQ(SKF_FN(copy, SKF_ConnectDev)(const_cast<char*>("Key A"), &session.device), SAR_OK);
    EXPECT_EQ(SKF_FN(copy, SKF_OpenApplication)(session.device, const_cast<char*>("APP"), &session.application),
              SAR_OK);
    if (login == Login::User) {
        ULONG retries = 0;
        EXPECT_EQ(SKF_FN(copy, SKF_VerifyPIN)(session.application, SKF_USER_TYPE, const_cast<char*>(kUserPin),
                                              &retries),
                  SAR_OK);
    }
    if (container) {
        EXPECT_EQ(SKF_FN(copy, SKF_OpenContainer)(session.application, const_cast<char*>(container),
                                                  &session.container),
                  SAR_OK);
    }
    return session;
}

void run_rows(const TokenCopy& copy, const std::vector<Row>& rows) {
    const Json state = standard_state();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reloading before opening keeps rows independent: a PIN locked or a container deleted by
        // one row is back to its starting value for the next.
        copy.load_state(state);
        Session session = open_session(copy, row.login, row.container);
        EXPECT_EQ(row.calls(copy, session), row.expected);
    }
}

}  // namespace softskf::testing
