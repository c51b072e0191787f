/*
 * Maps format names and file extensions to libsndfile format codes. An extension is first turned
 * into a format name and then looked up in the one table of formats, so aliases such as .aif and
 * .aiff reach the same entry. The pointers handed out refer to static tables and stay valid for
 * the whole run.
 */
#include "formats.h"

#include <sndfile.h>

#include <cctype>

namespace verinel::cli {

namespace {

// Ogg and Opus share a container and differ only in the fixed subtype; 0 leaves the subtype open.
constexpr OutputFormat kFormats[] = {
    {"wav", ".wav", SF_FORMAT_WAV, 0},
    {"w64", ".w64", SF_FORMAT_W64, 0},
    {"rf64", ".rf64", SF_FORMAT_RF64, 0},
    {"aiff", ".aiff", SF_FORMAT_AIFF, 0},
    {"caf", ".caf", SF_FORMAT_CAF, 0},
    {"au", ".au", SF_FORMAT_AU, 0},
    {"flac", ".flac", SF_FORMAT_FLAC, 0},
    {"ogg", ".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", ".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {"mp3", ".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
};

struct Extension {
    const char* extension;
    const char* format;
};
// Each format here must match a name in kFormats, or the extension counts as unknown.
constexpr Extension kExtensions[] = {
    {".wav", "wav"},  {".w64", "w64"}, {".rf64", "rf64"}, {".aiff", "aiff"},
    {".aif", "aiff"}, {".caf", "caf"}, {".au", "au"},     {".flac", "flac"},
    {".ogg", "ogg"},  {".oga", "ogg"}, {".opus", "opus"}, {".mp3", "mp3"},
};

}  // namespace

// Written out by hand, so a format added to kFormats has to be added here too, and its extensions
// to knownExtensions.
std::string_view outputFormatNames() { return "wav, w64, rf64, aiff, caf, au, flac, ogg, opus, mp3"; }

std::string_view knownExtensions() {
    return ".wav, .w64, .rf64, .aiff, .aif, .caf, .au, .flac, .ogg, .oga, .opus, .mp3";
}

const OutputFormat* outputFormatByName(std::string_view name) {
    for (const OutputFormat& format : kFormats) {
        if (name == format.name) return &format;
    }
    return nullptr;
}

const OutputFormat* outputFormatByExtension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // Only the last path component counts, so the dot in "mix.wav/take" is no extension.
    const std::string_view fileName = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    // A leading dot marks a hidden file: ".wav" alone has no extension.
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string extension(fileName.substr(dot));
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Extension& known : kExtensions) {
        if (extension == known.extension) return outputFormatByName(known.format);
    }
    return nullptr;
}

bool outputFormatWritable(const OutputFormat& format) {
    // Opus takes only a few rates; 48000 Hz is one of them and every other format's too.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    // 16-bit PCM stands in where the subtype is open, because the check needs a complete format
    // code.
    info.format = format.container | (format.fixedSubtype != 0 ? format.fixedSubtype : SF_FORMAT_PCM_16);
    return sf_format_check(&info) != 0;
}

std::string subtypeName(int subtype) {
    switch (subtype) {
        // Signed and unsigned 8-bit share one name, so the name alone does not give back the code.
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return "pcm8";
        case SF_FORMAT_PCM_16:
            return "pcm16";
        case SF_FORMAT_PCM_24:
            return "pcm24";
        case SF_FORMAT_PCM_32:
            return "pcm32";
        case SF_FORMAT_FLOAT:
            return "float";
        case SF_FORMAT_DOUBLE:
            return "double";
        case SF_FORMAT_VORBIS:
            return "vorbis";
        case SF_FORMAT_OPUS:
            return "opus";
        case SF_FORMAT_MPEG_LAYER_III:
            return "mp3";
        default:
            return "subtype " + std::to_string(subtype);
    }
}

}  // namespace verinel::cli
