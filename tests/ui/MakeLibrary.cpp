// Writes the media library of the browser tests: tagged albums (some with embedded pictures), an
// untagged folder with a cover.jpg, a file whose tags hold markup, a folder of many files, and a
// second share's folder.
// Usage: make_ui_library MUSIC_DIR PRIVATE_DIR [BIG_FOLDER_FILES]   (default 2000)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Mp3Fixture.h"
#include "support/TestMedia.h"

namespace {

// Computes the CRC-32 that PNG chunks need, bit by bit with the reflected polynomial 0xEDB88320,
// starting from all ones and inverting at the end, so no lookup table or library is used.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // The expression 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise,
        // so the polynomial is XORed in only for odd values without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Appends the value as four big-endian bytes, the order PNG and zlib use; for example, 96 becomes
// 00 00 00 60.
void put32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Appends one PNG chunk. The length counts only the data, while the CRC covers the four type
// letters plus the data, so an empty IEND chunk gets length zero and a CRC of just "IEND".
void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type) + data;
    png += body;
    put32(png, crc32(body));
}

// A 96x96 RGB PNG: a diagonal blend from one colour into another, with stored (uncompressed)
// deflate blocks, so no compression library is needed.
std::vector<char> makePng(uint32_t from, uint32_t to) {
    const int size = 96;
    std::string raw;
    for (int y = 0; y < size; ++y) {
        raw += '\0';  // no filter
        for (int x = 0; x < size; ++x) {
            // The blend factor t runs from 0 at the top-left pixel to 255 at the bottom-right,
            // because x + y peaks at 190, which equals 2 * size - 2.
            const int t = (x + y) * 255 / (2 * size - 2);
            for (int shift = 16; shift >= 0; shift -= 8) {
                const int a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
                // Each channel (red, green, blue, taken from the 0xRRGGBB value by shifts 16, 8
                // and 0) moves linearly from a to b; with a = 0, b = 200 and t = 255 the channel
                // reaches 200.
                raw += static_cast<char>(a + (b - a) * t / 255);
            }
        }
    }
    std::string zlib = "\x78\x01";
    // Stored deflate blocks hold at most 65535 bytes. Each row is 1 + 96 * 3 = 289 bytes, so raw
    // is 27744 bytes and this loop writes a single block.
    for (size_t pos = 0; pos < raw.size(); pos += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        // The first header byte marks the last block with 1, which here is the only block.
        zlib += static_cast<char>(pos + n == raw.size() ? 1 : 0);
        // LEN follows in little-endian order, then NLEN, its ones' complement, which decoders
        // check against LEN.
        zlib += static_cast<char>(n & 0xFF);
        zlib += static_cast<char>(n >> 8);
        zlib += static_cast<char>(~n & 0xFF);
        zlib += static_cast<char>((~n >> 8) & 0xFF);
        zlib.append(raw, pos, n);
    }
    // Adler-32 of the uncompressed bytes: a sums the bytes and b sums the running values of a,
    // both modulo 65521.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // The zlib trailer stores the checksum big-endian, with b in the high half.
    put32(zlib, (b << 16) | a);

    // Standard eight-byte PNG signature, followed by the IHDR, IDAT and IEND chunks in the order
    // PNG requires.
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, size);
    put32(header, size);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return std::vector<char>(png.begin(), png.end());
}

// Writes the bytes to a file; if the file cannot be opened or the write comes up short, it prints
// the path and ends the process with status 1.
void writeFile(const std::string& path, const std::vector<char>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

// One album to generate. The gradient colours from and to are 0xRRGGBB values, used only when
// picture is true.
struct Album {
    const char* artist;
    const char* title;
    const char* genre;
    unsigned year;
    bool picture;
    uint32_t from, to;
    std::vector<const char*> tracks;
};

}  // namespace

int main(int argc, char** argv) {
    // Both directories are required, and a missing argument exits with status 2.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MUSIC_DIR PRIVATE_DIR [BIG_FOLDER_FILES]\n", argv[0]);
        return 2;
    }
    namespace fs = boost::filesystem;
    const std::string music = argv[1], secret = argv[2];
    // If the count is not numeric, atoi returns 0 and the big-folder loop writes no files.
    const int bigCount = argc > 3 ? std::atoi(argv[3]) : 2000;
    const int seconds = 12;  // long enough to watch the time advance, short enough to stay small

    const std::vector<Album> albums = {
        {"Aurora Lane", "Night Trains", "Electronic", 2019, true, 0x1d3557, 0xe63946,
         {"Departure", "Signal Box", "Sleeper Car", "Arrival"}},
        {"Aurora Lane", "Harbour Lights", "Electronic", 2021, true, 0x264653, 0xe9c46a,
         {"Low Tide", "Beacon"}},
        {"Brass Meridian", "Live at the Old Hall", "Jazz", 2008, false, 0, 0,
         {"Opening", "Second Set", "Encore"}},
        {"Cellar Quartet", "Autumn Sketches", "Classical", 1997, true, 0x6a4c93, 0xf2e8cf,
         {"Allegro", "Adagio", "Rondo"}},
        {"Zoe Marchetti", "Paper Boats", "Folk", 2015, true, 0x2a9d8f, 0xf4a261, {"Paper Boats", "Rivers"}},
    };
    for (const Album& album : albums) {
        const std::string folder = music + "/" + album.artist + "/" + album.title;
        fs::create_directories(folder);
        unsigned track = 1;
        for (const char* title : album.tracks) {
            Mp3Tags tags;
            tags.title = title;
            tags.artist = album.artist;
            tags.album = album.title;
            tags.genre = album.genre;
            tags.year = album.year;
            tags.track = track;
            // makePng runs once per track, so each file embeds its own copy of the album's
            // gradient.
            if (album.picture) tags.pictures.push_back({"image/png", makePng(album.from, album.to)});
            char name[16];
            // The track number becomes a two-digit prefix; track 3 gives "03 ", so the file is
            // named "03 Sleeper Car.mp3". The length passed below adds the track number to the
            // frame count, so tracks within an album differ in length by one frame each.
            std::snprintf(name, sizeof name, "%02u ", track);
            // Names sort against track order on purpose: the album view must order by track.
            writeMp3(folder + "/" + name + title + ".mp3", seconds * kMp3FramesPerSecond + track, &tags);
            ++track;
        }
    }

    // A two-disc album of 24-bit FLAC files, one folder a disc, and a compilation of MP3 and Ogg
    // files by artists with accents in their names.
    {
        MediaTags tags;
        tags.artists = {"Lumen Ensemble"};
        tags.album = "Two Rooms";
        tags.year = 2023;
        tags.discTotal = 2;
        // One picture serves all three discs' files. MediaTags takes the bytes as a std::string,
        // so the vector is copied into one.
        const std::vector<char> png = makePng(0x0b3954, 0xbfd7ea);
        tags.pictures.push_back({"image/png", std::string(png.begin(), png.end())});
        // Disc 2 is listed first, so files are not created in disc order.
        const struct {
            const char* path;
            unsigned disc, track;
            const char* title;
        } rooms[] = {{"/Disc 2/01 Second Room.flac", 2, 1, "Second Room"},
                     {"/Disc 1/01 First Room.flac", 1, 1, "First Room"},
                     {"/Disc 1/02 Hallway.flac", 1, 2, "Hallway"}};
        // The same tags object is reused for every file: artist, album, picture and disc total
        // stay fixed, and only disc, track and title change per file.
        for (const auto& room : rooms) {
            const std::string path = music + "/Lumen Ensemble/Two Rooms" + room.path;
            fs::create_directories(fs::path(path).parent_path());
            tags.disc = room.disc;
            tags.track = room.track;
            tags.title = room.title;
            makeMediaFile(path, MediaFormat::Flac, tags, MediaSound{2.0, 96000, 2, 24});
        }
        // Marked as a compilation with a different artist on each track. Title, track and artists
        // are overwritten before each file is made.
        MediaTags mix;
        mix.album = "Summer Mix";
        mix.compilation = true;
        mix.year = 2022;
        fs::create_directories(music + "/Summer Mix");
        mix.title = "Glass Shore";
        mix.track = 1;
        // Artist and title names are given as UTF-8 byte escapes.
        mix.artists = {"Zo\xC3\xAB Keating"};
        makeMediaFile(music + "/Summer Mix/01 Glass Shore.mp3", MediaFormat::Mp3, mix, MediaSound{2.0});
        mix.title = "Hopp\xC3\xADpolla";
        mix.track = 2;
        mix.artists = {"Sigur R\xC3\xB3s"};
        makeMediaFile(music + "/Summer Mix/02 Hoppipolla.ogg", MediaFormat::OggVorbis, mix, MediaSound{2.0});

        // Formats no browser plays: the server transcodes them.
        MediaTags other;
        other.album = "Other Formats";
        other.artists = {"Kestrel Nine"};
        other.year = 2020;
        fs::create_directories(music + "/Kestrel Nine/Other Formats");
        other.title = "Lossless Apple";
        other.track = 1;
        makeMediaFile(music + "/Kestrel Nine/Other Formats/01 Lossless Apple.m4a", MediaFormat::M4aAlac, other,
                      MediaSound{6.0});
        other.title = "Windows Media";
        other.track = 2;
        makeMediaFile(music + "/Kestrel Nine/Other Formats/02 Windows Media.wma", MediaFormat::Wma, other,
                      MediaSound{6.0});
    }

    // Untagged recordings whose folder has a cover.jpg (a PNG inside: browsers sniff pictures).
    fs::create_directories(music + "/Field Recordings");
    // The picture is PNG data under a .jpg name.
    writeFile(music + "/Field Recordings/cover.jpg", makePng(0x588157, 0xdad7cd));
    for (const char* name : {"rain on the roof.mp3", "market morning.mp3", "ferry horn.mp3"})
        writeMp3(music + "/Field Recordings/" + name, seconds * kMp3FramesPerSecond);

    // Tags holding markup must show as text.
    fs::create_directories(music + "/Odd Tags");
    {
        Mp3Tags tags;
        // Every text field, and the file name below, carries markup, so a page that fails to
        // escape any of them runs script or sets window.__pwned.
        tags.title = "<script>window.__pwned=1</script>Markup Title";
        tags.artist = "\"><img src=x onerror=\"window.__pwned=2\">Markup Artist";
        tags.album = "<b onmouseover=alert(1)>Markup Album</b>";
        tags.genre = "<i>Noise</i>";
        tags.year = 2001;
        tags.track = 1;
        writeMp3(music + "/Odd Tags/<img src=x onerror=alert(3)>.mp3", seconds * kMp3FramesPerSecond, &tags);
    }

    // One folder of many short untagged files, for paging.
    fs::create_directories(music + "/Big Folder");
    for (int i = 1; i <= bigCount; ++i) {
        char name[32];
        // Four-digit zero padding keeps names in numeric order up to 9999, giving "clip 0001.mp3"
        // through "clip 2000.mp3" by default. The buffer leaves room for the longest name an int
        // can produce.
        std::snprintf(name, sizeof name, "/Big Folder/clip %04d.mp3", i);
        writeMp3(music + name, 4);
    }

    // This tagged file goes under PRIVATE_DIR, a root separate from MUSIC_DIR.
    fs::create_directories(secret + "/Diaries");
    {
        Mp3Tags tags;
        tags.title = "Private Entry";
        tags.artist = "Hidden Voice";
        tags.album = "Secret Tapes";
        tags.year = 2020;
        tags.track = 1;
        writeMp3(secret + "/Diaries/entry.mp3", seconds * kMp3FramesPerSecond, &tags);
    }
    // Reached only if every write succeeded, because writeFile exits on failure.
    std::printf("library written\n");
    return 0;
}
