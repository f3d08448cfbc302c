#pragma once

#include <string>

class HttpServerRequest;
class HttpServerResponse;

// The administration requests behind the script pages: each area ("setup", "users", ...) checks
// the caller (the set-up gate, or a logged-on administrator with the session's token for changes),
// does the work, writes every change through to its file at once, logs one line per change (who,
// what, from where) and answers JSON. The page only hands the request over, so no page can forget
// a check. Sets the response's status and content type and returns the body.
namespace administration {

std::string answer(const std::string& area, HttpServerRequest& request, HttpServerResponse& response);

}  // namespace administration
