/*
 * Writes a test MP3 in two passes. First it writes raw silent MPEG frames into a truncated file.
 * Only when tags are given does it reopen that file with TagLib, add an ID3v2 tag with text fields
 * and front-cover pictures, and save it as ID3v2.4 with other tag types stripped. Either failure
 * throws std::runtime_error naming the path.
 */
#include "Mp3Fixture.h"

#include <attachedpictureframe.h>
#include <id3v2tag.h>
#include <mpegfile.h>

#include <fstream>
#include <stdexcept>

namespace {
TagLib::String utf8(const std::string& text) { return TagLib::String(text, TagLib::String::UTF8); }
}  // namespace

void writeMp3(const std::string& path, int frames, const Mp3Tags* tags) {
    {
        // The inner scope closes the stream before TagLib opens the same path, so every frame is
        // on disk when the tagging pass reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        std::string frame(kMp3FrameBytes, '\0');
        // Sync, MPEG-1, Layer III, no CRC; 128 kbit/s, 44.1 kHz; stereo. Zero side information
        // makes a valid silent frame.
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = '\x90';
        frame[3] = '\x00';
        // The file holds frames times kMp3FrameBytes bytes; zero frames gives an empty file.
        for (int i = 0; i < frames; ++i) out.write(frame.data(), frame.size());
    }
    if (!tags) return;

    // false skips reading audio properties, since this pass only rewrites the tag.
    TagLib::MPEG::File file(path.c_str(), false);
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    tag->setTitle(utf8(tags->title));
    tag->setArtist(utf8(tags->artist));
    tag->setAlbum(utf8(tags->album));
    tag->setGenre(utf8(tags->genre));
    tag->setYear(tags->year);
    tag->setTrack(tags->track);
    for (const Mp3Tags::Picture& picture : tags->pictures) {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType(picture.mimeType);
        frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        frame->setPicture(TagLib::ByteVector(picture.data.data(), static_cast<unsigned>(picture.data.size())));
        tag->addFrame(frame);  // the tag owns it
    }
    if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4,
                   TagLib::File::DoNotDuplicate))
        throw std::runtime_error("cannot tag " + path);
}
