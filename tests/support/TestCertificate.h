#pragma once

#include <string>

// Certificates for TLS tests, made at test time by the openssl program: P-256 keys, valid for two
// days. Each returns false when openssl failed (the test then fails with a message of its own).
struct CertificateFiles {
    std::string certificate;  // PEM
    std::string key;          // PEM
};

// The certificate "cert.pem" and key "key.pem" in `folder`, for an HTTPS server on the loopback.
CertificateFiles certificateFilesIn(const std::string& folder);

struct CertificateSubject {
    std::string commonName = "127.0.0.1";
    std::string dnsName;     // the subjectAltName, when not empty
    std::string passphrase;  // encrypts the key, when not empty
};

// A self-signed certificate (and so also an authority for makeSignedCertificate).
bool makeSelfSignedCertificate(const CertificateFiles& files, const CertificateSubject& subject = {});

// A certificate signed by `authority` (its certificate and unencrypted key).
bool makeSignedCertificate(const CertificateFiles& files, const CertificateSubject& subject,
                           const CertificateFiles& authority);
