/*
 * Ties plain request structs to key tables, so that one generic description and one generic filler
 * serve them all. RecordTraits holds a type's name and its table; RecordDescription turns these
 * into the shape a reader works from, and record_from_values then moves the values read into the
 * struct. Position is the link between the two steps: entry i of the table, of the shapes and of
 * the value list belong to the same key.
 */
#pragma once
// The records into which the API reads what a caller sends: nine JSON bodies, three query strings.
// Each record's key table (declaration order) drives the strict readers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_server/record_reader.hpp"

namespace talv::api_server {

struct GenKeyRequest {
    std::string name;
    std::string alg;
    std::optional<std::string> encoding;
};

struct InstallCertRequest {
    std::string name;
    std::string cert;
    std::string alg;
};

struct SignRequest {
    std::string name;
    std::string data;
    std::string fmt;
    std::optional<std::string> alg;
};

struct SoftCsrRequest {
    std::string name;
    std::string subject;
    std::optional<std::string> alg;
    std::optional<std::string> encoding;
};

struct UkeyCsrRequest {
    std::string device;
    std::string subject;
    std::optional<std::string> encoding;
};

struct UkeyGenKeyRequest {
    std::string device;
    std::string alg;
    std::optional<std::string> encoding;
};

struct UkeyInstallCertRequest {
    std::string device;
    std::string cert;
    std::string alg;
    std::optional<std::int64_t> cert_type;
    std::optional<std::string> enc_cert;
    std::optional<std::string> enc_pri_key;
};

struct UkeySignRequest {
    std::string device;
    std::string data;
    std::string fmt;
};

struct UkeyDecryptRequest {
    std::string device;
    std::string data;
    // Stays false unless a bool arrives for its key, so code that uses the record cannot tell a
    // flag that was left out from one sent as false.
    bool sign_flag = false;
    std::optional<std::string> cipher_encoding;
};

struct DeviceQuery {
    std::string device;
    std::optional<std::string> encoding;
    // Text here, unlike the bool in UkeyDecryptRequest, so whoever uses this record has to
    // interpret the string.
    std::optional<std::string> sign_flag;
};

struct NameQuery {
    std::string name;
    std::optional<std::string> alg;
    std::optional<std::string> encoding;
};

struct DeleteQuery {
    std::string name;
    std::optional<std::string> alg;
};

// One key of a record: its name, whether it may be left out, and the member it fills.
template <typename T>
struct Field {
    using Member = std::variant<std::string T::*, std::optional<std::string> T::*, bool T::*,
                                std::optional<std::int64_t> T::*>;
    std::string_view key;
    codec::Presence presence;
    Member member;

    // The variant's index is used as the kind, so the alternatives of Member must stand in the
    // order of codec::FieldKind's enumerators. A std::string member gives 0, an optional string 1,
    // a bool 2 and an optional integer 3; reordering one side alone would describe fields with the
    // wrong kinds.
    constexpr codec::FieldKind kind() const { return static_cast<codec::FieldKind>(member.index()); }
};

// Declared without a body, so using a record type that has no table fails at compile time.
template <typename T>
struct RecordTraits;

// The struct's name becomes the text of kName, so renaming a struct also changes the texts
// RecordDescription builds from it. std::to_array takes the table's length from the rows given,
// and the element count and shape array follow it.
#define TALV_RECORD(Type, ...)                                                           \
    template <>                                                                          \
    struct RecordTraits<Type> {                                                          \
        using F = Field<Type>;                                                           \
        static constexpr std::string_view kName = #Type;                                 \
        static constexpr auto kFields = std::to_array<F>({__VA_ARGS__});                 \
    }

constexpr auto kReq = codec::Presence::Required;
constexpr auto kOpt = codec::Presence::Optional;
constexpr auto kDef = codec::Presence::Defaulted;

TALV_RECORD(GenKeyRequest, {"name", kReq, &GenKeyRequest::name}, {"alg", kReq, &GenKeyRequest::alg},
            {"encoding", kOpt, &GenKeyRequest::encoding});
TALV_RECORD(InstallCertRequest, {"name", kReq, &InstallCertRequest::name}, {"cert", kReq, &InstallCertRequest::cert},
            {"alg", kReq, &InstallCertRequest::alg});
TALV_RECORD(SignRequest, {"name", kReq, &SignRequest::name}, {"data", kReq, &SignRequest::data},
            {"fmt", kReq, &SignRequest::fmt}, {"alg", kOpt, &SignRequest::alg});
TALV_RECORD(SoftCsrRequest, {"name", kReq, &SoftCsrRequest::name}, {"subject", kReq, &SoftCsrRequest::subject},
            {"alg", kOpt, &SoftCsrRequest::alg}, {"encoding", kOpt, &SoftCsrRequest::encoding});
TALV_RECORD(UkeyCsrRequest, {"device", kReq, &UkeyCsrRequest::device}, {"subject", kReq, &UkeyCsrRequest::subject},
            {"encoding", kOpt, &UkeyCsrRequest::encoding});
TALV_RECORD(UkeyGenKeyRequest, {"device", kReq, &UkeyGenKeyRequest::device}, {"alg", kReq, &UkeyGenKeyRequest::alg},
            {"encoding", kOpt, &UkeyGenKeyRequest::encoding});
// Key and member name are independent: certType fills cert_type. A member added to the struct
// without a row here would not be filled by record_from_values.
TALV_RECORD(UkeyInstallCertRequest, {"device", kReq, &UkeyInstallCertRequest::device},
            {"cert", kReq, &UkeyInstallCertRequest::cert}, {"alg", kReq, &UkeyInstallCertRequest::alg},
            {"certType", kDef, &UkeyInstallCertRequest::cert_type},
            {"encCert", kDef, &UkeyInstallCertRequest::enc_cert},
            {"encPriKey", kDef, &UkeyInstallCertRequest::enc_pri_key});
TALV_RECORD(UkeySignRequest, {"device", kReq, &UkeySignRequest::device}, {"data", kReq, &UkeySignRequest::data},
            {"fmt", kReq, &UkeySignRequest::fmt});
TALV_RECORD(UkeyDecryptRequest, {"device", kReq, &UkeyDecryptRequest::device},
            {"data", kReq, &UkeyDecryptRequest::data}, {"signFlag", kDef, &UkeyDecryptRequest::sign_flag},
            {"cipherEncoding", kDef, &UkeyDecryptRequest::cipher_encoding});
TALV_RECORD(DeviceQuery, {"device", kReq, &DeviceQuery::device}, {"encoding", kOpt, &DeviceQuery::encoding},
            {"signFlag", kOpt, &DeviceQuery::sign_flag});
TALV_RECORD(NameQuery, {"name", kReq, &NameQuery::name}, {"alg", kOpt, &NameQuery::alg},
            {"encoding", kOpt, &NameQuery::encoding});
TALV_RECORD(DeleteQuery, {"name", kReq, &DeleteQuery::name}, {"alg", kOpt, &DeleteQuery::alg});

#undef TALV_RECORD

// The reader's view of a record type, with its expected and positional texts.
template <typename T>
class RecordDescription {
public:
    // For GenKeyRequest the texts are "struct GenKeyRequest" and "struct GenKeyRequest with 3
    // elements". The second is built from the first, so m_expected must stay declared before
    // m_positional: members are initialised in declaration order, whatever the order of this list.
    RecordDescription()
        : m_expected(std::string("struct ") + std::string(RecordTraits<T>::kName)),
          m_positional(m_expected + " with " + std::to_string(RecordTraits<T>::kFields.size()) + " elements") {
        for (std::size_t i = 0; i < RecordTraits<T>::kFields.size(); ++i) {
            const auto& field = RecordTraits<T>::kFields[i];
            m_shapes[i] = codec::FieldShape{field.key, field.kind(), field.presence};
        }
    }

    codec::RecordShape shape() const {
        return codec::RecordShape{m_expected, m_positional, m_shapes, kRequestBodyRules};
    }

private:
    std::string m_expected;
    std::string m_positional;
    std::array<codec::FieldShape, RecordTraits<T>::kFields.size()> m_shapes{};
};

// Fills a record from the values a reader produced (in field order).
template <typename T>
T record_from_values(std::vector<codec::FieldValue>&& values) {
    T record{};
    for (std::size_t i = 0; i < RecordTraits<T>::kFields.size(); ++i) {
        // The length is not checked: values must have at least as many entries as the table, with
        // a key that was left out still taking up its place, or the later values would land in the
        // wrong members.
        auto& value = values[i];
        // The member pointer's type picks the branch. In UkeyInstallCertRequest row 3 is certType:
        // a std::int64_t of 2 in values[3] sets cert_type to 2, while a value of another type
        // makes get_if return null and leaves the member as initialised, here without a value.
        std::visit(
            [&](auto member) {
                using Member = std::remove_reference_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<Member, std::string>) {
                    if (auto* text = std::get_if<std::string>(&value)) record.*member = std::move(*text);
                } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                    if (auto* text = std::get_if<std::string>(&value)) record.*member = std::move(*text);
                } else if constexpr (std::is_same_v<Member, bool>) {
                    if (auto* flag = std::get_if<bool>(&value)) record.*member = *flag;
                } else {
                    if (auto* number = std::get_if<std::int64_t>(&value)) record.*member = *number;
                }
            },
            RecordTraits<T>::kFields[i].member);
    }
    return record;
}

}  // namespace talv::api_server
