/*
 * Builds openssl command lines that write a fresh P-256 key plus either a self-signed certificate
 * or one signed by a given authority. Each line is run through runProgram with a 60-second limit,
 * and only an exit code of 0 counts as success. newKeyArguments supplies the shared "req" part.
 * The signed path first writes a request into a throwaway TempDir, then signs it with "x509 -req".
 */
#include "support/TestCertificate.h"

#include <vector>

#include "support/Program.h"
#include "support/TempDir.h"

namespace {

const char* const kOpenssl = "/usr/bin/openssl";

bool openssl(const std::vector<std::string>& arguments) {
    return runProgram(arguments, "", 60, kOpenssl).exitCode == 0;
}

// The arguments of "openssl req" for a new key and its subject; the key is encrypted when the
// subject has a passphrase.
std::vector<std::string> newKeyArguments(const CertificateFiles& files, const CertificateSubject& subject) {
    std::vector<std::string> arguments = {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-subj", "/CN=" + subject.commonName, "-keyout", files.key};
    // -nodes leaves the key unencrypted; otherwise the passphrase is passed inline as
    // pass:<phrase>.
    if (subject.passphrase.empty()) {
        arguments.push_back("-nodes");
    } else {
        arguments.insert(arguments.end(), {"-passout", "pass:" + subject.passphrase});
    }
    return arguments;
}

}  // namespace

CertificateFiles certificateFilesIn(const std::string& folder) {
    return {folder + "/cert.pem", folder + "/key.pem"};
}

bool makeSelfSignedCertificate(const CertificateFiles& files, const CertificateSubject& subject) {
    std::vector<std::string> arguments = newKeyArguments(files, subject);
    arguments.insert(arguments.end(), {"-x509", "-days", "2", "-out", files.certificate});
    if (!subject.dnsName.empty()) arguments.insert(arguments.end(), {"-addext", "subjectAltName=DNS:" + subject.dnsName});
    return openssl(arguments);
}

bool makeSignedCertificate(const CertificateFiles& files, const CertificateSubject& subject,
                           const CertificateFiles& authority) {
    // The request, serial and extension files live only as long as this folder; -CAserial keeps
    // the serial file in it rather than beside the authority's files.
    TempDir work;
    const std::string request = work.file("request.csr");
    std::vector<std::string> arguments = newKeyArguments(files, subject);
    arguments.insert(arguments.end(), {"-out", request});
    if (!openssl(arguments)) return false;
    std::vector<std::string> sign = {"x509", "-req", "-in", request, "-CA", authority.certificate,
                                     "-CAkey", authority.key, "-CAcreateserial", "-CAserial", work.file("serial"),
                                     "-days", "2", "-out", files.certificate};
    if (!subject.dnsName.empty()) {
        const std::string extensions = work.file("extensions");
        // The signing step takes the subjectAltName from this small extension file instead of from
        // the request.
        writeFile(extensions, "subjectAltName=DNS:" + subject.dnsName + "\n");
        sign.insert(sign.end(), {"-extfile", extensions});
    }
    return openssl(sign);
}
