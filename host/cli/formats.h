// Output file formats: the names of --format and the file-name extensions that choose them.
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

}  // namespace verinel::cli
