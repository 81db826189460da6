// Run under memcheck (see talv_memcheck_test): the secret's bytes are marked undefined, so a comparison
// that branches on them, or stops at the first difference, is reported and fails the run.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <string>

#include "codec/secret.hpp"

namespace {

using codec::SecretString;

SecretString secret(std::string_view text) {
    SecretString s(text);
    VALGRIND_MAKE_MEM_UNDEFINED(s.str().data(), s.size());
    return s;
}

// The answer is what the caller learns anyway; only how it was reached must not depend on the bytes.
bool disclosed(bool answer) {
    VALGRIND_MAKE_MEM_DEFINED(&answer, sizeof answer);
    return answer;
}

TEST(SecretStringMemcheck, EqualityOfEqualLengthsReadsEveryByte) {
    struct Case {
        const char* name;
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same", "123456", "123456", true},
        {"first byte differs", "023456", "123456", false},
        {"last byte differs", "123450", "123456", false},
        {"empty", "", "", true},
        {"lengths differ", "12345", "123456", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SecretString a = secret(c.a);
        const SecretString b = secret(c.b);
        EXPECT_EQ(disclosed(a == b), c.equal);
        EXPECT_EQ(disclosed(b == a), c.equal);
    }
}

}  // namespace
