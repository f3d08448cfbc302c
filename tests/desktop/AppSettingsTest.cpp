/*
 * Tests the settings file of the desktop window through the whole AppSettings cycle: construct on
 * a path, load(), read with getBool/get/has, optionally restoreDefaults(), then save(). Each test
 * works in its own TempDir, and some read the saved file back as text, so the exact layout save()
 * writes is checked as well as the values. The file must be loaded before values are read. Any
 * later load() rereads the file into the same object.
 */
#include <gtest/gtest.h>

#include "desktop/AppSettings.h"
#include "support/TempDir.h"

namespace {
// The exact text save() must write when only the five window settings exist. It has a declaration
// naming iso-8859-1, then each key on its own line, indented four spaces, in alphabetical order,
// with 0 or 1 as the value.
const char* const kDefaultFile =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>\n"
    "<settings>\n"
    "    <autoStart>0</autoStart>\n"
    "    <checkForUpdates>1</checkForUpdates>\n"
    "    <confirmExit>0</confirmExit>\n"
    "    <minimizeToTray>1</minimizeToTray>\n"
    "    <upnpEnabled>0</upnpEnabled>\n"
    "</settings>\n";
}  // namespace

TEST(AppSettings, MissingOrUnreadableFileGivesTheDefaultsAndIsWrittenWhole) {
    // Covers three cases: no file at all, a document that is never closed, and bytes that are not
    // XML. None of them may leave a value other than the defaults.
    for (const char* content : {"", "<settings><autoStart>1</autoStart>", "\x01 not xml"}) {
        TempDir folder;
        const std::string path = folder.file("settings.xml");
        // An empty content means no file is written, so load() meets a path that does not exist.
        if (*content) writeFile(path, content);
        AppSettings settings(path);
        settings.load();
        EXPECT_FALSE(settings.getBool(AppSettings::kAutoStart)) << content;
        EXPECT_TRUE(settings.getBool(AppSettings::kCheckForUpdates));
        EXPECT_FALSE(settings.getBool(AppSettings::kConfirmExit));
        EXPECT_TRUE(settings.getBool(AppSettings::kMinimizeToTray));
        EXPECT_FALSE(settings.getBool(AppSettings::kUpnpEnabled));
        ASSERT_TRUE(settings.save());
        // After a failed load, saving must replace the bad file with the complete default file
        // rather than keep any of the broken content.
        EXPECT_EQ(kDefaultFile, readFile(path)) << content;
    }
}

TEST(AppSettings, KeepsUnknownKeysAndReadsOddValuesAsTheDefault) {
    TempDir folder;
    const std::string path = folder.file("settings.xml");
    writeFile(path,
              "<!-- mine --><settings><zebra>striped</zebra><autoStart>1</autoStart><confirmExit>yes</confirmExit>"
              "<minimizeToTray>0</minimizeToTray><empty></empty></settings>");
    AppSettings settings(path);
    settings.load();
    EXPECT_TRUE(settings.getBool(AppSettings::kAutoStart));
    // Such a value is not kept as a string either: restoreDefaults later makes get() return "0".
    EXPECT_FALSE(settings.getBool(AppSettings::kConfirmExit));  // "yes" is neither 1 nor 0
    EXPECT_FALSE(settings.getBool(AppSettings::kMinimizeToTray));
    EXPECT_EQ("striped", settings.get("zebra"));
    // An element with no text is not kept as a key, and the saved file below shows it is not
    // written back either.
    EXPECT_FALSE(settings.has("empty"));

    // Restoring the defaults resets the window's five settings and leaves the others.
    settings.restoreDefaults();
    EXPECT_FALSE(settings.getBool(AppSettings::kAutoStart));
    // Boolean settings are stored as the text "0" or "1", which get() returns unchanged.
    EXPECT_EQ("0", settings.get(AppSettings::kConfirmExit));
    ASSERT_TRUE(settings.save());

    const std::string saved = readFile(path);
    // Position 0 means the declaration is the very first thing in the file, even though the loaded
    // file had none and began with a comment.
    EXPECT_EQ(0u, saved.find("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<!-- mine -->")) << saved;
    // upnpEnabled was absent from the loaded file and is now written, and unknown keys sort in
    // after the known ones.
    EXPECT_NE(std::string::npos,
              saved.find("<upnpEnabled>0</upnpEnabled>\n    <zebra>striped</zebra>\n</settings>"))
        << saved;
}

TEST(AppSettings, WebsiteComesFromTheFileOrTheReservedDefault) {
    TempDir folder;
    AppSettings settings(folder.file("settings.xml"));
    settings.load();
    // With no file, the built-in default is used.
    EXPECT_EQ("https://www.zunacast.example", settings.websiteUrl());
    EXPECT_EQ("https://www.zunacast.example/documentation.php", settings.websitePage("/documentation.php"));
    EXPECT_FALSE(settings.has(AppSettings::kWebsiteUrl));  // never added to the file

    // Calling load() again on the same object rereads the file.
    writeFile(folder.file("settings.xml"), "<settings><websiteUrl>http://media.test/</websiteUrl></settings>");
    settings.load();
    EXPECT_EQ("http://media.test/", settings.websiteUrl());
    // A base ending in a slash and a page starting with one are joined with a single slash, not
    // two.
    EXPECT_EQ("http://media.test/documentation.php", settings.websitePage("/documentation.php"));
}
