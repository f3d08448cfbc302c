#pragma once

#include <variant>

// Every setting of conf/server.xml, each with its dotted key and the default that a first start
// writes. Readers name the constant (config->getInt(Settings::kServerPort.key)); the configuration
// manager writes the defaults of kWrittenAtStart in that order, which is the order of a new file.
struct IntSetting {
    const char* key;
    int defaultValue;
};
struct BoolSetting {
    const char* key;
    bool defaultValue;
};
struct TextSetting {
    const char* key;
    const char* defaultValue;
};
// A list of elements; its default entries are built by the configuration manager.
struct ListSetting {
    const char* key;
};

namespace Settings {
inline constexpr ListSetting kDatabases{"databaseManager.databases"};

inline constexpr IntSetting kBufferSize{"httpServer.connector.bufferSize", 2048};
inline constexpr IntSetting kClientTimeout{"httpServer.connector.clientTimeout", 45000};
inline constexpr IntSetting kMaxClients{"httpServer.connector.maxClients", 150};
inline constexpr IntSetting kMaxHeaderSize{"httpServer.connector.maxHeaderSize", 4096};
inline constexpr IntSetting kMaxPostSize{"httpServer.connector.maxPostSize", 2097152};
inline constexpr IntSetting kMaxWorkers{"httpServer.connector.maxWorkers", 20};
inline constexpr TextSetting kServerAddress{"httpServer.connector.serverAddress", "0.0.0.0"};
inline constexpr TextSetting kServerHost{"httpServer.connector.serverHost", ""};
inline constexpr IntSetting kServerPort{"httpServer.connector.serverPort", 8081};
inline constexpr TextSetting kSslCertificateFile{"httpServer.connector.sslCertificateFile", ""};
inline constexpr TextSetting kSslCertificateKeyFile{"httpServer.connector.sslCertificateKeyFile", ""};
inline constexpr TextSetting kSslCertificateKeyPassword{"httpServer.connector.sslCertificateKeyPassword", ""};
inline constexpr BoolSetting kSslEnabled{"httpServer.connector.sslEnabled", false};
// Milliseconds an open connection may wait idle for its next request.
inline constexpr IntSetting kKeepAliveTimeout{"httpServer.connector.keepAliveTimeout", 15000};
// Most requests served on one connection before it is closed; 1 serves one request per connection.
inline constexpr IntSetting kMaxKeepAliveRequests{"httpServer.connector.maxKeepAliveRequests", 1000};
// Not written at start: absent reads as the default.
// Connections held open at once, receiving, waiting for a worker or idle; -1: as many as the process may open.
inline constexpr IntSetting kMaxConnections{"httpServer.connector.maxConnections", 4096};
// Connections from one address arriving, waiting for a worker or idle; -1: no limit.
inline constexpr IntSetting kMaxConnectionsPerAddress{"httpServer.connector.maxConnectionsPerAddress", 32};
// Bytes a second a request body must at least arrive at, on top of clientTimeout.
inline constexpr IntSetting kMinBodyRate{"httpServer.connector.minBodyRate", 1024};
// Failed log-ons by address: after maxFailures within failureWindow seconds, log-ons from the address
// are refused for blockTime seconds, doubled with each further failure up to maxBlockTime.
// Not written at start. maxFailures 0 switches the refusing off.
inline constexpr IntSetting kLogOnMaxFailures{"httpServer.logOn.maxFailures", 5};
inline constexpr IntSetting kLogOnFailureWindow{"httpServer.logOn.failureWindow", 600};
inline constexpr IntSetting kLogOnBlockTime{"httpServer.logOn.blockTime", 60};
inline constexpr IntSetting kLogOnMaxBlockTime{"httpServer.logOn.maxBlockTime", 3600};

inline constexpr IntSetting kMaxSessions{"httpServer.sessionManager.maxSessions", 10};
inline constexpr IntSetting kSessionTimeout{"httpServer.sessionManager.sessionTimeout", 45000};

inline constexpr ListSetting kRequestHandlers{"httpServer.requestHandlers"};

// Milliseconds a script page may run before it is stopped; 0 lets pages run for ever. Not written
// at start: absent reads as the default.
inline constexpr IntSetting kScriptTimeout{"jsHandler.scriptTimeout", 60000};

// Whether HTTPS requests made by the server check the peer's certificate and name. Not written at
// start: absent reads as the default.
inline constexpr BoolSetting kSslVerifyPeer{"httpClient.sslVerifyPeer", true};

// Megabytes the scaled copies of pictures in cache/pictures may take in all; the least recently
// used go first. Not written at start: absent reads as the default.
inline constexpr IntSetting kPictureCacheSize{"pictureCache.maxSize", 256};

// Every audio format the reader knows, with the pictures and notes that sit beside albums. One
// alternative that starts with a plain "." is far quicker to search than many that each start
// with a wildcard.
inline constexpr TextSetting kFilePattern{
    "indexer.filePattern",
    "\\.(aif|aiff|ape|flac|gif|jpeg|jpg|m4a|m4b|mp3|mpc|nfo|oga|ogg|opus|png|txt|wav|webp|wma|wv)$"};
// The audio files that go to the tag reader (the one mapping of "indexer.mappings" by default).
inline constexpr const char* kAudioFilePattern = "\\.(aif|aiff|ape|flac|m4a|m4b|mp3|mpc|oga|ogg|opus|wav|wma|wv)$";
// The defaults of earlier versions, which read MP3 only: a home that still has them exactly gets
// the current ones at start.
inline constexpr const char* kFormerFilePattern = ".gif$|.jpeg$|.jpg$|.mp3$|.nfo$|.txt$";
inline constexpr const char* kFormerAudioFilePattern = ".mp3$";
// The request handlers of homes made before the apps' API (JsHandler, ShareHandler): a home that
// still has exactly those gets the current list once, at start, and then this mark (which new
// homes get at once), so a handler its administrator removes later stays removed.
inline constexpr IntSetting kRequestHandlersRevision{"httpServer.requestHandlersRevision", 2};
inline constexpr BoolSetting kIncludeHidden{"indexer.includeHidden", false};
inline constexpr ListSetting kMappings{"indexer.mappings"};
// Watched shares: milliseconds a share must be quiet before its changes are applied, and minutes
// between the quick rescans of a share that cannot be watched. Not written at start: absent reads
// as the default.
inline constexpr IntSetting kWatchQuietPeriod{"indexer.watchQuietPeriod", 2000};
inline constexpr IntSetting kRescanInterval{"indexer.rescanInterval", 15};

// Transcoding (not written at start: absent reads as the default). The encoder program: a name is
// looked for on the server's PATH.
inline constexpr TextSetting kTranscodeFfmpegPath{"transcode.ffmpegPath", "ffmpeg"};
// Encoders running at once; 0: one per processor core.
inline constexpr IntSetting kTranscodeMaxEncoders{"transcode.maxEncoders", 0};
// The format and bit rate (kbit/s) of a transcode that the client did not choose.
inline constexpr TextSetting kTranscodeFormat{"transcode.format", "mp3"};
inline constexpr IntSetting kTranscodeBitRate{"transcode.bitRate", 192};
// Bounds of one encoder: address space in megabytes, processor seconds, and seconds it may go
// without output while the client waits.
inline constexpr IntSetting kTranscodeMemoryLimit{"transcode.memoryLimit", 1024};
inline constexpr IntSetting kTranscodeCpuLimit{"transcode.cpuLimit", 600};
inline constexpr IntSetting kTranscodeStallTimeout{"transcode.stallTimeout", 30};
// Finished transcodes kept in the home: the folder and its size in megabytes (0: none kept).
inline constexpr TextSetting kTranscodeCacheFolder{"transcode.cacheFolder", "cache/transcode"};
inline constexpr IntSetting kTranscodeCacheSize{"transcode.cacheSize", 1024};

inline constexpr TextSetting kLogPath{"logManager.path", "logs/server-%y%m%d.log"};
// Not written at start: absent reads as false.
inline constexpr BoolSetting kLogDebug{"logManager.debug", false};

// The network media server: announced on the local network and browsed by televisions and
// receivers. Not written at start; absent reads as the default (off). It answers nothing until an
// account is named, whose share rules decide what the network sees.
inline constexpr BoolSetting kDlnaEnabled{"dlna.enabled", false};
// Empty: "Zunacast on " and the host name.
inline constexpr TextSetting kDlnaFriendlyName{"dlna.friendlyName", ""};
inline constexpr TextSetting kDlnaAccount{"dlna.account", ""};
// The networks whose addresses get answers, as address/prefix-length separated by spaces or commas.
inline constexpr TextSetting kDlnaNetworks{"dlna.networks",
                                           "10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 127.0.0.0/8"};

using Any = std::variant<IntSetting, BoolSetting, TextSetting, ListSetting>;
inline constexpr Any kWrittenAtStart[] = {
    kDatabases,
    kBufferSize, kClientTimeout, kMaxClients, kMaxHeaderSize, kMaxPostSize, kMaxWorkers, kServerAddress,
    kServerHost, kServerPort, kSslCertificateFile, kSslCertificateKeyFile, kSslCertificateKeyPassword,
    kSslEnabled, kKeepAliveTimeout, kMaxKeepAliveRequests,
    kMaxSessions, kSessionTimeout,
    kRequestHandlers, kRequestHandlersRevision,
    kFilePattern, kIncludeHidden, kMappings,
    kLogPath,
};
}  // namespace Settings
