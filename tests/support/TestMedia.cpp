/*
 * Produces tagged audio files and small pictures for tests. makeMediaFile copies a cached, encoded
 * sine tone of the requested format and sound, then rewrites its tags through TagLib with the
 * writer for that container: Xiph comment, ID3v2, MP4 items, ASF attributes or APE items. The tone
 * is made by ffmpeg or mpcenc, and APE files are written by hand. Encoded sounds and pictures sit
 * in a cache folder guarded by cacheMutex within the process, and each is written under a
 * per-process name and then renamed, so other test processes sharing the folder see only complete
 * files. External tools run under runTool, which throws on a failure or a timeout.
 */
#include "support/TestMedia.h"

#include <aifffile.h>
#include <apefile.h>
#include <apetag.h>
#include <asffile.h>
#include <attachedpictureframe.h>
#include <commentsframe.h>
#include <flacfile.h>
#include <id3v2tag.h>
#include <mp4file.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <synchronizedlyricsframe.h>
#include <textidentificationframe.h>
#include <uniquefileidentifierframe.h>
#include <unsynchronizedlyricsframe.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Tools

// Runs `arguments` with no input and its output discarded; throws unless it exits with 0 within
// `timeoutSeconds`.
void runTool(const std::vector<std::string>& arguments, int timeoutSeconds = 60) {
    // execvp takes a null-terminated char* array; the pointers refer into `arguments`, which the
    // child uses only until exec.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + arguments[0]);
    if (pid == 0) {
        // In the child, stdin, stdout and stderr are all sent to /dev/null before exec; exit
        // status 127 marks a failed exec, and the parent reports it as a failed command.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    // Polls with WNOHANG every 5 ms rather than blocking, so the deadline can be checked; a
    // 60-second limit allows about 12000 polls.
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) throw std::runtime_error("lost " + arguments[0]);
        // Past the deadline the child is killed and then reaped with a blocking wait, so no zombie
        // is left behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error(arguments[0] + " did not finish in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Death by a signal counts as failure, as does any non-zero exit; the message lists the whole
    // command.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ostringstream command;
        for (const std::string& argument : arguments) command << argument << ' ';
        throw std::runtime_error("failed (is scripts/install-deps.sh run?): " + command.str());
    }
}

// A folder for the encoded sounds and pictures. The build gives one that the test processes share
// (each file is made once per build); without it, one for the life of the process.
const fs::path& cacheFolder() {
    // Computed once, on first use; when ZUNA_TEST_MEDIA_CACHE is defined, that folder is used as
    // given and is not removed.
    static const fs::path folder = [] {
#ifdef ZUNA_TEST_MEDIA_CACHE
        const fs::path path = ZUNA_TEST_MEDIA_CACHE;
#else
        const fs::path path = fs::temp_directory_path() / fs::unique_path("zuna-media-%%%%-%%%%-%%%%");
        // Kept in a static because the atexit callback must be captureless and so cannot capture
        // the path.
        static const std::string remove = path.string();
        // The per-process folder is removed at normal exit; errors are ignored.
        std::atexit([] {
            boost::system::error_code ignored;
            fs::remove_all(remove, ignored);
        });
#endif
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

// Made under a name of this process's own, then renamed into place: a process sharing the folder
// sees the whole file or none.
std::string partialName(const fs::path& path) {
    // The pid goes before the real extension: picture-2x3.png in process 4242 is first written as
    // picture-2x3.4242.part.png. Keeping the extension last matters for pictureOfSize, where
    // ffmpeg picks the image format from it.
    return (path.parent_path() / (path.stem().string() + "." + std::to_string(::getpid()) + ".part" +
                                  path.extension().string())).string();
}

// Serializes cache lookups and creation among threads of this process; partialName and rename keep
// other processes apart.
std::mutex cacheMutex;

// ---------------------------------------------------------------------------------------------
// Sound

std::string sineSource(const MediaSound& sound, int sampleRate) {
    std::ostringstream source;
    // A 440 Hz tone from ffmpeg's lavfi sine source, so the content depends only on duration and
    // rate.
    source << "sine=frequency=440:sample_rate=" << sampleRate << ":duration=" << sound.seconds;
    return source.str();
}

std::vector<std::string> ffmpeg(const MediaSound& sound, int sampleRate) {
    // Strips input metadata and asks for bit-exact output, which leaves encoder version strings
    // out of the files.
    return {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", sineSource(sound, sampleRate),
            "-ac", std::to_string(sound.channels), "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a",
            "+bitexact"};
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> more) { to.insert(to.end(), more); }

// Little-endian byte strings: le16(0x1234) gives the bytes 0x34 then 0x12, and le32 puts the low
// 16 bits first.
std::string le16(unsigned value) { return {char(value & 0xFF), char((value >> 8) & 0xFF)}; }
std::string le32(unsigned value) { return le16(value & 0xFFFF) + le16(value >> 16); }

// A Monkey's Audio stream header (no encoder in Debian): the descriptor and header blocks with
// silent frame data, which is what tag readers parse.
void writeApeHeader(const std::string& path, const MediaSound& sound) {
    const unsigned blocksPerFrame = 73728;
    // The cast truncates any fractional sample count.
    const unsigned samples = static_cast<unsigned>(sound.seconds * sound.sampleRate);
    // Frames round up. At 44100 samples: totalFrames = (44100 + 73727) / 73728 = 1, and
    // finalFrameBlocks = 44100. At 100000 samples: 2 frames, with 100000 - 73728 = 26272 blocks in
    // the last. Zero samples give zero frames and zero final blocks.
    const unsigned totalFrames = samples == 0 ? 0 : (samples + blocksPerFrame - 1) / blocksPerFrame;
    const unsigned finalFrameBlocks = samples - (totalFrames == 0 ? 0 : (totalFrames - 1) * blocksPerFrame);
    const unsigned frameBytes = 4096;
    std::string bytes = "MAC ";
    bytes += le16(3990) + le16(0);
    bytes += le32(52) + le32(24) + le32(0) + le32(0) + le32(frameBytes) + le32(0) + le32(0);
    bytes += std::string(16, '\0');  // MD5
    bytes += le16(2000) + le16(0) + le32(blocksPerFrame) + le32(finalFrameBlocks) + le32(totalFrames);
    bytes += le16(static_cast<unsigned>(sound.bitDepth)) + le16(static_cast<unsigned>(sound.channels));
    bytes += le32(static_cast<unsigned>(sound.sampleRate));
    // The frame data is frameBytes zero bytes, the same size written into the descriptor above.
    bytes += std::string(frameBytes, '\0');
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void encode(const std::string& path, MediaFormat format, const MediaSound& sound) {
    // deep picks 32-bit sample formats, marked as 24 bits where -bits_per_raw_sample is given, or
    // 24-bit PCM. The lossy formats ignore it, as does Musepack's intermediate WAV; APE uses
    // bitDepth directly.
    const bool deep = sound.bitDepth > 16;
    // The Opus tone is always generated at 48000 Hz, whatever sound.sampleRate asks for.
    std::vector<std::string> command = ffmpeg(sound, format == MediaFormat::Opus ? 48000 : sound.sampleRate);
    switch (format) {
    // -id3v2_version 0 keeps ffmpeg from writing its own ID3v2 tag, so the one tag() writes is the
    // only one.
    case MediaFormat::Mp3: append(command, {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "1", "-id3v2_version", "0", "-f", "mp3"});
        break;
    case MediaFormat::Flac: append(command, {"-c:a", "flac", "-sample_fmt", deep ? "s32" : "s16", "-f", "flac"});
        if (deep) append(command, {"-bits_per_raw_sample", "24"});
        break;
    case MediaFormat::OggVorbis: append(command, {"-c:a", "libvorbis", "-q:a", "2", "-f", "ogg"}); break;
    case MediaFormat::Opus: append(command, {"-c:a", "libopus", "-b:a", "64k", "-f", "opus"}); break;
    case MediaFormat::OggFlac: append(command, {"-c:a", "flac", "-sample_fmt", deep ? "s32" : "s16", "-f", "ogg"});
        if (deep) append(command, {"-bits_per_raw_sample", "24"});
        break;
    // ipod is ffmpeg's muxer for .m4a files; AAC and ALAC both use it.
    case MediaFormat::M4aAac: append(command, {"-c:a", "aac", "-b:a", "128k", "-f", "ipod"}); break;
    case MediaFormat::M4aAlac: append(command, {"-c:a", "alac", "-sample_fmt", deep ? "s32p" : "s16p", "-f", "ipod"});
        break;
    case MediaFormat::Wma: append(command, {"-c:a", "wmav2", "-b:a", "128k", "-f", "asf"}); break;
    case MediaFormat::Wav: append(command, {"-c:a", deep ? "pcm_s24le" : "pcm_s16le", "-f", "wav"}); break;
    case MediaFormat::Aiff: append(command, {"-c:a", deep ? "pcm_s24be" : "pcm_s16be", "-f", "aiff"}); break;
    case MediaFormat::WavPack: append(command, {"-c:a", "wavpack", "-sample_fmt", deep ? "s32p" : "s16p", "-f", "wv"});
        if (deep) append(command, {"-bits_per_raw_sample", "24"});
        break;
    // No encoder runs for APE: writeApeHeader makes the whole file, and the return skips appending
    // the output path.
    case MediaFormat::Ape: writeApeHeader(path, sound); return;
    case MediaFormat::Musepack: {
        const std::string wav = path + ".wav";  // mpcenc takes no other input
        // The tone is written first as 16-bit WAV next to the target and encoded from there; the
        // WAV is deleted afterwards.
        append(command, {"-c:a", "pcm_s16le", "-f", "wav", wav});
        runTool(command);
        runTool({"mpcenc", "--silent", "--overwrite", "--quality", "3", wav, path});
        fs::remove(wav);
        return;
    }
    }
    // For the ffmpeg formats the output path goes last, after the -f container option.
    command.push_back(path);
    runTool(command);
}

// The encoded sound of `format`, made once per process.
std::string encodedSound(MediaFormat format, const MediaSound& sound) {
    // The key names every input that changes the bytes: format name, duration, rate, channels and
    // depth, plus the format's extension. The name is needed because M4aAac and M4aAlac share the
    // m4a extension.
    std::ostringstream key;
    key << mediaFormatInfo(format).name << '-' << sound.seconds << '-' << sound.sampleRate << '-' << sound.channels
        << '-' << sound.bitDepth << '.' << mediaFormatInfo(format).extension;
    // The lock is held across encoding, so two threads asking for the same file encode it only
    // once.
    std::lock_guard<std::mutex> lock(cacheMutex);
    const fs::path path = cacheFolder() / key.str();
    // Another process may build the same file at the same time; each writes its own .part file and
    // renames it in, so a reader gets a complete file either way.
    if (!fs::exists(path)) {
        const std::string partial = partialName(path);
        encode(partial, format, sound);
        fs::rename(partial, path);
    }
    return path.string();
}

// ---------------------------------------------------------------------------------------------
// Tags

TagLib::String text(const std::string& utf8) { return TagLib::String(utf8, TagLib::String::UTF8); }

TagLib::StringList texts(const std::vector<std::string>& values) {
    TagLib::StringList list;
    for (const std::string& value : values) list.append(text(value));
    return list;
}

TagLib::ByteVector bytesOf(const std::string& data) {
    return TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size()));
}

std::string joined(const std::vector<std::string>& values, const std::string& separator) {
    std::string result;
    // The separator goes only between values: {"a","b","c"} with "; " gives "a; b; c". An empty
    // first value leaves result empty, so the next value gets no separator before it.
    for (const std::string& value : values) result += (result.empty() ? "" : separator) + value;
    return result;
}

std::string pair(unsigned first, unsigned second) {
    // A zero total drops the slash: pair(3, 12) is "3/12" and pair(3, 0) is "3".
    return second ? std::to_string(first) + "/" + std::to_string(second) : std::to_string(first);
}

// The fields as name and values in the Vorbis comment manner, which APE tags share.
struct Field {
    std::string name;
    std::vector<std::string> values;
};

// Text fields shared by the Xiph and APE writers. Single-valued fields are one-element lists that
// may hold an empty string, and the writers skip those. COMPILATION and DATE appear only when set,
// and each writer adds track and disc numbers itself.
std::vector<Field> commonFields(const MediaTags& tags) {
    std::vector<Field> fields = {
        {"TITLE", {tags.title}},
        {"ARTIST", tags.artists},
        {"ALBUMARTIST", tags.albumArtists},
        {"ALBUM", {tags.album}},
        {"GENRE", tags.genres},
        {"COMPOSER", tags.composers},
        {"ORIGINALDATE", {tags.originalDate}},
        {"ARTISTSORT", {tags.artistSort}},
        {"ALBUMARTISTSORT", {tags.albumArtistSort}},
        {"ALBUMSORT", {tags.albumSort}},
        {"TITLESORT", {tags.titleSort}},
        {"MUSICBRAINZ_TRACKID", {tags.mbTrackId}},
        {"MUSICBRAINZ_ALBUMID", {tags.mbReleaseId}},
        {"MUSICBRAINZ_RELEASEGROUPID", {tags.mbReleaseGroupId}},
        {"MUSICBRAINZ_ARTISTID", {tags.mbArtistId}},
        {"MUSICBRAINZ_ALBUMARTISTID", {tags.mbAlbumArtistId}},
        {"REPLAYGAIN_TRACK_GAIN", {tags.trackGain}},
        {"REPLAYGAIN_TRACK_PEAK", {tags.trackPeak}},
        {"REPLAYGAIN_ALBUM_GAIN", {tags.albumGain}},
        {"REPLAYGAIN_ALBUM_PEAK", {tags.albumPeak}},
        {"LYRICS", {tags.lyrics}},
        {"COMMENT", {tags.comment}},
    };
    if (tags.compilation) fields.push_back({"COMPILATION", {"1"}});
    if (tags.year) fields.push_back({"DATE", {std::to_string(tags.year)}});
    return fields;
}

void writeXiph(TagLib::Ogg::XiphComment* comment, const MediaTags& tags, bool picturesInComment) {
    const TagLib::Ogg::FieldListMap existing = comment->fieldListMap();  // a copy: removing changes it
    // Every field is removed by name, so the comment ends up holding only what `tags` asks for.
    for (const auto& name : existing) comment->removeFields(name.first);
    comment->removeAllPictures();
    for (const Field& field : commonFields(tags))
        for (const std::string& value : field.values)
            if (!value.empty()) comment->addField(field.name, text(value), false);
    for (const auto& field : tags.custom) comment->addField(field.first, text(field.second), false);
    // Number and total are separate fields here, each written only when non-zero.
    if (tags.track) comment->addField("TRACKNUMBER", std::to_string(tags.track));
    if (tags.trackTotal) comment->addField("TRACKTOTAL", std::to_string(tags.trackTotal));
    if (tags.disc) comment->addField("DISCNUMBER", std::to_string(tags.disc));
    if (tags.discTotal) comment->addField("DISCTOTAL", std::to_string(tags.discTotal));
    // FLAC keeps pictures in their own metadata blocks, which tag() writes, so it passes false
    // here.
    if (!picturesInComment) return;
    for (const MediaPicture& picture : tags.pictures) {
        auto* block = new TagLib::FLAC::Picture;
        block->setType(TagLib::FLAC::Picture::FrontCover);
        block->setMimeType(picture.mimeType);
        block->setData(bytesOf(picture.data));
        comment->addPicture(block);  // owned by the comment
    }
}

// Empty strings are dropped; a frame is added only if a value remains, and that one UTF-8 text
// frame holds all the values.
void addText(TagLib::ID3v2::Tag* tag, const char* id, const std::vector<std::string>& values) {
    std::vector<std::string> present;
    for (const std::string& value : values)
        if (!value.empty()) present.push_back(value);
    if (present.empty()) return;
    // addFrame hands the frame to the tag, which owns it from then on.
    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
    frame->setText(texts(present));
    tag->addFrame(frame);
}

void addUserText(TagLib::ID3v2::Tag* tag, const char* description, const std::string& value) {
    if (value.empty()) return;
    tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(description, TagLib::StringList(text(value)),
                                                                 TagLib::String::UTF8));
}

// Replaces the whole tag. The loop removes the head of the re-read frame list each time, since
// removeFrame changes that list. Frames are then added only for values that are not empty.
void writeId3v2(TagLib::ID3v2::Tag* tag, const MediaTags& tags) {
    while (!tag->frameList().isEmpty()) tag->removeFrame(tag->frameList().front());
    addText(tag, "TIT2", {tags.title});
    addText(tag, "TPE1", tags.artists);
    addText(tag, "TPE2", tags.albumArtists);
    addText(tag, "TALB", {tags.album});
    addText(tag, "TCON", tags.genres);
    addText(tag, "TCOM", tags.composers);
    // Track and disc each go as number/total in one frame, e.g. "3/12"; the year goes into TDRC.
    if (tags.track) addText(tag, "TRCK", {pair(tags.track, tags.trackTotal)});
    if (tags.disc) addText(tag, "TPOS", {pair(tags.disc, tags.discTotal)});
    if (tags.year) addText(tag, "TDRC", {std::to_string(tags.year)});
    addText(tag, "TDOR", {tags.originalDate});
    if (tags.compilation) addText(tag, "TCMP", {"1"});
    addText(tag, "TSOP", {tags.artistSort});
    addText(tag, "TSO2", {tags.albumArtistSort});
    addText(tag, "TSOA", {tags.albumSort});
    addText(tag, "TSOT", {tags.titleSort});
    if (!tags.mbTrackId.empty())
        tag->addFrame(new TagLib::ID3v2::UniqueFileIdentifierFrame("http://musicbrainz.org", bytesOf(tags.mbTrackId)));
    addUserText(tag, "MusicBrainz Album Id", tags.mbReleaseId);
    addUserText(tag, "MusicBrainz Release Group Id", tags.mbReleaseGroupId);
    addUserText(tag, "MusicBrainz Artist Id", tags.mbArtistId);
    addUserText(tag, "MusicBrainz Album Artist Id", tags.mbAlbumArtistId);
    addUserText(tag, "replaygain_track_gain", tags.trackGain);
    addUserText(tag, "replaygain_track_peak", tags.trackPeak);
    addUserText(tag, "replaygain_album_gain", tags.albumGain);
    addUserText(tag, "replaygain_album_peak", tags.albumPeak);
    // Custom fields become TXXX frames whose description is the field name.
    for (const auto& field : tags.custom) addUserText(tag, field.first.c_str(), field.second);
    if (!tags.lyrics.empty()) {
        auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
        frame->setLanguage("eng");
        frame->setText(text(tags.lyrics));
        tag->addFrame(frame);
    }
    if (!tags.syncedLyrics.empty()) {
        auto* frame = new TagLib::ID3v2::SynchronizedLyricsFrame(TagLib::String::UTF8);
        frame->setLanguage("eng");
        // Times are absolute milliseconds: each syncedLyrics entry pairs a time with one line of
        // text.
        frame->setTimestampFormat(TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds);
        frame->setType(TagLib::ID3v2::SynchronizedLyricsFrame::Lyrics);
        TagLib::ID3v2::SynchronizedLyricsFrame::SynchedTextList lines;
        for (const auto& line : tags.syncedLyrics) lines.append({line.first, text(line.second)});
        frame->setSynchedText(lines);
        tag->addFrame(frame);
    }
    if (!tags.comment.empty()) {
        auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
        frame->setLanguage("eng");
        frame->setText(text(tags.comment));
        tag->addFrame(frame);
    }
    // Every picture is marked as front cover, whatever its place in the list.
    for (const MediaPicture& picture : tags.pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType(picture.mimeType);
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture(bytesOf(picture.data));
        tag->addFrame(frame);
    }
}

void writeMp4(TagLib::MP4::Tag* tag, const MediaTags& tags) {
    // Copied before removing, as in writeXiph, because removeItem changes the map being walked.
    const TagLib::MP4::ItemMap existing = tag->itemMap();
    for (const auto& item : existing) tag->removeItem(item.first);
    // set() drops empty values and writes nothing when none remain, so an empty field leaves no
    // item behind.
    const auto set = [tag](const char* key, const std::vector<std::string>& values) {
        std::vector<std::string> present;
        for (const std::string& value : values)
            if (!value.empty()) present.push_back(value);
        if (!present.empty()) tag->setItem(key, TagLib::MP4::Item(texts(present)));
    };
    // Prefix of the free-form items; the full key is this prefix plus the field name, e.g.
    // "----:com.apple.iTunes:ORIGINALDATE".
    const std::string freeForm = "----:com.apple.iTunes:";
    set("\251nam", {tags.title});
    set("\251ART", tags.artists);
    set("aART", tags.albumArtists);
    set("\251alb", {tags.album});
    set("\251gen", tags.genres);
    set("\251wrt", tags.composers);
    // trkn and disk hold number and total as integers; a missing total is stored as 0.
    if (tags.track) tag->setItem("trkn", TagLib::MP4::Item(int(tags.track), int(tags.trackTotal)));
    if (tags.disc) tag->setItem("disk", TagLib::MP4::Item(int(tags.disc), int(tags.discTotal)));
    if (tags.year) set("\251day", {std::to_string(tags.year)});
    if (tags.compilation) tag->setItem("cpil", TagLib::MP4::Item(true));
    set("soar", {tags.artistSort});
    set("soaa", {tags.albumArtistSort});
    set("soal", {tags.albumSort});
    set("sonm", {tags.titleSort});
    set((freeForm + "ORIGINALDATE").c_str(), {tags.originalDate});
    set((freeForm + "MusicBrainz Track Id").c_str(), {tags.mbTrackId});
    set((freeForm + "MusicBrainz Album Id").c_str(), {tags.mbReleaseId});
    set((freeForm + "MusicBrainz Release Group Id").c_str(), {tags.mbReleaseGroupId});
    set((freeForm + "MusicBrainz Artist Id").c_str(), {tags.mbArtistId});
    set((freeForm + "MusicBrainz Album Artist Id").c_str(), {tags.mbAlbumArtistId});
    set((freeForm + "replaygain_track_gain").c_str(), {tags.trackGain});
    set((freeForm + "replaygain_track_peak").c_str(), {tags.trackPeak});
    set((freeForm + "replaygain_album_gain").c_str(), {tags.albumGain});
    set((freeForm + "replaygain_album_peak").c_str(), {tags.albumPeak});
    // Custom fields become free-form items named after the field.
    for (const auto& field : tags.custom) set((freeForm + field.first).c_str(), {field.second});
    set("\251lyr", {tags.lyrics});
    set("\251cmt", {tags.comment});
    TagLib::MP4::CoverArtList covers;
    for (const MediaPicture& picture : tags.pictures) {
        // Any MIME type other than image/png is stored as JPEG cover art.
        const auto kind = picture.mimeType == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG;
        covers.append(TagLib::MP4::CoverArt(kind, bytesOf(picture.data)));
    }
    // covr is set only when there is at least one picture; the old item was already removed above.
    if (!covers.isEmpty()) tag->setItem("covr", TagLib::MP4::Item(covers));
}

void writeAsf(TagLib::ASF::Tag* tag, const MediaTags& tags) {
    // Copied first, since removeItem changes the attribute map.
    const TagLib::ASF::AttributeListMap existing = tag->attributeListMap();
    for (const auto& attribute : existing) tag->removeItem(attribute.first);
    // An empty text would still be written, as an attribute with no value.
    if (!tags.title.empty()) tag->setTitle(text(tags.title));
    // Several artists are joined with "; " into one artist text; when there is more than one
    // artist, WM/ARTISTS below also lists them one by one.
    if (!tags.artists.empty()) tag->setArtist(text(joined(tags.artists, "; ")));
    if (!tags.album.empty()) tag->setAlbum(text(tags.album));
    if (!tags.comment.empty()) tag->setComment(text(tags.comment));
    // TagLib 1.13 saves repeated attributes last first: added in reverse, the file has them in order.
    const auto add = [tag](const char* name, const std::vector<std::string>& values) {
        // Walks the values from back to front, for the reason given above; empty values are
        // skipped.
        for (auto value = values.rbegin(); value != values.rend(); ++value)
            if (!value->empty()) tag->addAttribute(name, TagLib::ASF::Attribute(text(*value)));
    };
    if (tags.artists.size() > 1) add("WM/ARTISTS", tags.artists);
    add("WM/AlbumArtist", tags.albumArtists);
    add("WM/Genre", tags.genres);
    add("WM/Composer", tags.composers);
    // Track number and total are separate attributes, while the disc goes as number/total in
    // WM/PartOfSet.
    if (tags.track) add("WM/TrackNumber", {std::to_string(tags.track)});
    if (tags.trackTotal) add("TotalTracks", {std::to_string(tags.trackTotal)});
    if (tags.disc) add("WM/PartOfSet", {pair(tags.disc, tags.discTotal)});
    if (tags.year) add("WM/Year", {std::to_string(tags.year)});
    add("WM/OriginalReleaseTime", {tags.originalDate});
    if (tags.compilation) tag->addAttribute("WM/IsCompilation", TagLib::ASF::Attribute(true));
    add("WM/ArtistSortOrder", {tags.artistSort});
    add("WM/AlbumArtistSortOrder", {tags.albumArtistSort});
    add("WM/AlbumSortOrder", {tags.albumSort});
    add("WM/TitleSortOrder", {tags.titleSort});
    add("MusicBrainz/Track Id", {tags.mbTrackId});
    add("MusicBrainz/Album Id", {tags.mbReleaseId});
    add("MusicBrainz/Release Group Id", {tags.mbReleaseGroupId});
    add("MusicBrainz/Artist Id", {tags.mbArtistId});
    add("MusicBrainz/Album Artist Id", {tags.mbAlbumArtistId});
    add("replaygain_track_gain", {tags.trackGain});
    add("replaygain_track_peak", {tags.trackPeak});
    add("replaygain_album_gain", {tags.albumGain});
    add("replaygain_album_peak", {tags.albumPeak});
    add("WM/Lyrics", {tags.lyrics});
    for (const auto& field : tags.custom) add(field.first.c_str(), {field.second});
    // Pictures are also added in reverse, so they end up in list order.
    for (auto picture = tags.pictures.rbegin(); picture != tags.pictures.rend(); ++picture) {
        TagLib::ASF::Picture asfPicture;
        asfPicture.setMimeType(picture->mimeType);
        asfPicture.setType(TagLib::ASF::Picture::FrontCover);
        asfPicture.setPicture(bytesOf(picture->data));
        tag->addAttribute("WM/Picture", TagLib::ASF::Attribute(asfPicture));
    }
}

void writeApe(TagLib::APE::Tag* tag, const MediaTags& tags) {
    const TagLib::APE::ItemListMap existing = tag->itemListMap();
    // Copied first, then every item removed, so only the new values remain.
    for (const auto& item : existing) tag->removeItem(item.first);
    // Maps the Vorbis-style names to APE item keys; an unlisted name, such as
    // REPLAYGAIN_TRACK_GAIN, keeps its Vorbis spelling.
    const std::map<std::string, std::string> names = {
        {"TITLE", "Title"}, {"ARTIST", "Artist"}, {"ALBUMARTIST", "Album Artist"}, {"ALBUM", "Album"},
        {"GENRE", "Genre"}, {"COMPOSER", "Composer"}, {"LYRICS", "Lyrics"}, {"COMMENT", "Comment"},
        {"COMPILATION", "Compilation"}, {"DATE", "Year"}};
    for (const Field& field : commonFields(tags)) {
        const auto name = names.find(field.name);
        for (const std::string& value : field.values)
            if (!value.empty()) tag->addValue(name == names.end() ? field.name : name->second, text(value), false);
    }
    // Custom fields are appended under their own names, as with the common fields above.
    for (const auto& field : tags.custom) tag->addValue(field.first, text(field.second), false);
    if (tags.track) tag->addValue("Track", pair(tags.track, tags.trackTotal));
    if (tags.disc) tag->addValue("Disc", pair(tags.disc, tags.discTotal));
    // At most three pictures are stored: the first as front, the second as back, the third as
    // other. Any later ones are not written.
    const char* const kCovers[] = {"Cover Art (Front)", "Cover Art (Back)", "Cover Art (Other)"};
    for (size_t i = 0; i < tags.pictures.size() && i < 3; ++i) {
        const MediaPicture& picture = tags.pictures[i];
        // A binary cover item is a file name, a zero byte, then the image data.
        TagLib::ByteVector data = picture.mimeType == "image/png" ? "cover.png" : "cover.jpg";
        data.append('\0');
        data.append(bytesOf(picture.data));
        tag->setData(kCovers[i], data);
    }
}

// Bitwise CRC over the page, most significant bit first, starting at 0 with no final inversion.
// The caller zeroes the checksum field before calling.
uint32_t oggCrc(const std::string& page) {
    uint32_t crc = 0;
    for (const unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// TagLib 1.13 rewrites the comment block of an Ogg FLAC stream without the flag that ends the
// metadata blocks, which makes the stream unreadable; this sets it again (the comment is the last
// header packet ffmpeg writes) and recomputes the page checksum.
void markLastMetadataBlock(const std::string& path) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Size of the page at `at`: the 27-byte fixed header, one lacing byte per segment (the count
    // sits at offset 26), then the sum of those lacing bytes. Example: 2 segments with lacing 255
    // and 10 give 27 + 2 + 265 = 294.
    const auto pageSize = [&bytes](size_t at) {
        // Throws when fewer than 27 bytes remain or the page signature is missing.
        if (bytes.size() < at + 27 || bytes.compare(at, 4, "OggS") != 0) throw std::runtime_error("not an Ogg page");
        const size_t segments = static_cast<unsigned char>(bytes[at + 26]);
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
        return size;
    };
    // The page after the first is the one patched; the first page's size is also where the second
    // page starts.
    const size_t second = pageSize(0);
    const size_t size = pageSize(second);
    // The second page's body begins after its fixed header and its lacing table.
    const size_t body = second + 27 + static_cast<unsigned char>(bytes[second + 26]);
    // Only the top bit of the body's first byte is set; the other bits are kept.
    bytes[body] = static_cast<char>(bytes[body] | 0x80);
    std::string page = bytes.substr(second, size);
    // The checksum field, bytes 22 to 25, must be zero while the CRC is computed.
    page.replace(22, 4, std::string(4, '\0'));
    const uint32_t crc = oggCrc(page);
    // The new CRC is stored little-endian in the same four bytes of the file buffer.
    for (int i = 0; i < 4; ++i) bytes[second + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opens the file with TagLib without reading audio properties, replaces its tags with the matching
// writer, then saves. A save that reports false throws.
void tag(const std::string& path, MediaFormat format, const MediaTags& tags) {
    bool saved = false;
    switch (format) {
    case MediaFormat::Mp3: {
        TagLib::MPEG::File file(path.c_str(), false);
        writeId3v2(file.ID3v2Tag(true), tags);
        // StripOthers removes the other tag types from the file, leaving the ID3v2.4 tag.
        saved = file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
        break;
    }
    case MediaFormat::Wav: {
        TagLib::RIFF::WAV::File file(path.c_str(), false);
        writeId3v2(file.ID3v2Tag(), tags);
        saved = file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
        break;
    }
    case MediaFormat::Aiff: {
        TagLib::RIFF::AIFF::File file(path.c_str(), false);
        writeId3v2(file.tag(), tags);
        saved = file.save(TagLib::ID3v2::v4);
        break;
    }
    case MediaFormat::Flac: {
        TagLib::FLAC::File file(path.c_str(), false);
        writeXiph(file.xiphComment(true), tags, false);
        // Old picture blocks are removed and one block is added per picture; writeXiph was told to
        // keep pictures out of the comment.
        file.removePictures();
        for (const MediaPicture& picture : tags.pictures) {
            auto* block = new TagLib::FLAC::Picture;
            block->setType(TagLib::FLAC::Picture::FrontCover);
            block->setMimeType(picture.mimeType);
            block->setData(bytesOf(picture.data));
            file.addPicture(block);  // owned by the file
        }
        saved = file.save();
        break;
    }
    case MediaFormat::OggVorbis: {
        TagLib::Ogg::Vorbis::File file(path.c_str(), false);
        writeXiph(file.tag(), tags, true);
        saved = file.save();
        break;
    }
    case MediaFormat::Opus: {
        TagLib::Ogg::Opus::File file(path.c_str(), false);
        writeXiph(file.tag(), tags, true);
        saved = file.save();
        break;
    }
    case MediaFormat::OggFlac: {
        {
            TagLib::Ogg::FLAC::File file(path.c_str(), false);
            writeXiph(file.tag(), tags, true);
            saved = file.save();
        }
        if (saved) markLastMetadataBlock(path);
        break;
    }
    case MediaFormat::M4aAac:
    case MediaFormat::M4aAlac: {
        TagLib::MP4::File file(path.c_str(), false);
        writeMp4(file.tag(), tags);
        saved = file.save();
        break;
    }
    case MediaFormat::Wma: {
        TagLib::ASF::File file(path.c_str(), false);
        writeAsf(file.tag(), tags);
        saved = file.save();
        break;
    }
    // APE, WavPack and Musepack all carry APE tags, created if absent.
    case MediaFormat::Ape: {
        TagLib::APE::File file(path.c_str(), false);
        writeApe(file.APETag(true), tags);
        saved = file.save();
        break;
    }
    case MediaFormat::WavPack: {
        TagLib::WavPack::File file(path.c_str(), false);
        writeApe(file.APETag(true), tags);
        saved = file.save();
        break;
    }
    case MediaFormat::Musepack: {
        TagLib::MPC::File file(path.c_str(), false);
        writeApe(file.APETag(true), tags);
        saved = file.save();
        break;
    }
    }
    if (!saved) throw std::runtime_error("cannot tag " + path);
}

}  // namespace

// Lists the formats with name, file extension and codec label. The last value is true for the
// FLAC, Ogg FLAC, ALAC, WAV, AIFF, APE and WavPack entries and false for the others.
// mediaFormatInfo searches this table in order.
const std::vector<MediaFormatInfo>& allMediaFormats() {
    static const std::vector<MediaFormatInfo> kFormats = {
        {MediaFormat::Mp3, "Mp3", "mp3", "MP3", false},
        {MediaFormat::Flac, "Flac", "flac", "FLAC", true},
        {MediaFormat::OggVorbis, "OggVorbis", "ogg", "Vorbis", false},
        {MediaFormat::Opus, "Opus", "opus", "Opus", false},
        {MediaFormat::OggFlac, "OggFlac", "oga", "FLAC", true},
        {MediaFormat::M4aAac, "M4aAac", "m4a", "AAC", false},
        {MediaFormat::M4aAlac, "M4aAlac", "m4a", "ALAC", true},
        {MediaFormat::Wma, "Wma", "wma", "WMA", false},
        {MediaFormat::Wav, "Wav", "wav", "PCM", true},
        {MediaFormat::Aiff, "Aiff", "aiff", "AIFF", true},
        {MediaFormat::Ape, "Ape", "ape", "APE", true},
        {MediaFormat::WavPack, "WavPack", "wv", "WavPack", true},
        {MediaFormat::Musepack, "Musepack", "mpc", "Musepack", false},
    };
    return kFormats;
}

const MediaFormatInfo& mediaFormatInfo(MediaFormat format) {
    for (const MediaFormatInfo& info : allMediaFormats())
        if (info.format == format) return info;
    // Reached only for a value that has no entry in the table.
    throw std::logic_error("unknown format");
}

void makeMediaFile(const std::string& path, MediaFormat format, const MediaTags& tags, const MediaSound& sound) {
    // The cached file stays untagged; each call copies it over any file at `path` and tags only
    // the copy.
    fs::copy_file(encodedSound(format, sound), path, fs::copy_option::overwrite_if_exists);
    tag(path, format, tags);
}

MediaPicture smallPng() {
    static const char kPng[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02"
        "\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x09\x70\x48\x59\x73\x00\x00\x00\x01\x00\x00\x00\x01\x00\x4f"
        "\x25\xc4\xd6\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xb7\x84\x01\x88\x18\x20\x14\x00\x31\xbe"
        "\x06\x89\x11\xb9\x5c\x64\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    // sizeof minus one drops the literal's terminating zero; the length comes from sizeof because
    // the data holds zero bytes of its own.
    return {"image/png", std::string(kPng, sizeof kPng - 1)};
}

MediaPicture smallJpeg() {
    static const char kJpeg[] =
        "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x43\x00\x08"
        "\x04\x04\x04\x04\x04\x05\x05\x05\x05\x05\x05\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x06\x07\x07"
        "\x07\x08\x08\x08\x07\x07\x07\x06\x06\x07\x07\x08\x08\x08\x08\x09\x09\x09\x08\x08\x08\x08\x09\x09\x0a\x0a"
        "\x0a\x0c\x0c\x0b\x0b\x0e\x0e\x0e\x11\x11\x14\xff\xc4\x00\x4c\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x06\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x06"
        "\x07\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11\x01\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11"
        "\x00\x03\x11\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xad\x01\x1d\x3a\x7f\xff\xd9";
    // Sized the same way as smallPng, from sizeof minus the terminating zero.
    return {"image/jpeg", std::string(kJpeg, sizeof kJpeg - 1)};
}

// A solid-colour picture that ffmpeg makes once per size and type, e.g. pictureOfSize(2, 3, true)
// is cached as picture-2x3.png. The .png or .jpg at the end of the partial name tells ffmpeg which
// image format to write.
MediaPicture pictureOfSize(int width, int height, bool png) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::lock_guard<std::mutex> lock(cacheMutex);
    const fs::path path = cacheFolder() / ("picture-" + size + (png ? ".png" : ".jpg"));
    if (!fs::exists(path)) {
        const std::string partial = partialName(path);
        runTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=orange:s=" + size,
                 "-frames:v", "1", "-fflags", "+bitexact", partial});
        fs::rename(partial, path);
    }
    // The cached file is read back whole, so each call returns its own copy of the bytes.
    std::ifstream in(path.string(), std::ios::binary);
    return {png ? "image/png" : "image/jpeg",
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}
