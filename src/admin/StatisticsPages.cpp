// Download statistics for the charts: per user per day for the last 30 days and per month for the
// last 12 months, from the server database (what waits for the next save is written first).
#include <ctime>
#include <map>
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "config/DatabaseNames.h"
#include "db/DatabaseManager.h"
#include "db/Sqlite3x.h"
#include "media/StatisticsManager.h"
#include "security/UserManager.h"

namespace {

// Running sums for one user in one period; both start at zero, so a period with no database rows
// reads as zero files and zero bytes.
struct Totals {
    int64_t files = 0;
    int64_t bytes = 0;
};

// Rows of (userId, period, files, bytes) since `since`, the period as SQLite's strftime makes it.
std::map<int64_t, std::map<std::string, Totals>> grouped(sqlite3x::connection& db, const char* format, int64_t since) {
    std::map<int64_t, std::map<std::string, Totals>> out;
    // The format is spliced into the SQL text and is only ever one of the two fixed literals
    // passed by statisticsArea, while `since` is bound as a parameter; GROUP BY 1, 2 groups by
    // userId and by the formatted period.
    sqlite3x::command query(db, std::string("SELECT userId, strftime('") + format +
                                    "', timeStamp, 'unixepoch'), SUM(files), SUM(size) FROM [downloads] "
                                    "WHERE timeStamp >= ? GROUP BY 1, 2");
    query.bind(1, static_cast<long long>(since));
    sqlite3x::reader rows = query.executeReader();
    while (rows.read()) {
        // operator[] creates the user's map and the period's Totals on first sight, so the +=
        // below starts from zero; a repeated (user, period) row would simply add up.
        Totals& totals = out[rows.getInt64(0)][rows.getString(1)];
        totals.files += rows.getInt64(2);
        totals.bytes += rows.getInt64(3);
    }
    return out;
}

// Emits one object per key, in the order of `keys`, with zeros for periods the database has no
// rows for, so each user's series has exactly as many entries as `keys`: 30 days or 12 months.
std::string series(const std::map<std::string, Totals>& periods, const std::vector<std::string>& keys) {
    std::vector<std::string> items;
    for (const std::string& key : keys) {
        const auto it = periods.find(key);
        const Totals totals = it == periods.end() ? Totals() : it->second;
        items.push_back(JsonObject().text("period", key).number("files", totals.files).number("bytes", totals.bytes).str());
    }
    return jsonArray(items);
}

}  // namespace

AdminAnswer statisticsArea(AdminRequest& request) {
    if (auto refused = request.refuse(false)) return *refused;
    if (StatisticsManager* statistics = StatisticsManager::instance()) statistics->save();
    const time_t now = std::time(nullptr);
    // The periods, oldest first: 30 UTC days and 12 months, as the database names them.
    std::vector<std::string> days, months;
    // i runs from 29 down to 0, so days[0] is 29 days ago and days[29] is today, each formatted in
    // UTC to match strftime's 'unixepoch' output in the query.
    for (int i = 29; i >= 0; --i) {
        const time_t when = now - static_cast<time_t>(i) * 86400;
        struct tm utc;
        gmtime_r(&when, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
        days.push_back(text);
    }
    struct tm utc;
    gmtime_r(&now, &utc);
    for (int i = 11; i >= 0; --i) {
        // month can fall as low as tm_mon + 1 - 11; in March (tm_mon 2) with i = 11 it is -8, and
        // one pass of the loop gives 4 with the year lowered by one, so the list runs from April
        // of last year to this March.
        int year = utc.tm_year + 1900, month = utc.tm_mon + 1 - i;
        while (month < 1) {
            month += 12;
            --year;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02d", year, month);
        months.push_back(text);
    }
    std::map<int64_t, std::map<std::string, Totals>> daily, monthly;
    {
        // The connection lives only inside this block and is released before the JSON is built; a
        // false `db` means no connection was had, answered with 503.
        ScopedConnection db(DatabaseNames::kServer, ConnectionMode::kShared);
        if (!db) return failure(503, "unavailable", "The statistics cannot be read now.");
        try {
            daily = grouped(*db, "%Y-%m-%d", now - 30 * 86400);
            // 366 days back reaches at least the first day of the oldest listed month, which is at
            // most about 365 days before today.
            monthly = grouped(*db, "%Y-%m", now - 366 * 86400);
        } catch (const sqlite3x::database_error& error) {
            return failure(500, "server-error", std::string("The statistics could not be read [") + error.what() + "]");
        }
    }
    std::vector<std::string> users;
    // Every user gets an entry even with no downloads; daily[user.dbId()] inserts an empty map,
    // which yields a zero series and zero totals.
    for (const User& user : UserManager::instance()->getUsers()) {
        Totals dayTotal, monthTotal;
        // The totals add every period the query returned for this user, not only the keys listed
        // in `days` or `months`.
        for (const auto& [key, totals] : daily[user.dbId()]) {
            dayTotal.files += totals.files;
            dayTotal.bytes += totals.bytes;
        }
        for (const auto& [key, totals] : monthly[user.dbId()]) {
            monthTotal.files += totals.files;
            monthTotal.bytes += totals.bytes;
        }
        users.push_back(JsonObject()
                            .text("id", user.guid())
                            .text("name", user.name())
                            .raw("days", series(daily[user.dbId()], days))
                            .raw("months", series(monthly[user.dbId()], months))
                            .raw("totals", JsonObject()
                                               .raw("days", JsonObject().number("files", dayTotal.files).number("bytes", dayTotal.bytes).str())
                                               .raw("months", JsonObject().number("files", monthTotal.files).number("bytes", monthTotal.bytes).str())
                                               .str())
                            .str());
    }
    return success(JsonObject().raw("users", jsonArray(users)).str());
}
