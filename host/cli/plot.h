// The pitch graph of --plot (a piano roll of the detected, target and corrected note over the
// input's waveform envelope) and the table of its points written by --plot-data.
#pragma once

#include <guide_notes.h>
#include <note_segments.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace verinel::cli {

// The plot reads the first channel's meters every 2.5 ms of the module's stream, or less often
// on long inputs (a multiple of 2.5 ms, so that the plot's readings are among those of --notes-out):
// at most this many times per pixel column.
inline constexpr double kPlotHopSeconds = 0.0025;
inline constexpr int kPointsPerColumn = 4;
inline constexpr int kPlotWidthPx = 1600;
inline constexpr int kPlotHeightPx = 900;

enum class PlotFormat { Png, Svg };

// By the extension, case-insensitive: ".png" or ".svg"; nothing for any other name.
std::optional<PlotFormat> plotFormatForPath(std::string_view path);

// The meters read after the module has processed the stream up to `frame`.
struct PlotPoint {
    std::int64_t frame;   // on OUTPUT's time axis, like the --meters rows
    float detectedNote;   // MIDI note, -1 when unvoiced
    float targetNote;     // MIDI note, -1 before the first target
    float correctedNote;  // MIDI note, -1 when unvoiced
};

// Per pixel column of the time axis, the lowest and highest sample of INPUT's first channel.
class WaveformEnvelope {
public:
    WaveformEnvelope() = default;
    WaveformEnvelope(int columns, std::int64_t totalFrames);

    // Adds count samples taken every stride floats from samples, the first being input frame
    // firstFrame. Allocates nothing.
    void add(const float* samples, std::int64_t count, int stride, std::int64_t firstFrame);

    int columns() const { return static_cast<int>(lowest_.size()); }
    // Whether any sample fell into the column.
    bool covered(int column) const { return lowest_[column] <= highest_[column]; }
    float lowest(int column) const { return lowest_[column]; }
    float highest(int column) const { return highest_[column]; }

private:
    std::int64_t totalFrames_ = 0;
    std::vector<float> lowest_;
    std::vector<float> highest_;
};

struct PlotInput {
    std::string fileName;  // INPUT's name without its directory, for the title
    int sampleRate = 0;
    std::int64_t frames = 0;  // length of OUTPUT (and of INPUT)
    std::int64_t hopFrames = 1;
    int key = 0;    // pitch class of the tonic, as the module holds it
    int scale = 0;  // 0..5
    float transposeSemitones = 0.0f;
    float speedSeconds = 0.0f;
    float amount = 0.0f;
    std::vector<PlotPoint> points;  // in time order
    WaveformEnvelope envelope;
    // The sung notes written by --notes-out, drawn as named bars; empty without it.
    std::vector<notes::Note> notes;
    // The notes of --guide, drawn as a fourth line; empty without it.
    std::vector<guide::GuideNote> guide;
};

// Pixel columns of the time axis: the envelope's column count.
int plotColumns();

// Frames of the stream between two readings of the meters, for an input of so many frames.
std::int64_t plotHopFrames(int sampleRate, std::int64_t frames);

// The whole PNG or SVG file. Throws CliError when cairo fails.
std::string drawPlot(const PlotInput& input, PlotFormat format);

// Frees what cairo and fontconfig keep for the rest of the process once a plot was drawn, so that
// leak checkers see a clean exit. Call only when no drawing can start any more.
void releaseDrawingCaches();

// A header row, then one row per point: its time and notes as in --meters, and where it was drawn
// (x in pixels; each y empty where that curve has a gap).
std::string plotDataCsv(const PlotInput& input);

}  // namespace verinel::cli
