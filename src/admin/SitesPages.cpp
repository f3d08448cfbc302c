// The access rules of each site, as the window's Security tab edits them. A site's revision is a
// digest of its rules: a page that saves rules it read before someone else changed them is refused.
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "admin/Rules.h"
#include "core/Crypto.h"
#include "http/HttpServerRequest.h"
#include "security/User.h"
#include "site/Site.h"
#include "site/SiteManager.h"

namespace {

std::string revisionOf(const PermissionList& rules) {
    std::string text;
    for (const Permission& rule : rules)
        text += (rule.allowed ? "allow," : "deny,") + rule.userGuid + ',' + rule.groupGuid + ',' + rule.remoteAddress + ';';
    return md5Hex(text).substr(0, 16);
}

std::string siteJson(const Site& site) {
    const PermissionList rules = site.getPermissions();
    return JsonObject()
        .text("name", site.getName())
        .text("path", site.getPath())
        .text("revision", revisionOf(rules))
        .raw("rules", rulesJson(rules))
        .str();
}

AdminAnswer list() {
    std::vector<std::string> items;
    if (SiteManager* sites = SiteManager::instance())
        for (const auto& site : sites->getSites()) items.push_back(siteJson(*site));
    return success(JsonObject().raw("sites", jsonArray(items)).str());
}

AdminAnswer update(AdminRequest& request) {
    SiteManager* sites = SiteManager::instance();
    std::shared_ptr<Site> site;
    for (const auto& candidate : sites ? sites->getSites() : std::vector<std::shared_ptr<Site>>())
        if (candidate->getName() == request.text("site")) site = candidate;
    if (!site) return failure(404, "not-found", "There is no such site.");
    const PermissionList before = site->getPermissions();
    if (request.text("revision") != revisionOf(before)) return failure(409, "stale", "changed by someone else");
    PermissionList rules;
    if (!parseRules(request.text("rules"), rules))
        return failure(400, "bad-rules", "A rule names an unknown user or group, or an address that is not one.");
    if (sameRules(before, rules)) return success(siteJson(*site));
    // Rules that would shut out the administrator making them, on the site they came through, would
    // leave nobody able to take them back from the browser.
    if (request.request.getSite() == site && request.user() && !checkPermission(rules, *request.user(), request.address()))
        return failure(400, "locks-you-out", "These rules would refuse you on this site from where you are.");
    site->setPermissions(rules);
    request.logChange("changed the access rules of the site '" + site->getName() + "'");
    if (sites->save() != 0) {
        site->setPermissions(before);
        return failure(500, "not-saved", "The rules could not be written to their file; nothing changed.");
    }
    return success(siteJson(*site));
}

}  // namespace

AdminAnswer sitesArea(AdminRequest& request) {
    const bool change = request.isPost();
    if (auto refused = request.refuse(change)) return *refused;
    if (!change) return list();
    if (request.text("action") == "update") return update(request);
    return failure(400, "bad-request", "Unknown action.");
}
