// Owning handles for OpenSSL objects and OpenSSL's error queue as an Error, shared by the packages
// that call OpenSSL directly (pairing, rtc). Include only from .cpp files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.hpp"

namespace corvantis::ossl {

// unique_ptr deleter calling OpenSSL's free function for the type.
template <auto Fn>
struct Free {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;

// "<what>: <first queued OpenSSL reason>"; empties the thread's error queue so that one failure
// cannot leak into the report of the next.
inline Error opensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason != nullptr ? reason
                       : code != 0       ? "openssl error " + std::to_string(code)
                                         : "unknown openssl failure";
    ERR_clear_error();
    return Error(std::string(what) + ": " + text);
}

}  // namespace corvantis::ossl
