#include "window_view.h"

#include <note_spelling.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace verinel::lv2::ui {
namespace {

constexpr const char* kFontFamily = "sans-serif";

struct Colour {
    double red;
    double green;
    double blue;
    double alpha = 1.0;
};

constexpr Colour kBackground{0.11, 0.12, 0.14};
constexpr Colour kPanel{0.16, 0.17, 0.20};
constexpr Colour kText{0.90, 0.91, 0.93};
constexpr Colour kDimText{0.55, 0.57, 0.60};
constexpr Colour kGreyed{0.40, 0.41, 0.44};
constexpr Colour kScaleRow{0.22, 0.24, 0.28};
constexpr Colour kTonicRow{0.27, 0.30, 0.36};
constexpr Colour kOutsideRow{0.14, 0.15, 0.17};
constexpr Colour kGrid{0.30, 0.32, 0.36};
constexpr Colour kDetectedLine{0.95, 0.62, 0.25};
constexpr Colour kCorrectedLine{0.35, 0.85, 0.55};
constexpr Colour kGuideLine{0.40, 0.60, 0.98, 0.55};
constexpr Colour kInTune{0.35, 0.85, 0.55};
constexpr Colour kNearlyInTune{0.92, 0.82, 0.30};
constexpr Colour kOutOfTune{0.95, 0.50, 0.25};
constexpr Colour kAccent{0.35, 0.62, 0.95};
constexpr Colour kWhiteKey{0.88, 0.89, 0.90};
constexpr Colour kBlackKey{0.10, 0.10, 0.11};
constexpr Colour kButton{0.24, 0.26, 0.30};

constexpr int kWhiteKeyPitchClasses[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr int kBlackKeyPitchClasses[5] = {1, 3, 6, 8, 10};
constexpr double kBlackKeyAfterWhite[5] = {1, 2, 4, 5,
                                           6};  // the white key whose left edge each one straddles

class Painter {
public:
    explicit Painter(cairo_t* context) : cr_(context) {}

    void colour(const Colour& c) const { cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha); }

    void font(double sizePx, bool bold = false) const {
        cairo_select_font_face(cr_, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, sizePx);
    }

    double textWidth(const std::string& text) const {
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        return extents.x_advance;
    }

    // The ink of text as text() draws it.
    Rect textBox(const std::string& text, double x, double baseline, double align = 0.0) const {
        cairo_text_extents_t extents;
        cairo_text_extents(cr_, text.c_str(), &extents);
        return {x - align * extents.x_advance + extents.x_bearing, baseline + extents.y_bearing,
                extents.width, extents.height};
    }

    // align: 0 left of x, 0.5 centred on it, 1 right of it.
    void text(const std::string& text, double x, double baseline, double align = 0.0) const {
        cairo_move_to(cr_, x - align * textWidth(text), baseline);
        cairo_show_text(cr_, text.c_str());
    }

    void fill(const Rect& rect) const {
        cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
        cairo_fill(cr_);
    }

    void roundedFill(const Rect& rect, double radius) const {
        const double r = std::min({radius, 0.5 * rect.width, 0.5 * rect.height});
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, rect.x + rect.width - r, rect.y + r, r, -0.5 * M_PI, 0.0);
        cairo_arc(cr_, rect.x + rect.width - r, rect.y + rect.height - r, r, 0.0, 0.5 * M_PI);
        cairo_arc(cr_, rect.x + r, rect.y + rect.height - r, r, 0.5 * M_PI, M_PI);
        cairo_arc(cr_, rect.x + r, rect.y + r, r, M_PI, 1.5 * M_PI);
        cairo_close_path(cr_);
        cairo_fill(cr_);
    }

    void line(Point from, Point to, double widthPx) const {
        cairo_set_line_width(cr_, widthPx);
        cairo_move_to(cr_, from.x, from.y);
        cairo_line_to(cr_, to.x, to.y);
        cairo_stroke(cr_);
    }

    void polyline(const std::vector<Point>& points, double widthPx) const {
        if (points.empty()) return;
        cairo_set_line_width(cr_, widthPx);
        cairo_move_to(cr_, points.front().x, points.front().y);
        for (const Point& point : points) cairo_line_to(cr_, point.x, point.y);
        if (points.size() == 1) cairo_line_to(cr_, points.front().x + 0.5 * widthPx, points.front().y);
        cairo_stroke(cr_);
    }

    cairo_t* context() const { return cr_; }

private:
    cairo_t* cr_;
};

int wholeKey(int key) { return ((key % 12) + 12) % 12; }

int wholeScale(int scale) { return std::clamp(scale, 0, face::kScaleCount - 1); }

bool inScale(int midiNote, int key, int scale) {
    const int degree = ((midiNote - key) % 12 + 12) % 12;
    return (face::kScales[wholeScale(scale)].mask >> degree & 1u) != 0;
}

std::string readableName(const char* faceName) {
    std::string name = faceName;
    std::replace(name.begin(), name.end(), '-', ' ');
    return name;
}

std::string capitalised(const char* faceName) {
    std::string name = readableName(faceName);
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

void PitchHistory::add(const PitchRecord* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!records_.empty() && records[i].frame <= records_.back().frame) records_.clear();
        records_.push_back(records[i]);
    }
    if (records_.empty()) return;
    const double keptFrames = kLongestRollSeconds * sampleRateHz_;
    const std::int64_t oldestKept = records_.back().frame - static_cast<std::int64_t>(std::ceil(keptFrames));
    while (!records_.empty() && records_.front().frame < oldestKept) records_.pop_front();
}

void TunerState::update(const TunerReading& reading) {
    voiced = reading.detectedNote >= 0.0f;
    if (voiced) {
        shown = reading;
        everVoiced = true;
    } else if (reading.targetNote >= 0.0f) {
        shown.targetNote = reading.targetNote;
    }
}

namespace {

// What either tuner layout shows of a reading: the spelled names, the cents off the nearest note, the
// needle's angle and whether it is greyed.
TunerLayout readTuner(Rect area, const TunerState& tuner, int key, int scale) {
    TunerLayout layout;
    layout.area = area;
    layout.greyed = !tuner.voiced;
    const notes::Accidentals accidentals = notes::accidentalsFor(wholeKey(key), wholeScale(scale));
    if (tuner.everVoiced) {
        const int nearest = static_cast<int>(std::lround(tuner.shown.detectedNote));
        layout.centsOffNote =
            std::clamp(100.0 * (static_cast<double>(tuner.shown.detectedNote) - nearest), -50.0, 50.0);
        layout.noteText = notes::midiNoteName(nearest, accidentals);
        layout.needleAngleRadians =
            kNeedleSweepRadians * std::clamp(layout.centsOffNote / kNeedleCentsRange, -1.0, 1.0);
    }
    layout.targetText =
        "target " +
        (tuner.shown.targetNote >= 0.0f
             ? notes::midiNoteName(static_cast<int>(std::lround(tuner.shown.targetNote)), accidentals)
             : std::string("-"));
    layout.correctionText =
        tuner.everVoiced ? formatted("correction %+.0f cents", tuner.shown.correctionCents) : "correction -";
    return layout;
}

Colour needleColour(const TunerLayout& layout) {
    const double offBy = std::abs(layout.centsOffNote);
    return layout.greyed ? kGreyed : offBy < 10.0 ? kInTune : offBy < 25.0 ? kNearlyInTune : kOutOfTune;
}

}  // namespace

TunerLayout drawTuner(cairo_t* cr, Rect area, double scaleFactor, const TunerState& tuner, int key,
                      int scale) {
    const double u = scaleFactor;
    const Painter paint(cr);
    TunerLayout layout = readTuner(area, tuner, key, scale);

    paint.colour(kPanel);
    paint.roundedFill(area, 6.0 * u);

    // The dial: an arc of ticks every 10 cents, the needle from the pivot below its centre.
    layout.needlePivot = {area.x + 0.5 * area.width, area.y + 0.50 * area.height};
    layout.needleLengthPx = std::max(10.0 * u, std::min(0.40 * area.width, 0.50 * area.height - 14.0 * u));
    const Point pivot = layout.needlePivot;
    const double length = layout.needleLengthPx;
    const auto onDial = [&](double angle, double radius) {
        return Point{pivot.x + radius * std::sin(angle), pivot.y - radius * std::cos(angle)};
    };
    for (int cents = -50; cents <= 50; cents += 10) {
        const double angle = kNeedleSweepRadians * cents / kNeedleCentsRange;
        const double inner = cents % 50 == 0 ? 0.82 : 0.90;
        paint.colour(cents == 0 ? kText : kDimText);
        paint.line(onDial(angle, inner * length), onDial(angle, 1.02 * length), (cents == 0 ? 2.0 : 1.0) * u);
    }
    paint.font(10.0 * u);
    paint.colour(kDimText);
    paint.text("-50", onDial(-kNeedleSweepRadians, 1.10 * length).x,
               onDial(-kNeedleSweepRadians, 1.1 * length).y, 1.0);
    paint.text("+50", onDial(kNeedleSweepRadians, 1.10 * length).x,
               onDial(kNeedleSweepRadians, 1.1 * length).y);

    if (tuner.everVoiced) {
        paint.colour(needleColour(layout));
        paint.line(pivot, onDial(layout.needleAngleRadians, length), 3.0 * u);
    }
    paint.colour(layout.greyed ? kGreyed : kText);
    cairo_arc(cr, pivot.x, pivot.y, 4.0 * u, 0.0, 2.0 * M_PI);
    cairo_fill(cr);

    double baseline = pivot.y + 40.0 * u;
    paint.font(32.0 * u, true);
    paint.colour(layout.greyed ? kGreyed : kText);
    const std::string note = layout.noteText.empty() ? "-" : layout.noteText;
    paint.text(note, pivot.x, baseline, 0.5);
    layout.noteBox = paint.textBox(note, pivot.x, baseline, 0.5);
    baseline += 22.0 * u;
    paint.font(13.0 * u);
    paint.colour(layout.greyed ? kGreyed : kCorrectedLine);
    paint.text(layout.targetText, pivot.x, baseline, 0.5);
    baseline += 18.0 * u;
    paint.colour(layout.greyed ? kGreyed : kDimText);
    paint.text(layout.correctionText, pivot.x, baseline, 0.5);
    return layout;
}

TunerLayout drawCompactTuner(cairo_t* cr, Rect area, double scaleFactor, const TunerState& tuner, int key,
                             int scale) {
    const double u = scaleFactor;
    const Painter paint(cr);
    TunerLayout layout = readTuner(area, tuner, key, scale);

    paint.colour(kPanel);
    paint.roundedFill(area, 3.0 * u);
    const double padPx = std::max(2.0 * u, 0.08 * area.height);

    // The note's name at the left, as large as the height and its share of the width allow.
    const std::string note = layout.noteText.empty() ? "-" : layout.noteText;
    const double nameWidthPx = 0.42 * area.width - padPx;
    double fontPx = 0.62 * area.height;
    paint.font(fontPx, true);
    const double widestPx = paint.textWidth("C#4");  // sets one size for every name
    if (widestPx > nameWidthPx) fontPx *= nameWidthPx / widestPx;
    paint.font(fontPx, true);
    paint.colour(layout.greyed ? kGreyed : kText);
    const double nameCentreX = area.x + padPx + 0.5 * nameWidthPx;
    const double nameBaseline = area.y + 0.5 * area.height + 0.36 * fontPx;
    paint.text(note, nameCentreX, nameBaseline, 0.5);
    layout.noteBox = paint.textBox(note, nameCentreX, nameBaseline, 0.5);

    // At the right, a bar of ±kNeedleCentsRange cents with a tick every 10, the needle across it; the
    // target's name below where the height leaves room for it.
    const double barLeft = area.x + 0.42 * area.width + padPx;
    const double barRight = area.x + area.width - padPx;
    const double targetFontPx = std::min(10.0 * u, 0.28 * area.height);
    const bool showsTarget = area.height >= 30.0 * u;
    const double barTop = area.y + padPx;
    const double barBottom =
        showsTarget ? area.y + area.height - 2.0 * padPx - targetFontPx : area.y + area.height - padPx;
    const double barMiddle = 0.5 * (barTop + barBottom);
    const auto xOfCents = [&](double cents) {
        return barLeft + (barRight - barLeft) * (0.5 + 0.5 * cents / kNeedleCentsRange);
    };
    for (int cents = -50; cents <= 50; cents += 10) {
        const double halfHeight = (cents == 0 ? 0.5 : cents % 50 == 0 ? 0.35 : 0.2) * (barBottom - barTop);
        paint.colour(cents == 0 ? kText : kDimText);
        paint.line({xOfCents(cents), barMiddle - halfHeight}, {xOfCents(cents), barMiddle + halfHeight},
                   (cents == 0 ? 1.5 : 1.0) * u);
    }
    if (tuner.everVoiced) {
        layout.needleXPx = xOfCents(layout.centsOffNote);
        paint.colour(needleColour(layout));
        paint.line({layout.needleXPx, barTop}, {layout.needleXPx, barBottom}, 3.0 * u);
    }
    if (showsTarget) {
        paint.font(targetFontPx);
        paint.colour(layout.greyed ? kGreyed : kCorrectedLine);
        paint.text(layout.targetText, 0.5 * (barLeft + barRight), area.y + area.height - padPx, 0.5);
    }
    return layout;
}

double RollLayout::yOfNote(double midiNote) const {
    const double rowPx = area.height / (highestNote - lowestNote + 1);
    return area.y + (highestNote + 0.5 - midiNote) * rowPx;
}

const RollRow* RollLayout::rowAt(double y) const {
    for (const RollRow& row : rows) {
        if (y >= row.topPx && y < row.bottomPx) return &row;
    }
    return nullptr;
}

RollLayout drawRoll(cairo_t* cr, Rect area, double scaleFactor, const PitchHistory& history,
                    double secondsShown, int key, int scale) {
    const double u = scaleFactor;
    const Painter paint(cr);
    RollLayout layout;
    layout.area = area;
    layout.secondsShown = std::clamp(secondsShown, kShortestRollSeconds, kLongestRollSeconds);
    key = wholeKey(key);
    scale = wholeScale(scale);

    // The records shown: those of the last secondsShown, the newest at the right edge.
    const auto& records = history.records();
    const double framesShown = layout.secondsShown * history.sampleRateHz();
    const std::int64_t newestFrame = records.empty() ? 0 : records.back().frame;
    const auto firstShown = std::find_if(records.begin(), records.end(), [&](const PitchRecord& record) {
        return static_cast<double>(newestFrame - record.frame) <= framesShown;
    });

    // Rows: every note the records shown reach, a semitone beyond, and at least an octave.
    double lowest = 1e9;
    double highest = -1e9;
    for (auto record = firstShown; record != records.end(); ++record) {
        for (const float note : {record->detectedNote, record->correctedNote, record->guideNote}) {
            if (note < 0.0f) continue;
            lowest = std::min(lowest, static_cast<double>(note));
            highest = std::max(highest, static_cast<double>(note));
        }
    }
    if (lowest > highest) lowest = highest = 60.0;
    int lowNote = static_cast<int>(std::floor(lowest)) - 1;
    int highNote = static_cast<int>(std::ceil(highest)) + 1;
    constexpr int kLeastRows = 13;
    if (highNote - lowNote + 1 < kLeastRows) {
        const int missing = kLeastRows - (highNote - lowNote + 1);
        lowNote -= missing / 2;
        highNote += missing - missing / 2;
    }
    layout.lowestNote = std::max(lowNote, 0);
    layout.highestNote = std::min(highNote, 127);
    const double rowPx = area.height / (layout.highestNote - layout.lowestNote + 1);

    paint.colour(kOutsideRow);
    paint.fill(area);
    for (int note = layout.highestNote; note >= layout.lowestNote; --note) {
        RollRow row;
        row.midiNote = note;
        row.topPx = area.y + (layout.highestNote - note) * rowPx;
        row.bottomPx = row.topPx + rowPx;
        row.inScale = inScale(note, key, scale);
        row.tonic = (note - key) % 12 == 0;
        layout.rows.push_back(row);
        if (row.inScale) {
            paint.colour(row.tonic ? kTonicRow : kScaleRow);
            paint.fill({area.x, row.topPx + 0.5 * u, area.width, rowPx - 1.0 * u});
        }
    }

    // A line every second (every 5 s on long spans), labelled by its age.
    const double secondsPerLine = layout.secondsShown > 12.0 ? 5.0 : 1.0;
    paint.font(9.0 * u);
    for (double age = secondsPerLine; age < layout.secondsShown; age += secondsPerLine) {
        const double x = area.x + area.width * (1.0 - age / layout.secondsShown);
        paint.colour(kGrid);
        paint.line({x, area.y}, {x, area.y + area.height}, 1.0 * u);
        paint.colour(kDimText);
        paint.text(formatted("-%.0f s", age), x + 2.0 * u, area.y + area.height - 3.0 * u);
    }

    // Names of the scale's rows, at the left edge, where the rows are tall enough to read.
    const notes::Accidentals accidentals = notes::accidentalsFor(key, scale);
    const double labelPx = std::min(0.75 * rowPx, 11.0 * u);
    if (labelPx >= 7.0 * u) {
        paint.font(labelPx);
        for (const RollRow& row : layout.rows) {
            if (!row.inScale) continue;
            paint.colour(row.tonic ? kText : kDimText);
            paint.text(notes::midiNoteName(row.midiNote, accidentals), area.x + 4.0 * u,
                       0.5 * (row.topPx + row.bottomPx) + 0.35 * labelPx);
        }
    }

    // The lines, each broken where its value is missing; points closer than half a pixel merged.
    const auto extend = [&](std::vector<std::vector<Point>>& lines, bool& open, bool present, Point point) {
        if (!present) {
            open = false;
            return;
        }
        if (!open) lines.emplace_back();
        open = true;
        std::vector<Point>& points = lines.back();
        if (points.size() >= 2 && point.x - points[points.size() - 2].x < 0.5) {
            points.back() = point;
        } else {
            points.push_back(point);
        }
    };
    bool detectedOpen = false;
    bool correctedOpen = false;
    bool guideOpen = false;
    float guideNote = -1.0f;
    for (auto record = firstShown; record != records.end(); ++record) {
        const double age = static_cast<double>(newestFrame - record->frame);
        const double x = area.x + area.width * (1.0 - age / framesShown);
        const bool voiced = record->voiced != 0;
        ++layout.recordsDrawn;
        if (voiced) ++layout.voicedRecordsDrawn;
        extend(layout.detectedLines, detectedOpen, voiced && record->detectedNote >= 0.0f,
               {x, layout.yOfNote(record->detectedNote)});
        extend(layout.correctedLines, correctedOpen, voiced && record->correctedNote >= 0.0f,
               {x, layout.yOfNote(record->correctedNote)});
        if (record->guideNote != guideNote) guideOpen = false;
        guideNote = record->guideNote;
        extend(layout.guideLines, guideOpen, guideNote >= 0.0f, {x, layout.yOfNote(guideNote)});
    }

    cairo_save(cr);
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_clip(cr);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    paint.colour(kGuideLine);
    for (const auto& line : layout.guideLines) paint.polyline(line, std::max(2.0 * u, 0.6 * rowPx));
    paint.colour(kDetectedLine);
    for (const auto& line : layout.detectedLines) paint.polyline(line, 1.5 * u);
    paint.colour(kCorrectedLine);
    for (const auto& line : layout.correctedLines) paint.polyline(line, 2.5 * u);
    cairo_restore(cr);

    // The legend, top right.
    paint.font(10.0 * u);
    double legendX = area.x + area.width - 6.0 * u;
    const double legendY = area.y + 13.0 * u;
    for (const auto& [name, colour] : {std::pair{"guide", kGuideLine}, std::pair{"corrected", kCorrectedLine},
                                       std::pair{"detected", kDetectedLine}}) {
        paint.colour(colour);
        paint.text(name, legendX, legendY, 1.0);
        legendX -= paint.textWidth(name) + 10.0 * u;
    }
    return layout;
}

double Slider::valueAt(double x) const {
    const double share = track.width > 0.0 ? std::clamp((x - track.x) / track.width, 0.0, 1.0) : 0.0;
    const double chosen = lowest + share * (highest - lowest);
    return wholeNumber ? std::round(chosen) : chosen;
}

double Slider::xOf(double controlValue) const {
    const double share =
        highest > lowest ? std::clamp((controlValue - lowest) / (highest - lowest), 0.0, 1.0) : 0.0;
    return track.x + share * track.width;
}

std::optional<ControlHit> hitTest(const ControlsLayout& controls, Point point) {
    // Black keys lie over the white ones.
    for (const bool black : {true, false}) {
        for (const KeyButton& key : controls.keys) {
            if (key.black == black && key.rect.contains(point)) {
                return ControlHit{face::kKey, static_cast<double>(key.pitchClass), nullptr};
            }
        }
    }
    for (const ChoiceButton& choice : controls.choices) {
        if (choice.rect.contains(point))
            return ControlHit{choice.control, static_cast<double>(choice.value), nullptr};
    }
    for (const Slider& slider : controls.sliders) {
        if (slider.track.contains(point)) return ControlHit{slider.control, std::nullopt, &slider};
    }
    return std::nullopt;
}

std::string controlValueText(int control, double value) {
    if (control == kRollSecondsControl) return formatted("%.0f s", value);
    const face::ParameterFacts& facts = face::kParameters[control];
    const std::string unit = facts.unit;
    if (facts.wholeNumber) {
        const long whole = std::lround(value);
        if (unit.empty()) return std::to_string(whole);
        return formatted(facts.lowest < 0.0f && whole != 0 ? "%+.0f" : "%.0f", static_cast<double>(whole)) +
               " " + unit;
    }
    // Seconds below one read as milliseconds, shares of a whole as per cent.
    if (unit == "s" && facts.highest < 1.0f) return formatted("%.0f ms", 1000.0 * value);
    if (unit.empty() && facts.lowest == 0.0f && facts.highest == 1.0f)
        return formatted("%.0f %%", 100.0 * value);
    return formatted("%.1f", value) + (unit.empty() ? "" : " " + unit);
}

namespace {

ControlsLayout drawControls(cairo_t* cr, Rect area, double scaleFactor, const WindowState& state) {
    const double u = scaleFactor;
    const Painter paint(cr);
    ControlsLayout layout;
    layout.area = area;
    const int key = wholeKey(static_cast<int>(std::lround(state.parameters[face::kKey])));
    const int scale = wholeScale(static_cast<int>(std::lround(state.parameters[face::kScale])));
    const int input = std::clamp(static_cast<int>(std::lround(state.parameters[face::kInput])), 0,
                                 face::kInputRangeCount - 1);

    paint.colour(kPanel);
    paint.roundedFill(area, 6.0 * u);
    const double top = area.y + 8.0 * u;
    const double titleBaseline = top + 12.0 * u;

    // The key: a one-octave keyboard, each key named as the tonic of the scale chosen.
    const double keyboardX = area.x + 10.0 * u;
    const double whiteWidth = 26.0 * u;
    const double keyboardTop = top + 22.0 * u;
    const double keyboardHeight = std::max(30.0 * u, area.y + area.height - 10.0 * u - keyboardTop);
    layout.keyTitle =
        "Key  " + std::string(notes::keyNameFor(key, scale)) + " " + readableName(face::kScales[scale].name);
    paint.font(12.0 * u, true);
    paint.colour(kText);
    paint.text(layout.keyTitle, keyboardX, titleBaseline);
    for (int i = 0; i < 7; ++i) {
        KeyButton button;
        button.pitchClass = kWhiteKeyPitchClasses[i];
        button.rect = {keyboardX + i * whiteWidth, keyboardTop, whiteWidth - 1.0 * u, keyboardHeight};
        layout.keys.push_back(button);
    }
    for (int i = 0; i < 5; ++i) {
        KeyButton button;
        button.pitchClass = kBlackKeyPitchClasses[i];
        button.black = true;
        const double width = 16.0 * u;
        button.rect = {keyboardX + kBlackKeyAfterWhite[i] * whiteWidth - 0.5 * width, keyboardTop, width,
                       0.6 * keyboardHeight};
        layout.keys.push_back(button);
    }
    for (KeyButton& button : layout.keys) {
        button.selected = button.pitchClass == key;
        button.label = notes::keyNameFor(button.pitchClass, scale);
        paint.colour(button.selected ? kAccent : button.black ? kBlackKey : kWhiteKey);
        paint.roundedFill(button.rect, 2.0 * u);
        paint.font((button.black ? 8.5 : 10.0) * u, button.selected);
        paint.colour(button.selected || button.black ? kText : kBlackKey);
        paint.text(button.label, button.rect.centre().x, button.rect.y + button.rect.height - 5.0 * u, 0.5);
    }

    // Scale and input range: buttons named by the face, two columns of scales, a row of ranges.
    const double choicesX = keyboardX + 7.0 * whiteWidth + 16.0 * u;
    const double choiceWidth = 100.0 * u;
    const double choiceHeight = 20.0 * u;
    paint.font(12.0 * u, true);
    paint.colour(kText);
    paint.text("Scale", choicesX, titleBaseline);
    for (int i = 0; i < face::kScaleCount; ++i) {
        ChoiceButton button;
        button.control = face::kScale;
        button.value = i;
        const int column = i % 2;
        const int row = i / 2;
        button.rect = {choicesX + column * (choiceWidth + 4.0 * u),
                       keyboardTop + row * (choiceHeight + 4.0 * u), choiceWidth, choiceHeight};
        button.selected = i == scale;
        button.label = readableName(face::kScales[i].name);
        layout.choices.push_back(button);
    }
    const double inputTop = keyboardTop + 3.0 * (choiceHeight + 4.0 * u) + 6.0 * u;
    const double inputWidth = (2.0 * choiceWidth + 4.0 * u - 2.0 * 4.0 * u) / face::kInputRangeCount;
    for (int i = 0; i < face::kInputRangeCount; ++i) {
        ChoiceButton button;
        button.control = face::kInput;
        button.value = i;
        button.rect = {choicesX + i * (inputWidth + 4.0 * u), inputTop + 14.0 * u, inputWidth, choiceHeight};
        button.selected = i == input;
        button.label = face::kInputRanges[i].name;
        layout.choices.push_back(button);
    }
    paint.font(11.0 * u);
    paint.colour(kDimText);
    paint.text(formatted("Input  from %.0f Hz", face::kInputRanges[input].lowestHz), choicesX,
               inputTop + 10.0 * u);
    for (const ChoiceButton& button : layout.choices) {
        paint.colour(button.selected ? kAccent : kButton);
        paint.roundedFill(button.rect, 4.0 * u);
        paint.font(11.0 * u, button.selected);
        paint.colour(kText);
        paint.text(button.label, button.rect.centre().x, button.rect.y + 14.0 * u, 0.5);
    }

    // Sliders: the values a take is tuned by, and the roll's span.
    const double slidersX = choicesX + 2.0 * choiceWidth + 4.0 * u + 16.0 * u;
    const double slidersWidth = std::max(60.0 * u, area.x + area.width - 10.0 * u - slidersX);
    const double rowHeight = (area.y + area.height - top - 4.0 * u) / 4.0;
    const int sliderControls[4] = {face::kSpeed, face::kAmount, face::kTranspose, kRollSecondsControl};
    for (int i = 0; i < 4; ++i) {
        Slider slider;
        slider.control = sliderControls[i];
        slider.track = {slidersX, top + i * rowHeight, slidersWidth, rowHeight};
        if (slider.control == kRollSecondsControl) {
            slider.lowest = kShortestRollSeconds;
            slider.highest = kLongestRollSeconds;
            slider.wholeNumber = true;
            slider.value = state.rollSeconds;
            slider.label = "Roll";
        } else {
            const face::ParameterFacts& facts = face::kParameters[slider.control];
            slider.lowest = facts.lowest;
            slider.highest = facts.highest;
            slider.wholeNumber = facts.wholeNumber;
            slider.value = state.parameters[slider.control];
            slider.label = capitalised(facts.name);
        }
        slider.valueText = controlValueText(slider.control, slider.value);
        const double labelBaseline = slider.track.y + 12.0 * u;
        paint.font(11.0 * u, true);
        paint.colour(kText);
        paint.text(slider.label, slidersX, labelBaseline);
        paint.font(11.0 * u);
        paint.text(slider.valueText, slidersX + slidersWidth, labelBaseline, 1.0);
        const double barY = slider.track.y + 19.0 * u;
        paint.colour(kButton);
        paint.roundedFill({slidersX, barY, slidersWidth, 5.0 * u}, 2.5 * u);
        const double handleX = slider.xOf(slider.value);
        paint.colour(kAccent);
        paint.roundedFill({slidersX, barY, handleX - slidersX, 5.0 * u}, 2.5 * u);
        cairo_arc(cr, handleX, barY + 2.5 * u, 6.0 * u, 0.0, 2.0 * M_PI);
        cairo_fill(cr);
        layout.sliders.push_back(slider);
    }
    return layout;
}

}  // namespace

WindowState::WindowState() {
    for (int i = 0; i < face::kParameterCount; ++i) parameters[i] = face::kParameters[i].defaultValue;
}

WindowLayout drawWindow(cairo_t* cr, double widthPx, double heightPx, double scaleFactor,
                        const WindowState& state, const PitchHistory& history) {
    const double u = scaleFactor;
    const double margin = 8.0 * u;
    const int key = static_cast<int>(std::lround(state.parameters[face::kKey]));
    const int scale = static_cast<int>(std::lround(state.parameters[face::kScale]));
    const Painter paint(cr);
    paint.colour(kBackground);
    paint.fill({0.0, 0.0, widthPx, heightPx});

    const double controlsHeight = 140.0 * u;
    const double topHeight = std::max(40.0 * u, heightPx - controlsHeight - 3.0 * margin);
    const double tunerWidth = std::clamp(0.3 * widthPx, 190.0 * u, 260.0 * u);
    WindowLayout layout;
    layout.tuner = drawTuner(cr, {margin, margin, tunerWidth, topHeight}, u, state.tuner, key, scale);
    const double rollX = 2.0 * margin + tunerWidth;
    layout.roll = drawRoll(cr, {rollX, margin, std::max(40.0 * u, widthPx - rollX - margin), topHeight}, u,
                           history, state.rollSeconds, key, scale);
    layout.controls = drawControls(
        cr, {margin, 2.0 * margin + topHeight, widthPx - 2.0 * margin, controlsHeight}, u, state);
    return layout;
}

}  // namespace verinel::lv2::ui
