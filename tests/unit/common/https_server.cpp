#include "common/https_server.h"

#include "common/wine.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/temp_data_dir.h"

namespace fs = std::filesystem;

namespace testing_support {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key, bool is_ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

void write_pem(const fs::path& path, X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio != nullptr, "BIO_new");
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::ofstream out(path, std::ios::binary);
    out.write(data, len);
    BIO_free(bio);
    check(static_cast<bool>(out), "writing the CA file");
}

long next_serial() {
    static std::atomic<long> serial{
        static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() & 0xFFFFFF)};
    return ++serial;
}

}  // namespace

struct HttpsServer::Impl {
    fs::path dir;
    fs::path ca_path;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
    impl_->dir = make_temp_dir("station-https");
    Key ca_key = make_key();
    // A name of its own per CA, so a store trusting several test CAs never confuses them.
    const long serial = next_serial();
    const std::string ca_name = "Station Test CA " + std::to_string(serial);
    Cert ca = make_cert(ca_key.get(), ca_name.c_str(), serial, nullptr, ca_key.get(), true);
    Key server_key = make_key();
    Cert leaf =
        make_cert(server_key.get(), "127.0.0.1", next_serial(), ca.get(), ca_key.get(), false);
    impl_->ca_path = impl_->dir / "test-ca.pem";
    write_pem(impl_->ca_path, ca.get());
    // SSLServer takes its own references to the certificate and the key.
    impl_->server = std::make_unique<httplib::SSLServer>(leaf.get(), server_key.get());
    check(impl_->server->is_valid(), "server context");
    // Each kept-alive client connection holds a worker until it closes; enough workers
    // that tests running many client threads never wait for one.
    impl_->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Headers and body go out in separate writes; without this each answer waits for
    // the client's delayed acknowledgement.
    impl_->server->set_tcp_nodelay(true);
    // A new TLS handshake costs a client far more than a request: keep connections open.
    impl_->server->set_keep_alive_max_count(100000);
    // A handshake on a loaded machine (or under a sanitizer) can take seconds; the
    // server must not give up on it first.
    impl_->server->set_read_timeout(60, 0);
    impl_->server->set_write_timeout(60, 0);
}

HttpsServer::~HttpsServer() {
    stop();
    std::error_code ec;
    fs::remove_all(impl_->dir, ec);
}

httplib::Server& HttpsServer::routes() { return *impl_->server; }

void HttpsServer::start() {
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    check(impl_->port > 0, "bind");
    impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server->stop();
    impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::base_url() const {
    // Wine's Schannel matches only DNS names of a certificate against the host, never an
    // IP address: under Wine the same server is reached by the name that resolves to it.
    const char* host = running_under_wine() ? "localhost" : "127.0.0.1";
    return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

const fs::path& HttpsServer::ca_file() const { return impl_->ca_path; }

fs::path write_unrelated_ca(const fs::path& dir) {
    Key key = make_key();
    const long serial = next_serial();
    const std::string name = "Unrelated Test CA " + std::to_string(serial);
    Cert ca = make_cert(key.get(), name.c_str(), serial, nullptr, key.get(), true);
    const fs::path path = dir / ("unrelated-ca-" + std::to_string(serial) + ".pem");
    write_pem(path, ca.get());
    return path;
}

}  // namespace testing_support
