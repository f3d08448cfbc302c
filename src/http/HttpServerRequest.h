#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HttpStream;
class Session;
class Site;
class User;

// One request as the worker read it from its connection: the parsed head, the form body of a POST,
// and what the pipeline learns about it (site, session, user, attributes). Used by the one worker
// thread that serves the connection; lives as long as the connection.
//
// Lookups of parameters, headers and cookies ignore letter case: they return the value of the first
// key, in byte order, that equals the name ignoring case. Attributes use exact names.
class HttpServerRequest {
public:
    using Map = std::map<std::string, std::string>;

    // `stream` (not owned) tells the peer address; null for a request that has no connection.
    explicit HttpServerRequest(HttpStream* stream = nullptr);
    ~HttpServerRequest();
    HttpServerRequest(const HttpServerRequest&) = delete;
    HttpServerRequest& operator=(const HttpServerRequest&) = delete;

    // Parses a request head up to and including its blank line. 200 when the head is accepted,
    // otherwise the status that refuses it (400 or 405); parsing stops at the first fault.
    int parseHead(const std::string& head);
    // Adds the parameters of a form body ("a=1&b=2"); they replace query parameters of the same name.
    // An XML body is kept whole (getBody) instead.
    void parseBody(const std::string& body);
    // The body of a POST whose content type is XML; empty otherwise.
    const std::string& getBody() const { return body_; }

    bool getParameter(const std::string& name, std::string& value) const;
    std::vector<std::string> getParameterNames() const;
    const Map& getParameters() const { return parameters_; }
    // Every value of a parameter that may repeat ("id=1&id=2"), in the order sent; exact name.
    std::vector<std::string> getParameterValues(const std::string& name) const;
    void setParameter(const std::string& name, const std::string& value) { parameters_[name] = value; }
    void clearParameters() {
        parameters_.clear();
        parameterList_.clear();
    }

    bool getHeader(const std::string& name, std::string& value) const;
    const Map& getHeaders() const { return headers_; }
    bool getCookie(const std::string& name, std::string& value) const;
    const Map& getCookies() const { return cookies_; }

    bool getAttribute(const std::string& name, std::string& value) const;
    void setAttribute(const std::string& name, const std::string& value) { attributes_[name] = value; }
    void removeAttribute(const std::string& name) { attributes_.erase(name); }
    const Map& getAttributes() const { return attributes_; }

    // "GET", "HEAD" or "POST" (or "SUBSCRIBE", "UNSUBSCRIBE" for a service handler), upper-cased
    // from the request line.
    const std::string& getMethod() const { return method_; }
    // The decoded path of the request line, without the query. Forwarding replaces it.
    const std::string& getUri() const { return uri_; }
    void setUri(const std::string& uri) { uri_ = uri; }
    // The raw text after the first "?", not decoded.
    const std::string& getQueryString() const { return queryString_; }
    void setQueryString(const std::string& queryString) { queryString_ = queryString; }
    const std::string& getProtocol() const { return protocol_; }
    // The "host" header as received, with any port suffix.
    const std::string& getHost() const { return host_; }
    // From a Basic "authorization" header.
    const std::string& getAuthUserName() const { return authUserName_; }
    const std::string& getAuthPassword() const { return authPassword_; }
    // From "content-length"; 0 when absent or too large to read.
    uint64_t getContentLength() const { return contentLength_; }

    // The body comes in chunks ("Transfer-Encoding: chunked") rather than with a declared length.
    bool isChunked() const { return chunked_; }
    // The client waits for "100 Continue" before it sends its body.
    bool expectsContinue() const { return expectsContinue_; }
    // Whether the client would keep the connection for another request: HTTP/1.1 unless it says
    // "Connection: close", HTTP/1.0 only when it says "Connection: keep-alive".
    bool wantsKeepAlive() const;
    // An answer to HEAD: the head of the answer to GET, without its body.
    bool isHead() const { return method_ == "HEAD"; }

    // The peer's IPv4 address in dotted form; empty without a connection.
    std::string getRemoteAddress() const;

    // The site that serves the request. `sitePath` is the site's URL path and `siteRoot` its root
    // folder, as the site holds them now; they give the site path and the file path below.
    void setSite(std::shared_ptr<Site> site, const std::string& sitePath, const std::string& siteRoot);
    const std::shared_ptr<Site>& getSite() const { return site_; }
    // The uri without the site's path; empty when no site is set.
    std::string getSitePath() const;
    // The site's root followed directly by the site path; empty when no site is set or the site
    // has no root.
    std::string getFilePath() const;
    // The file of another site path of the same site; empty as above.
    std::string getFilePath(const std::string& sitePath) const;

    void setSession(std::shared_ptr<Session> session) { session_ = std::move(session); }
    const std::shared_ptr<Session>& getSession() const { return session_; }

    // The request's own copy of the authenticated user (never the manager's record).
    void setUser(std::shared_ptr<User> user) { user_ = std::move(user); }
    const std::shared_ptr<User>& getUser() const { return user_; }

private:
    int parseHeaderLine(const std::string& name, const std::string& value);
    int parseAuthorization(const std::string& value);
    void parseCookies(const std::string& value);
    void parseParameters(const std::string& text);

    HttpStream* const stream_;  // not owned

    Map parameters_;
    std::vector<std::pair<std::string, std::string>> parameterList_;  // as sent, repeats kept
    Map headers_;
    Map cookies_;
    Map attributes_;
    std::string host_;
    std::string method_;
    std::string uri_;
    std::string protocol_;
    std::string queryString_;
    std::string body_;
    std::string authUserName_;
    std::string authPassword_;
    uint64_t contentLength_ = 0;
    bool contentLengthSeen_ = false;
    bool chunked_ = false;
    bool expectsContinue_ = false;
    bool connectionClose_ = false;
    bool connectionKeepAlive_ = false;

    std::shared_ptr<Site> site_;
    std::string siteUrlPath_;
    std::string siteRoot_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<User> user_;
};
