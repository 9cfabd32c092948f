#pragma once
// The HTTPS identity of the server, made on first start: a CA of its own and a server
// certificate it signs for 127.0.0.1 and localhost. Clients trust ca.pem.

#include <filesystem>

namespace devserver {

struct TlsFiles {
    std::filesystem::path ca_cert;      // ca.pem: what a client trusts
    std::filesystem::path server_cert;  // server.pem
    std::filesystem::path server_key;   // server.key, owner-only
};

// Creates whatever is missing: the CA (and then a new server certificate), or a server
// certificate that is missing or no longer valid. Throws std::runtime_error.
TlsFiles ensure_tls_files(const std::filesystem::path& data_dir);

}  // namespace devserver
