// The plugin window's drawing, apart from any window system: the tuner, the pitch roll and the controls,
// painted with cairo onto any surface. Each drawing function also returns its layout (the needle's angle,
// the texts drawn, the roll's rows and lines, the controls' rectangles), which the window uses to find
// what a click hit and the tests read to see what is shown. Lengths are in pixels of the surface; the
// scale factor multiplies the window's logical sizes (1 on a 96 dpi screen).
#pragma once

#include <cairo.h>
#include <verinel_face.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pitch_record.h"

namespace verinel::lv2::ui {

namespace face = verinel::face;

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    bool contains(Point point) const {
        return point.x >= x && point.x < x + width && point.y >= y && point.y < y + height;
    }
    Point centre() const { return {x + 0.5 * width, y + 0.5 * height}; }
};

// The seconds of pitch the roll shows: the default and the range the window offers.
inline constexpr double kDefaultRollSeconds = 8.0;
inline constexpr double kShortestRollSeconds = 2.0;
inline constexpr double kLongestRollSeconds = 30.0;

// The window's logical size at scale factor 1: what it asks for, and the least it lays out well.
inline constexpr double kDefaultWidth = 780.0;
inline constexpr double kDefaultHeight = 460.0;
inline constexpr double kMinimumWidth = 600.0;
inline constexpr double kMinimumHeight = 380.0;

// The needle's swing: a full sweep to either side at kNeedleCentsRange cents off the nearest note.
inline constexpr double kNeedleCentsRange = 50.0;
inline constexpr double kNeedleSweepRadians = 1.0471975511965976;  // 60 degrees

// The pitch records of the last kLongestRollSeconds, oldest first.
class PitchHistory {
public:
    explicit PitchHistory(double sampleRateHz = 48000.0) : sampleRateHz_(sampleRateHz) {}

    // The stream's rate, which turns the records' frames into seconds.
    void setSampleRate(double sampleRateHz) {
        if (sampleRateHz > 0.0) sampleRateHz_ = sampleRateHz;
    }
    double sampleRateHz() const { return sampleRateHz_; }

    // Appends records in frame order. A record at or before the latest one (the plugin was activated
    // again and counts from 0) starts the history anew.
    void add(const PitchRecord* records, std::size_t count);

    const std::deque<PitchRecord>& records() const { return records_; }
    bool empty() const { return records_.empty(); }

private:
    double sampleRateHz_;
    std::deque<PitchRecord> records_;
};

// The tuner's reading, as the meters and the records give it: MIDI notes (-1 when unvoiced) and cents.
struct TunerReading {
    float detectedNote = -1.0f;
    float targetNote = -1.0f;
    float correctionCents = 0.0f;
};

// What the tuner shows: the latest voiced reading, greyed while the voice is unvoiced.
struct TunerState {
    TunerReading shown;
    bool voiced = false;
    bool everVoiced = false;

    void update(const TunerReading& reading);
};

struct TunerLayout {
    Rect area;
    Point needlePivot;
    double needleLengthPx = 0.0;
    double needleAngleRadians = 0.0;  // from straight up, clockwise; kNeedleSweepRadians at +50 cents
    double centsOffNote = 0.0;        // the detected pitch above its nearest note, -50..50
    std::string noteText;             // the nearest note's name; empty before the first voiced pitch
    Rect noteBox;                     // the ink of the name drawn ("-" before the first voiced pitch)
    double needleXPx = 0.0;           // the compact layout's needle on its cents bar; 0 when none
    std::string targetText;
    std::string correctionText;
    bool greyed = true;
};

TunerLayout drawTuner(cairo_t* cr, Rect area, double scaleFactor, const TunerState& tuner, int key,
                      int scale);

// The tuner in a strip a few lines high (a host's mixer strip): the note's name at the left, the needle
// across a bar of cents at the right, the target's name below it when the strip is 30 px high or more
// at scale factor 1. The dial's fields of the layout (pivot, length) stay 0.
inline constexpr double kCompactTunerHeightPerWidth = 0.4;  // the height it asks for
TunerLayout drawCompactTuner(cairo_t* cr, Rect area, double scaleFactor, const TunerState& tuner, int key,
                             int scale);

// One semitone's row of the roll, whole notes at its centre.
struct RollRow {
    int midiNote = 0;
    double topPx = 0.0;
    double bottomPx = 0.0;
    bool inScale = false;
    bool tonic = false;
};

struct RollLayout {
    Rect area;
    double secondsShown = kDefaultRollSeconds;
    int lowestNote = 0;  // the rows shown, lowest at the bottom
    int highestNote = 0;
    std::vector<RollRow> rows;
    // Polylines, one per voiced stretch (guide: per held note), oldest first, the newest record at the
    // right edge.
    std::vector<std::vector<Point>> detectedLines;
    std::vector<std::vector<Point>> correctedLines;
    std::vector<std::vector<Point>> guideLines;
    std::size_t recordsDrawn = 0;
    std::size_t voicedRecordsDrawn = 0;

    double yOfNote(double midiNote) const;
    const RollRow* rowAt(double y) const;
};

RollLayout drawRoll(cairo_t* cr, Rect area, double scaleFactor, const PitchHistory& history,
                    double secondsShown, int key, int scale);

// The controls: indices of face::kParameters, and one of the window's own.
inline constexpr int kRollSecondsControl = face::kParameterCount;

struct KeyButton {
    int pitchClass = 0;
    Rect rect;
    bool black = false;
    bool selected = false;
    std::string label;
};

struct ChoiceButton {
    int control = 0;  // face::kScale or face::kInput
    int value = 0;
    Rect rect;
    bool selected = false;
    std::string label;
};

struct Slider {
    int control = 0;  // a parameter or kRollSecondsControl
    Rect track;
    double lowest = 0.0;
    double highest = 1.0;
    bool wholeNumber = false;
    double value = 0.0;
    std::string label;
    std::string valueText;

    // The value under a pointer at x, clamped to the range, whole where the control is.
    double valueAt(double x) const;
    double xOf(double controlValue) const;
};

struct ControlsLayout {
    Rect area;
    std::string keyTitle;  // "Key: Eb major"
    std::vector<KeyButton> keys;
    std::vector<ChoiceButton> choices;
    std::vector<Slider> sliders;
};

// What a pointer pressed at a point starts: a chosen value (key, scale, input range) or a slider's drag.
struct ControlHit {
    int control = 0;
    std::optional<double> chosenValue;  // set for a key or a choice
    const Slider* slider = nullptr;     // set for a slider
};

std::optional<ControlHit> hitTest(const ControlsLayout& controls, Point point);

// A control's value as the window writes it, with its unit: "50 ms", "+3 semitones", "100 %", "8 s".
std::string controlValueText(int control, double value);

struct WindowState {
    std::array<float, face::kParameterCount> parameters{};
    TunerState tuner;
    double rollSeconds = kDefaultRollSeconds;

    WindowState();
};

struct WindowLayout {
    TunerLayout tuner;
    RollLayout roll;
    ControlsLayout controls;
};

WindowLayout drawWindow(cairo_t* cr, double widthPx, double heightPx, double scaleFactor,
                        const WindowState& state, const PitchHistory& history);

}  // namespace verinel::lv2::ui
