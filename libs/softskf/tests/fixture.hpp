#pragma once
// The state most tests start from, and a session (device, application, container) opened on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "token_copy.hpp"

namespace softskf::testing {

// The key pair of the checked vectors: d, and the public point (x, y).
inline constexpr const char* kVectorScalar = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
inline constexpr const char* kVectorX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
inline constexpr const char* kVectorY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
std::vector<std::uint8_t> unhex(std::string_view hex);

inline constexpr const char* kAdminPin = "admin-pin";
inline constexpr const char* kUserPin = "user-pin";

// "Key A" (present) holds application "APP" (admin PIN 5 retries, user PIN 3 retries, default flag 1)
// with containers "signer" (the vector's SM2 signing key) and "empty", file "hello" ("hello"), and an
// empty application "SECOND"; "Key B" is absent.
Json standard_state();

struct Session {
    DEVHANDLE device = nullptr;
    HAPPLICATION application = nullptr;
    HCONTAINER container = nullptr;
};

enum class Login { No, User };

// Connects "Key A", opens "APP", verifies the user PIN when asked and opens the named container.
Session open_session(const TokenCopy& copy, Login login = Login::No, const char* container = nullptr);

// One row of a rule table: a call sequence on a fresh standard state and the code it must end with.
struct Row {
    std::string name;
    Login login;
    const char* container;
    std::function<ULONG(const TokenCopy&, Session&)> calls;
    ULONG expected;
};

// Runs each row on a fresh standard state of `copy`.
void run_rows(const TokenCopy& copy, const std::vector<Row>& rows);

}  // namespace softskf::testing
