/*
 * Adds one share from the command line. It checks the name and path, refuses a name already in
 * use, adds the share through the share manager and saves the shares file. Each refusal or failure
 * prints its message and returns 1. Success prints what was added and returns 0.
 */
#include "media/AddShareCommand.h"

#include <sys/stat.h>

#include "media/ShareManager.h"

int addShareCommand(const std::string& name, const std::string& path, bool everyone, std::ostream& output,
                    std::ostream& errors) {
    if (name.empty()) {
        errors << "Virtual name is not valid" << std::endl;
        return 1;
    }
    if (path.empty()) {
        errors << "Path is not valid" << std::endl;
        return 1;
    }

    ShareManager* shares = ShareManager::instance();
    if (shares->findShareByName(name)) {
        errors << "Share already exists" << std::endl;
        return 1;
    }

    Share share;
    share.setName(name);
    share.setPath(path);
    if (everyone) share.setPermissions({Permission{"", "", "", true}});
    if (!shares->addShare(share)) {
        errors << "zunacast: the share could not be added. Check your server log for details." << std::endl;
        return 1;
    }
    // Adding is not enough: a share the manager holds but could not save is reported as a failure.
    if (shares->save() != 0) {
        errors << "zunacast: " << ShareManager::kFileName << " could not be written." << std::endl;
        return 1;
    }
    output << "Added share '" << name << "' for " << path << " to " << ShareManager::kFileName << std::endl;
    // These notes follow a success and leave the exit code at 0, so a missing folder does not stop
    // the share from being added.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        errors << "zunacast: note: " << path << " is not a folder now; the share stays empty until it is." << std::endl;
    if (!everyone)
        errors << "zunacast: note: the share has no access rules yet, so nobody may use it; --everyone admits every "
                  "user."
               << std::endl;
    return 0;
}
