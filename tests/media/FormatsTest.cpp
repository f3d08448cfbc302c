// Every audio format the server indexes, as real files made at test time: every field, the audio
// properties, the embedded pictures, and damaged files.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

#include "media/TagLibReader.h"
#include "support/TempDir.h"
#include "support/TestMedia.h"

namespace {

// Shorthand for one format's table entry: its name, extension, codec and whether it is lossless.
const MediaFormatInfo& info(MediaFormat format) { return mediaFormatInfo(format); }

// Joins the stem, a dot and the format's extension; the stem lets one test keep several files of a
// format in one folder.
std::string fileName(MediaFormat format, const std::string& stem = "track") {
    return stem + "." + info(format).extension;
}

// Passing null for the images reads values only; readImages below does the reverse.
MetadataMap readValues(const std::string& path) {
    MetadataMap values;
    TagLibReader().read(path, &values, nullptr);
    return values;
}

std::vector<MetadataImage> readImages(const std::string& path) {
    std::vector<MetadataImage> images;
    TagLibReader().read(path, nullptr, &images);
    return images;
}

// Fills every field the tests check: lists of two for the multi-value fields, non-ASCII text,
// MusicBrainz ids, and ReplayGain strings kept as text.
MediaTags everyField() {
    MediaTags tags;
    tags.title = "Jóga ☃";
    tags.artists = {"Anna Ärling", "Bo Berg"};
    tags.albumArtists = {"The Ärlings"};
    tags.album = "Homogenic";
    tags.genres = {"Electronic", "Art Pop"};
    tags.composers = {"Anna Ärling", "Sjón"};
    tags.track = 3;
    tags.trackTotal = 12;
    tags.disc = 2;
    tags.discTotal = 3;
    tags.year = 1997;
    tags.originalDate = "1997-09-22";
    tags.compilation = true;
    tags.artistSort = "Ärling, Anna";
    tags.albumArtistSort = "Ärlings, The";
    tags.albumSort = "Homogenic (sort)";
    tags.titleSort = "Joga";
    tags.mbTrackId = "11111111-1111-4111-8111-111111111111";
    tags.mbReleaseId = "22222222-2222-4222-8222-222222222222";
    tags.mbReleaseGroupId = "33333333-3333-4333-8333-333333333333";
    tags.mbArtistId = "44444444-4444-4444-8444-444444444444";
    tags.mbAlbumArtistId = "55555555-5555-4555-8555-555555555555";
    tags.trackGain = "-6.20 dB";
    tags.trackPeak = "0.988";
    tags.albumGain = "-7.10 dB";
    tags.albumPeak = "1.000000";
    tags.lyrics = "All these accidents\nthat happen";
    tags.comment = "ripped at home";
    return tags;
}

// Parameterised on the format table, so each TEST_P below runs once per entry of allMediaFormats.
class EveryFormat : public ::testing::TestWithParam<MediaFormatInfo> {};

// The format name becomes the suffix of each test's name, so a failure shows which format it was.
std::string formatName(const ::testing::TestParamInfo<MediaFormatInfo>& param) { return param.param.name; }

TEST_P(EveryFormat, ReadsEveryField) {
    const MediaFormatInfo& format = GetParam();
    TempDir dir;
    const std::string path = dir.file(fileName(format.format));
    makeMediaFile(path, format.format, everyField());

    MetadataMap values = readValues(path);
    // Lists come back twice, joined with "; " for display and with 0x1F in the plural column; true
    // compilation reads as "1", and Opus expects 48000 Hz because Opus always decodes at 48 kHz.
    const std::map<std::string, std::string> expected = {
        {"mdTitle", "Jóga ☃"},
        {"mdArtist", "Anna Ärling; Bo Berg"},
        {"mdArtists", "Anna Ärling\x1F" "Bo Berg"},
        {"mdAlbumArtist", "The Ärlings"},
        {"mdAlbumArtists", "The Ärlings"},
        {"mdAlbum", "Homogenic"},
        {"mdGenre", "Electronic; Art Pop"},
        {"mdGenres", "Electronic\x1F" "Art Pop"},
        {"mdComposer", "Anna Ärling; Sjón"},
        {"mdTrack", "3"},
        {"mdTrackTotal", "12"},
        {"mdDisc", "2"},
        {"mdDiscTotal", "3"},
        {"mdYear", "1997"},
        {"mdOriginalDate", "1997-09-22"},
        {"mdCompilation", "1"},
        {"mdArtistSort", "Ärling, Anna"},
        {"mdAlbumArtistSort", "Ärlings, The"},
        {"mdAlbumSort", "Homogenic (sort)"},
        {"mdTitleSort", "Joga"},
        {"mdMbTrackId", "11111111-1111-4111-8111-111111111111"},
        {"mdMbReleaseId", "22222222-2222-4222-8222-222222222222"},
        {"mdMbReleaseGroupId", "33333333-3333-4333-8333-333333333333"},
        {"mdMbArtistId", "44444444-4444-4444-8444-444444444444"},
        {"mdMbAlbumArtistId", "55555555-5555-4555-8555-555555555555"},
        {"mdTrackGain", "-6.20 dB"},
        {"mdTrackPeak", "0.988"},
        {"mdAlbumGain", "-7.10 dB"},
        {"mdAlbumPeak", "1.000000"},
        {"mdLyrics", "All these accidents\nthat happen"},
        {"mdComment", "ripped at home"},
        {"mdCodec", format.codec},
        {"mdChannels", "2"},
        {"mdSampleRate", format.format == MediaFormat::Opus ? "48000" : "44100"},
        {"mdLength", "1"},
    };
    // A missing column is reported and the loop goes on, so one run lists every gap of a format,
    // not only the first.
    for (const auto& field : expected) {
        const auto found = values.find(field.first);
        if (found == values.end()) {
            ADD_FAILURE() << field.first << " missing";
            continue;
        }
        EXPECT_EQ(found->second, field.second) << field.first;
    }

    // Codecs pad the second of sound to whole frames: close to 1000 ms, to the millisecond.
    ASSERT_TRUE(values.count("mdLengthMs"));
    // 1000 ms give or take 80 allows for the frame padding; mdLength above is the same second in
    // whole seconds.
    EXPECT_NEAR(std::atoi(values["mdLengthMs"].c_str()), 1000, 80);
    EXPECT_GT(std::atoi(values["mdBitRate"].c_str()), 0);
    // A bit depth is expected only for lossless formats, 16 for the sound made when none is given.
    if (format.lossless)
        EXPECT_EQ(values["mdBitDepth"], "16");
    else
        EXPECT_EQ(values.count("mdBitDepth"), 0u) << "lossy formats have no bit depth";
    // No synced lyrics were written, so the column must be absent rather than empty.
    EXPECT_EQ(values.count("mdSyncedLyrics"), 0u);

    // Every value read is a declared column, so the indexer has a place for it.
    const std::vector<std::string>& columns = TagLibReader().columnNames();
    // The other direction: no value may come under a name that is not among the reader's columns.
    for (const auto& value : values)
        EXPECT_NE(std::find(columns.begin(), columns.end(), value.first), columns.end()) << value.first;
}

TEST_P(EveryFormat, ReadsEmbeddedPicturesInTagOrder) {
    const MediaFormatInfo& format = GetParam();
    TempDir dir;
    const std::string path = dir.file(fileName(format.format));
    MediaTags tags;
    tags.title = "Pictured";
    tags.pictures = {smallJpeg(), smallPng()};
    makeMediaFile(path, format.format, tags);

    const std::vector<MetadataImage> images = readImages(path);
    // Two pictures of different types, read back in the order written, with type and bytes equal.
    ASSERT_EQ(images.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(images[i].mimeType, tags.pictures[i].mimeType);
        EXPECT_EQ(std::string(images[i].data.begin(), images[i].data.end()), tags.pictures[i].data);
    }
}

// One value is still a list of one; an untagged file has only its sound.
TEST_P(EveryFormat, SingleValuesAndUntaggedFiles) {
    const MediaFormatInfo& format = GetParam();
    TempDir dir;
    MediaTags tags;
    // Spaces around the title are trimmed on reading.
    tags.title = "  padded  ";
    tags.artists = {"Solo"};
    tags.genres = {"Jazz"};
    const std::string tagged = dir.file(fileName(format.format, "tagged"));
    makeMediaFile(tagged, format.format, tags);
    MetadataMap values = readValues(tagged);
    EXPECT_EQ(values["mdTitle"], "padded");
    EXPECT_EQ(values["mdArtist"], "Solo");
    // A single artist still fills the plural column, as one value with no separator.
    EXPECT_EQ(values["mdArtists"], "Solo");
    EXPECT_EQ(values["mdGenres"], "Jazz");
    // With other tags present and no track number, mdTrack reads "0", while the fields listed
    // below are absent altogether.
    EXPECT_EQ(values["mdTrack"], "0");
    for (const char* absent : {"mdAlbum", "mdAlbumArtist", "mdCompilation", "mdTrackTotal", "mdDisc", "mdLyrics"})
        EXPECT_EQ(values.count(absent), 0u) << absent;

    const std::string plain = dir.file(fileName(format.format, "plain"));
    // No tags argument: the file has sound and nothing else.
    makeMediaFile(plain, format.format);
    values = readValues(plain);
    // Audio properties come from the stream, so they are there without any tag.
    EXPECT_EQ(values["mdCodec"], format.codec);
    EXPECT_EQ(values["mdChannels"], "2");
    for (const char* absent : {"mdTitle", "mdArtist", "mdArtists", "mdTrack", "mdYear"})
        EXPECT_EQ(values.count(absent), 0u) << absent;
    EXPECT_TRUE(readImages(plain).empty());
}

// A file cut anywhere (a download broken off, a full disk) is read without a crash; whatever is
// still read of it is what the whole file holds.
TEST_P(EveryFormat, CutFilesAreReadWithoutACrash) {
    const MediaFormatInfo& format = GetParam();
    TempDir dir;
    const std::string whole = dir.file(fileName(format.format, "whole"));
    MediaTags tags = everyField();
    tags.pictures = {smallPng()};
    makeMediaFile(whole, format.format, tags);
    const std::string bytes = readFile(whole);

    // From the first 7 bytes up to 90% of the file: a 20000-byte file cut at 0.05 keeps 20000 *
    // 0.05 + 7 = 1007 bytes.
    for (const double fraction : {0.0, 0.01, 0.05, 0.2, 0.5, 0.9}) {
        // The same cut file is overwritten each round.
        const std::string cut = dir.file(fileName(format.format, "cut"));
        writeFile(cut, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction) + 7));
        const MetadataMap values = readValues(cut);
        // A cut may lose the title, but a title that is read must be whole, neither shortened nor
        // garbled.
        if (values.count("mdTitle")) {
            EXPECT_EQ(values.at("mdTitle"), "Jóga ☃") << fraction;
        }
        // Likewise, any picture read must be the complete original bytes.
        for (const MetadataImage& image : readImages(cut))
            EXPECT_EQ(std::string(image.data.begin(), image.data.end()), tags.pictures[0].data) << fraction;
    }
}

// Runs each parameterised test above for every entry allMediaFormats returns, named by formatName.
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(allMediaFormats()), formatName);

// Lossless formats keep their depth and rate: the quality the interface shows ("FLAC 24/96").
TEST(FormatsTest, HighResolutionLosslessFiles) {
    TempDir dir;
    MediaSound sound;
    // A sound unlike the one in the per-format tests, so depth and rate have to be read from each
    // file.
    sound.sampleRate = 96000;
    sound.bitDepth = 24;
    // The lossless formats of the table, since lossy ones report no bit depth, as ReadsEveryField
    // checks.
    for (const MediaFormat format :
         {MediaFormat::Flac, MediaFormat::OggFlac, MediaFormat::M4aAlac, MediaFormat::Wav, MediaFormat::Aiff,
          MediaFormat::WavPack, MediaFormat::Ape}) {
        const std::string path = dir.file(fileName(format));
        // Empty tags: only the sound settings differ from a plain file.
        makeMediaFile(path, format, MediaTags(), sound);
        const MetadataMap values = readValues(path);
        EXPECT_EQ(values.at("mdBitDepth"), "24") << info(format).name;
        EXPECT_EQ(values.at("mdSampleRate"), "96000") << info(format).name;
    }
}

// Synchronised lyrics: ID3v2 SYLT frames become LRC text; elsewhere LRC text in the lyrics field.
TEST(FormatsTest, SynchronisedLyrics) {
    TempDir dir;
    MediaTags tags;
    tags.lyrics = "plain words";
    // Times are in milliseconds: 1500 gives [00:01.50], and 62250 is 62.25 s, that is [01:02.25].
    tags.syncedLyrics = {{1500, "First line"}, {62250, "Second line"}};
    // These three formats carry ID3v2 tags, where timed lines go in a SYLT frame.
    for (const MediaFormat format : {MediaFormat::Mp3, MediaFormat::Wav, MediaFormat::Aiff}) {
        const std::string path = dir.file(fileName(format));
        makeMediaFile(path, format, tags);
        const MetadataMap values = readValues(path);
        EXPECT_EQ(values.at("mdLyrics"), "plain words");
        // Each converted line ends with a newline, the last one too, while the plain lyrics stay
        // in mdLyrics.
        EXPECT_EQ(values.at("mdSyncedLyrics"), "[00:01.50]First line\n[01:02.25]Second line\n") << info(format).name;
    }

    MediaTags lrc;
    lrc.lyrics = "[00:01.50]First line\n[01:02.25]Second line";
    const std::string path = dir.file("lrc.flac");
    makeMediaFile(path, MediaFormat::Flac, lrc);
    const MetadataMap values = readValues(path);
    // Lyrics already in LRC form fill both columns unchanged, without the closing newline the SYLT
    // conversion adds.
    EXPECT_EQ(values.at("mdSyncedLyrics"), lrc.lyrics);
    EXPECT_EQ(values.at("mdLyrics"), lrc.lyrics);
}

// Field names taggers differ on, each in the format that uses it; ReplayGain of Opus comes as R128
// gains (Q7.8 dB to -23 LUFS, 5 dB below the ReplayGain reference).
TEST(FormatsTest, FieldNamesOfOtherTaggers) {
    // A null value means the column must be absent after reading. R128 gains are taken in 1/256 dB
    // and raised by 5 dB: -1024 / 256 = -4, plus 5 gives 1.00 dB; 256 / 256 = 1, plus 5 gives 6.00
    // dB; "many" is no number and gives no column.
    const struct {
        MediaFormat format;
        std::vector<std::pair<std::string, std::string>> custom;
        const char* column;
        const char* value;
    } cases[] = {
        {MediaFormat::Opus, {{"R128_TRACK_GAIN", "-1024"}}, "mdTrackGain", "1.00 dB"},
        {MediaFormat::Opus, {{"R128_ALBUM_GAIN", "256"}}, "mdAlbumGain", "6.00 dB"},
        {MediaFormat::Opus, {{"R128_TRACK_GAIN", "many"}}, "mdTrackGain", nullptr},
        {MediaFormat::OggVorbis, {{"TOTALTRACKS", "9"}, {"TOTALDISCS", "2"}}, "mdTrackTotal", "9"},
        {MediaFormat::OggVorbis, {{"TOTALDISCS", "2"}}, "mdDiscTotal", "2"},
        {MediaFormat::Flac, {{"UNSYNCEDLYRICS", "words"}}, "mdLyrics", "words"},
        {MediaFormat::Flac, {{"DESCRIPTION", "a note"}}, "mdComment", "a note"},
        {MediaFormat::Flac, {{"ARTISTS", "A"}, {"ARTISTS", "B"}}, "mdArtists", "A\x1F" "B"},
        {MediaFormat::Mp3, {{"REPLAYGAIN_TRACK_GAIN", "-3.00 dB"}}, "mdTrackGain", "-3.00 dB"},
        {MediaFormat::M4aAac, {{"MusicBrainz Release Group Id", "rg"}}, "mdMbReleaseGroupId", "rg"},
        {MediaFormat::Wma, {{"WM/AlbumArtistSortOrder", "Sorted"}}, "mdAlbumArtistSort", "Sorted"},
        {MediaFormat::WavPack, {{"Compilation", "0"}}, "mdCompilation", nullptr},
    };
    TempDir dir;
    // Each case writes a fresh file of its format under the same name; a Compilation of "0" reads
    // as no mdCompilation, and two ARTISTS entries join with 0x1F.
    for (const auto& c : cases) {
        MediaTags tags;
        tags.title = "t";
        tags.artists = {"A; B"};
        tags.custom = c.custom;
        const std::string path = dir.file(fileName(c.format));
        makeMediaFile(path, c.format, tags);
        const MetadataMap values = readValues(path);
        const auto found = values.find(c.column);
        // ASSERT stops the test at a missing column, since found could not be dereferenced below.
        if (c.value) {
            ASSERT_NE(found, values.end()) << info(c.format).name << " " << c.column;
            EXPECT_EQ(found->second, c.value) << info(c.format).name;
        } else {
            EXPECT_EQ(found, values.end()) << info(c.format).name << " " << c.column;
        }
    }
}

// Replaces the 4 bytes at `offset` with `value`, big-endian.
void patchBigEndian(std::string& bytes, size_t offset, uint32_t value) {
    // Most significant byte first: i = 0 takes bits 31 to 24, so 0x7FFFFFF0 is written as 7F FF FF
    // F0.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// A picture whose declared length runs far beyond the file is refused, not read past the end or
// allocated.
TEST(FormatsTest, PictureDeclaredLargerThanTheFileIsRefused) {
    TempDir dir;
    MediaTags tags;
    tags.title = "Liar";
    tags.pictures = {smallPng()};

    // FLAC: the PICTURE block's data length (after type, MIME type, description and four sizes).
    const std::string flacPath = dir.file("liar.flac");
    makeMediaFile(flacPath, MediaFormat::Flac, tags);
    std::string flac = readFile(flacPath);
    const size_t mime = flac.find("image/png");
    ASSERT_NE(mime, std::string::npos);
    // 9 is the length of "image/png", 4 the description length field, and 16 the four 4-byte
    // sizes, so this lands on the data length only while the description is empty; 0x7FFFFFF0 is
    // just under 2 GiB.
    patchBigEndian(flac, mime + 9 + 4 + 16, 0x7FFFFFF0);
    writeFile(flacPath, flac);
    // No picture comes back for a block whose length cannot fit in the file.
    EXPECT_TRUE(readImages(flacPath).empty());
    EXPECT_EQ(readValues(flacPath)["mdTitle"], "Liar") << "the rest of the file is still read";

    // MP4: the size of the covr atom's data atom. TagLib may find its way past the bad size: the
    // picture is then the real one, never bytes from beyond it.
    const std::string mp4Path = dir.file("liar.m4a");
    makeMediaFile(mp4Path, MediaFormat::M4aAac, tags);
    std::string mp4 = readFile(mp4Path);
    // covr + 4 passes the type and lands on the size field of the data atom nested inside it.
    const size_t covr = mp4.find("covr");
    ASSERT_NE(covr, std::string::npos);
    patchBigEndian(mp4, covr + 4, 0x7FFFFFF0);
    writeFile(mp4Path, mp4);
    // Zero or one picture may come back; the loop checks only that any returned holds the original
    // bytes.
    for (const MetadataImage& image : readImages(mp4Path))
        EXPECT_EQ(std::string(image.data.begin(), image.data.end()), tags.pictures[0].data);
    // Only read, not checked: the values must still be read without a crash.
    readValues(mp4Path);

    // MP3: the APIC frame's size (ID3v2.4 sizes are synch-safe: 28 bits).
    const std::string mp3Path = dir.file("liar.mp3");
    makeMediaFile(mp3Path, MediaFormat::Mp3, tags);
    std::string mp3 = readFile(mp3Path);
    // An ID3v2 frame header is four ID bytes, then the size, so apic + 4 is the size field.
    const size_t apic = mp3.find("APIC");
    ASSERT_NE(apic, std::string::npos);
    // 0x7F7F7F7F keeps each byte's top bit clear, so as a synch-safe value it is the largest
    // 28-bit size, 0x0FFFFFFF bytes.
    patchBigEndian(mp3, apic + 4, 0x7F7F7F7F);
    writeFile(mp3Path, mp3);
    EXPECT_TRUE(readImages(mp3Path).empty());
    readValues(mp3Path);
}

}  // namespace
