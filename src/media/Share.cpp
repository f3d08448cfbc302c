/*
 * Setters that store a value and mark its field, and the merge that copies only the marked fields
 * of an edited copy into a stored record. An editor changes a copy from the manager through these
 * setters; ShareManager::updateShareAt then calls applyChanges on its own record, so fields the
 * editor never set keep what the stored record holds, including changes others saved meanwhile.
 */
#include "media/Share.h"

void Share::setName(const std::string& name) {
    name_ = name;
    mark(ShareField::kName);
}

void Share::setPath(const std::string& path) {
    path_ = path;
    mark(ShareField::kPath);
}

void Share::setAutoIndex(bool autoIndex) {
    autoIndex_ = autoIndex;
    mark(ShareField::kAutoIndex);
}

void Share::setWatch(bool watch) {
    watch_ = watch;
    mark(ShareField::kWatch);
}

void Share::setAutoIndexInterval(int32_t minutes) {
    autoIndexInterval_ = minutes;
    mark(ShareField::kAutoIndexInterval);
}

void Share::setLastIndexedTime(int64_t time) {
    lastIndexedTime_ = time;
    mark(ShareField::kLastIndexedTime);
}

void Share::setPermissions(const PermissionList& permissions) {
    permissions_ = permissions;
    mark(ShareField::kPermissions);
}

// The three totals are marked like any field so applyChanges carries them, though save never
// writes them to the file.
void Share::setDirectories(int64_t directories) {
    directories_ = directories;
    mark(ShareField::kDirectories);
}

void Share::setFiles(int64_t files) {
    files_ = files;
    mark(ShareField::kFiles);
}

void Share::setSize(int64_t bytes) {
    size_ = bytes;
    mark(ShareField::kSize);
}

bool Share::checkPermission(const User& user, const std::string& remoteAddress) const {
    return ::checkPermission(permissions_, user, remoteAddress);
}

// guid_, dbId_, manager_ and revision_ are never copied, so the stored record keeps its identity
// and its row; neither record's markers are cleared here, which updateShareAt does next.
void Share::applyChanges(const Share& copy) {
    if (copy.isChanged(ShareField::kAutoIndex)) autoIndex_ = copy.autoIndex_;
    if (copy.isChanged(ShareField::kAutoIndexInterval)) autoIndexInterval_ = copy.autoIndexInterval_;
    if (copy.isChanged(ShareField::kDirectories)) directories_ = copy.directories_;
    if (copy.isChanged(ShareField::kFiles)) files_ = copy.files_;
    if (copy.isChanged(ShareField::kSize)) size_ = copy.size_;
    if (copy.isChanged(ShareField::kLastIndexedTime)) lastIndexedTime_ = copy.lastIndexedTime_;
    if (copy.isChanged(ShareField::kName)) name_ = copy.name_;
    if (copy.isChanged(ShareField::kPath)) path_ = copy.path_;
    if (copy.isChanged(ShareField::kPermissions)) permissions_ = copy.permissions_;
    if (copy.isChanged(ShareField::kWatch)) watch_ = copy.watch_;
}
