#pragma once
// Calls through a driver's container table (SkfContainer): listing, creating, opening and deleting
// containers, their key type, and the export and import of their public keys and certificates (as
// standard Base64 of the DER). The caller owns every handle returned and closes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekta/crypto/public_key_blob.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// A container's key type as SKF_GetContainerType reports it.
enum class ContainerType : std::uint32_t { Empty = 0, Rsa = 1, Ecc = 2 };

UkeyResult<std::vector<std::string>> enum_container(const SkfContainer& table, HAPPLICATION application);
// The new container's handle; the wrapper neither keeps nor closes it.
UkeyResult<HCONTAINER> create_container(const SkfContainer& table, HAPPLICATION application,
                                        std::string_view container_name);
UkeyResult<void> delete_container(const SkfContainer& table, HAPPLICATION application,
                                  std::string_view container_name);
UkeyResult<HCONTAINER> open_container(const SkfContainer& table, HAPPLICATION application,
                                      std::string_view container_name);
UkeyResult<void> close_container(const SkfContainer& table, HCONTAINER container);
// Another value than 0, 1 or 2: InvalidParameter "Unknown container type: {}".
UkeyResult<ContainerType> get_container_type(const SkfContainer& table, HCONTAINER container);
// Base64 of the SubjectPublicKeyInfo DER of the signing (true) or encryption key. An empty container
// is "容器为空，未生成密钥对"; the reported blob size must be 268 (RSA) or 132 (ECC).
UkeyResult<std::string> export_public_key(const SkfContainer& table, HCONTAINER container, bool sign_flag);
// Base64 of the certificate's bytes; empty when the container holds none of that kind.
UkeyResult<std::string> export_certificate(const SkfContainer& table, HCONTAINER container, bool sign_flag);
// The certificate as strict Base64 ("certificate base64 解码失败" before any call otherwise).
UkeyResult<void> import_certificate(const SkfContainer& table, HCONTAINER container, bool sign_flag,
                                    std::string_view certificate_base64);

}  // namespace vekta
