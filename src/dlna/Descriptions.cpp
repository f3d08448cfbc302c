/*
 * Builds the XML documents that UPnP control points fetch before calling the server: one device
 * description and two service descriptions (SCPDs). Each SCPD is assembled by scpd() from
 * compile-time tables of actions and state variables, and service() writes each service entry's
 * URLs so they point at the paths the DLNA handler routes on. The service documents are built on
 * the first call and kept in function-local statics, so later calls return the same text. The
 * device document is rebuilt on every call, and its caller-supplied name and uuid are escaped.
 * serverHeader() derives a SERVER header value from the running system.
 */
#include "dlna/Descriptions.h"

#include <sys/utsname.h>

#include <initializer_list>

#include "core/Version.h"
#include "dlna/Soap.h"

namespace Descriptions {
namespace {

// One action argument: out selects the "out" direction instead of "in", and variable is written as
// relatedStateVariable, so it should match the name of a Variable in the same service's table.
struct Argument {
    const char* name;
    bool out;
    const char* variable;
};
// An action with its arguments, written in the order they are listed, which is the order of the
// SOAP arguments.
struct Action {
    const char* name;
    std::initializer_list<Argument> arguments;
};
// A state variable: events becomes sendEvents="yes" or "no", and an empty allowed list writes no
// allowedValueList element at all.
struct Variable {
    const char* name;
    const char* type;
    bool events;
    std::initializer_list<const char*> allowed;
};

// Concatenates the fixed SCPD header, one action element per Action, and then the
// serviceStateTable. Names are inserted verbatim without escaping, so the tables must hold only
// XML-safe literals.
std::string scpd(std::initializer_list<Action> actions, std::initializer_list<Variable> variables) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
    for (const Action& action : actions) {
        text += "<action><name>" + std::string(action.name) + "</name><argumentList>";
        for (const Argument& argument : action.arguments) {
            text += "<argument><name>" + std::string(argument.name) + "</name><direction>" +
                    (argument.out ? "out" : "in") + "</direction><relatedStateVariable>" + argument.variable +
                    "</relatedStateVariable></argument>";
        }
        text += "</argumentList></action>";
    }
    text += "</actionList><serviceStateTable>";
    for (const Variable& variable : variables) {
        text += std::string("<stateVariable sendEvents=\"") + (variable.events ? "yes" : "no") + "\"><name>" +
                variable.name + "</name><dataType>" + variable.type + "</dataType>";
        // Only enumerated variables such as the browse flag or connection status get an
        // allowedValueList.
        if (variable.allowed.size() > 0) {
            text += "<allowedValueList>";
            for (const char* value : variable.allowed) text += "<allowedValue>" + std::string(value) + "</allowedValue>";
            text += "</allowedValueList>";
        }
        text += "</stateVariable>";
    }
    return text + "</serviceStateTable></scpd>";
}

// Derives all three URLs from one name. For example, "ContentDirectory" yields
// /upnp/ContentDirectory.xml, /upnp/control/ContentDirectory and /upnp/event/ContentDirectory,
// which are the paths DlnaHandler::handle matches, so the name must stay in step with those
// checks.
std::string service(const char* type, const char* id, const char* name) {
    return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
           "</serviceId><SCPDURL>/upnp/" + name + ".xml</SCPDURL><controlURL>/upnp/control/" + name +
           "</controlURL><eventSubURL>/upnp/event/" + name + "</eventSubURL></service>";
}

}  // namespace

// Only the friendly name, the version number and the uuid vary, and these are passed through
// Soap::escape. The UDN gets the "uuid:" prefix here, so callers pass the bare uuid.
std::string device(const std::string& friendlyName, const std::string& uuid) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
           "<deviceType>" + std::string(kDeviceType) + "</deviceType>"
           "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>"
           "<friendlyName>" + Soap::escape(friendlyName) + "</friendlyName>"
           "<manufacturer>Zunacast</manufacturer>"
           "<modelDescription>Zunacast media server</modelDescription>"
           "<modelName>Zunacast</modelName>"
           "<modelNumber>" + Soap::escape(Version::kNumber) + "</modelNumber>"
           "<UDN>uuid:" + Soap::escape(uuid) + "</UDN>"
           "<presentationURL>/</presentationURL>"
           "<serviceList>" +
           service(kContentDirectoryType, "ContentDirectory", "ContentDirectory") +
           service(kConnectionManagerType, "ConnectionManager", "ConnectionManager") +
           "</serviceList></device></root>";
}

// Browse and Search share their argument types, and SystemUpdateID is the only evented variable in
// this table. The static is built once, on the first call.
std::string contentDirectory() {
    static const std::string text = scpd(
        {{"GetSearchCapabilities", {{"SearchCaps", true, "SearchCapabilities"}}},
         {"GetSortCapabilities", {{"SortCaps", true, "SortCapabilities"}}},
         {"GetSystemUpdateID", {{"Id", true, "SystemUpdateID"}}},
         {"Browse",
          {{"ObjectID", false, "A_ARG_TYPE_ObjectID"}, {"BrowseFlag", false, "A_ARG_TYPE_BrowseFlag"},
           {"Filter", false, "A_ARG_TYPE_Filter"}, {"StartingIndex", false, "A_ARG_TYPE_Index"},
           {"RequestedCount", false, "A_ARG_TYPE_Count"}, {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
           {"Result", true, "A_ARG_TYPE_Result"}, {"NumberReturned", true, "A_ARG_TYPE_Count"},
           {"TotalMatches", true, "A_ARG_TYPE_Count"}, {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}},
         {"Search",
          {{"ContainerID", false, "A_ARG_TYPE_ObjectID"}, {"SearchCriteria", false, "A_ARG_TYPE_SearchCriteria"},
           {"Filter", false, "A_ARG_TYPE_Filter"}, {"StartingIndex", false, "A_ARG_TYPE_Index"},
           {"RequestedCount", false, "A_ARG_TYPE_Count"}, {"SortCriteria", false, "A_ARG_TYPE_SortCriteria"},
           {"Result", true, "A_ARG_TYPE_Result"}, {"NumberReturned", true, "A_ARG_TYPE_Count"},
           {"TotalMatches", true, "A_ARG_TYPE_Count"}, {"UpdateID", true, "A_ARG_TYPE_UpdateID"}}}},
        {{"SearchCapabilities", "string", false, {}},
         {"SortCapabilities", "string", false, {}},
         {"SystemUpdateID", "ui4", true, {}},
         {"A_ARG_TYPE_ObjectID", "string", false, {}},
         {"A_ARG_TYPE_Result", "string", false, {}},
         {"A_ARG_TYPE_SearchCriteria", "string", false, {}},
         {"A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}},
         {"A_ARG_TYPE_Filter", "string", false, {}},
         {"A_ARG_TYPE_SortCriteria", "string", false, {}},
         {"A_ARG_TYPE_Index", "ui4", false, {}},
         {"A_ARG_TYPE_Count", "ui4", false, {}},
         {"A_ARG_TYPE_UpdateID", "ui4", false, {}}});
    return text;
}

// Declares three evented variables: the two protocol-info lists and the connection IDs. Connection
// IDs and the transport and rendering IDs are i4 because the handler answers -1 for the ones that
// do not exist.
std::string connectionManager() {
    static const std::string text = scpd(
        {{"GetProtocolInfo", {{"Source", true, "SourceProtocolInfo"}, {"Sink", true, "SinkProtocolInfo"}}},
         {"GetCurrentConnectionIDs", {{"ConnectionIDs", true, "CurrentConnectionIDs"}}},
         {"GetCurrentConnectionInfo",
          {{"ConnectionID", false, "A_ARG_TYPE_ConnectionID"}, {"RcsID", true, "A_ARG_TYPE_RcsID"},
           {"AVTransportID", true, "A_ARG_TYPE_AVTransportID"}, {"ProtocolInfo", true, "A_ARG_TYPE_ProtocolInfo"},
           {"PeerConnectionManager", true, "A_ARG_TYPE_ConnectionManager"},
           {"PeerConnectionID", true, "A_ARG_TYPE_ConnectionID"}, {"Direction", true, "A_ARG_TYPE_Direction"},
           {"Status", true, "A_ARG_TYPE_ConnectionStatus"}}}},
        {{"SourceProtocolInfo", "string", true, {}},
         {"SinkProtocolInfo", "string", true, {}},
         {"CurrentConnectionIDs", "string", true, {}},
         {"A_ARG_TYPE_ConnectionStatus", "string", false,
          {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
         {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
         {"A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}},
         {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
         {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
         {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
         {"A_ARG_TYPE_RcsID", "i4", false, {}}});
    return text;
}

std::string serverHeader() {
    struct utsname name;
    std::string system = "Linux";
    // When uname fails, the value is only "Linux" without a release. Otherwise it is the system
    // name and its release, joined by a slash.
    if (::uname(&name) == 0) system = std::string(name.sysname) + "/" + name.release;
    return system + " UPnP/1.0 Zunacast/" + Version::kNumber;
}

}  // namespace Descriptions
