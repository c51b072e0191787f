/*
 * Chooses the container and sample coding of an output file and gives them as one libsndfile
 * format number. The container comes from a format name or a path's extension, both resolved
 * through constant tables; chosenOutputFormat settles between the two, and outputFormat adds a
 * coding and, where it fits, the input's byte order. Lookups return pointers into one static
 * table, so they stay valid for the whole run and can be compared by address. Nothing here opens
 * an output file, and refusals are thrown as CliError.
 */
#include "formats.h"

#include "cli_error.h"

#include <sndfile.h>

#include <cctype>

namespace verinel::cli {

namespace {

// A last field of 0 leaves the coding open; any other value is the only coding the entry takes. It
// alone tells ogg from opus, which share a container.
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
// Extensions are lower case with their dot, as outputFormatByExtension compares them. Each format
// must be a name in kFormats, or the lookup gives null as for an unknown extension.
constexpr Extension kExtensions[] = {
    {".wav", "wav"},  {".w64", "w64"}, {".rf64", "rf64"}, {".aiff", "aiff"},
    {".aif", "aiff"}, {".caf", "caf"}, {".au", "au"},     {".flac", "flac"},
    {".ogg", "ogg"},  {".oga", "ogg"}, {".opus", "opus"}, {".mp3", "mp3"},
};

// Subtype for a container when the input's one does not fit it.
int fallbackSubtype(int container) {
    switch (container) {
        case SF_FORMAT_FLAC:
            // FLAC holds integer samples only, so float would be refused.
            return SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_FLOAT;
    }
}

// A lossy coding (Vorbis, Opus, MPEG audio) has no sample format of its own for another format to
// keep, even where a container could carry the coded stream (WAV holding MPEG).
bool isLossyCoding(int subtype) {
    switch (subtype) {
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Written by hand: a change to kFormats must be repeated here.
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
    // Only the last path component counts, so a dot in a directory name is not taken for an
    // extension.
    const std::string_view fileName = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    // A leading dot marks a hidden file: ".wav" has no extension, while "take.WAV" goes on as
    // ".wav".
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string extension(fileName.substr(dot));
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
    // An open coding is probed as 16-bit PCM, because the check needs a coding as well as a
    // container.
    info.format = format.container | (format.fixedSubtype != 0 ? format.fixedSubtype : SF_FORMAT_PCM_16);
    return sf_format_check(&info) != 0;
}

std::string subtypeName(int subtype) {
    switch (subtype) {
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

bool formatWorks(int format, int sampleRate, int channels) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) != 0;
}

// Takes a bare subtype or a full format, since the mask drops container and byte order.
bool isFloatSubtype(int format) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

const OutputFormat& chosenOutputFormat(std::string_view outputPath, const OutputFormat* named) {
    const OutputFormat* byExtension = outputFormatByExtension(outputPath);
    if (named != nullptr) {
        // Compared by address, so `named` must point into kFormats; a copy would count as a
        // contradiction. "take.ogg" with opus is refused although both are Ogg containers; an
        // unknown extension contradicts nothing.
        if (byExtension != nullptr && byExtension != named) {
            throw CliError("--format " + std::string(named->name) + " contradicts the name " +
                           inQuotes(outputPath) + ", a " + byExtension->name + " file by its extension");
        }
        return *named;
    }
    if (byExtension == nullptr) {
        throw CliError("cannot tell the format of OUTPUT " + inQuotes(outputPath) +
                       " from its extension; name it with one of " + std::string(knownExtensions()) +
                       ", or give --format");
    }
    if (!outputFormatWritable(*byExtension)) {
        throw CliError("this libsndfile cannot write " + std::string(byExtension->name) + " files, as " +
                       inQuotes(outputPath) + " asks by its extension");
    }
    return *byExtension;
}

int outputFormat(const OutputFormat& chosen, std::optional<int> subtype, int inputFormat, int sampleRate,
                 int channels) {
    const int container = chosen.container;
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    // Byte order carries over only within the same container; 0 leaves it to the container's
    // default.
    const int endianness =
        (inputFormat & SF_FORMAT_TYPEMASK) == container ? inputFormat & SF_FORMAT_ENDMASK : 0;
    const std::string where = " at " + std::to_string(sampleRate) + " Hz with " + std::to_string(channels) +
                              (channels == 1 ? " channel" : " channels");
    if (subtype) {
        const int format = container | *subtype;
        if (chosen.fixedSubtype == 0 || chosen.fixedSubtype == *subtype) {
            // The input's byte order is a preference: if the check refuses it, the same coding is
            // tried without it.
            if (formatWorks(format | endianness, sampleRate, channels)) return format | endianness;
            if (formatWorks(format, sampleRate, channels)) return format;
            // 8-bit WAV is unsigned.
            if (*subtype == SF_FORMAT_PCM_S8 &&
                formatWorks(container | SF_FORMAT_PCM_U8, sampleRate, channels)) {
                return container | SF_FORMAT_PCM_U8;
            }
        }
        // Rate and channels are named only if an ordinary coding fails with them too. Float in
        // mono FLAC at 48000 Hz blames the subtype alone; 9 channels, past FLAC's limit of 8, adds
        // them.
        throw CliError(
            "the format " + std::string(chosen.name) + " cannot hold --subtype " + subtypeName(*subtype) +
            " samples" +
            (formatWorks(container | (chosen.fixedSubtype != 0 ? chosen.fixedSubtype : SF_FORMAT_PCM_16),
                         sampleRate, channels)
                 ? ""
                 : where));
    }
    if (chosen.fixedSubtype != 0) {
        if (formatWorks(container | chosen.fixedSubtype, sampleRate, channels))
            return container | chosen.fixedSubtype;
        throw CliError("cannot write " + std::string(chosen.name) + where + "; choose another format");
    }
    const int keptSubtype = isLossyCoding(inputSubtype) ? fallbackSubtype(container) : inputSubtype;
    // First match wins, from closest to the input to most widely accepted. A float WAV going to
    // FLAC fails the first two and gets PCM_24 from the third; a 16-bit one keeps PCM_16.
    for (int format : {container | keptSubtype | endianness, container | keptSubtype,
                       container | fallbackSubtype(container), container | SF_FORMAT_PCM_24,
                       container | SF_FORMAT_PCM_16}) {
        if (formatWorks(format, sampleRate, channels)) return format;
    }
    throw CliError("cannot write " + std::string(chosen.name) + where + "; choose another format");
}

}  // namespace verinel::cli
