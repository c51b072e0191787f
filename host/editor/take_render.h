// The take the editor holds, read whole into memory, and one render of it: aligned as the CLI renders a
// file, with the edited notes as the guide (the rule of --guide in 64-frame sub-blocks, each note's cents
// through "ref"), the first channel's meters read every 2.5 ms and its notes segmented as --notes-out does.
#pragma once

#include "session_file.h"

#include <module_library.h>
#include <note_segments.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace verinel::editor {

struct TakeAudio {
    std::string path;  // absolute
    int sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    int fileFormat = 0;              // SF_FORMAT_* of the file, for the output's sample format
    std::vector<float> interleaved;  // frames * channels
};

// Reads a take (a regular file) whole; throws CliError naming the problem.
TakeAudio readTake(const std::string& path);

// A render stopped because the program is stopping.
class RenderCancelled : public std::runtime_error {
public:
    RenderCancelled() : std::runtime_error("the render was stopped") {}
};

struct TakeRender {
    Settings settings{};                   // as the modules held them
    std::vector<EditorNote> guide;         // the notes it was guided by
    std::vector<float> audio;              // interleaved, as many frames as the take
    std::vector<notes::NotePoint> points;  // first channel, every notes::kNotePointHopSeconds, times > 0
    notes::NoteTracks tracks;
    std::vector<std::string> warnings;
};

// Renders the take with the settings; with notes, guided by them (sorted by onset; a note that overlaps the
// next ends where it starts). Stops with RenderCancelled when *cancel becomes true. Throws CliError when
// the modules cannot be made (the sample rate, the memory).
TakeRender renderTake(const TakeAudio& take, const korvex::host::ModuleLibrary& library,
                      const Settings& settings, const std::vector<EditorNote>& notes,
                      const std::atomic<bool>& cancel);

// The accidentals of the key and scale of settings.
notes::Accidentals accidentalsOf(const Settings& settings);

}  // namespace verinel::editor
