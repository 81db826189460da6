/* Compiles the interface headers as C11: the layout asserts hold for C too, and the sizes seen from C
 * are compared with those seen from C++ by the tests. */
#include "softskf/control.h"
#include "vekta/skf_abi.h"

size_t skf_abi_c_record_size(int which);

size_t skf_abi_c_record_size(int which) {
    const size_t sizes[] = {sizeof(DEVINFO), sizeof(ENVELOPEDKEYBLOB), sizeof(ECCCIPHERBLOB),
                            offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), sizeof(BLOCKCIPHERPARAM)};
    return which >= 0 && which < 5 ? sizes[which] : 0;
}
