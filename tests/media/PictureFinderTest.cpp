/*
 * Tests how PictureFinder picks album, folder and artist pictures. Embedded pictures of tracks
 * come first, then picture files in the given folders in a fixed name and extension order. A fake
 * reader maps paths to pictures and records every read, so the search order and the early stop can
 * be checked without real tags. The last test uses the default reader on fixture MP3 files and
 * follows the source's validator as the picture file changes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "Mp3Fixture.h"
#include "media/PictureFinder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Embedded pictures by path, so the rules are tested apart from any tag format.
class FakeReader : public MetadataReader {
public:
    // Pictures returned per track path; a path absent from the map reads as having none.
    std::map<std::string, std::vector<MetadataImage>> pictures;
    // Mutable because read is const; each call appends its path so tests can count reads.
    mutable std::vector<std::string> reads;

    const std::vector<std::string>& columnNames() const override {
        static const std::vector<std::string> none;
        return none;
    }
    // Fills images only when the caller asks for them and the path is in the map, otherwise leaves
    // them untouched; metadata is ignored.
    void read(const std::string& path, MetadataMap*, std::vector<MetadataImage>* images) const override {
        reads.push_back(path);
        auto found = pictures.find(path);
        if (images && found != pictures.end()) *images = found->second;
    }
};

MetadataImage picture(const std::string& bytes) {
    MetadataImage image;
    image.mimeType = "image/png";
    image.data.assign(bytes.begin(), bytes.end());
    return image;
}

// An empty source gives "", which the cases use for no picture.
std::string nameOf(const PictureSource& source) { return source ? fs::path(source.path).filename().string() : ""; }

TEST(PictureFinderTest, AlbumTakesTheFirstTrackWithAnEmbeddedPictureBeforeAnyFile) {
    TempDir dir;
    for (const char* name : {"1.flac", "2.flac", "3.flac", "cover.jpg"}) writeFile(dir.file(name), "x");
    FakeReader reader;
    // The first picture of 2.flac is empty, so the finder must go past it to "second"; 1.flac has
    // none.
    reader.pictures[dir.file("2.flac")] = {picture(""), picture("second")};  // an empty picture does not count
    reader.pictures[dir.file("3.flac")] = {picture("third")};

    PictureFinder finder(&reader);
    const PictureSource source = finder.findAlbum({dir.file("1.flac"), dir.file("2.flac"), dir.file("3.flac")}, {dir.path()});
    ASSERT_EQ(source.kind, PictureSource::Kind::kEmbedded);
    EXPECT_EQ(source.path, dir.file("2.flac"));
    auto image = finder.load(source);
    ASSERT_TRUE(image);
    EXPECT_EQ(std::string(image->data.begin(), image->data.end()), "second");
    // One read for 1.flac and one for 2.flac; 3.flac is never read.
    EXPECT_EQ(reader.reads.size(), 2u) << "stops at the first track with a picture";

    // A track that is gone is skipped without reading it.
    reader.reads.clear();
    // With no usable track, the folder's cover.jpg is found instead.
    EXPECT_EQ(finder.findAlbum({dir.file("gone.flac")}, {dir.path()}).kind, PictureSource::Kind::kFile);
    EXPECT_TRUE(reader.reads.empty());
}

TEST(PictureFinderTest, PictureFilesFollowNameThenExtensionOrderInAnyLetterCase) {
    struct Case {
        std::vector<const char*> files;
        const char* expected;  // "" for none
    };
    const Case cases[] = {
        {{"Folder.JPG", "cover.png"}, "cover.png"},  // cover before folder, whatever the extension
        {{"COVER.WEBP", "Cover.Jpeg"}, "Cover.Jpeg"},  // .jpeg before .webp
        {{"album.webp", "front.png", "folder.jpeg"}, "folder.jpeg"},
        {{"album.WebP", "front.PNG"}, "front.PNG"},
        {{"cover.JPG", "Cover.jpg"}, "Cover.jpg"},  // same name but for case: the smaller one
        {{"cover.gif", "back.jpg", "covers.jpg", "my cover.jpg", "cover.jpg.txt"}, ""},
        {{"artist.jpg"}, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const char* name : c.files) writeFile(dir.file(name), "x");
        FakeReader reader;
        // No tracks are passed, so only the folder's files decide; the first file name labels the
        // case in a failure message.
        EXPECT_EQ(nameOf(PictureFinder(&reader).findAlbum({}, {dir.path()})), c.expected) << c.files.front();
    }
}

TEST(PictureFinderTest, FoldersAreTriedInOrderAndOnlyRegularFilesCount) {
    TempDir dir;
    fs::create_directories(dir.file("a/cover.jpg"));  // a folder named like a picture
    fs::create_directories(dir.file("b"));
    writeFile(dir.file("b/front.png"), "x");
    fs::create_directories(dir.file("c"));
    writeFile(dir.file("c/cover.jpg"), "x");
    FakeReader reader;
    PictureFinder finder(&reader);
    // The missing folder gives nothing and a's cover.jpg is a directory, so b's front.png wins
    // before c is looked at.
    EXPECT_EQ(finder.findAlbum({}, {dir.file("missing"), dir.file("a"), dir.file("b"), dir.file("c")}).path, dir.file("b/front.png"));
    EXPECT_EQ(finder.findFolder(dir.file("c"), {}).path, dir.file("c/cover.jpg"));
    EXPECT_FALSE(finder.findAlbum({}, {dir.file("a")}));
}

TEST(PictureFinderTest, ArtistPictureIsArtistFileOnly) {
    TempDir dir;
    fs::create_directories(dir.file("Artist/Album"));
    writeFile(dir.file("Artist/Album/cover.jpg"), "x");
    writeFile(dir.file("Artist/ARTIST.Png"), "png bytes");
    FakeReader reader;
    PictureFinder finder(&reader);
    // The album folder alone has no artist file, and its cover.jpg does not count for an artist.
    EXPECT_FALSE(finder.findArtist({dir.file("Artist/Album")}));
    const PictureSource source = finder.findArtist({dir.file("Artist/Album"), dir.file("Artist")});
    ASSERT_EQ(source.kind, PictureSource::Kind::kFile);
    EXPECT_EQ(source.path, dir.file("Artist/ARTIST.Png"));
    auto image = finder.load(source);
    ASSERT_TRUE(image);
    // The bytes are not a real PNG, so the MIME type follows the extension in any letter case.
    EXPECT_EQ(image->mimeType, "image/png");
    EXPECT_EQ(std::string(image->data.begin(), image->data.end()), "png bytes");
}

TEST(PictureFinderTest, ReadsRealTagsAndTheValidatorFollowsTheSourceFile) {
    TempDir dir;
    Mp3Tags tags;
    tags.title = "With art";
    tags.pictures.push_back({"image/jpeg", {'j', 'p', 'g'}});
    // 01.mp3 carries no tag, so the finder must go on to 02.mp3.
    writeMp3(dir.file("01.mp3"), 4);  // no tag
    writeMp3(dir.file("02.mp3"), 4, &tags);
    writeFile(dir.file("cover.jpg"), "file");

    PictureFinder finder;  // TagLib
    const PictureSource source = finder.findAlbum({dir.file("01.mp3"), dir.file("02.mp3")}, {dir.path()});
    ASSERT_EQ(source.kind, PictureSource::Kind::kEmbedded);
    EXPECT_EQ(source.path, dir.file("02.mp3"));
    ASSERT_TRUE(source.image);
    EXPECT_EQ(source.image->mimeType, "image/jpeg");
    // findAlbum already put the picture into the source: three bytes from the tag.
    EXPECT_EQ(source.image->size(), 3);

    const PictureSource file = finder.findAlbum({dir.file("01.mp3")}, {dir.path()});
    const std::string before = file.validator();
    // 32 characters long, and the same while the file is unchanged.
    EXPECT_EQ(before.size(), 32u);
    EXPECT_EQ(file.validator(), before);
    writeFile(dir.file("cover.jpg"), "a different picture");
    EXPECT_NE(file.validator(), before);
    fs::remove(dir.file("cover.jpg"));
    // Once the file is gone the validator is empty and load fails; a default source is empty too.
    EXPECT_EQ(file.validator(), "");
    EXPECT_FALSE(finder.load(file));
    EXPECT_EQ(PictureSource().validator(), "");
}

}  // namespace
