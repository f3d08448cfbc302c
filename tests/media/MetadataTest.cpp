/*
 * Checks metadata reading and item hashing without an indexer. TagLibReader is run on generated
 * MP3 files to see which values and pictures it reports. MetadataMappings is loaded from XML and
 * tried against file names. itemHash is compared with MD5 of paths lowered by hand.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Mp3Fixture.h"
#include "config/XmlFile.h"
#include "core/Utilities.h"
#include "media/ItemHash.h"
#include "media/MetadataMappings.h"
#include "media/TagLibReader.h"
#include "support/TempDir.h"

namespace {

Mp3Tags::Picture pictureOf(size_t bytes, const std::string& mimeType = "image/jpeg") {
    Mp3Tags::Picture picture;
    picture.mimeType = mimeType;
    // Every byte is 'x', so a picture's first byte can be checked after reading.
    picture.data.assign(bytes, 'x');
    return picture;
}

MetadataMap readValues(const std::string& path) {
    MetadataMap values;
    TagLibReader().read(path, &values, nullptr);
    return values;
}

TEST(TagLibReaderTest, UntaggedFileHasAudioPropertiesOnly) {
    TempDir dir;
    const std::string path = dir.file("plain.mp3");
    writeMp3(path, 200);  // 5.2 seconds

    const MetadataMap values = readValues(path);
    EXPECT_EQ(values.at("mdBitRate"), "128");
    EXPECT_EQ(values.at("mdChannels"), "2");
    EXPECT_EQ(values.at("mdSampleRate"), "44100");
    // The 5.2 seconds are truncated to a whole 5.
    EXPECT_EQ(values.at("mdLength"), "5");
    // With no tag at all, even track and year are absent.
    for (const char* absent : {"mdTrack", "mdYear", "mdTitle", "mdAlbum"}) EXPECT_EQ(values.count(absent), 0u) << absent;
}

TEST(TagLibReaderTest, TagTextsAreTrimmedAndTrackAndYearAlwaysSet) {
    TempDir dir;
    const std::string path = dir.file("tagged.mp3");
    Mp3Tags tags;
    tags.title = "  Caf\xC3\xA9 Song \t";
    tags.artist = "Band";
    // One second of audio is enough for the tag checks.
    writeMp3(path, kMp3FramesPerSecond, &tags);

    const MetadataMap values = readValues(path);
    // Both spaces and tabs are trimmed; the UTF-8 letter inside is kept as it is.
    EXPECT_EQ(values.at("mdTitle"), "Caf\xC3\xA9 Song");
    EXPECT_EQ(values.at("mdArtist"), "Band");
    EXPECT_EQ(values.at("mdTrack"), "0");
    // Once a tag exists, track and year are reported as "0" even though neither was set.
    EXPECT_EQ(values.at("mdYear"), "0");
    EXPECT_EQ(values.count("mdAlbum"), 0u);
    EXPECT_EQ(values.count("mdGenre"), 0u);
    EXPECT_EQ(values.at("mdBitRate"), "128");
}

TEST(TagLibReaderTest, ReturnsPicturesBelowOneMebibyteInTagOrder) {
    TempDir dir;
    const std::string path = dir.file("covers.mp3");
    Mp3Tags tags;
    tags.title = "Covers";
    // A picture of kMaxPictureBytes - 1 bytes is kept, one of exactly kMaxPictureBytes is dropped,
    // and a 1-byte picture is kept; the order is preserved.
    tags.pictures = {pictureOf(TagLibReader::kMaxPictureBytes - 1, "image/png"), pictureOf(TagLibReader::kMaxPictureBytes),
                     pictureOf(1, "image/jpeg")};
    writeMp3(path, 10, &tags);

    std::vector<MetadataImage> images;
    TagLibReader().read(path, nullptr, &images);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].mimeType, "image/png");
    EXPECT_EQ(images[0].size(), static_cast<int64_t>(TagLibReader::kMaxPictureBytes - 1));
    EXPECT_EQ(images[1].mimeType, "image/jpeg");
    EXPECT_EQ(images[1].size(), 1);
    EXPECT_EQ(images[1].data[0], 'x');
}

TEST(TagLibReaderTest, UnreadableFilesGiveNothing) {
    TempDir dir;
    writeFile(dir.file("notes.txt"), "not audio");
    writeFile(dir.file("text.mp3"), "just text in an mp3 name");

    MetadataMap values;
    std::vector<MetadataImage> images;
    TagLibReader().read(dir.file("notes.txt"), &values, &images);
    // A missing file adds nothing and raises no error.
    TagLibReader().read(dir.file("missing.mp3"), &values, &images);
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(images.empty());

    // TagLib takes any file named .mp3 for MPEG audio; it just has no properties worth the name.
    TagLibReader().read(dir.file("text.mp3"), &values, &images);
    EXPECT_EQ(values.count("mdTitle"), 0u);
    EXPECT_TRUE(images.empty());
}

TEST(MetadataMappingsTest, LoadsMappingsAndAppliesEveryMatchOnTheNameOnly) {
    const XmlElement document = XmlElement::parse(
        "<mappings>"
        "<mapping><filePattern>.mp3$</filePattern><metadataReader>TagLibReader</metadataReader></mapping>"
        "<mapping><filePattern>song</filePattern><metadataReader>TagLibReader</metadataReader></mapping>"
        "<mapping><filePattern>.ogg$</filePattern><metadataReader>taglibreader</metadataReader></mapping>"
        "<mapping><filePattern>.wav$</filePattern></mapping>"
        "</mappings>");
    MetadataMappings mappings;
    mappings.load(document);
    // Mappings without a usable reader are still kept, with a null reader.
    ASSERT_EQ(mappings.mappings().size(), 4u);
    EXPECT_TRUE(mappings.mappings()[0].reader);
    EXPECT_TRUE(mappings.mappings()[1].reader);
    EXPECT_FALSE(mappings.mappings()[2].reader) << "reader names are case-sensitive";
    EXPECT_FALSE(mappings.mappings()[3].reader);
    EXPECT_EQ(mappings.mappings()[3].filePattern, ".wav$");

    TempDir dir;
    Mp3Tags tags;
    tags.title = "Twice";
    writeMp3(dir.file("SONG.MP3"), 10, &tags);
    MetadataMap values;
    // Both ".mp3$" and "song" match "SONG.MP3" regardless of case; reading twice gives the same
    // title.
    mappings.read(dir.file("SONG.MP3"), &values, nullptr);
    EXPECT_EQ(values.at("mdTitle"), "Twice");

    // The folder name does not count, and a reader name in the wrong case reads nothing.
    boost::filesystem::create_directory(dir.file("x.mp3"));
    writeMp3(dir.file("x.mp3/track.ogg"), 10, &tags);
    values.clear();
    mappings.read(dir.file("x.mp3/track.ogg"), &values, nullptr);
    EXPECT_TRUE(values.empty());
}

TEST(MetadataMappingsTest, InvalidPatternMatchesNothing) {
    MetadataMappings mappings;
    // An unbalanced parenthesis makes the pattern invalid, and the read must produce nothing
    // rather than fail.
    mappings.add("(.mp3", "TagLibReader");
    TempDir dir;
    writeMp3(dir.file("a.mp3"), 10);
    MetadataMap values;
    mappings.read(dir.file("a.mp3"), &values, nullptr);
    EXPECT_TRUE(values.empty());
}

TEST(ItemHashTest, IsMd5OfLoweredLatin1Path) {
    EXPECT_EQ(itemHash("/Music/Band/A Song.MP3"), md5Hex(std::string("/music/band/a song.mp3")));
    // UTF-8 "é" becomes the single byte 0xE9; a stray 0xE9 byte is taken as ISO-8859-1 and agrees.
    EXPECT_EQ(itemHash("/m/caf\xC3\xA9"), md5Hex(std::string("/m/caf\xE9")));
    EXPECT_EQ(itemHash("/m/caf\xE9"), md5Hex(std::string("/m/caf\xE9")));
    // Characters beyond U+00FF become zero bytes (a surrogate pair two of them).
    EXPECT_EQ(itemHash("/m/\xE6\x97\xA5"), md5Hex(std::string("/m/\0", 4)));
    EXPECT_EQ(itemHash("/m/\xF0\x9F\x8E\xB5"), md5Hex(std::string("/m/\0\0", 5)));
}

TEST(ItemHashTest, CollidesOnlyWhereDesigned) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/Music/ABC.mp3", "/music/abc.MP3", true},
        {"/m/\xE6\x97\xA5.mp3", "/m/\xE6\x9C\xAC.mp3", true},  // two CJK characters
        {"/m/\xC3\xA9", "/m/\xC3\x89", false},                  // only A-Z are lowered
        {"/m/a", "/m/b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(itemHash(c.a) == itemHash(c.b), c.same) << c.a << " vs " << c.b;
    // The 16-byte MD5 digest is written as 32 hex characters.
    EXPECT_EQ(itemHash("/x").size(), 32u);
}

}  // namespace
