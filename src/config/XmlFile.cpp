#include "config/XmlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/LogManager.h"
#include "core/Utilities.h"

std::string childText(const TiXmlElement& parent, const char* name) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    const TiXmlNode* first = child ? child->FirstChild() : nullptr;
    const char* value = first ? first->Value() : nullptr;
    return value ? value : "";
}

void addTextChild(TiXmlElement& parent, const char* name, const std::string& text) {
    TiXmlElement child(name);
    if (!text.empty()) child.InsertEndChild(TiXmlText(text));
    parent.InsertEndChild(child);
}

bool saveXmlDocument(TiXmlDocument& document, const std::string& path, mode_t mode) {
    TiXmlNode* first = document.FirstChild();
    if (first && !first->ToDeclaration())
        document.InsertBeforeChild(first, TiXmlDeclaration("1.0", "iso-8859-1", "yes"));

    const std::string temporary = path + ".tmp-" + toString(static_cast<long>(getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);  // the umask may have narrowed or the file may have existed
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    const bool printed = document.SaveFile(file);
    bool ok = printed && std::fflush(file) == 0 && !std::ferror(file) && ::fsync(fd) == 0;
    ok = (std::fclose(file) == 0) && ok;
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

XmlLoadResult loadXmlDocumentOrSetAside(TiXmlDocument& document, const std::string& path,
                                        const std::string& category) {
    document.Clear();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return XmlLoadResult::kMissing;
    if (document.LoadFile(path.c_str())) return XmlLoadResult::kLoaded;

    document.Clear();
    const std::string aside = path + ".unreadable-" + formatTime(localTime(now()), "%Y%m%d-%H%M%S");
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        LOG_WARNING(category, "Could not read '%s'; it was kept as '%s'", path.c_str(), aside.c_str());
    } else {
        LOG_WARNING(category, "Could not read '%s' nor keep it aside as '%s' [%s]", path.c_str(), aside.c_str(),
                    std::strerror(errno));
    }
    return XmlLoadResult::kSetAside;
}
