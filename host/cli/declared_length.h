// The frames an audio file's header promises, read from the header itself: libsndfile reports a
// truncated WAV or AIFF file as long as the samples it holds, so a file cut short goes unnoticed
// by its frame count alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace verinel::cli {

// The frames the header of the WAV (RIFF, RF64) or AIFF (AIFF, AIFC) file at path promises;
// nothing for other formats, for a size left open by a writer that could not seek back
// (0 or 0xFFFFFFFF), for compressed WAV data, or when the file cannot be read.
std::optional<std::int64_t> declaredFrames(const std::string& path);

}  // namespace verinel::cli
