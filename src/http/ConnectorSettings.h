#pragma once

#include <cstdint>
#include <string>

#include "config/Settings.h"

// The connector's settings, copied from the configuration at every start.
struct HttpConnectorSettings {
    std::string serverAddress = Settings::kServerAddress.defaultValue;  // empty: every local address
    std::string serverHost = Settings::kServerHost.defaultValue;  // the host requests must name; empty: any
    int32_t bufferSize = Settings::kBufferSize.defaultValue;  // bytes of each receive and of the response buffer
    int32_t clientTimeout = Settings::kClientTimeout.defaultValue;  // milliseconds, each receive and send
    int32_t maxClients = Settings::kMaxClients.defaultValue;  // connections waiting for a worker; -1: no limit
    int32_t maxHeaderSize = Settings::kMaxHeaderSize.defaultValue;  // bytes of a head (unsigned: -1 no limit)
    int32_t maxPostSize = Settings::kMaxPostSize.defaultValue;  // bytes of a request body (unsigned: -1 no limit)
    int32_t maxWorkers = Settings::kMaxWorkers.defaultValue;
    int32_t serverPort = Settings::kServerPort.defaultValue;
    bool sslEnabled = Settings::kSslEnabled.defaultValue;
    std::string sslCertificateFile = Settings::kSslCertificateFile.defaultValue;
    std::string sslCertificateKeyFile = Settings::kSslCertificateKeyFile.defaultValue;
    std::string sslCertificateKeyPassword = Settings::kSslCertificateKeyPassword.defaultValue;
    int32_t maxConnections = Settings::kMaxConnections.defaultValue;  // -1: as many as the process may open
    int32_t maxConnectionsPerAddress = Settings::kMaxConnectionsPerAddress.defaultValue;  // -1: no limit
    int32_t minBodyRate = Settings::kMinBodyRate.defaultValue;  // bytes a second
    int32_t keepAliveTimeout = Settings::kKeepAliveTimeout.defaultValue;  // milliseconds idle between requests
    int32_t maxKeepAliveRequests = Settings::kMaxKeepAliveRequests.defaultValue;  // per connection
};
