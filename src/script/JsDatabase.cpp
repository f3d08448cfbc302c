// The database objects of pages: the manager lends connections of the named databases, and each
// connection object runs SQL with optional bound parameters and returns rows as text.
#include <cmath>
#include <exception>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "script/JsUtilities.h"

namespace {

// Category under which this file logs statements that fail and row ids it cannot read.
constexpr const char* kCategory = "JsDatabaseConnection";

// A borrowed connection, given back (with its exclusive lock) when the page releases it, when its
// run ends, or when the collector finalizes its object, whichever comes first.
class LentConnection {
public:
    explicit LentConnection(DatabaseConnection* connection) : connection_(connection) {}
    // Copying is deleted so that exactly one holder returns a given connection, and only once,
    // from its destructor.
    LentConnection(const LentConnection&) = delete;
    LentConnection& operator=(const LentConnection&) = delete;
    ~LentConnection() {
        // Gives the connection and its lock back to the manager; when the manager no longer
        // exists, nothing is returned.
        if (DatabaseManager* manager = DatabaseManager::instance()) manager->releaseConnection(connection_);
    }
    DatabaseConnection* get() const { return connection_; }

private:
    DatabaseConnection* connection_;
};

// The native-object flags and operations let a LentConnection ride in the object's reserved slot;
// the manager class below carries no native data.
const JSClass kConnectionClass = {"DatabaseConnection", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                                  JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kManagerClass = {"DatabaseManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                               JS_NULL_OBJECT_OPS};

// How a method found its `this`: not a connection object (invalid usage), released, or held.
struct Target {
    // False when `this` is not a DatabaseConnection object; the caller then raises the invalid
    // usage.
    bool valid = false;
    // Null while valid is true means no holder is attached, as after releaseConnection, so methods
    // answer undefined instead of failing.
    DatabaseConnection* connection = nullptr;
};

Target target(const JS::CallArgs& args) {
    Target found;
    JSObject* object = jshost::thisOf(args, &kConnectionClass);
    if (!object) return found;
    found.valid = true;
    if (const LentConnection* lent = jshost::nativeOf<LentConnection>(object)) found.connection = lent->get();
    return found;
}

// Binds the arguments after the SQL to its "?" placeholders in order: null and undefined as NULL,
// numbers as numbers (whole ones as integers), anything else as its text.
bool bindArguments(JSContext* cx, const JS::CallArgs& args, sqlite3x::command& command) {
    // Starts at 1 because argument 0 is the SQL; argument i binds to placeholder i, so
    // execute("... ? ?", a, b) binds a to 1 and b to 2.
    for (unsigned i = 1; i < args.length(); ++i) {
        const int index = static_cast<int>(i);
        const JS::HandleValue value = args[i];
        if (value.isNullOrUndefined()) {
            command.bindNull(index);
        } else if (value.isInt32()) {
            command.bind(index, static_cast<long long>(value.toInt32()));
        } else if (value.isNumber()) {
            const double number = value.toNumber();
            // Whole doubles bind as integers, so 3.0 binds as 3 while 2.5 and 1e19 stay doubles;
            // the 9.2e18 bound keeps the cast below the 64-bit maximum of about 9.22e18.
            if (std::trunc(number) == number && std::fabs(number) < 9.2e18)
                command.bind(index, static_cast<long long>(number));
            else
                command.bind(index, number);
        } else {
            std::string text;
            // Converting an object can run its script code and throw; false leaves that exception
            // pending for the caller.
            if (!jshost::valueBytes(cx, value, text)) return false;
            command.bind(index, text);
        }
    }
    return true;
}

enum class Format { kString, kXml, kJson };

// Escapes the characters that could end an attribute value or open markup; all other bytes pass
// through unchanged.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string jsonEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // The unsigned copy is needed for the range test, since char may be signed and bytes above
        // 0x7f would compare as negative.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f)
                    out += formatString("\\u%04x", byte);
                else
                    out += c;
        }
    }
    return out;
}

// The rows of the query in the chosen format. Raises the database layer's errors.
std::string queryText(sqlite3x::command& command, Format format) {
    std::string out;
    if (format == Format::kXml) out += "<result>\r\n";
    if (format == Format::kJson) out += "[";
    // The statement runs only here; an error from it or from read() leaves the function, so the
    // caller never gets a partial text.
    sqlite3x::reader reader = command.executeReader();
    bool first = true;
    while (reader.read()) {
        const int columns = reader.getColumnCount();
        switch (format) {
            // Rows are joined by "|" and columns by ";" with no escaping, so rows (1,a) and (2,b)
            // give "1;a|2;b".
            case Format::kString:
                if (!first) out += "|";
                for (int i = 0; i < columns; ++i) {
                    if (i > 0) out += ";";
                    out += reader.getText(i);
                }
                break;
            case Format::kXml:
                // Each row becomes one element with an attribute per column, e.g. <item id="1"
                // name="x" />, followed by CRLF.
                out += "\t<item";
                for (int i = 0; i < columns; ++i)
                    out += " " + reader.getColumnName(i) + "=\"" + xmlEscaped(reader.getText(i)) + "\"";
                out += " />\r\n";
                break;
            case Format::kJson:
                // Every value is written as a JSON string, numbers included: id 1 and name x give
                // { "id" : "1","name" : "x" }.
                if (!first) out += ",\r\n";
                out += "{ ";
                for (int i = 0; i < columns; ++i) {
                    if (i > 0) out += ",";
                    out += "\"" + jsonEscaped(reader.getColumnName(i)) + "\" : \"" + jsonEscaped(reader.getText(i)) +
                           "\"";
                }
                out += " }";
                break;
        }
        first = false;
    }
    if (format == Format::kXml) out += "</result>\r\n";
    if (format == Format::kJson) out += "]";
    return out;
}

// Shared body of the three execute methods. Returns false only with an exception pending; a
// released connection or a failing statement answers undefined.
bool query(JSContext* cx, unsigned argc, JS::Value* vp, Format format) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const Target self = target(args);
    if (!self.valid) return jshost::invalidUsage(cx, args);
    args.rval().setUndefined();
    if (!self.connection) return true;
    std::string sql;
    if (!jshost::stringArgument(cx, args, 0, sql)) return false;
    std::string text;
    try {
        sqlite3x::command command(self.connection->connection, sql);
        if (!bindArguments(cx, args, command)) return false;
        text = queryText(command, format);
    } catch (const std::exception& error) {
        // SQL errors are logged, not raised, so the script sees undefined rather than an
        // exception.
        LOG_WARNING(kCategory, "Failed to execute query [%s]", error.what());
        return true;
    }
    // In the plain format no rows gives an empty text, answered as null; one row whose only column
    // is empty text gives null as well.
    if (format == Format::kString && text.empty()) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, text);
}

bool executeString(JSContext* cx, unsigned argc, JS::Value* vp) { return query(cx, argc, vp, Format::kString); }
bool executeXml(JSContext* cx, unsigned argc, JS::Value* vp) { return query(cx, argc, vp, Format::kXml); }
bool executeJson(JSContext* cx, unsigned argc, JS::Value* vp) { return query(cx, argc, vp, Format::kJson); }

// Answers true when the statement ran, false when it failed (logged), undefined for a released
// connection.
bool executeNonQuery(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const Target self = target(args);
    if (!self.valid) return jshost::invalidUsage(cx, args);
    args.rval().setUndefined();
    if (!self.connection) return true;
    std::string sql;
    if (!jshost::stringArgument(cx, args, 0, sql)) return false;
    try {
        sqlite3x::command command(self.connection->connection, sql);
        if (!bindArguments(cx, args, command)) return false;
        command.executeNonQuery();
    } catch (const std::exception& error) {
        LOG_WARNING(kCategory, "Failed to execute query [%s]", error.what());
        args.rval().setBoolean(false);
        return true;
    }
    args.rval().setBoolean(true);
    return true;
}

bool getInsertId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const Target self = target(args);
    if (!self.valid || args.length() != 0) return jshost::invalidUsage(cx, args);
    args.rval().setUndefined();
    if (!self.connection) return true;
    try {
        // A number holds row ids exactly up to 2^53, far beyond what a table reaches.
        args.rval().setNumber(static_cast<double>(self.connection->connection.getInsertId()));
    } catch (const std::exception& error) {
        LOG_WARNING(kCategory, "Failed to retrieve last inserted row id [%s]", error.what());
    }
    return true;
}

bool getConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string name;
    if (!jshost::thisOf(args, &kManagerClass)) return jshost::invalidUsage(cx, args);
    if (!jshost::stringArgument(cx, args, 0, name)) return false;
    // A truthy second argument asks for an exclusive connection; without it the connection is
    // shared.
    const bool exclusive = args.length() > 1 && JS::ToBoolean(args[1]);
    args.rval().setUndefined();
    DatabaseManager* manager = DatabaseManager::instance();
    if (!manager) return true;
    // The object is made before a connection is borrowed, so failing here never leaves a borrowed
    // connection without a holder.
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kDatabaseConnection));
    if (!object) return jshost::returnObject(cx, args, nullptr);
    DatabaseConnection* connection =
        manager->getConnection(name, exclusive ? ConnectionMode::kExclusive : ConnectionMode::kShared);
    // When the manager lends nothing, the new object is dropped unused and the call answers
    // undefined.
    if (!connection) return true;
    jshost::attachNative<LentConnection>(object, connection);
    return jshost::returnObject(cx, args, object);
}

bool releaseConnection(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Only one DatabaseConnection object is accepted; anything else, a plain object included,
    // raises the invalid usage.
    if (!jshost::thisOf(args, &kManagerClass) || args.length() != 1 || !args[0].isObject() ||
        JS::GetClass(&args[0].toObject()) != &kConnectionClass)
        return jshost::invalidUsage(cx, args);
    // Drops the holder, whose destructor returns the connection; the script's object stays, but
    // its methods answer undefined from then on.
    jshost::releaseNative(&args[0].toObject());
    args.rval().setUndefined();
    return true;
}

const JSFunctionSpec kConnectionMethods[] = {
    JS_FN("executeNonQuery", executeNonQuery, 1, 0),
    JS_FN("getInsertId", getInsertId, 0, 0),
    JS_FN("executeString", executeString, 1, 0),
    JS_FN("executeXml", executeXml, 1, 0),
    JS_FN("executeJson", executeJson, 1, 0),
    JS_FS_END,
};

const JSFunctionSpec kManagerMethods[] = {
    JS_FN("getConnection", getConnection, 2, 0),
    JS_FN("releaseConnection", releaseConnection, 1, 0),
    JS_FS_END,
};

// A null constructor keeps scripts from using new on either class, so connection objects come only
// from getConnection.
const HostClass kConnectionHostClass = {HostClassId::kDatabaseConnection, &kConnectionClass, nullptr, 0,
                                        kConnectionMethods};
const HostClass kManagerHostClass = {HostClassId::kDatabaseManager, &kManagerClass, nullptr, 0, kManagerMethods};

}  // namespace

const HostClass& jshost::databaseConnectionClass() { return kConnectionHostClass; }
const HostClass& jshost::databaseManagerClass() { return kManagerHostClass; }
