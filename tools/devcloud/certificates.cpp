/*
 * Creates a small certificate authority and a server certificate signed by it, and stores both as
 * PEM files for later runs. ensureCertificates first looks for the files; if one is missing it
 * makes two keys, then the CA certificate, then the server certificate, which needs the CA's name,
 * key and key identifier. Failures travel up as false or an empty pointer and become one error
 * text there.
 */
#include "tools/devcloud/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace devcloud {
namespace {

// One deleter serves both smart pointer types, so every early return frees the OpenSSL objects.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// 315,360,000 seconds, which still fits a 32-bit long. Leap days are not counted, so it ends two
// or three days short of ten calendar years.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// and "keyid" is copied from the issuer. X509_add_ext stores a copy, so ext is freed on success
// and failure alike.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName`; self-signed when `issuer` is null.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                     bool ca) {
    Cert cert(X509_new());
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial needs no leading zero byte in DER, for example 0xC3
    // becomes 0x43.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Validity
    // starts an hour back to tolerate a client clock that runs behind.
    bool ok = cert && bn && X509_set_version(cert.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) &&
              X509_set_pubkey(cert.get(), key) == 1;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Qor Work test"), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // For a self-signed certificate the signer is the certificate itself, so its subject must be
    // filled in before it is copied as issuer.
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
    if (ca) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature length, hence the comparison with 0.
    ok = ok && X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : Cert();
}

bool writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    // fclose stands first so that the file is closed even after a failed write, and a failed flush
    // counts as an error.
    return std::fclose(f) == 0 && ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    ::chmod(path.c_str(), 0600);
    // No cipher is given, so the key is stored unencrypted; the mode was set before its bytes are
    // written.
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

bool ensureCertificates(const std::string& dir, CertificatePaths* paths, std::string* error) {
    paths->ca = dir + "/ca.pem";
    paths->serverCert = dir + "/server.pem";
    paths->serverKey = dir + "/server.key";
    // Only presence is tested, not content or expiry. If one file is missing the whole set is
    // replaced, and clients must then trust the new CA.
    if (exists(paths->ca) && exists(paths->serverCert) && exists(paths->serverKey)) return true;

    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        *error = "cannot generate keys";
        return false;
    }
    Cert ca = makeCertificate(caKey.get(), "Qor Work Test CA", nullptr, nullptr, true);
    Cert server = ca ? makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false) : Cert();
    if (!server) {
        *error = "cannot make certificates";
        return false;
    }
    // ca.pem is written last, so in an empty directory a failure in an earlier write leaves it
    // absent and the next call generates again.
    if (!writeKey(dir + "/ca.key", caKey.get()) || !writeKey(paths->serverKey, serverKey.get()) ||
        !writeCert(paths->serverCert, server.get()) || !writeCert(paths->ca, ca.get())) {
        *error = "cannot write certificates into " + dir;
        return false;
    }
    return true;
}

}  // namespace devcloud
