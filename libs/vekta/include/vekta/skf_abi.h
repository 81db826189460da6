/*
 * The C interface of a vendor SKF (USB key) library: its integer and handle types, the records it
 * exchanges, its return codes and one function-pointer type per export. Plain C (C11) and C++20, so
 * outside C programs can use it as well.
 *
 * ULONG, BOOL and DWORD are 32-bit on every platform (a Linux `long` is 64-bit, so never `long`).
 * Handles are opaque pointer-sized values. Records are packed: their sizes and field offsets are the
 * interface's, asserted below. Their integer members may be unaligned, so C++ code copies them out by
 * value (or memcpy) rather than binding a reference or a pointer to them. The three container decryption entries take the sign flag as one byte.
 */
#ifndef VEKTA_SKF_ABI_H
#define VEKTA_SKF_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width types from stdint.h keep the record layouts the same on 32-bit and 64-bit builds. A
   type that changed width here would move the fields after it, which the size and offset
   assertions further down would catch for the records. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
/* Shares its underlying type with ULONG, so the compiler accepts a flag and a number passed in
   swapped order. It fills four bytes: an output such as pbDefaultPin of SKF_GetPINInfo needs a
   BOOL behind it, not a one-byte C++ bool. */
typedef uint32_t BOOL;
/* Points to non-const characters for input names and output lists alike, so a string constant or a
   string_view cannot be passed directly; callers hand over a writable, NUL-terminated copy. */
typedef CHAR* LPSTR;
/* The three handle types below are aliases of this one void pointer type. The compiler therefore
   does not notice a container handle passed where a device handle belongs; the parameter names of
   the function types are what tells them apart. */
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#define SKF_TRUE 1u
#define SKF_FALSE 0u

/* Sizes of the fixed fields. */
#define SKF_MAX_RSA_MODULUS_LEN 256
/* Counted in bytes, as are the modulus, IV and file name limits, whereas the three ECC limits
   below are in bits. */
#define SKF_MAX_RSA_EXPONENT_LEN 4
/* The records divide the ECC limits by 8, giving 64-byte fields. An SM2 coordinate has 32 bytes,
   so it fills half of such a field. */
#define SKF_ECC_MAX_XCOORDINATE_BITS_LEN 512
#define SKF_ECC_MAX_YCOORDINATE_BITS_LEN 512
#define SKF_ECC_MAX_MODULUS_BITS_LEN 512
#define SKF_MAX_IV_LEN 32
#define SKF_MAX_FILE_NAME_LEN 32

/* PIN types. */
#define SKF_ADMIN_TYPE 0u
#define SKF_USER_TYPE 1u

/* Device-event kinds reported by SKF_WaitForDevEvent. */
#define SKF_DEV_EVENT_INSERTED 1u
#define SKF_DEV_EVENT_REMOVED 2u

/* Container types reported by SKF_GetContainerType. */
#define SKF_CONTAINER_EMPTY 0u
/* ContainerType in container.hpp repeats these numbers (Empty 0, Rsa 1, Ecc 2); the two lists have
   to stay equal. */
#define SKF_CONTAINER_RSA 1u
#define SKF_CONTAINER_ECC 2u

/* Algorithm identifiers used by the system. */
#define SGD_SM1_ECB 0x00000101u
/* The algorithm build_enveloped_key_blob writes into ulSymmAlgID, telling the token how the
   private key inside the envelope is encrypted. */
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_RSA 0x00010000u
/* Same value as kSgdSm2_1 in ecc.hpp; a change to one has to be made in the other. */
#define SGD_SM2_1 0x00020100u
#define SGD_SM2_2 0x00020200u
#define SGD_SM2_3 0x00020400u
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* Return codes. */
#define SAR_OK 0x00000000u
/* The failure codes run without a gap from 0x0A000001 to 0x0A000032. A vendor may still return a
   number outside this list, so success is tested as equality with SAR_OK and not by looking for a
   known failure. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
/* The symmetric wrappers do not answer this code with a second, larger call. They size the output
   beforehand: 100 bytes given to encrypt get a buffer of 116. */
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
/* Has two readings in enum_dev: on the size query it means an empty list, on the call that fetches
   the names it is an error. */
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

#pragma pack(push, 1)

/* Two separate bytes, so host byte order plays no part. Its size of 2 is also why the integers in
   DEVINFO are not on 4-byte boundaries. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* SKF_GetDevInfo receives a pointer to this record and no size, so the vendor library writes by
   its own idea of the layout. The sum is 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 bytes, then eight
   ULONGs (32) and 64 reserved bytes, 294 in all. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    /* Nothing in the type guarantees a terminating NUL in the text fields, so a reader has to stop
       at the field's size as well as at a NUL. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Starts at offset 198, which is 2 past a multiple of 4. Without the packing a compiler would
       normally insert two bytes here and shift everything after them. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    /* Part of the size agreed with the vendor library. Dropping or shortening it would leave
       SKF_GetDevInfo with less room than the 294 bytes it may fill. */
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_FILEATTRIBUTE {
    /* A name of the full 32 characters leaves no room for a NUL, so the field cannot be treated as
       an ordinary C string. */
    CHAR FileName[SKF_MAX_FILE_NAME_LEN];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* The size is 268 bytes whatever the key length: a 1024-bit modulus needs 128 of the 256 bytes,
   and BitLen tells how long it is. export_public_key relies on this fixed size to recognise an RSA
   blob. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[SKF_MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[SKF_MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* The first 268 bytes have the same layout as RSAPUBLICKEYBLOB. The private part follows
   unencrypted, which is why gen_ext_rsa_key returns the record in a buffer that is wiped on
   release. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[SKF_MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[SKF_MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[SKF_MAX_RSA_MODULUS_LEN];
    /* Each prime of a 2048-bit key has 1024 bits, hence half the modulus size. The five half-size
       fields take 5 × 128 = 640 bytes from offset 524, which ends the record at 1164. */
    BYTE Prime1[SKF_MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[SKF_MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[SKF_MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[SKF_MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[SKF_MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    /* In an envelope the 32 bytes of an SM2 coordinate are right-aligned: they occupy bytes 32 to
       63 of the field, and y is placed the same way. */
    BYTE XCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[SKF_ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[SKF_ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher is CipherLen bytes long: the record is the 164-byte header followed by C2 (and, as
 * declared here, one more byte). Callers allocate 164 + CipherLen bytes at least. */
typedef struct Struct_ECCCIPHERBLOB {
    /* The coordinates, the hash and the ciphertext stand in the order C1, C3, C2, as in the "raw"
       cipher encoding. The raw form is still not a plain copy of this record, since its
       coordinates are 32 bytes each and it carries no length. */
    BYTE XCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    /* Must be checked against the bytes really present before the blob goes to the token, because
       the call passes no buffer size. A 180-byte blob may claim at most 16. Adding 164 in 32 bits
       can wrap (0xFFFFFFFF + 164 gives 163), so the claim is better compared with the blob size
       less 164, once the header is known to be there. */
    ULONG CipherLen;
    /* Marks where C2 starts, at offset 164. SM2 ciphertext is as long as its plaintext, so 16
       bytes of plaintext make a record of 180 bytes; adding CipherLen to sizeof would count one
       byte too many. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    /* Both halves of a signature take their width from the X coordinate limit, so changing that
       constant resizes this record too. The "raw" encoding has 64 bytes against 128 here, so the
       two need converting, not copying. */
    BYTE r[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[SKF_ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* The fixed part is 12 + 64 + 132 = 208 bytes, followed by a cipher blob of at least 164. That
   gives the minimum of 372 in envelope.hpp, one less than sizeof, which counts the placeholder
   byte of Cipher. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    /* A 32-byte encrypted SM2 key sits in the right half of the field, at offsets 44 to 75 of the
       record. */
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* Has to stay last, since its real length depends on CipherLen, found at offset 208 + 160 =
       368. With a 16-byte session key the whole record is 208 + 164 + 16 = 388 bytes. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[SKF_MAX_IV_LEN];
    /* Tells how much of the 32-byte IV field is in use; SM4 in CBC mode, for example, takes a
       16-byte IV. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

#pragma pack(pop)

#ifdef __cplusplus
/* C11 has the keyword _Static_assert, and static_assert there is a macro from assert.h; C++ has
   static_assert itself. The macro lets both languages check the same list without a further
   include. */
#define SKF_ABI_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define SKF_ABI_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

SKF_ABI_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(DWORD) == 4, "32-bit integers");
SKF_ABI_STATIC_ASSERT(sizeof(HANDLE) == sizeof(void*), "pointer-sized handles");
SKF_ABI_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION");
/* A total size alone would not reveal two equally wide fields that were swapped, so selected
   offsets are checked too. Fields without their own check, such as FreeSpace and MaxECCBufferSize,
   could still trade places unnoticed; compare their order by hand when editing. */
SKF_ABI_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, Manufacturer) == 2, "DEVINFO.Manufacturer");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, Issuer) == 66, "DEVINFO.Issuer");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO.SerialNumber");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO.HWVersion");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, FirmwareVersion) == 196, "DEVINFO.FirmwareVersion");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 198, "DEVINFO.AlgSymCap");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, TotalSpace) == 214, "DEVINFO.TotalSpace");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, MaxBufferSize) == 226, "DEVINFO.MaxBufferSize");
SKF_ABI_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 230, "DEVINFO.Reserved");
SKF_ABI_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");
SKF_ABI_STATIC_ASSERT(offsetof(FILEATTRIBUTE, FileSize) == 32, "FILEATTRIBUTE.FileSize");
SKF_ABI_STATIC_ASSERT(offsetof(FILEATTRIBUTE, WriteRights) == 40, "FILEATTRIBUTE.WriteRights");
/* export_public_key tells an ECC blob from an RSA one by the reported size, 132 against 268, so
   these two totals also carry meaning at run time. */
SKF_ABI_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4, "ECCPUBLICKEYBLOB.XCoordinate");
SKF_ABI_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "ECCPUBLICKEYBLOB.YCoordinate");
SKF_ABI_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4, "ECCPRIVATEKEYBLOB.PrivateKey");
SKF_ABI_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "ECCCIPHERBLOB.HASH");
SKF_ABI_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen");
SKF_ABI_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB.Cipher");
SKF_ABI_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(ECCSIGNATUREBLOB, s) == 64, "ECCSIGNATUREBLOB.s");
SKF_ABI_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8, "RSAPUBLICKEYBLOB.Modulus");
SKF_ABI_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264, "RSAPUBLICKEYBLOB.PublicExponent");
SKF_ABI_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268, "RSAPRIVATEKEYBLOB.PrivateExponent");
SKF_ABI_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524, "RSAPRIVATEKEYBLOB.Prime1");
SKF_ABI_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSAPRIVATEKEYBLOB.Coefficient");
/* One more than kMinEnvelopedKeyBlobSize because of the single declared Cipher byte. The offset
   208 asserted below equals kEnvelopedKeyHeaderSize. */
SKF_ABI_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB");
SKF_ABI_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12, "ENVELOPEDKEYBLOB.cbEncryptedPriKey");
SKF_ABI_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey");
SKF_ABI_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB.ECCCipherBlob");
SKF_ABI_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
SKF_ABI_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, "BLOCKCIPHERPARAM.IVLen");
SKF_ABI_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40, "BLOCKCIPHERPARAM.FeedBitLen");

/* One function-pointer type per export, named PFN_ followed by the export's name. */

/* Devices. */
typedef ULONG (*PFN_SKF_WaitForDevEvent)(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Takes no handle. As the wait blocks its caller, the cancel has to come from another thread. */
typedef ULONG (*PFN_SKF_CancelWaitForDevEvent)(void);
/* Called twice by enum_dev: first to learn the size of the name list, then to fill a buffer of
   that size. */
typedef ULONG (*PFN_SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE hDev);
/* Identifies the device by name, so the state can be asked without connecting first. */
typedef ULONG (*PFN_SKF_GetDevState)(LPSTR szDevName, ULONG* pulDevState);
typedef ULONG (*PFN_SKF_SetLabel)(DEVHANDLE hDev, LPSTR szLabel);
typedef ULONG (*PFN_SKF_GetDevInfo)(DEVHANDLE hDev, DEVINFO* pDevInfo);
typedef ULONG (*PFN_SKF_LockDev)(DEVHANDLE hDev, ULONG ulTimeOut);
typedef ULONG (*PFN_SKF_UnlockDev)(DEVHANDLE hDev);
/* No separate capacity is passed for pbData; pulDataLen carries it in and the response length out.
   transmit offers 256 bytes. */
typedef ULONG (*PFN_SKF_Transmit)(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                  ULONG* pulDataLen);

/* Access control. */
typedef ULONG (*PFN_SKF_ChangeDevAuthKey)(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
typedef ULONG (*PFN_SKF_DevAuth)(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
typedef ULONG (*PFN_SKF_ChangePIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                   ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_GetPINInfo)(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                    ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
/* Has no PIN type argument. The two PINs have the same type, so passing them in the wrong order
   compiles: the administrator's comes first, the new user PIN second. */
typedef ULONG (*PFN_SKF_UnblockPIN)(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                    ULONG* pulRetryCount);
typedef ULONG (*PFN_SKF_ClearSecureState)(HAPPLICATION hApplication);
/* Not in the published function set; takes the application handle and reports a vendor-defined state. */
typedef ULONG (*PFN_SKF_GetSecureState)(HANDLE hHandle, ULONG* pulState);

/* Applications. */
typedef ULONG (*PFN_SKF_CreateApplication)(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                           DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                           DWORD dwCreateFileRights, HAPPLICATION* phApplication);
/* Here szAppName is an output buffer for the list of names, although the neighbouring entries use
   the same parameter name for an input. */
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_DeleteApplication)(DEVHANDLE hDev, LPSTR szAppName);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION hApplication);

/* Files. */
typedef ULONG (*PFN_SKF_CreateFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                    ULONG ulReadRights, ULONG ulWriteRights);
typedef ULONG (*PFN_SKF_DeleteFile)(HAPPLICATION hApplication, LPSTR szFileName);
typedef ULONG (*PFN_SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
typedef ULONG (*PFN_SKF_GetFileInfo)(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
/* ulSize is the amount asked for and pulOutLen reports what was read, which can be less, as near
   the end of a file. The result has to be cut to the reported length. */
typedef ULONG (*PFN_SKF_ReadFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                  BYTE* pbOutData, ULONG* pulOutLen);
typedef ULONG (*PFN_SKF_WriteFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                   ULONG ulSize);

/* Containers. */
typedef ULONG (*PFN_SKF_CreateContainer)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
/* Works on the application handle and a name, not on an open container handle. */
typedef ULONG (*PFN_SKF_DeleteContainer)(HAPPLICATION hApplication, LPSTR szContainerName);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER hContainer);
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
/* The sign flag is a four-byte BOOL here and in the export entries, unlike the one-byte flag of
   the container decryption entries. */
typedef ULONG (*PFN_SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

/* Random numbers and RSA. */
typedef ULONG (*PFN_SKF_GenRandom)(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
typedef ULONG (*PFN_SKF_GenExtRSAKey)(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
typedef ULONG (*PFN_SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                          ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* For the sign wrapper in rsa.hpp pbData is not the message but its 51-byte DigestInfo: 19 bytes
   of DER prefix and the 32-byte SHA-256 value. */
typedef ULONG (*PFN_SKF_RSASignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                     ULONG* pulSignLen);
/* Takes the device handle and a key blob, since the key comes from outside and needs no container.
   A mismatch shows in the return code alone; there is no result parameter. */
typedef ULONG (*PFN_SKF_RSAVerify)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   BYTE* pbSignature, ULONG ulSignLen);
typedef ULONG (*PFN_SKF_RSAExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                             BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
typedef ULONG (*PFN_SKF_ExtRSAPubKeyOperation)(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
typedef ULONG (*PFN_SKF_ExtRSAPriKeyOperation)(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
/* Vendor extension: raw private-key operation with the container's pair chosen by the flag, then the
 * removal of PKCS#1 v1.5 encryption padding. */
typedef ULONG (*PFN_SKF_RSADecrypt)(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                                    BYTE* pbOutput, ULONG* pulOutputLen);

/* SM2. */
typedef ULONG (*PFN_SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* Receives no length and finds the end of the record through the embedded CipherLen. That is why
   import_enveloped_key_blob checks both the 372-byte minimum and the claimed length before
   calling. */
typedef ULONG (*PFN_SKF_ImportECCKeyPair)(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* The token signs pbData as given. The sign wrapper therefore computes the SM3 digest on the host
   first, with Z_A included for "SM3_SM2". */
typedef ULONG (*PFN_SKF_ECCSignData)(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     PECCSIGNATUREBLOB pSignature);
typedef ULONG (*PFN_SKF_ECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   PECCSIGNATUREBLOB pSignature);
typedef ULONG (*PFN_SKF_ECCExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                             PECCCIPHERBLOB pData, HANDLE* phSessionKey);
/* There is no way to state the capacity of pCipherText, so the caller must allocate 164 bytes plus
   the plaintext length beforehand; 20 bytes of plaintext need 184. */
typedef ULONG (*PFN_SKF_ExtECCEncrypt)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                       ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
/* Unlike the encrypting entry, this one has an output length, and ext_decrypt gives it room for
   256 bytes. */
typedef ULONG (*PFN_SKF_ExtECCDecrypt)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                       PECCCIPHERBLOB pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
typedef ULONG (*PFN_SKF_ExtECCSign)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                                    ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
typedef ULONG (*PFN_SKF_ExtECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                      ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Vendor extensions: decryption with the container's pair chosen by the flag. A null pbPlainText asks
 * for the plaintext length. Both take the same arguments. */
typedef ULONG (*PFN_SKF_ECCDecrypt)(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherText,
                                    BYTE* pbPlainText, ULONG* pulPlainTextLen);
typedef ULONG (*PFN_SKF_ECCPrvKeyDecryptEx)(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherText,
                                            BYTE* pbPlainText, ULONG* pulPlainTextLen);

/* Key agreement. */
typedef ULONG (*PFN_SKF_GenerateAgreementDataWithECC)(HCONTAINER hContainer, ULONG ulAlgId,
                                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                      ULONG ulIDLen, HANDLE* phAgreementHandle);
/* The responder's single step: it takes the sponsor's permanent and temporary public keys, writes
   its own temporary key to pTempECCPubKeyBlob and returns the session key handle at once, with no
   agreement handle in between. */
typedef ULONG (*PFN_SKF_GenerateAgreementDataAndKeyWithECC)(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* The sponsor's second step. It needs the agreement handle from SKF_GenerateAgreementDataWithECC
   together with the responder's public keys and identifier, so that handle must stay open until
   this call is done. */
typedef ULONG (*PFN_SKF_GenerateKeyWithECC)(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                            HANDLE* phKeyHandle);

/* Session keys. */
typedef ULONG (*PFN_SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
typedef ULONG (*PFN_SKF_ImportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                          ULONG ulWrapedLen, HANDLE* phKey);
/* The key's length is not passed: the vendor reads as many bytes as ulAlgID implies. A shorter
   buffer would be read past its end, hence the 16-byte minimum in set_symm_key. */
typedef ULONG (*PFN_SKF_SetSymmKey)(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);

/* Symmetric ciphers. The init entries take the parameters by value. */
typedef ULONG (*PFN_SKF_EncryptInit)(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
typedef ULONG (*PFN_SKF_Encrypt)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                 ULONG* pulEncryptedLen);
typedef ULONG (*PFN_SKF_EncryptUpdate)(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                       ULONG* pulEncryptedLen);
/* Closes a run of SKF_EncryptUpdate calls and returns what is still held back; its wrapper allows
   16 bytes for that. */
typedef ULONG (*PFN_SKF_EncryptFinal)(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
typedef ULONG (*PFN_SKF_DecryptInit)(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
typedef ULONG (*PFN_SKF_Decrypt)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                 ULONG* pulDataLen);
/* The wrapper's buffer is as long as the input of this one call, and the last piece comes from
   SKF_DecryptFinal. */
typedef ULONG (*PFN_SKF_DecryptUpdate)(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                       ULONG* pulDataLen);
typedef ULONG (*PFN_SKF_DecryptFinal)(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

/* Digests. */
typedef ULONG (*PFN_SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                                    ULONG ulIDLen, HANDLE* phHash);
/* Hashes the data in one call after SKF_DigestInit; for data in pieces, SKF_DigestUpdate is
   repeated and SKF_DigestFinal fetches the result. */
typedef ULONG (*PFN_SKF_Digest)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
typedef ULONG (*PFN_SKF_DigestUpdate)(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
typedef ULONG (*PFN_SKF_DigestFinal)(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);

/* MACs. */
typedef ULONG (*PFN_SKF_MacInit)(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
/* Uses the MAC handle from SKF_MacInit, not the key handle. Both are plain HANDLEs, so a mix-up
   compiles. */
typedef ULONG (*PFN_SKF_Mac)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
typedef ULONG (*PFN_SKF_MacUpdate)(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
typedef ULONG (*PFN_SKF_MacFinal)(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* Handles. */
typedef ULONG (*PFN_SKF_CloseHandle)(HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif /* VEKTA_SKF_ABI_H */
