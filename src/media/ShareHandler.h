#pragma once

#include "http/RequestHandler.h"

// Streams a shared file named by the hash of its index record: the last component of the request
// path. Only shares whose rules admit the request's user at the client's address are searched, and
// the file goes out through sendFile (quota, bandwidth limit, statistics), or transcoded when the
// parameters "format", "maxBitRate" or "timeOffset" or the user's maximum bit rate ask for it
// (transcode/Transcoder). Stateless: many workers call handle at once.
class ShareHandler : public RequestHandler {
public:
    static constexpr const char* kName = "ShareHandler";
    static constexpr const char* kLastPlayedAttribute = "zuna.sharehandler.lastplayed";
    static constexpr const char* kLastDownloadAttribute = "zuna.sharehandler.lastdownload";
    static constexpr const char* kDefaultContentType = "text/plain;charset=iso-8859-1";

    // Makes the handler available under kName to the HTTP server's configuration.
    static void registerKind();

    // False with the error status set on the response when the file was not sent.
    bool handle(HttpServerRequest& request, HttpServerResponse& response) override;
};
