/*
 * Tests ConfigManager on real files under a temporary home. It covers the defaults of a first
 * start, the order and mode of the written conf/server.xml, the merging of missing keys, strict
 * value parsing and the setters. It also covers failed and interrupted saves, broken and truncated
 * files, and the one-time upgrades of former handler lists and indexer defaults. Written files are
 * read back and compared by the sequence of their element names. Tests that check log lines
 * install a LogRecorder on a fresh LogManager, then remove it and destroy the instance so later
 * tests start without it.
 */
#include "config/ConfigManager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <regex>
#include <vector>

#include "config/Settings.h"
#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace {
class ConfigManagerTest : public ::testing::Test {
protected:
    // Element names in document order, each indented by depth: the shape of a written file.
    static std::vector<std::string> elementNames(const std::string& text) {
        std::vector<std::string> names;
        // A match needs letters followed by a space, '>' or '/', so closing tags, the declaration
        // and comments are skipped. For "<a><b/></a>" the result is a, b.
        std::regex open("<([A-Za-z]+)[ >/]");
        for (std::sregex_iterator it(text.begin(), text.end(), open), end; it != end; ++it)
            names.push_back((*it)[1]);
        return names;
    }

    TempHome home_;
    ConfigManager config_;
};

// The exact element sequence of a freshly written file: two database entries, the connector
// settings, the session limits, three request handlers with their revision, the indexer and the
// log path.
const std::vector<std::string> kNewFileOrder = {
    "server", "databaseManager", "databases",
    "database", "name", "path", "synchronous",
    "database", "name", "path", "synchronous",
    "httpServer", "connector", "bufferSize", "clientTimeout", "maxClients", "maxHeaderSize", "maxPostSize",
    "maxWorkers", "serverAddress", "serverHost", "serverPort", "sslCertificateFile", "sslCertificateKeyFile",
    "sslCertificateKeyPassword", "sslEnabled", "keepAliveTimeout", "maxKeepAliveRequests",
    "sessionManager", "maxSessions", "sessionTimeout",
    "requestHandlers", "requestHandler", "handler", "urlPattern", "requestHandler", "handler", "urlPattern",
    "requestHandler", "handler", "urlPattern", "requestHandlersRevision",
    "indexer", "filePattern", "includeHidden", "mappings", "mapping", "filePattern", "metadataReader",
    "logManager", "path",
};
}  // namespace

TEST_F(ConfigManagerTest, AFirstStartHasEveryDefaultAndWritesTheFileInOrder) {
    ASSERT_EQ(0, config_.load());
    EXPECT_EQ(8081, config_.getInt("httpServer.connector.serverPort"));
    EXPECT_EQ("", config_.getString("httpServer.connector.serverHost"));
    // A key read as false while has() is false shows that not every default is stored in the file.
    EXPECT_FALSE(config_.getBool("logManager.debug"));
    EXPECT_FALSE(config_.has("logManager.debug"));
    EXPECT_EQ(Settings::kFilePattern.defaultValue, config_.getString("indexer.filePattern"));
    // The pattern is applied without letter case here, so "b.M4A" has to match as well.
    for (const char* name : {"a.flac", "b.M4A", "c.opus", "d.ogg", "e.wv", "f.mpc", "g.ape", "h.wma", "i.aiff", "cover.png"})
        EXPECT_TRUE(boost::regex_search(name, boost::regex(config_.getString("indexer.filePattern"), boost::regex::icase)))
            << name;
    EXPECT_EQ("logs/server-%y%m%d.log", config_.getString("logManager.path"));

    ASSERT_EQ(0, config_.save());
    const std::string text = readFile("conf/server.xml");
    EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>"));
    // The comparison starts at "<server>" so that the declaration before it is left out.
    EXPECT_EQ(kNewFileOrder, elementNames(text.substr(text.find("<server>"))));

    struct stat info;
    ASSERT_EQ(0, ::stat("conf/server.xml", &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);  // it holds the TLS key pass phrase
}

TEST_F(ConfigManagerTest, MissingKeysAreAddedAfterTheOnesInTheFile) {
    // A file holding only a port, an empty handler list and an unknown <extra> element.
    writeFile("conf/server.xml",
              "<server><httpServer><connector><serverPort>9000</serverPort></connector>"
              "<requestHandlers/></httpServer><extra>kept</extra></server>");
    config_.load();
    EXPECT_EQ(9000, config_.getInt("httpServer.connector.serverPort"));
    EXPECT_EQ(2048, config_.getInt("httpServer.connector.bufferSize"));
    const XmlElement handlers = config_.getElement("httpServer.requestHandlers");
    EXPECT_TRUE(handlers.children().empty());  // an existing list is never filled in

    config_.save();
    const auto names = elementNames(readFile("conf/server.xml"));
    // Gives the index of a name's first occurrence, or names.size() when it is absent.
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    // Missing keys are added after the ones already in the same parent.
    EXPECT_LT(at("serverPort"), at("bufferSize"));
    EXPECT_LT(at("bufferSize"), at("sslEnabled"));
    EXPECT_LT(at("extra"), at("indexer"));  // unknown elements stay where they were
}

TEST_F(ConfigManagerTest, ValuesAreReadStrictlyAfterWhiteSpaceIsCondensed) {
    const struct {
        const char* stored;
        int port;
        bool ssl;
    } cases[] = {
        {"<serverPort>80a</serverPort><sslEnabled>TRUE</sslEnabled>", 0, false},
        {"<serverPort>  80  </serverPort><sslEnabled>yes</sslEnabled>", 80, false},
        {"<serverPort>\n80\n</serverPort><sslEnabled> true </sslEnabled>", 80, true},
    };
    for (const auto& c : cases) {
        writeFile("conf/server.xml", std::string("<server><httpServer><connector>") + c.stored +
                                         "</connector></httpServer></server>");
        // A fresh manager for each case, so nothing loaded in an earlier case carries over.
        ConfigManager config;
        config.load();
        EXPECT_EQ(c.port, config.getInt("httpServer.connector.serverPort")) << c.stored;
        EXPECT_EQ(c.ssl, config.getBool("httpServer.connector.sslEnabled")) << c.stored;
    }
}

TEST_F(ConfigManagerTest, RestoreDefaultsWritesWhatAFirstStartWrites) {
    writeFile("conf/server.xml",
              "<server><extra/><httpServer><connector><serverPort>9000</serverPort></connector></httpServer>"
              "<indexer><mappings/></indexer></server>");
    config_.load();
    // The file's port, its empty mappings and its unknown <extra> are all gone afterwards, so the
    // written shape equals a new file's.
    config_.restoreDefaults();
    EXPECT_EQ(8081, config_.getInt("httpServer.connector.serverPort"));
    config_.save();
    const std::string text = readFile("conf/server.xml");
    EXPECT_EQ(kNewFileOrder, elementNames(text.substr(text.find("<server>"))));
}

TEST_F(ConfigManagerTest, SettersCreatePathsAndReplaceContent) {
    config_.load();
    config_.setString("a.b.c", "  spaced  ");
    EXPECT_EQ("  spaced  ", config_.getString("a.b.c"));  // white space survives until written
    config_.setInt("a.b.c", -5);
    EXPECT_EQ(-5, config_.getInt("a.b.c"));
    // setDefault leaves an existing value alone and fills only a missing key.
    config_.setDefault("a.b.c", 7);
    EXPECT_EQ(-5, config_.getInt("a.b.c"));
    config_.setDefault("a.b.d", "text");
    EXPECT_EQ("text", config_.getString("a.b.d"));
    EXPECT_EQ("c", config_.getString("a.b"));  // an element holding elements reads as its first child's name

    XmlElement list("things");
    list.addChild(XmlElement("thing"));
    // The element at a.b is replaced whole, name included, so the path a.things now exists and
    // reads as its first child's name.
    config_.setElement("a.b", list);
    EXPECT_EQ("thing", config_.getString("a.things"));
}

TEST_F(ConfigManagerTest, SavingPutsTheDeclarationBeforeALeadingComment) {
    writeFile("conf/server.xml", "<!-- mine --><server/>");
    config_.load();
    config_.save();
    const std::string text = readFile("conf/server.xml");
    EXPECT_LT(text.find("<?xml"), text.find("<!-- mine -->"));
}

TEST_F(ConfigManagerTest, AFailedWriteKeepsTheOldFileAndReportsFailure) {
    config_.load();
    ASSERT_EQ(0, config_.save());
    const std::string before = readFile("conf/server.xml");
    config_.setInt("httpServer.connector.serverPort", 1);
    // A folder where the temporary file would go makes the write fail, even for root.
    const std::string blocker = "conf/server.xml.tmp-" + std::to_string(::getpid());
    ASSERT_EQ(0, ::mkdir(blocker.c_str(), 0700));
    EXPECT_EQ(1, config_.save());
    EXPECT_EQ(before, readFile("conf/server.xml"));
    ::rmdir(blocker.c_str());

    // A file name in a folder that does not exist also makes save() return 1.
    config_.setFileName("no-such-folder/server.xml");
    EXPECT_EQ(1, config_.save());
}

// A save killed half-way leaves its temporary file behind; the next load removes exactly those of
// processes that are gone, and says so.
TEST_F(ConfigManagerTest, LoadRemovesTemporaryFilesOfSavesThatDied) {
    LogRecorder log;
    LogManager::createInstance()->addListener(&log);

    // The child exits at once and is reaped, so its pid names a process that is gone.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    const std::string dead = std::to_string(child);

    const std::string leftover = "conf/server.xml.tmp-" + dead;
    // Only the exact name server.xml.tmp- followed by the decimal pid of a dead process is
    // removed. A leading zero, a missing pid, an extra suffix or another file's prefix all keep a
    // file.
    const std::vector<std::string> kept = {
        "conf/server.xml.tmp-" + std::to_string(::getpid()),  // this process may be saving
        "conf/server.xml.tmp-1",                              // a running process
        "conf/server.xml.tmp-" + dead + ".bak",               // not a name a save writes
        "conf/server.xml.tmp-0" + dead,
        "conf/server.xml.tmp-",
        "conf/users.xml.tmp-" + dead,  // another file's, left to its own manager
    };
    writeFile(leftover, "<server>");
    for (const std::string& name : kept) writeFile(name, "x");

    ASSERT_EQ(0, config_.load());
    EXPECT_FALSE(boost::filesystem::exists(leftover));
    for (const std::string& name : kept) EXPECT_TRUE(boost::filesystem::exists(name)) << name;
    EXPECT_TRUE(log.has(kLogInfo, "ConfigManager", "Removed '" + leftover + "', left by a save that was interrupted"))
        << ::testing::PrintToString(log.lines());

    LogManager::instance()->removeListener(&log);
    LogManager::destroyInstance();
}

// A hand-edited server.xml with a mistake: the settings read before it still count, and the file
// is kept whole beside it, as the next save writes only what could be read.
TEST_F(ConfigManagerTest, ABrokenFileIsKeptWholeBesideWhatCouldBeRead) {
    LogRecorder log;
    LogManager::createInstance()->addListener(&log);
    const std::string broken =
        "<server><httpServer><connector><serverPort>9000</serverPort></connector><sessionManager><maxSessions>3";
    writeFile("conf/server.xml", broken);

    ASSERT_EQ(0, config_.load());
    EXPECT_EQ(9000, config_.getInt("httpServer.connector.serverPort"));
    std::vector<std::string> kept;
    for (const auto& entry : boost::filesystem::directory_iterator("conf"))
        if (entry.path().filename().string().rfind("server.xml.unreadable-", 0) == 0) kept.push_back(entry.path().string());
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(broken, readFile(kept[0]));
    EXPECT_TRUE(log.has(kLogWarning, "ConfigManager",
                        "Could not read all of 'conf/server.xml'; it was kept as '" + kept[0] + "'"))
        << ::testing::PrintToString(log.lines());

    // A later save rewrites server.xml but leaves the kept copy as it was.
    ASSERT_EQ(0, config_.save());
    EXPECT_EQ(broken, readFile(kept[0]));

    LogManager::instance()->removeListener(&log);
    LogManager::destroyInstance();
}

// A file cut inside a UTF-8 sequence (a text, a name, an attribute) is read up to the cut; the XML
// library once read past the end of the file there, which only the sanitized run shows.
TEST_F(ConfigManagerTest, AFileCutInsideAUtf8SequenceIsReadUpToTheCut) {
    const std::string start = "<server><httpServer><connector><serverPort>9000</serverPort></connector>";
    // Each appended piece ends partway through a multi-byte sequence: in text, in a tag name or in
    // an attribute value.
    for (const std::string cut : {"<a>\xF0", "<a>x\xE4\xE4", "<\xF0", "<a b=\"\xF4", "<a>\xED\xEC"}) {
        SCOPED_TRACE(cut);
        writeFile("conf/server.xml", start + cut);
        ASSERT_EQ(0, config_.load());
        EXPECT_EQ(9000, config_.getInt("httpServer.connector.serverPort"));
        // Each round's unreadable copy is removed, so every round starts from a single file.
        for (const auto& entry : boost::filesystem::directory_iterator("conf"))
            if (entry.path().filename().string().rfind("server.xml.unreadable-", 0) == 0)
                boost::filesystem::remove(entry.path());
    }
    LogManager::destroyInstance();
}

// Homes made before the apps' API get its handler once, when their list is still the former
// default; after that the list is the administrator's, and a handler removed stays removed.
TEST_F(ConfigManagerTest, FormerHandlerListGainsTheAppsApiOnce) {
    const std::string js = "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
    const std::string share = "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>";
    const struct {
        std::string httpServer;  // inside <httpServer>; "" for a new home
        size_t handlers;         // handlers after the start
    } cases[] = {
        {"", 3},
        {"<requestHandlers>" + js + share + "</requestHandlers>", 3},
        {"<requestHandlers>" + js + share + "</requestHandlers><requestHandlersRevision>2</requestHandlersRevision>", 2},
        {"<requestHandlers>" + share + js + "</requestHandlers>", 2},
        {"<requestHandlers>" + js + "</requestHandlers>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.httpServer);
        boost::filesystem::remove("conf/server.xml");
        if (!c.httpServer.empty()) writeFile("conf/server.xml", "<server><httpServer>" + c.httpServer + "</httpServer></server>");
        ConfigManager config;
        config.load();
        const std::vector<XmlElement> handlers = config.getElement("httpServer.requestHandlers").children();
        ASSERT_EQ(c.handlers, handlers.size());
        if (c.handlers == 3) {
            EXPECT_EQ("SubsonicHandler", handlers[2].childText("handler"));
        }
        EXPECT_EQ(2, config.getInt("httpServer.requestHandlersRevision"));

        // The administrator takes it out again: the next start keeps it out.
        if (c.handlers != 3) continue;
        XmlElement two("requestHandlers");
        two.addChild(handlers[0]);
        two.addChild(handlers[1]);
        config.setElement("httpServer.requestHandlers", two);
        config.save();
        ConfigManager again;
        again.load();
        // The saved revision 2 keeps the next load from adding the handler back.
        EXPECT_EQ(2u, again.getElement("httpServer.requestHandlers").children().size());
    }
    LogManager::destroyInstance();
}

// Homes made before every audio format was read have the MP3-only defaults: those, exactly, become
// the current ones (with a line in the log); anything the owner chose stays.
TEST_F(ConfigManagerTest, FormerIndexerDefaultsBecomeTheCurrentOnes) {
    const std::string formerMapping =
        "<mapping><filePattern>.mp3$</filePattern><metadataReader>TagLibReader</metadataReader></mapping>";
    const struct {
        const char* pattern;
        std::string mappings;
        bool patternUpdated;
        bool mappingsUpdated;
    } cases[] = {
        {".gif$|.jpeg$|.jpg$|.mp3$|.nfo$|.txt$", formerMapping, true, true},
        {".mp3$|.flac$", formerMapping, false, true},
        {".gif$|.jpeg$|.jpg$|.mp3$|.nfo$|.txt$", formerMapping + formerMapping, true, false},
        {".gif$|.jpeg$|.jpg$|.mp3$|.txt$",
         "<mapping><filePattern>.mp3$</filePattern><metadataReader>Other</metadataReader></mapping>", false, false},
        {".mp3$", "", false, false},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        LogManager::createInstance()->addListener(&log);
        writeFile("conf/server.xml", std::string("<server><indexer><filePattern>") + c.pattern +
                                         "</filePattern><mappings>" + c.mappings + "</mappings></indexer></server>");
        ConfigManager config;
        config.load();
        EXPECT_EQ(c.patternUpdated ? Settings::kFilePattern.defaultValue : c.pattern,
                  config.getString("indexer.filePattern")) << c.pattern;
        const std::vector<XmlElement> mappings = config.getElement("indexer.mappings").children();
        if (c.mappingsUpdated) {
            ASSERT_EQ(1u, mappings.size());
            EXPECT_EQ(Settings::kAudioFilePattern, mappings[0].childText("filePattern"));
            EXPECT_EQ("TagLibReader", mappings[0].childText("metadataReader"));
        } else if (!mappings.empty()) {
            EXPECT_EQ(".mp3$", mappings[0].childText("filePattern")) << c.mappings;
        }
        const std::string line = "had the default of an earlier version; it now has the current default";
        // One info line per replaced setting, logged exactly when that setting was replaced.
        EXPECT_EQ(log.has(kLogInfo, "ConfigManager", "Setting 'indexer.filePattern' " + line), c.patternUpdated);
        EXPECT_EQ(log.has(kLogInfo, "ConfigManager", "Setting 'indexer.mappings' " + line), c.mappingsUpdated)
            << c.mappings;

        // Saving and loading again gives the same pattern, so the upgrade is stable across
        // restarts.
        config.save();
        ConfigManager again;
        again.load();
        EXPECT_EQ(config.getString("indexer.filePattern"), again.getString("indexer.filePattern"));
        LogManager::instance()->removeListener(&log);
        LogManager::destroyInstance();
    }
}
