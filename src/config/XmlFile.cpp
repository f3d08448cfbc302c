/*
 * Wraps the TinyXML library: XmlElement owns one detached element and hands out copies, while
 * XmlDocument holds a whole file and addresses elements by paths of names, creating missing ones
 * on writes. Files are read into memory with line ends made "\n" and parsed with zero padding; a
 * broken file is either renamed aside or copied beside itself. Saving writes a temporary named
 * after the process id, syncs it and renames it over the file, and removeLeftoverTemporaries
 * deletes temporaries whose process is gone.
 */
#include "config/XmlFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/LogManager.h"
#include "core/Utilities.h"

namespace {
// The library steps over a UTF-8 sequence by the length its first byte announces, without looking
// for the end of the text: a sequence cut off at the end of a damaged file made it read past the
// buffer. It parses a copy with zero bytes after the text, so such a step ends on one of them.
constexpr size_t kUtf8Slack = 4;

// Taken by value so the padding never reaches the caller's string; Clear drops the previous
// content and any error first.
void parseText(TiXmlDocument& document, std::string text) {
    text.append(kUtf8Slack, '\0');
    document.Clear();
    document.Parse(text.c_str());
}

// Reads a file the way the library's own loader does (line ends made "\n"), then parses it safely.
bool parseFile(TiXmlDocument& document, const std::string& path) {
    document.Clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string text;
    char buffer[8192];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string normalized;
    normalized.reserve(text.size());
    // A lone "\r" and a "\r\n" pair each become one "\n": "a\r\nb\rc" gives "a\nb\nc".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            normalized += text[i];
        } else {
            normalized += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    parseText(document, std::move(normalized));
    return !document.Error();
}

// The value of the first child node of any kind: the text for <a>x</a>, "" for <a/>, and the
// child's name for <a><b/></a>.
std::string valueOfFirstChild(const TiXmlElement& element) {
    const TiXmlNode* first = element.FirstChild();
    const char* value = first ? first->Value() : nullptr;
    return value ? value : "";
}
}  // namespace

XmlElement::XmlElement(const std::string& name) : element_(new TiXmlElement(name.c_str())) {}

XmlElement::XmlElement(std::unique_ptr<TiXmlElement> element) : element_(std::move(element)) {}

// Copies are deep, so changing a copy never touches the document it came from.
XmlElement::XmlElement(const XmlElement& other) : element_(new TiXmlElement(*other.element_)) {}

XmlElement& XmlElement::operator=(const XmlElement& other) {
    if (this != &other) element_.reset(new TiXmlElement(*other.element_));
    return *this;
}

// A moved-from element stays usable: empty and nameless.
XmlElement::XmlElement(XmlElement&& other) noexcept : element_(std::move(other.element_)) {
    // Every member dereferences element_ without a check, so it is never left null.
    other.element_.reset(new TiXmlElement(""));
}

XmlElement& XmlElement::operator=(XmlElement&& other) noexcept {
    if (this != &other) {
        element_ = std::move(other.element_);
        other.element_.reset(new TiXmlElement(""));
    }
    return *this;
}

XmlElement::~XmlElement() = default;

XmlElement XmlElement::parse(const std::string& text) {
    TiXmlDocument document;
    parseText(document, text);
    const TiXmlElement* root = document.RootElement();
    // Text with no root element yields an empty nameless element.
    return XmlElement(std::unique_ptr<TiXmlElement>(root ? new TiXmlElement(*root) : new TiXmlElement("")));
}

std::string XmlElement::print() const {
    TiXmlPrinter printer;
    // Stream printing puts no indentation or line breaks between elements.
    printer.SetStreamPrinting();
    element_->Accept(&printer);
    return printer.Str();
}

std::string XmlElement::name() const { return element_->ValueStr(); }

std::string XmlElement::text() const { return valueOfFirstChild(*element_); }

std::string XmlElement::childText(const char* name) const {
    const TiXmlElement* child = element_->FirstChildElement(name);
    return child ? valueOfFirstChild(*child) : std::string();
}

// Unlike childText, tells a missing or empty child (false, text untouched) from one with text.
bool XmlElement::findChildText(const char* name, std::string& text) const {
    const TiXmlElement* child = element_->FirstChildElement(name);
    if (!child || !child->FirstChild() || !child->FirstChild()->Value()) return false;
    text = child->FirstChild()->Value();
    return true;
}

bool XmlElement::hasChild(const char* name) const { return element_->FirstChildElement(name) != nullptr; }

std::optional<XmlElement> XmlElement::child(const char* name) const {
    const TiXmlElement* child = element_->FirstChildElement(name);
    if (!child) return std::nullopt;
    return XmlElement(std::unique_ptr<TiXmlElement>(new TiXmlElement(*child)));
}

std::vector<XmlElement> XmlElement::children(const char* name) const {
    std::vector<XmlElement> found;
    // With a null name every child element is taken, otherwise only those of that name; each is a
    // copy.
    for (const TiXmlElement* child = name ? element_->FirstChildElement(name) : element_->FirstChildElement(); child;
         child = name ? child->NextSiblingElement(name) : child->NextSiblingElement()) {
        found.push_back(XmlElement(std::unique_ptr<TiXmlElement>(new TiXmlElement(*child))));
    }
    return found;
}

std::optional<std::string> XmlElement::attribute(const char* name) const {
    const char* value = element_->Attribute(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void XmlElement::setAttribute(const char* name, const std::string& value) { element_->SetAttribute(name, value); }

void XmlElement::setText(const std::string& text) {
    element_->Clear();
    element_->InsertEndChild(TiXmlText(text));
}

void XmlElement::addTextChild(const char* name, const std::string& text) {
    TiXmlElement child(name);
    // An empty text adds no text node, giving <name/>, which reads back as "" all the same.
    if (!text.empty()) child.InsertEndChild(TiXmlText(text));
    element_->InsertEndChild(child);
}

// InsertEndChild inserts a copy, so the child stays the caller's.
void XmlElement::addChild(const XmlElement& child) { element_->InsertEndChild(*child.element_); }

XmlDocument::XmlDocument() : document_(new TiXmlDocument) {}

XmlDocument::~XmlDocument() = default;

void XmlDocument::clear() { document_->Clear(); }

bool XmlDocument::loadFile(const std::string& path) { return parseFile(*document_, path); }

std::string XmlDocument::errorText() const {
    const char* description = document_->ErrorDesc();
    return description ? description : "";
}

XmlLoadResult XmlDocument::loadOrSetAside(const std::string& path, const std::string& category) {
    document_->Clear();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return XmlLoadResult::kMissing;
    if (parseFile(*document_, path)) return XmlLoadResult::kLoaded;

    document_->Clear();
    // The broken file is renamed to its path plus ".unreadable-" and the local time from year to
    // second, so a later save does not overwrite it.
    const std::string aside = path + ".unreadable-" + formatTime(localTime(now()), "%Y%m%d-%H%M%S");
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        LOG_WARNING(category, "Could not read '%s'; it was kept as '%s'", path.c_str(), aside.c_str());
    } else {
        LOG_WARNING(category, "Could not read '%s' nor keep it aside as '%s' [%s]", path.c_str(), aside.c_str(),
                    std::strerror(errno));
    }
    return XmlLoadResult::kSetAside;
}

namespace {
// Whether the declaration's values print as values: only names of versions and encodings in them.
// One without an encoding would make the next load take the texts for UTF-8, which they need not be.
bool printsBack(const TiXmlDeclaration& declaration) {
    // An empty version or encoding fails, as does any value with a character outside letters,
    // digits and "._:-": "UTF-8" passes, a value with a quote or space does not. Standalone may be
    // empty.
    if (!*declaration.Version() || !*declaration.Encoding()) return false;
    for (const char* value : {declaration.Version(), declaration.Encoding(), declaration.Standalone()}) {
        for (const char* c = value; c && *c; ++c) {
            if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("._:-", *c)) return false;
        }
    }
    return true;
}
}  // namespace

// "conf/server.xml" and process 4321 give "conf/server.xml.tmp-4321".
std::string temporaryPathOf(const std::string& path, long pid) { return path + ".tmp-" + toString(pid); }

int removeLeftoverTemporaries(const std::string& path, const std::string& category) {
    const std::string::size_type slash = path.rfind('/');
    // For "conf/server.xml" the folder is "conf/" and the prefix "server.xml.tmp-"; a path without
    // a slash is looked for in the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";

    std::vector<std::string> leftovers;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string digits = name.substr(prefix.size());
            // Exactly the names save() writes: a decimal process id, nothing before or after it.
            if (digits.size() > 9 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // digits is never empty, the name being longer than the prefix; nine digits at most
            // fit a long, and with no leading zero the name is what temporaryPathOf builds for
            // this pid.
            const long pid = std::stol(digits);
            // This process's own temporary may belong to a save in progress.
            if (pid == static_cast<long>(::getpid())) continue;
            // EPERM means the process exists under another user: it may still be saving.
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            // Only processes that kill reports as nonexistent leave files to remove; paths are
            // collected and removed after the directory is closed.
            leftovers.push_back(temporaryPathOf(path, pid));
        }
        ::closedir(directory);
    }

    int removed = 0;
    for (const std::string& leftover : leftovers) {
        struct stat info;
        // lstat does not follow links, so a symbolic link or anything else that is not a regular
        // file stays.
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(leftover.c_str()) == 0) {
            ++removed;
            LOG_INFO(category, "Removed '%s', left by a save that was interrupted", leftover.c_str());
        } else {
            LOG_WARNING(category, "Could not remove '%s', left by a save that was interrupted [%s]",
                        leftover.c_str(), std::strerror(errno));
        }
    }
    return removed;
}

bool XmlDocument::loadKeepingACopy(const std::string& path, std::string& aside) {
    aside.clear();
    document_->Clear();
    struct stat info;
    // A missing file returns false with aside empty, as does a broken file whose copy failed.
    if (::stat(path.c_str(), &info) != 0) return false;
    if (parseFile(*document_, path)) return true;

    // Unlike loadOrSetAside, the broken file stays in place and a copy with the same time-stamped
    // name is written, with the original's permission bits.
    const std::string copy = path + ".unreadable-" + formatTime(localTime(now()), "%Y%m%d-%H%M%S");
    FILE* in = std::fopen(path.c_str(), "rb");
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777);
    bool copied = in && fd >= 0;
    char buffer[8192];
    size_t got;
    while (copied && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        copied = ::write(fd, buffer, got) == static_cast<ssize_t>(got);
    // The copy counts only when every byte was read and written and both fsync and close
    // succeeded; a partial copy is unlinked below.
    copied = copied && !std::ferror(in) && ::fsync(fd) == 0;
    if (in) std::fclose(in);
    if (fd >= 0) copied = ::close(fd) == 0 && copied;
    if (copied) {
        aside = copy;
    } else if (fd >= 0) {
        ::unlink(copy.c_str());
    }
    // Every parse failure returns false; aside says whether a full copy exists.
    return false;
}

bool XmlDocument::save(const std::string& path, mode_t mode) {
    // A first node that is not a declaration gets the standard one before it; a document with no
    // node at all gets none.
    TiXmlNode* first = document_->FirstChild();
    const TiXmlDeclaration standard("1.0", "iso-8859-1", "yes");
    if (first && !first->ToDeclaration()) {
        document_->InsertBeforeChild(first, standard);
    } else if (first && !printsBack(*first->ToDeclaration())) {
        // The library reads odd declarations leniently but prints their values as they are: one
        // with a stray quote would swallow the whole document at the next load.
        document_->ReplaceChild(first, standard);
    }

    // Named after the process, so two processes saving the same file write different temporaries.
    const std::string temporary = temporaryPathOf(path, static_cast<long>(getpid()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);  // the umask may have narrowed or the file may have existed
    // fdopen takes over fd on success, so from here fclose closes it; on failure it is closed by
    // hand.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    const bool printed = document_->SaveFile(file);
    bool ok = printed && std::fflush(file) == 0 && !std::ferror(file) && ::fsync(fd) == 0;
    // fclose runs even after a failure so the stream is always released.
    ok = (std::fclose(file) == 0) && ok;
    // rename replaces the file in one step, so a reader sees the old content or the new, never a
    // partial file.
    if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::optional<XmlElement> XmlDocument::topLevel(const char* name) const {
    const TiXmlElement* element = document_->FirstChildElement(name);
    if (!element) return std::nullopt;
    return XmlElement(std::unique_ptr<TiXmlElement>(new TiXmlElement(*element)));
}

std::vector<XmlElement> XmlDocument::list(const char* list, const char* item) const {
    const std::optional<XmlElement> root = topLevel(list);
    return root ? root->children(item) : std::vector<XmlElement>();
}

void XmlDocument::setTopLevel(const XmlElement& element) {
    // Replaces the first top-level element of the same name, or appends one when there is none.
    TiXmlElement* existing = document_->FirstChildElement(element.element_->Value());
    if (existing) {
        document_->ReplaceChild(existing, *element.element_);
    } else {
        document_->InsertEndChild(*element.element_);
    }
}

// Walks the first child element of each name in turn from the document node down, appending a
// missing one when create is set: {"server","indexer","mappings"} ends at <mappings> inside
// <indexer> inside <server>. An empty path yields null.
TiXmlElement* XmlDocument::find(const std::vector<std::string>& path, bool create) const {
    TiXmlNode* parent = document_.get();
    TiXmlElement* element = nullptr;
    for (const std::string& name : path) {
        element = parent->FirstChildElement(name.c_str());
        if (!element) {
            if (!create) return nullptr;
            element = parent->InsertEndChild(TiXmlElement(name.c_str()))->ToElement();
        }
        parent = element;
    }
    return element;
}

bool XmlDocument::has(const std::vector<std::string>& path) const { return find(path, false) != nullptr; }

std::string XmlDocument::text(const std::vector<std::string>& path) const {
    const TiXmlElement* element = find(path, false);
    return element ? valueOfFirstChild(*element) : std::string();
}

void XmlDocument::setText(const std::vector<std::string>& path, const std::string& text) {
    TiXmlElement* element = find(path, true);
    // Clear removes every child, elements included, so text set on a list key replaces its
    // entries.
    element->Clear();
    element->InsertEndChild(TiXmlText(text));
}

XmlElement XmlDocument::element(const std::vector<std::string>& path) {
    // Reading creates the path when missing, so the element exists in the document afterwards.
    return XmlElement(std::unique_ptr<TiXmlElement>(new TiXmlElement(*find(path, true))));
}

void XmlDocument::setElement(const std::vector<std::string>& path, const XmlElement& element) {
    TiXmlElement* existing = find(path, true);
    // A copy of the given element takes the existing one's place under its own name, which may
    // differ from the path's last name.
    existing->Parent()->ReplaceChild(existing, *element.element_);
}

// Creates the path when missing, then drops its children.
void XmlDocument::clearContent(const std::vector<std::string>& path) { find(path, true)->Clear(); }
