// Fuzz target: the loaders of the configuration and record files, from the file on disk to the
// managers' records and settings. The first byte picks the file (server.xml, users.xml, shares.xml,
// sites.xml), the rest is its content. Whatever was loaded must survive a save and a new load
// unchanged: the second save writes exactly what the first one wrote. A file that cannot be parsed
// must be kept whole beside it.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <boost/filesystem.hpp>
#include <tinyxml.h>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "config/XmlFile.h"
#include "core/PersistentManager.h"
#include "media/MetadataMappings.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"
#include "site/SiteManager.h"

namespace {

std::string home;

void removeHome() { boost::filesystem::remove_all(home); }

std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

void writeAll(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

struct Loader {
    PersistentManager* manager;
    std::string path;
};

// The managers, without a database (rows cannot be made, as when the database is missing), each
// reading its file from a temporary home that is removed when the process exits.
const Loader* loaders() {
    static Loader* made = [] {
        // Saves flush to disk; in memory that costs little, so the fuzzer tries far more inputs.
        char inMemory[] = "/dev/shm/zuna-fuzz-records-XXXXXX", onDisk[] = "/tmp/zuna-fuzz-records-XXXXXX";
        const char* folder = ::mkdtemp(inMemory);
        if (!folder) folder = ::mkdtemp(onDisk);
        if (!folder) std::abort();
        home = folder;
        std::atexit(removeHome);
        static Loader list[4];
        ConfigManager* config = ConfigManager::createInstance();
        list[0] = {config, home + "/server.xml"};
        config->setFileName(list[0].path);
        UserManager* users = UserManager::createInstance();
        list[1] = {users, home + "/users.xml"};
        users->setFileName(list[1].path);
        ShareManager* shares = ShareManager::createInstance();
        list[2] = {shares, home + "/shares.xml"};
        shares->setFileName(list[2].path);
        SiteManager* sites = SiteManager::createInstance();
        list[3] = {sites, home + "/sites.xml"};
        sites->setFileName(list[3].path);
        return list;
    }();
    return made;
}

// Reads every setting the way its reader does.
void readSettings() {
    ConfigManager* config = ConfigManager::instance();
    for (const Settings::Any& setting : Settings::kWrittenAtStart) {
        if (const auto* number = std::get_if<IntSetting>(&setting)) config->getInt(number->key);
        if (const auto* flag = std::get_if<BoolSetting>(&setting)) config->getBool(flag->key);
        if (const auto* text = std::get_if<TextSetting>(&setting)) config->getString(text->key);
    }
    for (const XmlElement& database : config->getElement(Settings::kDatabases.key).children("database")) {
        database.childText("name");
        database.childText("path");
    }
    for (const XmlElement& handler : config->getElement(Settings::kRequestHandlers.key).children("requestHandler")) {
        handler.childText("handler");
        handler.childText("urlPattern");
    }
    MetadataMappings mappings;
    mappings.load(config->getElement(Settings::kMappings.key));
}

// What a save must keep: the file's nodes but its declaration, which is kept as the file had it
// and never read (the library decodes entities in its attributes but prints them as they are, so a
// strange one need not survive). An element set to an empty text prints as <a></a>, and as <a />
// once read back: the same value.
std::string comparable(const std::string& text) {
    // Zero bytes after the text, as the server's own reader adds: the library may step over them.
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str());
    TiXmlPrinter printer;
    for (const TiXmlNode* node = document.FirstChild(); node; node = node->NextSibling())
        if (!node->ToDeclaration()) node->Accept(&printer);
    static const std::regex empty("<([A-Za-z]+)></\\1>");
    return std::regex_replace(printer.Str(), empty, "<$1 />");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Loader& loader = loaders()[data[0] % 4];
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    writeAll(loader.path, content);
    XmlDocument probe;
    const bool wellFormed = probe.loadFile(loader.path);

    loader.manager->load();
    if (loader.manager == ConfigManager::instance()) readSettings();
    if (!wellFormed) {
        // Only what could be read is saved: the whole file must have been kept beside it.
        bool kept = false;
        const boost::filesystem::path folder(home);
        for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
            const std::string name = it->path().string();
            if (name.compare(0, loader.path.size() + 12, loader.path + ".unreadable-") != 0) continue;
            kept = kept || readAll(name) == content;
            boost::filesystem::remove(it->path());
        }
        if (!kept) {
            std::fprintf(stderr, "an unreadable %s was not kept\n", loader.path.c_str());
            std::abort();
        }
        if (loader.manager->save() != 0) std::abort();
        return 0;
    }
    if (loader.manager->save() != 0) std::abort();
    const std::string first = comparable(readAll(loader.path));
    loader.manager->load();
    if (loader.manager->save() != 0) std::abort();
    const std::string second = comparable(readAll(loader.path));
    if (first != second) {
        size_t at = 0;
        while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
        const size_t from = at < 200 ? 0 : at - 200;
        std::fprintf(stderr, "a save and a load changed the file at byte %zu:\n%s\n---- became\n%s\n", at,
                     first.substr(from, 400).c_str(), second.substr(from, 400).c_str());
        std::abort();
    }
    return 0;
}
