#pragma once
// The published SM2 examples (GM/T 0003.5 sample key, signature and ciphertext), one table for the
// engine's tests and for the tests of every layer built on it.

#include <string_view>

namespace sm2_vectors {

// Signature example: the key d with its public key, the default ID's Z, e = SM3(Z ‖ "message digest"),
// the nonce k and the signature (r, s).
inline constexpr std::string_view kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
inline constexpr std::string_view kPx = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
inline constexpr std::string_view kPy = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
inline constexpr std::string_view kMessage = "message digest";
inline constexpr std::string_view kZ = "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3";
inline constexpr std::string_view kE = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
inline constexpr std::string_view kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
inline constexpr std::string_view kR = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
inline constexpr std::string_view kS = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";

// Encryption example: the same key and nonce, "encryption standard", and the three components.
inline constexpr std::string_view kPlaintext = "encryption standard";
inline constexpr std::string_view kC1 =
    "0404EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0";
inline constexpr std::string_view kC3 = "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766";
inline constexpr std::string_view kC2 = "21886CA989CA9C7D58087307CA93092D651EFA";

// The group order n.
inline constexpr std::string_view kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

}  // namespace sm2_vectors
