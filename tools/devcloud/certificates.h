#pragma once
// Test certificate authority and server certificate for the loopback service.

#include <string>

namespace devcloud {

struct CertificatePaths {
    std::string ca;         // CA certificate (PEM), for the clients' trust
    std::string serverCert; // server certificate (PEM) for 127.0.0.1 and localhost
    std::string serverKey;  // its private key (PEM, mode 0600)
};

// Uses the CA and server certificate in `dir` when they are there; otherwise generates
// a new CA and a server certificate signed by it (P-256 keys, ten years), and writes
// them there. On failure returns false and sets *error.
bool ensureCertificates(const std::string& dir, CertificatePaths* paths, std::string* error);

}  // namespace devcloud
