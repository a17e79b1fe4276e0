/*
 * Builds two unrelated certificate authorities in memory, each signing one localhost server
 * certificate, and writes what HTTPS tests need as PEM files. The constructor creates a temp
 * directory, then makes each key, its certificate and the files in order, since a leaf needs its
 * CA's finished certificate and key. The path getters derive names from that directory, so the
 * constructor writes through the same functions that tests later read. Any failure surfaces as an
 * exception, after the directory has been removed.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "test_util.h"

namespace vtest {
namespace {

// Deleters that let unique_ptr release OpenSSL objects through their own free functions, also when
// fail() throws halfway through.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("TestCa: ") + what);
}

PkeyPtr makeKey() {
    // EC P-256: quick to generate and accepted by every TLS 1.2/1.3 client.
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation failed");
    return key;
}

// Values such as "hash" and "keyid:always" are computed from the certificates in ctx, so it must
// already point at the subject and issuer.
void addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr) fail("bad extension");
    int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so ext is still ours and is freed before the result is checked,
    // because fail() throws.
    X509_EXTENSION_free(ext);
    if (!ok) fail("X509_add_ext failed");
}

// A certificate for `key` named `cn`, signed by issuerKey. For a CA,
// issuer == nullptr means self-signed.
X509Ptr makeCert(EVP_PKEY* key, const char* cn, bool isCa, X509* issuer, EVP_PKEY* issuerKey) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new failed");
    X509_set_version(cert.get(), 2);  // v3

    // A random positive 64-bit serial keeps certificates from different runs
    // distinct, which matters to clients that cache by issuer+serial.
    BIGNUM* bn = BN_new();
    if (bn == nullptr || !BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
        // bn is a raw pointer, so it must be freed before fail() throws; BN_free accepts null.
        BN_free(bn);
        fail("serial failed");
    }
    BN_free(bn);

    // Offsets are seconds from now: -86400 for the start and 30 * 24 * 3600 = 2592000 for the end.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);

    // This pointer belongs to the certificate, so the entries added below change its subject
    // directly and nothing is freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vantrel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject must be complete before being
    // copied into the issuer field.
    X509* issuerCert = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
    if (isCa) {
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        // Hashes the certificate's public key, which therefore has to be set earlier.
        addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        addExt(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
        // Copies the issuer's subject key identifier and fails if there is none, so the CA branch
        // has to keep adding that extension.
        addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }

    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, or 0 on failure.
    EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : key;
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) fail("signing failed");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) fail("writing a certificate failed");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        fail("writing a key failed");
    }
}

}  // namespace

const TestCa& TestCa::instance() {
    // If the constructor throws, the static stays uninitialised and the next call tries again.
    static TestCa ca;
    return ca;
}

TestCa::TestCa() : dir_(makeTempDir()) {
    try {
        PkeyPtr caKey = makeKey();
        X509Ptr ca = makeCert(caKey.get(), "Vantrel Test CA", true, nullptr, nullptr);
        PkeyPtr leafKey = makeKey();
        X509Ptr leaf = makeCert(leafKey.get(), "localhost", false, ca.get(), caKey.get());
        PkeyPtr otherKey = makeKey();
        X509Ptr other = makeCert(otherKey.get(), "Vantrel Untrusted CA", true, nullptr, nullptr);
        writeCert(caFile(), ca.get());
        writeCert(certFile(), leaf.get());
        writeKey(keyFile(), leafKey.get());
        writeCert(untrustedCaFile(), other.get());
        PkeyPtr otherLeafKey = makeKey();
        X509Ptr otherLeaf =
            makeCert(otherLeafKey.get(), "localhost", false, other.get(), otherKey.get());
        writeCert(otherCertFile(), otherLeaf.get());
        writeKey(otherKeyFile(), otherLeafKey.get());
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the directory is
        // removed here too.
        removeTree(dir_);
        throw;
    }
}

TestCa::~TestCa() { removeTree(dir_); }

std::string TestCa::caFile() const { return dir_ + "/ca.pem"; }
std::string TestCa::certFile() const { return dir_ + "/server.pem"; }
std::string TestCa::keyFile() const { return dir_ + "/server.key"; }
std::string TestCa::untrustedCaFile() const { return dir_ + "/untrusted-ca.pem"; }
std::string TestCa::otherCertFile() const { return dir_ + "/other-server.pem"; }
std::string TestCa::otherKeyFile() const { return dir_ + "/other-server.key"; }
std::string TestCa::dir() const { return dir_; }

}  // namespace vtest
