/*
 * Simulates a UPnP internet gateway on a local StubHttpServer for tests. Every request reaches
 * answer through the server's callback. A GET of the root description returns a device tree naming
 * one WANIPConnection service whose control URL is /ctl/IPConn, and POSTs there are parsed as SOAP
 * calls, recorded, and answered from the gateway's state. refuse, setExternalAddress and calls
 * share that state with answer under mutex_. envelope, success and fault build the SOAP XML
 * replies.
 */
#include "StubGateway.h"

#include <regex>

namespace {
const char* const kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string rootDescription() {
    return std::string("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                       "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                       "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                       "<friendlyName>Stub router</friendlyName><deviceList><device>"
                       "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
                       "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>"
                       "<service><serviceType>") +
           kService +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
           "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device>"
           "</deviceList></device></root>";
}

std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

std::string success(const std::string& action, const std::string& values) {
    return StubHttpServer::response(
        200, envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + values + "</u:" + action + "Response>"),
        "text/xml");
}

// Builds an HTTP 500 SOAP fault carrying a UPnP errorCode and errorDescription inside detail.
std::string fault(int code, const std::string& description) {
    return StubHttpServer::response(
        500,
        envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                 "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                 std::to_string(code) + "</errorCode><errorDescription>" + description +
                 "</errorDescription></UPnPError></detail></s:Fault>"),
        "text/xml");
}
}  // namespace

std::string StubGateway::Call::argument(const std::string& name) const {
    const auto it = arguments.find(name);
    // A missing argument reads as an empty string, which AddPortMapping treats as invalid.
    return it == arguments.end() ? std::string() : it->second;
}

StubGateway::StubGateway()
    : server_(std::make_unique<StubHttpServer>([this](const StubRequest& request) { return answer(request); })) {}

std::string StubGateway::rootUrl() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/rootDesc.xml";
}

void StubGateway::refuse(const std::string& action, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refusals add up per action: refuse("AddPortMapping", 2) followed by refuse("AddPortMapping",
    // 1) gives three faults before a call succeeds.
    refusals_[action] += times;
}

void StubGateway::setExternalAddress(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    externalAddress_ = address;
}

std::vector<StubGateway::Call> StubGateway::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned under the lock, so callers can inspect it while requests keep arriving.
    return calls_;
}

std::vector<StubGateway::Call> StubGateway::calls(const std::string& action) const {
    std::vector<Call> matching;
    // Filters the copy returned by calls(), so the lock is not held while matching.
    for (const Call& call : calls())
        if (call.action == action) matching.push_back(call);
    return matching;
}

std::string StubGateway::answer(const StubRequest& request) {
    if (request.method == "GET" && request.target == "/rootDesc.xml")
        return StubHttpServer::response(200, rootDescription(), "text/xml");
    // Any other method or path gets a 404 with an empty body.
    if (request.method != "POST" || request.target != "/ctl/IPConn") return StubHttpServer::response(404, "");

    // SOAPAction: "urn:...:WANIPConnection:1#AddPortMapping"
    std::string action = request.header("soapaction");
    // Everything after # is the action name; with no #, find gives npos, and npos + 1 wraps to 0,
    // which keeps the whole header. Only the closing quote remains to strip, since the opening
    // quote lies before #.
    action = action.substr(action.find('#') + 1);
    if (!action.empty() && action.back() == '"') action.pop_back();

    Call call{action, {}};
    // Arguments are taken by regex as flat New-prefixed element pairs; a value holding a nested
    // tag is not matched, and a repeated name keeps its last value.
    static const std::regex argument("<(New[A-Za-z]+)>([^<]*)</New[A-Za-z]+>");
    for (auto it = std::sregex_iterator(request.body.begin(), request.body.end(), argument);
         it != std::sregex_iterator(); ++it)
        call.arguments[(*it)[1]] = (*it)[2];

    // The call is recorded before any refusal, so refused attempts also appear in calls().
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    // For an action that was never refused, refusals_[action] creates a zero entry, and the call
    // falls through to the normal handling.
    if (int& refusals = refusals_[action]; refusals > 0) {
        --refusals;
        return fault(718, "ConflictInMappingEntry");
    }
    if (action == "AddPortMapping") {
        // A mapping request without NewInternalClient is answered with fault 402.
        if (call.argument("NewInternalClient").empty()) return fault(402, "Invalid Args");
        return success(action, "");
    }
    if (action == "DeletePortMapping") return success(action, "");
    if (action == "GetExternalIPAddress") {
        // Until setExternalAddress gives a non-empty address, the address query fails with 501.
        if (externalAddress_.empty()) return fault(501, "Action Failed");
        return success(action, "<NewExternalIPAddress>" + externalAddress_ + "</NewExternalIPAddress>");
    }
    if (action == "GetStatusInfo")
        return success(action, "<NewConnectionStatus>Connected</NewConnectionStatus>"
                               "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>60</NewUptime>");
    // Unknown actions get fault 401.
    return fault(401, "Invalid Action");
}
