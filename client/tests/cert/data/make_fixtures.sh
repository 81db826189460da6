#!/bin/sh
# Makes the certificate fixtures of the cert tests with the OpenSSL command line (3.0 or later).
# Run from this directory: sh make_fixtures.sh. The tests pin subjects, dates, serials and the
# extension text; fingerprints and key forms they check against OpenSSL at run time.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/ca.cnf" <<CNF
[ ca ]
default_ca = fixture
[ fixture ]
dir = $work
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = optional
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
emailAddress = optional
[ sm2_ext ]
basicConstraints = critical,CA:FALSE
1.2.156.10260.4.1.1 = ASN1:UTF8String:ID-110101199001011234
[ rsa_ext ]
basicConstraints = CA:FALSE
1.2.156.10260.4.1.3 = ASN1:PrintableString:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
CNF

# The string types of the subject: utf8only (UTF8String) or pkix (BMPString for non-ASCII text).
for mask in utf8only pkix; do
    printf '[ req ]\ndistinguished_name = dn\nstring_mask = %s\n[ dn ]\n' "$mask" > "$work/req_$mask.cnf"
done

# sign KEY SUBJECT STRING_MASK SERIAL EXTENSIONS OUT DIGEST [-sigopt ...]: self-signed, fixed dates,
# the subject kept as the request encodes it.
sign() {
    key=$1 subject=$2 mask=$3 serial=$4 ext=$5 out=$6 md=$7
    shift 7
    : > "$work/index.txt"
    echo "$serial" > "$work/serial"
    openssl req -new -config "$work/req_$mask.cnf" -key "$key" -utf8 -subj "$subject" "-$md" "$@" -out "$work/req.pem"
    openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile "$key" -in "$work/req.pem" -preserveDN \
        -startdate 20240101000000Z -enddate 20341231235959Z -extensions "$ext" -notext -md "$md" -out "$out" "$@" $(echo "$@" | sed 's/-sigopt/-vfyopt/')
}

openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2_key.pem
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_key.pem

# SM2, UTF8String subject with Chinese text and an emailAddress, the 4.1.1 extension.
sign sm2_key.pem "/C=CN/ST=北京/L=海淀/O=测试单位/OU=研发部/CN=张三/emailAddress=zhangsan@example.com" \
    utf8only 00FF sm2_ext sm2_utf8.pem sm3 -sigopt distid:1234567812345678
# RSA, BMPString subject, serial 127, the 4.1.3 extension holding a 65-character PrintableString.
sign rsa_key.pem "/C=CN/O=Test Org/CN=李四/CN=李四二" pkix 7F rsa_ext rsa_bmp.pem sha256
