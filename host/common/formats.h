// Output file formats: the names of --format and the file-name extensions that choose them, and the
// libsndfile format an output gets from its name and its input. Shared by the verinel CLI and the
// Python extension, so that both write a file in the same format.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace verinel::cli {

struct OutputFormat {
    const char* name;       // --format NAME
    const char* extension;  // the one an output named after the format gets, with its dot
    int container;          // SF_FORMAT_* major type
    int fixedSubtype;       // SF_FORMAT_* subtype the format always has (Vorbis, Opus, MP3), else 0
};

// Every format, in the order --help lists them.
std::string_view outputFormatNames();  // "wav, w64, ..."
// The format of --format NAME; nothing for an unknown name.
const OutputFormat* outputFormatByName(std::string_view name);
// The format a file name's extension picks (any case: .wav, .flac, .ogg/.oga, .opus, .aiff/.aif,
// .caf, .w64, .rf64, .au, .mp3); nothing for another extension or none.
const OutputFormat* outputFormatByExtension(std::string_view path);
// ".wav, .flac, ..." for messages.
std::string_view knownExtensions();
// Whether libsndfile here can write the format at all (Opus and MP3 depend on its build).
bool outputFormatWritable(const OutputFormat& format);

// "pcm16" for SF_FORMAT_PCM_16: the --subtype name of a subtype, or "subtype N".
std::string subtypeName(int subtype);

// Whether libsndfile writes the SF_FORMAT_* code at the rate with the channels.
bool formatWorks(int format, int sampleRate, int channels);
// Whether the SF_FORMAT_* code holds float or double samples.
bool isFloatSubtype(int format);

// The format of an output named outputPath: the one --format names (named, which must agree with a
// known extension), else the one its extension picks. Throws CliError for an unknown or contradicting
// extension, or a format this libsndfile cannot write.
const OutputFormat& chosenOutputFormat(std::string_view outputPath, const OutputFormat* named);

// The SF_FORMAT_* code an output of the chosen format gets for an input of inputFormat: the input's
// sample format, and its byte order when the container is the input's, where the format holds
// them, else float (24-bit in FLAC), 24-bit or 16-bit; for a lossy input (Vorbis, Opus, MP3),
// which has no sample format to keep, float (24-bit in FLAC); a fixed-subtype format (Vorbis,
// Opus, MP3) its own; the subtype given when there is one. Throws CliError when nothing fits.
int outputFormat(const OutputFormat& chosen, std::optional<int> subtype, int inputFormat, int sampleRate,
                 int channels);

}  // namespace verinel::cli
