#include "http/failure_kind.h"

#include "vantrel/vantrel.h"

namespace vantrel {

namespace {

bool isTlsFailure(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// libcurl's verify result before it has read the TLS library's (OpenSSL's
// X509_V_ERR_UNSPECIFIED): what it keeps when the chain verified in the
// handshake and its own host name check afterwards failed. A chain that
// failed gives the TLS library's reason (20: unknown issuer, 10: expired).
constexpr long kVerifyResultNotRead = 1;

// A failed verification of the peer: its chain, or its host name. Where the
// TLS library gives no verify result (Schannel, the Windows build), the two
// cannot be told apart and both count as not trusted.
std::int32_t verificationKind(CURL* curl) {
    long verifyResult = 0;
    if (curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult) != CURLE_OK)
        return CD_FAILURE_TLS_UNTRUSTED;
    return verifyResult == kVerifyResultNotRead ? CD_FAILURE_TLS_HOST : CD_FAILURE_TLS_UNTRUSTED;
}

}  // namespace

std::int32_t transferFailureKind(CURL* curl, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return CD_FAILURE_RESOLVE;
        case CURLE_COULDNT_CONNECT:
            return CD_FAILURE_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return CD_FAILURE_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION:
            return verificationKind(curl);
        default:
            return isTlsFailure(rc) ? CD_FAILURE_TLS_OTHER : CD_FAILURE_OTHER;
    }
}

std::string transferFailureText(CURLcode rc, const char* errorBuffer) {
    return errorBuffer && errorBuffer[0] ? std::string(errorBuffer)
                                         : std::string(curl_easy_strerror(rc));
}

}  // namespace vantrel
