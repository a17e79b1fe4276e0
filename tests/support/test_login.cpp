/*
 * Issues the test server's login challenges and checks the Authorization header that comes back.
 * Basic is checked by building the one expected header and comparing it whole. Digest parses the
 * client's fields, compares them with the request and the fixed realm and nonce, then recomputes
 * the response hash from the known password. Nothing is stored between challenge and check, so
 * both sides must use the same two constants.
 */
#include "test_login.h"

#include <openssl/evp.h>

#include <cctype>
#include <map>

namespace vtest {

namespace {

constexpr const char* kRealm = "vantrel-test";
constexpr const char* kNonce = "5f2b6c1e9a0d4c3b";

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0xA7 gives 10 and 7, hence "a7". MD5's 16 bytes become 32
        // lowercase characters.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string base64(const std::string& text) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends:
    // 5 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The name="value" (or name=value) pairs after "Digest ".
std::map<std::string, std::string> digestFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        const size_t eq = text.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = text.substr(i, eq - i);
        // Names are lowercased because digestHolds looks them up in lowercase.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        // A quoted value runs to its closing quote, so it may contain commas; an unquoted one ends
        // at the next comma or the end of the text.
        if (i < text.size() && text[i] == '"') {
            const size_t close = text.find('"', i + 1);
            if (close == std::string::npos) break;
            value = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const size_t comma = text.find(',', i);
            value = text.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            i = comma == std::string::npos ? text.size() : comma;
        }
        fields[name] = value;
    }
    return fields;
}

bool digestHolds(const Resource::Login& login, const std::string& method, const std::string& target,
                 const std::string& fieldsText) {
    auto f = digestFields(fieldsText);
    // A missing field reads as an empty string through operator[], so leaving out realm, nonce or
    // qop fails here.
    if (f["username"] != login.user || f["realm"] != kRealm || f["nonce"] != kNonce ||
        f["uri"] != target || f["qop"] != "auth")
        return false;
    const std::string ha1 = md5Hex(login.user + ":" + kRealm + ":" + login.password);
    const std::string ha2 = md5Hex(method + ":" + f["uri"]);
    // nc and cnonce are chosen by the client, so they go into the hash exactly as received.
    return f["response"] ==
           md5Hex(ha1 + ":" + kNonce + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
}

}  // namespace

std::string loginChallenge(const Resource::Login& login) {
    if (login.scheme == Resource::Login::Scheme::Basic)
        return std::string("Basic realm=\"") + kRealm + "\"";
    return std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce +
           "\", qop=\"auth\", algorithm=MD5";
}

bool loginHolds(const Resource::Login& login, const std::string& method, const std::string& target,
                const std::string& authorization) {
    if (login.scheme == Resource::Login::Scheme::Basic)
        return authorization == "Basic " + base64(login.user + ":" + login.password);
    const std::string prefix = "Digest ";
    // compare() clamps to the header's length, so an empty or short header is simply unequal and
    // substr below is not reached.
    if (authorization.compare(0, prefix.size(), prefix) != 0) return false;
    return digestHolds(login, method, target, authorization.substr(prefix.size()));
}

}  // namespace vtest
