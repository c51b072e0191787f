/*
 * Draws the pitch page for one input as PNG or SVG bytes, or as a CSV holding the same pixel
 * positions. drawPlot makes a cairo surface and hands it to drawPage, which paints header, grids,
 * curves, guide and waveform in a fixed order, later parts over earlier ones. Layout derives the
 * note axis and the frame-to-pixel mapping from the input alone, so drawPlot and plotDataCsv agree
 * on coordinates. The waveform comes from a WaveformEnvelope, which must have been fed samples
 * through add before drawing. Cairo failures surface as CliError. releaseDrawingCaches belongs
 * after the last drawing.
 */
#include "plot.h"

#include "cli_error.h"
#include "names.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <note_spelling.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace verinel::cli {

namespace {

// Page layout in pixels.
constexpr double kLeftPx = 92.0;
constexpr double kRightPx = 28.0;
constexpr double kAreaWidthPx = kPlotWidthPx - kLeftPx - kRightPx;
// The note panel is 592 px high, from 84 to 676, and Layout divides this height evenly among the
// rows.
constexpr double kNotesTopPx = 84.0;
constexpr double kNotesBottomPx = 676.0;
constexpr double kWaveTopPx = 700.0;
constexpr double kWaveBottomPx = 830.0;
constexpr double kTimeLabelBaselinePx = 852.0;
constexpr double kTimeTitleBaselinePx = 884.0;

// The notes axis: the voice's range with this margin, at least this many semitones, or the
// default range when nothing is voiced.
constexpr int kRangeMarginSemitones = 2;
// Measured from the lowest to the highest row, so a span of 12 shows 13 rows.
constexpr int kMinimumSpanSemitones = 12;
constexpr int kDefaultLowNote = 48;   // C3
constexpr int kDefaultHighNote = 72;  // C5
constexpr int kHighestNote = 127;

constexpr const char* kFontFamily = "sans-serif";

// Set by drawPlot before its first cairo call, so that releaseDrawingCaches does nothing in a run
// that drew no plot. Atomic because plots may be drawn from several threads.
std::atomic<bool> gPlotDrawn{false};

// Components run from 0 to 1, as cairo_set_source_rgba expects; alpha may be left out for an
// opaque colour.
struct Colour {
    double red, green, blue, alpha = 1.0;
};

// Curves in colours that stay apart for colour-blind readers.
constexpr Colour kDetectedColour{0.835, 0.369, 0.0};      // vermillion
// The alpha of 0.3 lets the note grid show through the wide bars, which are painted before the
// curves.
constexpr Colour kTargetColour{0.0, 0.447, 0.698, 0.3};   // blue, translucent bars
constexpr Colour kCorrectedColour{0.0, 0.620, 0.451};     // bluish green
constexpr Colour kNoteBarColour{0.835, 0.369, 0.0, 0.8};  // the detected curve's, for the sung notes
constexpr Colour kGuideColour{0.8, 0.475, 0.655};         // reddish purple, the guide's notes
constexpr Colour kTextColour{0.15, 0.15, 0.15};
constexpr Colour kFaintTextColour{0.6, 0.6, 0.6};
constexpr Colour kScaleLineColour{0.78, 0.78, 0.78};
constexpr Colour kTonicLineColour{0.6, 0.6, 0.6};
constexpr Colour kOtherLineColour{0.91, 0.91, 0.91};
constexpr Colour kOtherRowColour{0.96, 0.96, 0.96};
constexpr Colour kTimeGridColour{0.86, 0.86, 0.86};
constexpr Colour kFrameColour{0.45, 0.45, 0.45};
constexpr Colour kWaveColour{0.29, 0.35, 0.42};
constexpr Colour kWaveBackgroundColour{0.98, 0.98, 0.98};

constexpr double kDetectedWidthPx = 1.75;
constexpr double kCorrectedWidthPx = 2.5;
constexpr double kGuideWidthPx = 1.5;
constexpr double kGuideDashPx[2] = {7.0, 4.0};

// A NaN, infinite or negative note means there is nothing to draw at that point. Note 0 is a valid
// pitch and is shown.
bool shown(float note) { return std::isfinite(note) && note >= 0.0f; }

// Where notes and times land on the page.
class Layout {
public:
    // Takes the range of the voiced points and the guide, adds the margin, widens it to the
    // minimum span and shifts it into 0 to 127. A lone note 60 gives 58 to 62, is 8 semitones
    // short, and becomes 54 to 66. At least one frame is assumed, so that x() never divides by
    // zero.
    explicit Layout(const PlotInput& input) : frames_(std::max<std::int64_t>(input.frames, 1)) {
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -lowest;
        for (const PlotPoint& point : input.points) {
            // Target and corrected values of an unvoiced point do not stretch the axis, even when
            // they hold a valid note.
            if (!shown(point.detectedNote)) continue;
            for (float note : {point.detectedNote, point.correctedNote, point.targetNote}) {
                if (!shown(note)) continue;
                lowest = std::min(lowest, std::min(note, static_cast<float>(kHighestNote)));
                highest = std::max(highest, std::min(note, static_cast<float>(kHighestNote)));
            }
        }
        // Decided before the guide is added, so a guide over a silent take sets the axis while the
        // page still says that nothing is voiced. With no note found, lowest stays at plus
        // infinity and highest at minus infinity, and the comparison fails.
        anyVoiced_ = lowest <= highest;
        // The guide's notes are on the axis too, voiced or not.
        for (const guide::GuideNote& note : input.guide) {
            const float midiNote =
                std::min(static_cast<float>(note.midiNote), static_cast<float>(kHighestNote));
            lowest = std::min(lowest, midiNote);
            highest = std::max(highest, midiNote);
        }
        if (lowest <= highest) {
            lowNote_ = static_cast<int>(std::floor(lowest)) - kRangeMarginSemitones;
            highNote_ = static_cast<int>(std::ceil(highest)) + kRangeMarginSemitones;
            const int missing = kMinimumSpanSemitones - (highNote_ - lowNote_);
            if (missing > 0) {
                // An odd shortage puts the extra semitone on top: 58 to 63 lacks 7, so 3 go below
                // and 4 above, giving 55 to 67.
                lowNote_ -= missing / 2;
                highNote_ += missing - missing / 2;
            }
            // Shifts the range up instead of cutting it, which keeps the minimum span: -6 to 6
            // becomes 0 to 12.
            if (lowNote_ < 0) {
                highNote_ -= lowNote_;
                lowNote_ = 0;
            }
            // The same shift downwards: 121 to 133 becomes 115 to 127. The low end stops at 0, so
            // a range too wide to shift is cut.
            if (highNote_ > kHighestNote) {
                lowNote_ = std::max(0, lowNote_ - (highNote_ - kHighestNote));
                highNote_ = kHighestNote;
            }
        }
        // The range includes both end notes, hence the added one. The default range of 48 to 72
        // has 25 rows of 23.68 px.
        rowPx_ = (kNotesBottomPx - kNotesTopPx) / (highNote_ - lowNote_ + 1);
    }

    bool anyVoiced() const { return anyVoiced_; }
    int lowNote() const { return lowNote_; }
    int highNote() const { return highNote_; }
    double rowPx() const { return rowPx_; }
    // Frame 0 lands on the left edge of the panel and the total frame count on its right edge.
    double x(std::int64_t frame) const {
        return kLeftPx + kAreaWidthPx * static_cast<double>(frame) / static_cast<double>(frames_);
    }
    // The centre of the note's row; fractional notes fall between rows.
    double y(double note) const { return kNotesTopPx + (highNote_ + 0.5 - note) * rowPx_; }

private:
    std::int64_t frames_;
    bool anyVoiced_ = false;
    int lowNote_ = kDefaultLowNote;
    int highNote_ = kDefaultHighNote;
    double rowPx_ = 0.0;
};

bool inScale(int note, int key, int scale) {
    // The remainder of a negative number is negative in C++, so 12 is added before the second one:
    // note 2 in key 9 gives -7, then degree 5. Bit 5 of the scale's mask then tells whether the
    // note belongs.
    const int degree = ((note - key) % 12 + 12) % 12;
    return (face::kScales[scale].mask >> degree & 1u) != 0;
}

// Lets a unique_ptr release the surface, also when checkStatus throws halfway through a drawing.
// ContextCloser does the same for contexts.
struct SurfaceCloser {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextCloser {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceCloser>;
using ContextPtr = std::unique_ptr<cairo_t, ContextCloser>;

// Cairo's stream writer for both formats; closure must point to the std::string that collects the
// bytes. An exception must not pass through cairo's C code, so a failed append becomes a write
// error, which drawPlot later finds with checkStatus.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

// Cairo's drawing calls return no error; the first failure stays recorded in the context or
// surface. One check after a whole series of calls is therefore enough.
void checkStatus(cairo_status_t status) {
    if (status != CAIRO_STATUS_SUCCESS) {
        throw CliError(std::string("cannot draw the plot: ") + cairo_status_to_string(status));
    }
}

// A thin wrapper over a borrowed context, which must outlive it. Colour, font, line width, cap and
// dash are cairo state and stay in force until something changes them, so a drawing function sets
// what it needs instead of relying on the one before.
class Painter {
public:
    explicit Painter(cairo_t* context) : cr_(context) {}

    void colour(const Colour& c) { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }

    void font(double sizePx, bool bold = false) {
        cairo_select_font_face(cr_, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, sizePx);
    }

    // Measures with the font set last, so font() has to come first. The advance is used rather
    // than the inked width, so side bearings and trailing spaces count too.
    double textWidth(const std::string& text) {
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        return extents.x_advance;
    }

    // align: 0 left, 0.5 centred, 1 right of x.
    void text(const std::string& text, double x, double baseline, double align = 0.0) {
        cairo_move_to(cr_, x - align * textWidth(text), baseline);
        cairo_show_text(cr_, text.c_str());
    }

    // Strokes the whole current path and then clears it, so no unfinished path may be pending when
    // this is called. The line cap and dash in force apply here as well.
    void line(double x0, double y0, double x1, double y1, double widthPx) {
        cairo_set_line_width(cr_, widthPx);
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
        cairo_stroke(cr_);
    }

    void rectangle(double x, double y, double width, double height) {
        cairo_rectangle(cr_, x, y, width, height);
        cairo_fill(cr_);
    }

    cairo_t* context() const { return cr_; }

private:
    cairo_t* cr_;
};

// A spacing of the time ticks that gives at most about 16 of them.
double tickSeconds(double durationSeconds) {
    constexpr double kSteps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5,  1,    2,
                                 5,     10,    15,    30,   60,   120,  300, 600, 900,  1800, 3600, 7200};
    // The steps rise, so the first that fits is the finest. For 180 s, a step of 10 would give 18
    // intervals and is passed over, and 15 gives 12. Durations above 115200 s, which is 16 times
    // 7200, fall through to the four-hour step.
    for (double step : kSteps) {
        if (durationSeconds / step <= 16.0) return step;
    }
    return 14400.0;
}

// Minutes are not carried into hours: 3725 s reads 62:05. In the other form %g drops trailing
// zeros, so 0.50 reads 0.5.
std::string timeLabel(double seconds, bool minutes) {
    char text[32];
    if (minutes) {
        const long whole = std::lround(seconds);
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%g", seconds);
    }
    return text;
}

std::string formatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void drawHeader(Painter& paint, const PlotInput& input) {
    paint.colour(kTextColour);
    paint.font(22.0, true);
    paint.text(input.fileName + "  \xc2\xb7  key " + notes::keyNameFor(input.key, input.scale) + ", " +
                   scaleName(input.scale),
               kLeftPx, 34.0);
    paint.colour(kFaintTextColour);
    paint.font(14.0);
    // The sample rate is raised to at least 1 to avoid dividing by zero. 512 frames at 44100 Hz
    // come out as 11.6 ms.
    const double hopMilliseconds =
        1000.0 * static_cast<double>(input.hopFrames) / std::max(input.sampleRate, 1);
    char hop[32];
    std::snprintf(hop, sizeof hop, "%.3g", hopMilliseconds);
    paint.text(std::string("notes every ") + hop + " ms;  speed " + formatNumber(input.speedSeconds) +
                   " s,  amount " + formatNumber(input.amount) + ",  transpose " +
                   formatNumber(input.transposeSemitones) + ";  gaps: unvoiced",
               kLeftPx, 60.0);

    // Legend, right-aligned over the panel.
    struct Entry {
        const char* label;
        Colour colour;
        double widthPx;
    };
    const Entry entries[] = {{"detected", kDetectedColour, 3.0},
                             {"target", kTargetColour, 10.0},
                             {"corrected", kCorrectedColour, 3.0}};
    paint.font(15.0);
    constexpr double kSamplePx = 30.0;
    constexpr double kGapPx = 26.0;
    // The legend is laid out from right to left: x is the right edge still free, and each entry
    // takes its label, 8 px, its sample and a gap. Walking the array backwards makes the entries
    // read in array order, with the guide and the sung notes further left when present.
    double x = kPlotWidthPx - kRightPx;
    for (int i = 2; i >= 0; --i) {
        const Entry& entry = entries[i];
        x -= paint.textWidth(entry.label);
        paint.colour(kTextColour);
        paint.text(entry.label, x, 40.0);
        x -= 8.0 + kSamplePx;
        paint.colour(entry.colour);
        // A butt cap keeps each sample exactly 30 px long; other caps would extend it by half the
        // line width at both ends, most visibly on the 10 px target sample.
        cairo_set_line_cap(paint.context(), CAIRO_LINE_CAP_BUTT);
        paint.line(x, 35.0, x + kSamplePx, 35.0, entry.widthPx);
        x -= kGapPx;
    }
    if (!input.guide.empty()) {
        const char* label = "guide";
        x -= paint.textWidth(label);
        paint.colour(kTextColour);
        paint.text(label, x, 40.0);
        x -= 8.0 + kSamplePx;
        paint.colour(kGuideColour);
        cairo_set_dash(paint.context(), kGuideDashPx, 2, 0.0);
        paint.line(x, 35.0, x + kSamplePx, 35.0, kGuideWidthPx);
        // The dash stays set on the context, so without this reset the grid lines drawn next would
        // be dashed as well.
        cairo_set_dash(paint.context(), nullptr, 0, 0.0);
        x -= kGapPx;
    }
    if (!input.notes.empty()) {
        const char* label = "sung notes";
        x -= paint.textWidth(label);
        paint.colour(kTextColour);
        paint.text(label, x, 40.0);
        x -= 8.0 + kSamplePx;
        paint.colour(kNoteBarColour);
        cairo_set_line_width(paint.context(), 1.0);
        cairo_rectangle(paint.context(), x, 30.0, kSamplePx, 10.0);
        cairo_stroke(paint.context());
    }
}

void drawNoteGrid(Painter& paint, const Layout& layout, const PlotInput& input) {
    const double row = layout.rowPx();
    const notes::Accidentals accidentals = notes::accidentalsFor(input.key, input.scale);
    for (int note = layout.lowNote(); note <= layout.highNote(); ++note) {
        const bool member = inScale(note, input.key, input.scale);
        const bool tonic = ((note - input.key) % 12 + 12) % 12 == 0;
        const double y = layout.y(note);
        // The tint goes down before the line, which would otherwise be covered by it. It spans
        // half a row to either side of the note's centre.
        if (!member) {
            paint.colour(kOtherRowColour);
            paint.rectangle(kLeftPx, y - 0.5 * row, kAreaWidthPx, row);
        }
        paint.colour(tonic ? kTonicLineColour : member ? kScaleLineColour : kOtherLineColour);
        paint.line(kLeftPx, y, kLeftPx + kAreaWidthPx, y, tonic ? 1.5 : 1.0);

        // Names of the scale's notes, fainter ones of the others where there is room.
        if (!(tonic || (member && row >= 9.0) || row >= 14.0)) continue;
        // Font size follows the row height within 9 to 13. With 592 px, up to 42 rows leave 14 px
        // or more and every row is named; from 43 to 65 rows only the scale's notes are, and
        // beyond that just the tonics.
        paint.font(std::clamp(row * 0.85, 9.0, 13.0), tonic);
        paint.colour(member ? kTextColour : kFaintTextColour);
        paint.text(notes::midiNoteName(note, accidentals), kLeftPx - 8.0, y + 4.0, 1.0);
    }
}

void drawTimeGrid(Painter& paint, const PlotInput& input) {
    // An unusable sample rate counts as zero duration, which leaves a single tick at the left
    // edge.
    const double duration = input.sampleRate > 0 ? static_cast<double>(input.frames) / input.sampleRate : 0.0;
    const double step = tickSeconds(duration);
    const bool minutes = step >= 60.0;
    paint.font(13.0);
    for (int tick = 0;; ++tick) {
        // Multiplying instead of adding up steps keeps rounding errors from growing along the
        // axis. The small tolerance below keeps a tick that falls on the very end, since a product
        // can land just above the duration.
        const double seconds = tick * step;
        if (seconds > duration * (1.0 + 1e-9) || (duration <= 0.0 && tick > 0)) break;
        const double x = duration > 0.0 ? kLeftPx + kAreaWidthPx * seconds / duration : kLeftPx;
        paint.colour(kTimeGridColour);
        paint.line(x, kNotesTopPx, x, kNotesBottomPx, 1.0);
        paint.line(x, kWaveTopPx, x, kWaveBottomPx, 1.0);
        paint.colour(kTextColour);
        paint.line(x, kWaveBottomPx, x, kWaveBottomPx + 5.0, 1.0);
        paint.text(timeLabel(seconds, minutes), x, kTimeLabelBaselinePx, 0.5);
    }
    paint.font(14.0);
    paint.text(minutes ? "time (min:s)" : "time (s)", kLeftPx + 0.5 * kAreaWidthPx, kTimeTitleBaselinePx,
               0.5);
}

// One polyline per voiced run; a run of one point becomes a dot.
void drawCurve(Painter& paint, const Layout& layout, const std::vector<PlotPoint>& points,
               float PlotPoint::*note, const Colour& colour, double widthPx) {
    cairo_t* cr = paint.context();
    paint.colour(colour);
    // Returns the index one past the last shown point of the run that begins at start, which must
    // itself be shown.
    const auto runEnd = [&](std::size_t start) {
        std::size_t end = start + 1;
        while (end < points.size() && shown(points[end].*note)) ++end;
        return end;
    };
    // The runs are gathered into one path with a fresh move_to for each, so gaps stay open. Single
    // points are left for the second pass, because dots are filled and lines are stroked, and
    // either operation consumes the whole path.
    for (std::size_t i = 0; i < points.size();) {
        if (!shown(points[i].*note)) {
            ++i;
            continue;
        }
        const std::size_t end = runEnd(i);
        if (end - i > 1) {
            cairo_move_to(cr, layout.x(points[i].frame), layout.y(points[i].*note));
            for (std::size_t k = i + 1; k < end; ++k) {
                cairo_line_to(cr, layout.x(points[k].frame), layout.y(points[k].*note));
            }
        }
        i = end;
    }
    cairo_set_line_width(cr, widthPx);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);

    for (std::size_t i = 0; i < points.size();) {
        if (!shown(points[i].*note)) {
            ++i;
            continue;
        }
        const std::size_t end = runEnd(i);
        if (end - i == 1) {
            // Without a new sub-path, cairo would join the previous dot to the start of this arc.
            // The radius equals the line width, so a dot is twice as wide as the curve and stays
            // visible.
            cairo_new_sub_path(cr);
            cairo_arc(cr, layout.x(points[i].frame), layout.y(points[i].*note), widthPx, 0.0, 2.0 * M_PI);
        }
        i = end;
    }
    cairo_fill(cr);
}

// A target counts only while the voice sounds, so bars and CSV positions stop where the detected
// pitch does.
bool targetShown(const PlotPoint& point) { return shown(point.detectedNote) && shown(point.targetNote); }

// The target as piano-roll bars: one per stretch of equal target while voiced.
void drawTargetBars(Painter& paint, const Layout& layout, const std::vector<PlotPoint>& points) {
    cairo_t* cr = paint.context();
    paint.colour(kTargetColour);
    std::size_t i = 0;
    while (i < points.size()) {
        if (!targetShown(points[i])) {
            ++i;
            continue;
        }
        // Extends the bar while the target is exactly equal. For points at frames 0, 256 and 512
        // with targets 60, 60 and 62, the first bar covers frames 0 to 512 and the second starts
        // there.
        std::size_t end = i + 1;
        while (end < points.size() && targetShown(points[end]) &&
               points[end].targetNote == points[i].targetNote) {
            ++end;
        }
        // Reaches the next point when the voice goes on, so that neighbouring bars meet.
        const std::size_t last = end < points.size() && targetShown(points[end]) ? end : end - 1;
        double x0 = layout.x(points[i].frame);
        double x1 = layout.x(points[last].frame);
        // A lone point has no length and would leave no mark with butt caps, so a bar is widened
        // evenly when it is under one pixel.
        if (x1 - x0 < 1.0) {
            x0 -= 0.5;
            x1 += 0.5;
        }
        cairo_move_to(cr, x0, layout.y(points[i].targetNote));
        cairo_line_to(cr, x1, layout.y(points[i].targetNote));
        i = end;
    }
    // All bars are stroked as one path, so overlapping translucent bars are not darkened where
    // they meet. At the default range, 0.6 of a row is 14.2 px and is held at 14.
    cairo_set_line_width(cr, std::clamp(layout.rowPx() * 0.6, 4.0, 14.0));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
}

// The sung notes of --notes-out: an outlined bar over each note's row from its onset to its end, its
// name above the bar's start where the bar is wide enough.
void drawNoteBars(Painter& paint, const Layout& layout, const PlotInput& input) {
    if (input.notes.empty()) return;
    cairo_t* cr = paint.context();
    const double halfHeightPx = std::clamp(layout.rowPx() * 0.45, 3.0, 12.0);
    // Layout::x works in frames while notes carry seconds. The end is rounded from onset plus
    // duration as one sum, so a note that starts where another ends shares its edge.
    const auto frameOf = [&](double seconds) {
        return static_cast<std::int64_t>(std::llround(seconds * input.sampleRate));
    };
    paint.colour(kNoteBarColour);
    for (const notes::Note& note : input.notes) {
        const double x0 = layout.x(frameOf(note.onsetSeconds));
        const double x1 = layout.x(frameOf(note.onsetSeconds + note.durationSeconds));
        cairo_rectangle(cr, x0, layout.y(note.midiNote) - halfHeightPx, std::max(x1 - x0, 1.0),
                        2.0 * halfHeightPx);
    }
    // The outlines must be stroked before any name is written, since showing text moves the
    // current point of the same path.
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    paint.font(std::clamp(layout.rowPx() * 0.7, 8.0, 12.0));
    const notes::Accidentals accidentals = notes::accidentalsFor(input.key, input.scale);
    for (const notes::Note& note : input.notes) {
        const std::string name = notes::midiNoteName(note.midiNote, accidentals);
        const double x0 = layout.x(frameOf(note.onsetSeconds));
        const double x1 = layout.x(frameOf(note.onsetSeconds + note.durationSeconds));
        if (x1 - x0 < paint.textWidth(name) + 2.0) continue;
        paint.text(name, x0 + 1.0, layout.y(note.midiNote) - halfHeightPx - 2.0);
    }
}

// The guide's notes: a dashed line at each note's pitch over its time.
void drawGuide(Painter& paint, const Layout& layout, const PlotInput& input) {
    if (input.guide.empty()) return;
    cairo_t* cr = paint.context();
    const auto frameOf = [&](double seconds) {
        return static_cast<std::int64_t>(std::llround(seconds * input.sampleRate));
    };
    for (const guide::GuideNote& note : input.guide) {
        const double y = layout.y(note.midiNote);
        cairo_move_to(cr, layout.x(frameOf(note.onsetSeconds)), y);
        cairo_line_to(cr, layout.x(frameOf(note.onsetSeconds + note.durationSeconds)), y);
    }
    paint.colour(kGuideColour);
    cairo_set_line_width(cr, kGuideWidthPx);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    // Width, cap and dash take effect at the stroke, so they may be set after the path is built.
    // The dash is cleared again for whatever is drawn next.
    cairo_set_dash(cr, kGuideDashPx, 2, 0.0);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0.0);
}

void drawWaveform(Painter& paint, const WaveformEnvelope& envelope) {
    paint.colour(kWaveBackgroundColour);
    paint.rectangle(kLeftPx, kWaveTopPx, kAreaWidthPx, kWaveBottomPx - kWaveTopPx);
    // Columns that received no samples are skipped, as their initial infinities would pass for a
    // peak.
    float peak = 0.0f;
    for (int column = 0; column < envelope.columns(); ++column) {
        if (!envelope.covered(column)) continue;
        peak = std::max({peak, std::fabs(envelope.lowest(column)), std::fabs(envelope.highest(column))});
    }
    const double centre = 0.5 * (kWaveTopPx + kWaveBottomPx);
    const bool finitePeak = std::isfinite(peak);
    // An infinite peak would turn the scale into zero and the bar ends into NaN, so no bars are
    // drawn then and the label says why. With a peak of 0.5 the scale is 126 px per unit, and the
    // loudest column ends 63 px from the centre, 2 px inside the frame.
    if (peak > 0.0f && finitePeak) {
        // Scaled to the file's peak, so that a quiet take still shows where it sounds.
        const double scale = 0.5 * (kWaveBottomPx - kWaveTopPx - 4.0) / peak;
        cairo_t* cr = paint.context();
        for (int column = 0; column < envelope.columns(); ++column) {
            if (!envelope.covered(column)) continue;
            // The half pixel centres a 1 px stroke on its pixel column, which keeps it sharp in
            // the PNG.
            const double x = kLeftPx + column + 0.5;
            const double top = centre - envelope.highest(column) * scale;
            const double bottom = centre - envelope.lowest(column) * scale;
            // Each bar is made to reach half a pixel past the centre on both sides, so near-silent
            // columns still show a 1 px mark and a column lying wholly above or below zero stays
            // joined to the centre line.
            cairo_move_to(cr, x, std::min(top, centre - 0.5));
            cairo_line_to(cr, x, std::max(bottom, centre + 0.5));
        }
        paint.colour(kWaveColour);
        cairo_set_line_width(cr, 1.0);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    }
    paint.colour(kFrameColour);
    paint.line(kLeftPx, centre, kLeftPx + kAreaWidthPx, centre, 0.5);

    char label[96];
    if (!finitePeak) {
        std::snprintf(label, sizeof label, "input waveform (first channel): not finite");
    } else if (peak > 0.0f) {
        std::snprintf(label, sizeof label, "input waveform (first channel), peak %.1f dBFS",
                      20.0 * std::log10(static_cast<double>(peak)));
    } else {
        std::snprintf(label, sizeof label, "input waveform (first channel): silent");
    }
    paint.colour(kTextColour);
    paint.font(12.0);
    paint.text(label, kLeftPx, kWaveTopPx - 7.0);
}

// Comes last on the page, so that the borders lie over the grid, the tint and the waveform
// background.
void drawFrames(Painter& paint) {
    cairo_t* cr = paint.context();
    paint.colour(kFrameColour);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, kLeftPx, kNotesTopPx, kAreaWidthPx, kNotesBottomPx - kNotesTopPx);
    cairo_rectangle(cr, kLeftPx, kWaveTopPx, kAreaWidthPx, kWaveBottomPx - kWaveTopPx);
    cairo_stroke(cr);
}

void drawPage(cairo_t* cr, const PlotInput& input) {
    const Layout layout(input);
    Painter paint(cr);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_paint(cr);
    drawHeader(paint, input);
    drawNoteGrid(paint, layout, input);
    drawTimeGrid(paint, input);

    // The clip confines curves and bars to the note panel. It is needed because the axis does not
    // take in input.notes, nor corrected values at unvoiced points. The restore lifts it again
    // before the waveform below is drawn.
    cairo_save(cr);
    cairo_rectangle(cr, kLeftPx, kNotesTopPx, kAreaWidthPx, kNotesBottomPx - kNotesTopPx);
    cairo_clip(cr);
    drawTargetBars(paint, layout, input.points);
    drawNoteBars(paint, layout, input);
    drawCurve(paint, layout, input.points, &PlotPoint::detectedNote, kDetectedColour, kDetectedWidthPx);
    drawCurve(paint, layout, input.points, &PlotPoint::correctedNote, kCorrectedColour, kCorrectedWidthPx);
    // Over the corrected curve, which follows it where the correction reached it.
    drawGuide(paint, layout, input);
    cairo_restore(cr);
    if (!layout.anyVoiced()) {
        paint.colour(kFaintTextColour);
        paint.font(20.0);
        paint.text("nothing voiced", kLeftPx + 0.5 * kAreaWidthPx, 0.5 * (kNotesTopPx + kNotesBottomPx), 0.5);
    }

    drawWaveform(paint, input.envelope);
    drawFrames(paint);
}

}  // namespace

// Looks at the last four characters in any letter case, so "a.PNG" is a PNG. Other endings and
// shorter paths give no format.
std::optional<PlotFormat> plotFormatForPath(std::string_view path) {
    if (path.size() < 4) return std::nullopt;
    std::string extension(path.substr(path.size() - 4));
    // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes;
    // hence the cast to unsigned char.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".png") return PlotFormat::Png;
    if (extension == ".svg") return PlotFormat::Svg;
    return std::nullopt;
}

// The bounds start at plus and minus infinity, so the first sample of a column replaces both.
WaveformEnvelope::WaveformEnvelope(int columns, std::int64_t totalFrames)
    : totalFrames_(totalFrames),
      lowest_(static_cast<std::size_t>(columns), std::numeric_limits<float>::infinity()),
      highest_(static_cast<std::size_t>(columns), -std::numeric_limits<float>::infinity()) {}

// Folds one block of a single channel into the columns: samples points at that channel's first
// value and stride is the distance to its next. firstFrame is the block's position in the file,
// and blocks may come in any order because only minimum and maximum are kept.
void WaveformEnvelope::add(const float* samples, std::int64_t count, int stride, std::int64_t firstFrame) {
    if (lowest_.empty() || totalFrames_ <= 0) return;
    const std::int64_t columns = static_cast<std::int64_t>(lowest_.size());
    for (std::int64_t i = 0; i < count; ++i) {
        // With 1000 columns and 48000 frames, frame 47 falls in column 0 and frame 48 in column 1.
        // Frames at or past the stated total go into the last column instead of beyond the arrays.
        const std::int64_t column = std::min((firstFrame + i) * columns / totalFrames_, columns - 1);
        const float sample = samples[i * stride];
        lowest_[column] = std::min(lowest_[column], sample);
        highest_[column] = std::max(highest_[column], sample);
    }
}

// One envelope column per pixel of the panel's width, which is how drawWaveform places them.
int plotColumns() { return static_cast<int>(kAreaWidthPx); }

// Keeps the point count within what the page can show by making the hop a whole multiple of the
// base hop. With a base of 480 and 1000 frames needed per reading, the factor rounds up to 3 and
// the hop is 1440; short or empty input keeps the base hop.
std::int64_t plotHopFrames(int sampleRate, std::int64_t frames) {
    const std::int64_t readings = static_cast<std::int64_t>(kPointsPerColumn) * plotColumns();
    const std::int64_t baseHop = std::max<std::int64_t>(1, std::llround(sampleRate * kPlotHopSeconds));
    const std::int64_t neededHop = (frames + readings - 1) / readings;
    return baseHop * std::max<std::int64_t>(1, (neededHop + baseHop - 1) / baseHop);
}

// Call only when no cairo object is left and no thread is drawing. Cairo's font caches hold
// fontconfig objects, so they are cleared before FcFini.
void releaseDrawingCaches() {
    if (!gPlotDrawn) return;
    cairo_debug_reset_static_data();
    FcFini();
}

std::string drawPlot(const PlotInput& input, PlotFormat format) {
    gPlotDrawn = true;
    // Declared before the surface so that it is destroyed after it: an SVG surface may still write
    // into this string while being closed.
    std::string bytes;
    SurfacePtr surface(
        format == PlotFormat::Png
            ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidthPx, kPlotHeightPx)
            : cairo_svg_surface_create_for_stream(appendBytes, &bytes, kPlotWidthPx, kPlotHeightPx));
    checkStatus(cairo_surface_status(surface.get()));
    // Makes the SVG's page size count in pixels, like the PNG's.
    if (format == PlotFormat::Svg) cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
    {
        // The inner block ends the context before the surface is finished or encoded. Its status
        // has to be read inside, as it goes with the context.
        ContextPtr context(cairo_create(surface.get()));
        drawPage(context.get(), input);
        checkStatus(cairo_status(context.get()));
    }
    if (format == PlotFormat::Png) {
        cairo_surface_flush(surface.get());
        checkStatus(cairo_surface_write_to_png_stream(surface.get(), appendBytes, &bytes));
    } else {
        // Finishing writes out the rest of the SVG. Left to the surface's destructor, this would
        // come after the return value is taken, and a write error would go unnoticed.
        cairo_surface_finish(surface.get());
        checkStatus(cairo_surface_status(surface.get()));
    }
    return bytes;
}

std::string plotDataCsv(const PlotInput& input) {
    const Layout layout(input);
    std::string text =
        "time_seconds,detected_note,target_note,corrected_note,x_px,detected_y_px,target_y_px,corrected_y_"
        "px\n";
    char line[256];
    // Leaves the field empty where the page draws nothing, using the same tests as the curves and
    // bars, while the note columns still carry the raw value.
    const auto yField = [&](bool drawn, float note) {
        char field[32] = "";
        if (drawn) std::snprintf(field, sizeof field, "%.4f", layout.y(note));
        return std::string(field);
    };
    for (const PlotPoint& point : input.points) {
        // Nine significant digits are enough to read a float back exactly.
        std::snprintf(line, sizeof line, "%.6f,%.9g,%.9g,%.9g,%.4f,",
                      static_cast<double>(point.frame) / input.sampleRate, point.detectedNote,
                      point.targetNote, point.correctedNote, layout.x(point.frame));
        text += line;
        text += yField(shown(point.detectedNote), point.detectedNote) + ",";
        text += yField(targetShown(point), point.targetNote) + ",";
        text += yField(shown(point.correctedNote), point.correctedNote) + "\n";
    }
    return text;
}

}  // namespace verinel::cli
