/*
 * Keeps a small certificate authority and a server certificate as PEM files in the data directory,
 * reusing them between starts. ensure_tls_files first loads or makes the CA, because its key signs
 * the server certificate and its public key decides whether an existing one may stay. make_cert
 * builds both kinds of certificate, and the PEM helpers move keys and certificates between OpenSSL
 * objects and files. OpenSSL failures become exceptions through check and fail, while the smart
 * pointers release what was already allocated.
 */
#include "tls.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "files.h"

namespace fs = std::filesystem;

namespace devserver {

namespace {

// Counted from the moment a certificate is made, so a change here does not touch files that are
// kept.
constexpr long CA_DAYS = 3650;
constexpr long SERVER_DAYS = 825;

// One deleter for all the OpenSSL types here; overload resolution picks the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest error in OpenSSL's queue for this thread and takes it off the queue.
[[noreturn]] void fail(const std::string& what) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(what + ": " + buf);
}

// For calls that signal failure with null; it returns the pointer so that a call can be wrapped in
// place.
template <class T>
T* check(T* p, const char* what) {
    if (!p) fail(what);
    return p;
}

// Only for calls whose success value is exactly 1. A function that returns a length must be tested
// separately, as X509_sign is.
void check(int ok, const char* what) {
    if (ok != 1) fail(what);
}

// The data belongs to the BIO, so it is copied out before the caller's BioPtr frees it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    // With no cipher given, the key is written as unencrypted PEM.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "write key");
    return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
    BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
    check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
    return bio_text(bio.get());
}

KeyPtr read_key(const fs::path& path) {
    const std::string pem = read_file(path);
    // The BIO reads straight from pem without copying, so pem must outlive it; declaring pem first
    // ensures that.
    BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
    return KeyPtr(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), "read key"));
}

CertPtr read_cert(const fs::path& path) {
    const std::string pem = read_file(path);
    BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
    return CertPtr(
        check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), "read certificate"));
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, Free> ext(
        check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value), value));
    // X509_add_ext stores a copy, so ext still owns and frees its own object. The -1 appends at
    // the end.
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

// A certificate for `key` named `cn`, signed by `issuer_key` (with `issuer`'s name, or
// its own when `issuer` is null).
CertPtr make_cert(EVP_PKEY* key, const char* cn, long days, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca) {
    CertPtr cert(check(X509_new(), "X509_new"));
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "X509_set_version");
    std::unique_ptr<BIGNUM, Free> serial(check(BN_new(), "BN_new"));
    // At most 127 random bits fit in 16 bytes with the sign bit clear, and they make a repeated
    // serial number very unlikely.
    check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "serial");
    // Starting an hour in the past tolerates a client whose clock runs slightly behind.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600), "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400), "notAfter");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(
              name, "O", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>("Servidor de asistencia de desarrollo"), -1,
              -1, 0),
          "O");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(cn), -1, -1, 0),
          "CN");
    // For a self-signed certificate the issuer is its own subject, so both name entries must be in
    // place before this copy.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name),
          "issuer");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // The subject key identifier goes first: for the CA the issuer is the certificate itself, and
    // the authority identifier below refers to that value.
    add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        // A path length of 0 lets this CA sign server certificates but no further CAs.
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against this list, so reaching the server by
        // another name or address needs an entry here.
        add_ext(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above. Success
    // is the signature's length, not 1, hence no check().
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("X509_sign");
    return cert;
}

// An exception while reading counts as not valid, so a damaged certificate is replaced instead of
// stopping the start. The comparison is above 0 only for an end date still ahead; 0 means the date
// could not be read. A certificate signed by a different CA key fails X509_verify.
bool still_valid(const fs::path& cert_path, X509* ca) {
    try {
        CertPtr cert = read_cert(cert_path);
        EVP_PKEY* ca_key = X509_get0_pubkey(ca);
        return X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 && ca_key &&
               X509_verify(cert.get(), ca_key) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

TlsFiles ensure_tls_files(const fs::path& data_dir) {
    TlsFiles files{data_dir / "ca.pem", data_dir / "server.pem", data_dir / "server.key"};
    const fs::path ca_key_path = data_dir / "ca.key";

    KeyPtr ca_key;
    CertPtr ca;
    // Both files are needed: without its key, an existing CA certificate could sign nothing new.
    if (fs::exists(files.ca_cert) && fs::exists(ca_key_path)) {
        ca_key = read_key(ca_key_path);
        ca = read_cert(files.ca_cert);
    } else {
        ca_key.reset(check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
        ca = make_cert(ca_key.get(), "Asistencia Dev CA", CA_DAYS, nullptr, ca_key.get(), true);
        write_file_atomic(ca_key_path, key_pem(ca_key.get()));
        write_file_atomic(files.ca_cert, cert_pem(ca.get()), true);
        // The old server certificate belongs to the previous CA. Removing it forces a new one
        // below; on a first start there is nothing to remove, which is not an error.
        fs::remove(files.server_cert);
    }

    // Key and certificate are replaced together, since a certificate only works with the key it
    // was made for.
    if (!fs::exists(files.server_key) || !still_valid(files.server_cert, ca.get())) {
        KeyPtr key(check(EVP_EC_gen("P-256"), "EVP_EC_gen"));
        CertPtr cert =
            make_cert(key.get(), "localhost", SERVER_DAYS, ca.get(), ca_key.get(), false);
        write_file_atomic(files.server_key, key_pem(key.get()));
        write_file_atomic(files.server_cert, cert_pem(cert.get()), true);
    }
    return files;
}

}  // namespace devserver
