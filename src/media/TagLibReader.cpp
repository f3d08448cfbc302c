/*
 * Reads tags, audio properties and embedded pictures from an audio file through TagLib and turns
 * them into named metadata columns. read opens the file read-only and gathers its tag fields into
 * one map under a format-neutral key: first TagLib's generic property map, then fields that only
 * the format's own frames, atoms or attributes carry. inspect tells the concrete file type apart
 * by casting, naming the codec and bit depth and, for some Ogg FLAC files, measuring length and
 * bit rate. setFields then maps the gathered keys onto the md columns. Because the first source to
 * give a field wins, the order of these steps decides which value a column gets.
 */
#include "media/TagLibReader.h"

#include <aifffile.h>
#include <apefile.h>
#include <apeitem.h>
#include <apetag.h>
#include <asffile.h>
#include <attachedpictureframe.h>
#include <audioproperties.h>
#include <fileref.h>
#include <flacfile.h>
#include <id3v2tag.h>
#include <mp4file.h>
#include <mpcfile.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <oggpageheader.h>
#include <opusfile.h>
#include <synchronizedlyricsframe.h>
#include <tag.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Utilities.h"

namespace {
// Tag fields by a key that is the same in every format: the name in capitals with everything but
// letters and digits dropped ("MusicBrainz Album Id", "MUSICBRAINZ_ALBUMID" and
// "----:com.apple.iTunes:MusicBrainz Album Id" are all "MUSICBRAINZALBUMID"). Values are trimmed
// UTF-8, empty ones dropped, in tag order.
using Fields = std::map<std::string, std::vector<std::string>>;

// The text as UTF-8 without white space at either end, trimmed in place (no second copy).
std::string trimmedUtf8(const TagLib::String& text) {
    // to8Bit(true) gives UTF-8, so the multi-byte characters of any script survive; only the ASCII
    // white space listed below is trimmed.
    std::string utf8 = text.to8Bit(true);
    const char* const kSpace = " \t\r\n\f\v";
    const size_t last = utf8.find_last_not_of(kSpace);
    // Text of nothing but white space gives an empty string. addField then drops it, so no field
    // is made of blanks.
    if (last == std::string::npos) return std::string();
    utf8.erase(last + 1);
    // The trailing part goes first. Once the text is known to hold a non-space character,
    // find_first_not_of cannot return npos here.
    utf8.erase(0, utf8.find_first_not_of(kSpace));
    return utf8;
}

// Makes the shared key. "WM/AlbumArtist" loses its prefix and becomes "ALBUMARTIST", and
// "musicbrainz_trackid" becomes "MUSICBRAINZTRACKID". Bytes outside ASCII letters and digits are
// dropped, so a name made only of them gives an empty key.
std::string fieldKey(const TagLib::String& name) {
    std::string key = name.to8Bit(true);
    // The prefix is matched without regard to case. It is stripped only when something follows it,
    // so a name equal to the bare prefix keeps it.
    for (const char* prefix : {"----:com.apple.iTunes:", "WM/"})
        if (key.size() > std::strlen(prefix) && strncasecmp(key.c_str(), prefix, std::strlen(prefix)) == 0)
            key.erase(0, std::strlen(prefix));
    std::string normal;
    for (const char c : key) {
        if (c >= 'a' && c <= 'z') normal += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) normal += c;
    }
    return normal;
}

// Adds the values under `name` unless an earlier source already gave that field.
void addField(Fields& fields, const TagLib::String& name, const TagLib::StringList& values) {
    // An empty key would merge unrelated names, so it is ignored. A key already present keeps the
    // earlier source's values, even if this source has more.
    const std::string key = fieldKey(name);
    if (key.empty() || fields.count(key)) return;
    std::vector<std::string> kept;
    for (const TagLib::String& value : values) {
        std::string text = trimmedUtf8(value);
        if (!text.empty()) kept.push_back(std::move(text));
    }
    // When every value trims to nothing, no entry is made. A later source can then still supply
    // the field.
    if (!kept.empty()) fields.emplace(key, std::move(kept));
}

// Tries the keys in the order given and returns the first present. A value vector in the map is
// never empty, because addField does not store empty ones.
const std::vector<std::string>* findField(const Fields& fields, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto found = fields.find(key);
        if (found != fields.end()) return &found->second;
    }
    return nullptr;
}

// Puts the separator only between values. The values come from addField and are never empty, so
// testing the text built so far marks every gap.
std::string joined(const std::vector<std::string>& values, const char* separator) {
    std::string text;
    for (const std::string& value : values) {
        if (!text.empty()) text += separator;
        text += value;
    }
    return text;
}

// The leading decimal number of "3", "03" or "3/12"; 0 when there is none.
unsigned long leadingNumber(const std::string& text) {
    // Digits stop being taken once the number reaches 100000000, so the result stays below
    // 1000000000 and cannot overflow. A leading sign, space or letter gives 0.
    unsigned long number = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && number < 100000000; ++i)
        number = number * 10 + static_cast<unsigned long>(text[i] - '0');
    return number;
}

// "3/12" gives 3 and 12; "3" gives 3 and 0.
std::pair<unsigned long, unsigned long> numberPair(const std::string& text) {
    const size_t slash = text.find('/');
    // The total is read after the first slash, so "3/12" gives {3, 12} and "3/" gives {3, 0}.
    return {leadingNumber(text), slash == std::string::npos ? 0 : leadingNumber(text.substr(slash + 1))};
}

bool isTrue(const std::string& text) {
    // Only "1", or "true" or "yes" in any case, counts as true. "0", "no" and anything else are
    // false.
    return text == "1" || strcasecmp(text.c_str(), "true") == 0 || strcasecmp(text.c_str(), "yes") == 0;
}

// Text with at least one "[mm:ss" line is LRC.
bool looksTimed(const std::string& text) {
    // Walks the text line by line, testing each line's start for "[", one or more digits, ":" and
    // a digit. For example "[01:23.45]Hello" matches, while "Verse 1: x" does not, because it
    // lacks the bracket.
    for (size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
        // A line not starting with "[" puts i at the end, so the digit loop and the test below
        // fail at once for it.
        size_t i = line + (text[line] == '[' ? 1 : text.size());
        const size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i > digits && i + 2 < text.size() && text[i] == ':' && text[i + 1] >= '0' && text[i + 1] <= '9') return true;
        // Without this break, find would return npos on the last line, and npos + 1 wraps to 0,
        // which would restart the scan from the first line.
        if (text.find('\n', line) == std::string::npos) break;
    }
    return false;
}

// Formats a timestamp as minutes, seconds and hundredths. For 83456 ms that is 83456/60000 = 1,
// 83456/1000 % 60 = 23 and 83456 % 1000 / 10 = 45, giving "[01:23.45]".
std::string lrcLine(unsigned milliseconds, const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02u:%02u.%02u]", milliseconds / 60000, milliseconds / 1000 % 60,
                  milliseconds % 1000 / 10);
    return stamp + line;
}

// ---------------------------------------------------------------------------------------------
// Fields the generic property map leaves out, from each format's own frames and atoms

void addId3v2Extras(const TagLib::ID3v2::Tag* tag, Fields& fields) {
    if (!tag) return;
    const TagLib::ID3v2::FrameListMap& frames = tag->frameListMap();
    // Only SYLT frames are read here; unsynchronised lyrics already come through the property map.
    const auto synced = frames.find("SYLT");
    if (synced == frames.end()) return;
    // Only the first frame that holds lyrics with absolute-millisecond stamps is used. Frames of
    // other content types or stamp formats are passed over.
    for (const TagLib::ID3v2::Frame* frame : synced->second) {
        const auto* lyrics = dynamic_cast<const TagLib::ID3v2::SynchronizedLyricsFrame*>(frame);
        if (!lyrics || lyrics->type() != TagLib::ID3v2::SynchronizedLyricsFrame::Lyrics ||
            lyrics->timestampFormat() != TagLib::ID3v2::SynchronizedLyricsFrame::AbsoluteMilliseconds)
            continue;
        std::string lrc;
        for (const auto& line : lyrics->synchedText()) lrc += lrcLine(line.time, trimmedUtf8(line.text)) + "\n";
        // emplace leaves a SYNCEDLYRICS field from an earlier source untouched. A qualifying frame
        // with no lines still ends the search.
        if (!lrc.empty()) fields.emplace("SYNCEDLYRICS", std::vector<std::string>{lrc});
        return;
    }
}

void addMp4Extras(const TagLib::MP4::Tag* tag, Fields& fields) {
    if (!tag) return;
    for (const auto& item : tag->itemMap()) {
        const TagLib::String& name = item.first;
        // Freeform atoms are named "----:mean:name", and only the part after the last colon is
        // kept as the name. addField's first-wins rule keeps any value the property map already
        // gave.
        if (name.startsWith("----:")) addField(fields, name.substr(name.rfind(":") + 1), item.second.toStringList());
    }
    // The compilation flag is stored as "1" only when set, and never replaces a COMPILATION field
    // that is already present.
    if (tag->contains("cpil") && tag->item("cpil").toBool()) fields.emplace("COMPILATION", std::vector<std::string>{"1"});
}

void addAsfExtras(const TagLib::ASF::Tag* tag, Fields& fields) {
    if (!tag) return;
    for (const auto& attributes : tag->attributeListMap()) {
        TagLib::StringList values;
        for (const TagLib::ASF::Attribute& attribute : attributes.second) {
            // Each attribute type is turned into text. Other types, such as byte arrays, are
            // skipped, and a name left with no values adds nothing.
            switch (attribute.type()) {
            case TagLib::ASF::Attribute::UnicodeType: values.append(attribute.toString()); break;
            case TagLib::ASF::Attribute::BoolType: values.append(attribute.toBool() ? "1" : "0"); break;
            case TagLib::ASF::Attribute::DWordType: values.append(TagLib::String::number(static_cast<int>(attribute.toUInt()))); break;
            case TagLib::ASF::Attribute::WordType: values.append(TagLib::String::number(attribute.toUShort())); break;
            default: break;
            }
        }
        addField(fields, attributes.first, values);
    }
}

void addApeExtras(const TagLib::APE::Tag* tag, Fields& fields) {
    if (!tag) return;
    // Binary items (cover art, for one) and locator items are left out of the fields.
    for (const auto& item : tag->itemListMap())
        if (item.second.type() == TagLib::APE::Item::Text) addField(fields, item.first, item.second.values());
}

void addXiphExtras(const TagLib::Ogg::XiphComment* comment, Fields& fields) {
    if (!comment) return;
    for (const auto& field : comment->fieldListMap()) addField(fields, field.first, field.second);
}

// ---------------------------------------------------------------------------------------------
// Pictures

std::string sniffedMimeType(const TagLib::ByteVector& data) {
    // Recognises the picture by its leading signature bytes. WebP needs both the "RIFF" header and
    // "WEBP" at offset 8.
    if (data.startsWith("\xFF\xD8\xFF")) return "image/jpeg";
    if (data.startsWith("\x89PNG")) return "image/png";
    if (data.startsWith("GIF8")) return "image/gif";
    if (data.startsWith("BM")) return "image/bmp";
    if (data.startsWith("RIFF") && data.mid(8, 4) == "WEBP") return "image/webp";
    // Returned when no signature matches, so a picture is still kept even when its type is
    // unknown.
    return "application/octet-stream";
}

void addPicture(std::vector<MetadataImage>& images, const TagLib::String& mimeType, const TagLib::ByteVector& data) {
    // Skips empty pictures and any of kMaxPictureBytes (1 MiB) or more; a picture of exactly
    // 1048576 bytes is dropped.
    if (data.isEmpty() || data.size() >= TagLibReader::kMaxPictureBytes) return;
    MetadataImage image;
    // A stored MIME type is taken as given, read as Latin-1. Only a missing one is guessed from
    // the bytes.
    image.mimeType = mimeType.isEmpty() ? sniffedMimeType(data) : mimeType.to8Bit(false);
    image.data.assign(data.begin(), data.end());
    images.push_back(std::move(image));
}

void addId3v2Pictures(const TagLib::ID3v2::Tag* tag, std::vector<MetadataImage>& images) {
    if (!tag) return;
    const TagLib::ID3v2::FrameListMap& frames = tag->frameListMap();
    const auto pictures = frames.find("APIC");
    if (pictures == frames.end()) return;
    for (const TagLib::ID3v2::Frame* frame : pictures->second)
        if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
            addPicture(images, picture->mimeType(), picture->picture());
}

void addFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures, std::vector<MetadataImage>& images) {
    for (const TagLib::FLAC::Picture* picture : pictures)
        if (picture) addPicture(images, picture->mimeType(), picture->data());
}

void addMp4Pictures(const TagLib::MP4::Tag* tag, std::vector<MetadataImage>& images) {
    // The covr atom can hold several pictures; each one is added in stored order.
    if (!tag || !tag->contains("covr")) return;
    for (const TagLib::MP4::CoverArt& cover : tag->item("covr").toCoverArtList()) {
        switch (cover.format()) {
        case TagLib::MP4::CoverArt::JPEG: addPicture(images, "image/jpeg", cover.data()); break;
        case TagLib::MP4::CoverArt::PNG: addPicture(images, "image/png", cover.data()); break;
        case TagLib::MP4::CoverArt::GIF: addPicture(images, "image/gif", cover.data()); break;
        case TagLib::MP4::CoverArt::BMP: addPicture(images, "image/bmp", cover.data()); break;
        // Unknown formats pass an empty MIME type, so addPicture sniffs the bytes.
        default: addPicture(images, "", cover.data()); break;
        }
    }
}

void addAsfPictures(const TagLib::ASF::Tag* tag, std::vector<MetadataImage>& images) {
    if (!tag) return;
    for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
        // Only byte-array attributes hold a picture, and invalid ones are skipped.
        if (attribute.type() != TagLib::ASF::Attribute::BytesType) continue;
        const TagLib::ASF::Picture picture = attribute.toPicture();
        if (picture.isValid()) addPicture(images, picture.mimeType(), picture.picture());
    }
}

// APE cover items hold a file name, a zero byte, then the picture. The front cover comes first.
void addApePictures(const TagLib::APE::Tag* tag, std::vector<MetadataImage>& images) {
    if (!tag) return;
    const TagLib::APE::ItemListMap& items = tag->itemListMap();
    const auto addItem = [&images](const TagLib::APE::Item& item) {
        if (item.type() != TagLib::APE::Item::Binary) return;
        const TagLib::ByteVector data = item.binaryData();
        // An item without a zero byte has no name/picture split and is skipped. The picture starts
        // just past the first zero.
        const int zero = data.find('\0');
        if (zero >= 0) addPicture(images, "", data.mid(static_cast<unsigned>(zero) + 1));
    };
    // The front cover is added first so that it heads the list. The loop below skips it to avoid
    // adding it twice.
    const auto front = items.find("COVER ART (FRONT)");
    if (front != items.end()) addItem(front->second);
    for (const auto& item : items)
        if (item.first.startsWith("COVER ART (") && item.first != "COVER ART (FRONT)") addItem(item.second);
}

// ---------------------------------------------------------------------------------------------
// One file

struct Format {
    // Stays null for file types that inspect does not know, and read then writes no mdCodec.
    const char* codec = nullptr;
    int bitDepth = 0;       // 0: none (lossy)
    // A value of 0 or more overrides the properties' length; measureOggFlac is the only code that
    // sets it.
    int lengthMs = -1;      // -1: as the audio properties say
    // In kbit/s when set; -1 means the properties' bit rate is used.
    int bitRate = -1;
};

// Ogg FLAC streams that do not declare their sample count (ffmpeg writes them so) have no length in
// their properties: the last page's sample position gives it.
void measureOggFlac(TagLib::Ogg::FLAC::File* file, Format& format) {
    const TagLib::FLAC::Properties* properties = file->audioProperties();
    // Does nothing when the properties already give a length, or when there is no sample rate to
    // divide by.
    if (!properties || properties->lengthInMilliseconds() > 0 || properties->sampleRate() <= 0) return;
    const TagLib::Ogg::PageHeader* last = file->lastPageHeader();
    // A damaged page can claim any position: beyond a year of sound it is not a length.
    const long long kMostSamples = 366LL * 24 * 3600 * 768000;
    // The limit is 366 days at 768000 samples a second.
    if (!last || last->absoluteGranularPosition() <= 0 || last->absoluteGranularPosition() > kMostSamples) return;
    // The granule position counts samples, so 8820000 samples at 44100 Hz give 8820000 * 1000 /
    // 44100 = 200000 ms.
    const long long milliseconds = last->absoluteGranularPosition() * 1000 / properties->sampleRate();
    if (milliseconds <= 0 || milliseconds > 0x7FFFFFFF) return;
    format.lengthMs = static_cast<int>(milliseconds);
    // Whole-file bytes times 8 over milliseconds gives kbit/s. For example, 30000000 bytes over
    // 200000 ms give 1200, with tag and container bytes counted in.
    format.bitRate = static_cast<int>(file->length() * 8 / milliseconds);
}

// Tells the format apart, collects the format's own fields and, when `images` is given, its pictures.
Format inspect(TagLib::File* file, Fields& fields, std::vector<MetadataImage>* images) {
    Format format;
    // One branch runs, the first whose cast succeeds. Each branch collects only the tag types that
    // branch reads, and pictures only when images is not null.
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file)) {
        format.codec = "MP3";
        addId3v2Extras(mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag() : nullptr, fields);
        if (images && mpeg->hasID3v2Tag()) addId3v2Pictures(mpeg->ID3v2Tag(), *images);
    } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
        format.codec = "FLAC";
        if (flac->audioProperties()) format.bitDepth = flac->audioProperties()->bitsPerSample();
        addXiphExtras(flac->hasXiphComment() ? flac->xiphComment() : nullptr, fields);
        if (images) addFlacPictures(flac->pictureList(), *images);
    } else if (auto* oggFlac = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        format.codec = "FLAC";
        if (oggFlac->audioProperties()) format.bitDepth = oggFlac->audioProperties()->bitsPerSample();
        measureOggFlac(oggFlac, format);
        addXiphExtras(oggFlac->tag(), fields);
        if (images && oggFlac->tag()) addFlacPictures(oggFlac->tag()->pictureList(), *images);
    } else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        format.codec = "Vorbis";
        addXiphExtras(vorbis->tag(), fields);
        if (images && vorbis->tag()) addFlacPictures(vorbis->tag()->pictureList(), *images);
    } else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        format.codec = "Opus";
        addXiphExtras(opus->tag(), fields);
        if (images && opus->tag()) addFlacPictures(opus->tag()->pictureList(), *images);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
        const TagLib::MP4::Properties* properties = mp4->audioProperties();
        // Without properties the file is reported as AAC, with no bit depth.
        const bool alac = properties && properties->codec() == TagLib::MP4::Properties::ALAC;
        format.codec = alac ? "ALAC" : "AAC";
        if (alac) format.bitDepth = properties->bitsPerSample();
        addMp4Extras(mp4->tag(), fields);
        if (images) addMp4Pictures(mp4->tag(), *images);
    } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
        format.codec = "WMA";
        // Only lossless WMA gets a bit depth; lossy WMA keeps 0.
        const TagLib::ASF::Properties* properties = asf->audioProperties();
        if (properties && properties->codec() == TagLib::ASF::Properties::WMA9Lossless)
            format.bitDepth = properties->bitsPerSample();
        addAsfExtras(asf->tag(), fields);
        if (images) addAsfPictures(asf->tag(), *images);
    } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        format.codec = "PCM";
        if (wav->audioProperties()) format.bitDepth = wav->audioProperties()->bitsPerSample();
        addId3v2Extras(wav->hasID3v2Tag() ? wav->ID3v2Tag() : nullptr, fields);
        if (images && wav->hasID3v2Tag()) addId3v2Pictures(wav->ID3v2Tag(), *images);
    } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        format.codec = "AIFF";
        if (aiff->audioProperties()) format.bitDepth = aiff->audioProperties()->bitsPerSample();
        addId3v2Extras(aiff->hasID3v2Tag() ? aiff->tag() : nullptr, fields);
        if (images && aiff->hasID3v2Tag()) addId3v2Pictures(aiff->tag(), *images);
    } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
        format.codec = "APE";
        if (ape->audioProperties()) format.bitDepth = ape->audioProperties()->bitsPerSample();
        addApeExtras(ape->hasAPETag() ? ape->APETag() : nullptr, fields);
        if (images && ape->hasAPETag()) addApePictures(ape->APETag(), *images);
    } else if (auto* wavPack = dynamic_cast<TagLib::WavPack::File*>(file)) {
        format.codec = "WavPack";
        if (wavPack->audioProperties()) format.bitDepth = wavPack->audioProperties()->bitsPerSample();
        addApeExtras(wavPack->hasAPETag() ? wavPack->APETag() : nullptr, fields);
        if (images && wavPack->hasAPETag()) addApePictures(wavPack->APETag(), *images);
    } else if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(file)) {
        format.codec = "Musepack";
        addApeExtras(mpc->hasAPETag() ? mpc->APETag() : nullptr, fields);
        if (images && mpc->hasAPETag()) addApePictures(mpc->APETag(), *images);
    }
    return format;
}

void setFirst(MetadataMap& values, const char* column, const Fields& fields, std::initializer_list<const char*> keys) {
    // Writes the first value of the first key found, replacing any earlier value in the column.
    // Further values are ignored.
    if (const std::vector<std::string>* found = findField(fields, keys)) values[column] = found->front();
}

// A number and its total, from "3/12" or from a field of its own for the total.
void setNumberPair(MetadataMap& values, const char* column, const char* totalColumn, const Fields& fields,
                   std::initializer_list<const char*> keys, std::initializer_list<const char*> totalKeys) {
    // A separate total field replaces the total taken from "3/12". For example "3/12" with
    // TRACKTOTAL "14" gives 3 and 14.
    std::pair<unsigned long, unsigned long> number{0, 0};
    if (const std::vector<std::string>* found = findField(fields, keys)) number = numberPair(found->front());
    if (const std::vector<std::string>* total = findField(fields, totalKeys)) number.second = leadingNumber(total->front());
    // A number or total of 0, whether missing or unparsable, leaves its column unset.
    if (number.first) values[column] = toString(static_cast<long>(number.first));
    if (number.second) values[totalColumn] = toString(static_cast<long>(number.second));
}

// Opus files carry their gain as R128_TRACK_GAIN and R128_ALBUM_GAIN: a Q7.8 number of dB to
// reach -23 LUFS, which is 5 dB below the ReplayGain reference.
void setR128Gain(MetadataMap& values, const char* column, const Fields& fields, const char* key) {
    const std::vector<std::string>* found = findField(fields, {key});
    if (!found) return;
    char* end = nullptr;
    const long q78 = std::strtol(found->front().c_str(), &end, 10);
    // The whole text must be a decimal integer within the signed 16-bit range; otherwise no gain
    // is written.
    if (end == found->front().c_str() || *end != '\0' || q78 < -32768 || q78 > 32767) return;
    char gain[32];
    // Q7.8 means the value divided by 256 is in dB. For example -512 gives -2 dB, plus 5 is "3.00
    // dB".
    std::snprintf(gain, sizeof gain, "%.2f dB", q78 / 256.0 + 5.0);
    values[column] = gain;
}

void setFields(MetadataMap& values, const Fields& fields) {
    setFirst(values, "mdTitle", fields, {"TITLE"});
    setFirst(values, "mdAlbum", fields, {"ALBUM"});
    // Several artists, album artists, genres and composers: one display text, and the separate
    // values (from ARTISTS and the like where a tagger keeps them apart from its own display text).
    struct ListColumn {
        std::initializer_list<const char*> keys;
        const char* separateKey;
        const char* display;
        const char* separate;
    };
    // For each kind: the keys for the display text, the key of a separate list, and the two
    // columns. A null separate column means only the display text is written.
    const ListColumn kLists[] = {
        {{"ARTIST", "AUTHOR"}, "ARTISTS", "mdArtist", "mdArtists"},
        {{"ALBUMARTIST"}, "ALBUMARTISTS", "mdAlbumArtist", "mdAlbumArtists"},
        {{"GENRE"}, "GENRES", "mdGenre", "mdGenres"},
        {{"COMPOSER"}, nullptr, "mdComposer", nullptr},
    };
    for (const ListColumn& list : kLists) {
        const std::vector<std::string>* found = findField(fields, list.keys);
        if (found) values[list.display] = joined(*found, "; ");
        if (!list.separate) continue;
        const std::vector<std::string>* separate = findField(fields, {list.separateKey});
        // Without a separate list, the display values stand in for it, so a multi-valued ARTIST
        // fills mdArtists too.
        if (!separate) separate = found;
        // The separate values are joined with the ASCII unit separator, which does not occur in
        // normal text.
        if (separate) values[list.separate] = joined(*separate, "\x1F");
    }
    setNumberPair(values, "mdTrack", "mdTrackTotal", fields, {"TRACKNUMBER", "TRACK"}, {"TRACKTOTAL", "TOTALTRACKS"});
    setNumberPair(values, "mdDisc", "mdDiscTotal", fields, {"DISCNUMBER", "DISC", "PARTOFSET"}, {"DISCTOTAL", "TOTALDISCS"});
    setFirst(values, "mdOriginalDate", fields, {"ORIGINALDATE", "ORIGINALRELEASETIME", "ORIGINALYEAR", "ORIGINALRELEASEYEAR"});
    if (const std::vector<std::string>* compilation = findField(fields, {"COMPILATION", "ISCOMPILATION"}))
        if (isTrue(compilation->front())) values["mdCompilation"] = "1";
    setFirst(values, "mdArtistSort", fields, {"ARTISTSORT", "ARTISTSORTORDER"});
    setFirst(values, "mdAlbumArtistSort", fields, {"ALBUMARTISTSORT", "ALBUMARTISTSORTORDER"});
    setFirst(values, "mdAlbumSort", fields, {"ALBUMSORT", "ALBUMSORTORDER"});
    setFirst(values, "mdTitleSort", fields, {"TITLESORT", "TITLESORTORDER"});
    setFirst(values, "mdMbTrackId", fields, {"MUSICBRAINZTRACKID"});
    setFirst(values, "mdMbReleaseId", fields, {"MUSICBRAINZALBUMID"});
    setFirst(values, "mdMbReleaseGroupId", fields, {"MUSICBRAINZRELEASEGROUPID"});
    setFirst(values, "mdMbArtistId", fields, {"MUSICBRAINZARTISTID"});
    setFirst(values, "mdMbAlbumArtistId", fields, {"MUSICBRAINZALBUMARTISTID"});
    setFirst(values, "mdTrackGain", fields, {"REPLAYGAINTRACKGAIN"});
    // R128 gain fills mdTrackGain only when no ReplayGain track gain was set.
    if (!values.count("mdTrackGain")) setR128Gain(values, "mdTrackGain", fields, "R128TRACKGAIN");
    // Tests the field rather than the column, because mdAlbumGain from ReplayGain is written only
    // further down. The setFirst below then sets it whenever REPLAYGAINALBUMGAIN exists.
    if (!findField(fields, {"REPLAYGAINALBUMGAIN"})) setR128Gain(values, "mdAlbumGain", fields, "R128ALBUMGAIN");
    setFirst(values, "mdTrackPeak", fields, {"REPLAYGAINTRACKPEAK"});
    setFirst(values, "mdAlbumGain", fields, {"REPLAYGAINALBUMGAIN"});
    setFirst(values, "mdAlbumPeak", fields, {"REPLAYGAINALBUMPEAK"});
    setFirst(values, "mdComment", fields, {"COMMENT", "DESCRIPTION"});
    const std::vector<std::string>* lyrics = findField(fields, {"LYRICS", "UNSYNCEDLYRICS"});
    if (lyrics) values["mdLyrics"] = lyrics->front();
    // Explicit synced lyrics, including those built from SYLT, win. Otherwise plain lyrics that
    // hold LRC stamps fill both columns.
    if (const std::vector<std::string>* synced = findField(fields, {"SYNCEDLYRICS"}))
        values["mdSyncedLyrics"] = synced->front();
    else if (lyrics && looksTimed(lyrics->front()))
        values["mdSyncedLyrics"] = lyrics->front();
}
}  // namespace

const std::vector<std::string>& TagLibReader::columnNames() const {
    // Built once, on first call, and shared by every caller. It lists each column that read can
    // write.
    static const std::vector<std::string> kColumns = {
        "mdAlbum", "mdArtist", "mdBitRate", "mdChannels", "mdGenre", "mdLength", "mdSampleRate", "mdTitle",
        "mdTrack", "mdYear",
        "mdAlbumArtist", "mdCompilation", "mdTrackTotal", "mdDisc", "mdDiscTotal", "mdOriginalDate", "mdComposer",
        "mdArtistSort", "mdAlbumArtistSort", "mdAlbumSort", "mdTitleSort",
        "mdMbTrackId", "mdMbReleaseId", "mdMbReleaseGroupId", "mdMbArtistId", "mdMbAlbumArtistId",
        "mdTrackGain", "mdTrackPeak", "mdAlbumGain", "mdAlbumPeak",
        "mdCodec", "mdBitDepth", "mdLengthMs", "mdLyrics", "mdSyncedLyrics", "mdComment",
        "mdArtists", "mdAlbumArtists", "mdGenres"};
    return kColumns;
}

void TagLibReader::read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) const {
    try {
        // Read-only: a file opened for writing reports a write when closed, which a watched share
        // would take for a change, read again, and so on for ever.
        TagLib::FileStream stream(path.c_str(), true);
        // A file that cannot be opened leaves values and images unchanged.
        if (!stream.isOpen()) return;
        // Audio properties are read only when values are wanted; a pictures-only call skips that
        // work. Average asks TagLib for a moderate-accuracy reading of the properties.
        TagLib::FileRef file(&stream, values != nullptr, TagLib::AudioProperties::Average);
        if (file.isNull()) return;

        Fields fields;
        if (values) {
            // The generic property map goes in first, so its values win over the format extras
            // that inspect adds.
            for (const auto& property : file.file()->properties()) addField(fields, property.first, property.second);
        }
        // Runs even when values is null, since it also gathers the pictures; the fields it fills
        // are then unused.
        const Format format = inspect(file.file(), fields, images);
        // With no values wanted, the work ends after the pictures.
        if (!values) return;

        const TagLib::Tag* tag = file.tag();
        const bool tagged = tag && !tag->isEmpty();
        // Tag fields go before the fixed columns, so emplace below leaves a parsed track number in
        // place.
        setFields(*values, fields);
        if (tagged) {
            // Always present on a tagged file, 0 when the tag has none.
            values->emplace("mdTrack", "0");
            (*values)["mdYear"] = toString(static_cast<long>(tag->year()));
        }
        if (const TagLib::AudioProperties* properties = file.audioProperties()) {
            // A measured length, when present, also drives mdLength. For example 183456 ms gives
            // 183 seconds.
            const int lengthMs = format.lengthMs >= 0 ? format.lengthMs : properties->lengthInMilliseconds();
            (*values)["mdBitRate"] = toString(format.bitRate >= 0 ? format.bitRate : properties->bitrate());
            (*values)["mdChannels"] = toString(properties->channels());
            (*values)["mdLength"] = toString(format.lengthMs >= 0 ? lengthMs / 1000 : properties->lengthInSeconds());
            (*values)["mdLengthMs"] = toString(lengthMs);
            (*values)["mdSampleRate"] = toString(properties->sampleRate());
            if (format.bitDepth > 0) (*values)["mdBitDepth"] = toString(format.bitDepth);
        }
        // Set even without audio properties, since the codec comes from the file type alone.
        if (format.codec) (*values)["mdCodec"] = format.codec;
    } catch (const std::exception&) {
        // A file TagLib chokes on simply has no metadata.
    }
}
