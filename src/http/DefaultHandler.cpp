#include "http/DefaultHandler.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/SendFile.h"
#include "site/Site.h"

namespace {
const char* const kCategory = "DefaultHandler";

enum class PathKind { kNone, kDirectory, kFile };

PathKind kindOf(const std::string& path) {
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return PathKind::kNone;
    return S_ISDIR(info.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

bool endsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

std::string attribute(const HttpServerRequest& request, const char* name) {
    std::string value;
    request.getAttribute(name, value);
    return value;
}
}  // namespace

bool DefaultHandler::handle(HttpServerRequest& request, HttpServerResponse& response) {
    LOG_DEBUG(kCategory, "Handling \"%s\"", request.getUri().c_str());

    std::string forwardUri;
    if (response.getStatus() == 200 || request.getAttribute(RequestForwarder::kForwardUri, forwardUri)) {
        if (servePath(request, response)) return true;
    }
    if (response.getStatus() == 302) {
        response.setContentLength(0);
        response.flush();  // the redirect: head and cookies, no body
        return true;
    }
    sendError(request, response);
    return true;
}

bool DefaultHandler::servePath(HttpServerRequest& request, HttpServerResponse& response) {
    // An error page that cannot be served leaves the status of the error it stands for, so that
    // the end of the forwarding chain answers that error with the page's message.
    std::string errorStatus;
    const bool servingErrorPage = request.getAttribute(RequestForwarder::kErrorStatusCode, errorStatus);
    auto fail = [&](int status) {
        if (!servingErrorPage) response.setStatus(status);
        return false;
    };

    // Through the site, which maps a site without a root folder to no file at all.
    const std::shared_ptr<Site>& site = request.getSite();
    const std::string filePath = site ? site->getFilePath(request.getSitePath()) : std::string();
    const PathKind kind = kindOf(filePath);
    if (kind == PathKind::kNone) return fail(404);

    const std::string uri = request.getUri();
    if (kind == PathKind::kDirectory) {
        if (!endsWith(uri, '/')) {
            if (servingErrorPage) return false;
            // "//name" as a location would send the browser to the host "name".
            const size_t slashes = uri.find_first_not_of('/');
            response.redirect(slashes > 1 ? uri.substr(slashes - 1) + "/" : uri + "/");
            return false;
        }
        if (site) {
            for (const std::string& document : site->getDefaultDocuments()) {
                if (kindOf(filePath + document) != PathKind::kNone) {
                    forwarder_.forward(request, response, uri + document);
                    return true;
                }
            }
        }
        return fail(403);
    }

    OpenFile file(filePath);
    if (!file.isOpen()) return fail(404);
    const FileStamp stamp = file.stamp();

    const std::string name = afterLastSlash(filePath);
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::string contentType = site ? site->getMimeType(extension) : std::string();
    if (contentType.empty()) contentType = kDefaultContentType;

    response.setHeader("Content-Type", contentType);
    ByteRange range{0, stamp.size};
    // An error page keeps the status of its error and is sent whole; everything else is a plain
    // file that clients may cache, revalidate and fetch in parts.
    if (!servingErrorPage && response.getStatus() == 200) {
        if (isNotModified(request, stamp)) {
            sendNotModified(response, stamp);
            return true;
        }
        setValidators(response, stamp);
        response.setHeader("Accept-Ranges", "bytes");
        switch (chooseRange(request, stamp, range)) {
            case RangeAnswer::kUnsatisfiable:
                sendUnsatisfiable(response, stamp);
                return true;
            case RangeAnswer::kPart:
                setPartHeaders(response, stamp, range);
                break;
            case RangeAnswer::kWhole:
                range = ByteRange{0, stamp.size};
                response.setContentLength(stamp.size);
                break;
        }
    } else {
        response.setContentLength(stamp.size);
    }
    // A client that went away gets nothing more.
    response.writeFile(file.fd(), range.first, range.length);
    response.flush();
    return true;
}

void DefaultHandler::sendError(HttpServerRequest& request, HttpServerResponse& response) {
    const int status = response.getStatus();
    const int subStatus = response.getSubStatus();
    std::string body;
    if (const std::shared_ptr<Site>& site = request.getSite()) {
        const std::string forwardUri = attribute(request, RequestForwarder::kForwardUri);
        const std::string errorStatus = attribute(request, RequestForwarder::kErrorStatusCode);
        const std::string errorSubStatus = attribute(request, RequestForwarder::kErrorSubStatusCode);
        // A page that fails with the error it stands for is forwarded to once more, then its
        // message ends the chain.
        const bool sameError =
            errorStatus.empty() || (status == parseInt(errorStatus) && subStatus == parseInt(errorSubStatus));
        const bool forwardAllowed = !(request.getUri() == forwardUri && sameError);

        if (const std::optional<ErrorPage> page = site->findErrorPage(status, subStatus)) {
            if (forwardAllowed && !page->location.empty()) {
                request.setAttribute(RequestForwarder::kErrorStatusCode, toString(status));
                request.setAttribute(RequestForwarder::kErrorSubStatusCode, toString(subStatus));
                forwarder_.forward(request, response, site->getPath() + page->location);
                return;
            }
            body = page->message;
        }
    }
    response.setContentLength(static_cast<int64_t>(body.size()));
    response.setContentType(kDefaultContentType);
    if (status == 405) response.setHeader("Allow", "GET, HEAD, POST");
    response.write(body, HttpServerResponse::Flush::kYes);
}
