// The plugin window: its drawing, on cairo image surfaces from given meter values and pitch records (what
// the tuner, the roll and the controls show, read from the layouts the drawing returns and checked against
// the painted pixels where it matters), its description as hosts read it, and the window itself in
// jalv.gtk3 on a virtual X server, drawing the records of a tone played through the plugin.
#include <gtest/gtest.h>

#ifdef VERINEL_LV2_UI_URI

#include <X11/Xlib.h>
#include <cairo.h>
#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <lv2/atom/atom.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <note_spelling.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <window_view.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports.h"
#include "process.h"
#include "testing/lv2_test_environment.h"

#ifdef VERINEL_HAVE_LILV
#include <lilv/lilv.h>
#endif

namespace verinel::test {
namespace {

namespace ui = verinel::lv2::ui;
using lv2::PitchRecord;

// cairo's and fontconfig's caches of the fonts drawn with, released when the tests end so that the leak
// check sees only what the drawing itself keeps.
class DrawingCaches : public ::testing::Environment {
public:
    // Both calls demand that nothing still uses the caches, so they run after the last test, when
    // the canvases are gone. cairo goes first because its font cache holds fontconfig patterns,
    // which must be released before fontconfig shuts down.
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};
// Initialising this at namespace scope registers the environment before main runs the tests.
// googletest takes ownership of the object and deletes it itself, so nothing here may free it. The
// pointer exists just to give the call a place to run.
[[maybe_unused]] const ::testing::Environment* const kDrawingCaches =
    ::testing::AddGlobalTestEnvironment(new DrawingCaches);

// Used both to place the records in time and to build the histories that read them back. The two
// must agree, or the spans measured in seconds below would be off.
constexpr double kRateHz = 48000.0;
// A pitch class counted from C = 0, so that a MIDI note belongs to it when note % 12 equals it: 63
// % 12 = 3.
constexpr int kEbKey = 3;
// The scale's number as the drawing functions and the scale parameter take it. The spelling cases
// below depend on 1 being major and 2 minor.
constexpr int kMajorScale = 1;
constexpr int kMinorScale = 2;

// An image surface with a context on it, white-free: the window paints every pixel.
class Canvas {
public:
    // Neither cairo call reports failure by a null pointer. A surface that could not be made would
    // show up as an error status on later calls.
    Canvas(int widthPx, int heightPx)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, widthPx, heightPx)),
          cr_(cairo_create(surface_)) {}
    // Gives back the two references the constructor took. The context holds a reference of its own
    // to the surface, so the pixels live until both are gone.
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // A copy would hold the same two pointers and destroy them a second time.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* context() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }

    // The painted colour at a point, 0..255 each.
    std::array<int, 3> rgb(ui::Point point) const {
        // cairo may hold back drawing, so the surface must be flushed before its memory is read
        // directly.
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        // Coordinates are cut to the pixel that contains them: 389.8 reads row 389. There is no
        // bounds check, so the point must lie inside the canvas, which for a width of 600 means x
        // below 600.
        const auto x = static_cast<int>(point.x);
        const auto y = static_cast<int>(point.y);
        // An RGB24 pixel is a 32-bit word in the machine's own byte order with the top byte
        // unused. Reading it as a whole word and shifting works on either byte order: 0x00FF8000
        // gives {255, 128, 0}. memcpy avoids a misaligned or wrongly typed read.
        std::uint32_t pixel = 0;
        std::memcpy(&pixel,
                    data + (static_cast<std::ptrdiff_t>(y) * stride) + (static_cast<std::ptrdiff_t>(4) * x),
                    sizeof pixel);
        return {static_cast<int>(pixel >> 16 & 0xff), static_cast<int>(pixel >> 8 & 0xff),
                static_cast<int>(pixel & 0xff)};
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Records every 128 frames over the given seconds, ending at endSeconds, with the pitch a function of
// the time gives (a negative note: unvoiced), corrected to the nearest whole note.
std::vector<PitchRecord> take(
    double startSeconds, double endSeconds, const std::function<double(double)>& sung,
    const std::function<double(double)>& guide = [](double) { return -1.0; }) {
    std::vector<PitchRecord> records;
    // Records lie on whole multiples of the record length counted from frame 0, and both ends are
    // included. At 128 frames a record, 0 to 1 s gives indices 0 to 375, which is 376 records.
    // Rounding inwards keeps the first and last inside the span.
    const auto first = static_cast<std::int64_t>(std::ceil(startSeconds * kRateHz / lv2::kPitchRecordFrames));
    const auto last = static_cast<std::int64_t>(std::floor(endSeconds * kRateHz / lv2::kPitchRecordFrames));
    for (std::int64_t i = first; i <= last; ++i) {
        const std::int64_t frame = i * lv2::kPitchRecordFrames;
        const double seconds = static_cast<double>(frame) / kRateHz;
        const double note = sung(seconds);
        const bool voiced = note >= 0.0;
        // The target is the nearest whole note, and the correction is the way from the sung note
        // to it in cents: 62.6 gives target 63 and +40. An unvoiced moment has -1 for its target
        // and 0 for its correction.
        const double target = voiced ? std::round(note) : -1.0;
        // The braces fill PitchRecord by position, so a change in the order of its fields must be
        // followed here. Notes without a value are -1, since 0 is a valid MIDI note.
        records.push_back({frame, static_cast<float>(note), static_cast<float>(target),
                           voiced ? static_cast<float>(target) : -1.0f,
                           voiced ? static_cast<float>(100.0 * (target - note)) : 0.0f,
                           static_cast<float>(guide(seconds)), voiced ? 1u : 0u});
    }
    return records;
}

ui::PitchHistory historyOf(const std::vector<PitchRecord>& records) {
    // The history turns frame distances into seconds with this rate, so it gets the one that
    // take() placed the records with.
    ui::PitchHistory history(kRateHz);
    history.add(records.data(), records.size());
    return history;
}

ui::TunerState voicedAt(double detectedNote, double targetNote) {
    ui::TunerState tuner;
    // The third value is target minus detected, the opposite sign of the needle's reading: 63.3
    // against 63 is a correction of -30 cents while the needle stands at +30.
    tuner.update({static_cast<float>(detectedNote), static_cast<float>(targetNote),
                  static_cast<float>(100.0 * (targetNote - detectedNote))});
    return tuner;
}

// The same size as the 240 by 300 canvases the tuner tests draw on, so points taken from the
// layout are also pixel positions.
constexpr ui::Rect kTunerArea{0.0, 0.0, 240.0, 300.0};
constexpr ui::Rect kRollArea{0.0, 0.0, 600.0, 390.0};  // 30 px a row for 13 rows

struct NeedleCase {
    double centsAboveEb4;
    double expectedDegrees;  // clockwise from straight up
};

TEST(Lv2WindowTuner, TheNeedleTurnsWithTheCentsOffTheNearestNoteUpToItsEnds) {
    // Every offset stays under 50 cents, so the nearest note is Eb4 throughout and just the angle
    // changes. Both signs and zero are covered, as a flipped sign would pass at zero alone.
    for (const NeedleCase& c : {NeedleCase{30.0, 36.0}, NeedleCase{-30.0, -36.0}, NeedleCase{0.0, 0.0},
                                NeedleCase{49.0, 58.8}, NeedleCase{-12.5, -15.0}}) {
        const Canvas canvas(240, 300);
        const ui::TunerLayout tuner =
            ui::drawTuner(canvas.context(), kTunerArea, 1.0, voicedAt(63.0 + c.centsAboveEb4 / 100.0, 63.0),
                          kEbKey, kMajorScale);
        // The tolerance allows for voicedAt() narrowing the note to float. Near 63 that moves it
        // by at most about 0.0002 cents.
        EXPECT_NEAR(tuner.centsOffNote, c.centsAboveEb4, 1e-3);
        EXPECT_NEAR(tuner.needleAngleRadians * 180.0 / M_PI, c.expectedDegrees, 1e-3) << c.centsAboveEb4;
        EXPECT_EQ(tuner.noteText, "Eb4") << c.centsAboveEb4;

        // The painted needle lies where the angle says: its colour three quarters of the way out, the
        // panel's a needle's length off to the other side.
        const auto along = [&](double angle, double share) {
            // The angle runs clockwise from straight up and y grows downwards, hence plus sine for
            // x and minus cosine for y. At 36 degrees and a share of 0.75 the point lies 0.44
            // needle lengths to the right and 0.61 above the pivot.
            return ui::Point{tuner.needlePivot.x + share * tuner.needleLengthPx * std::sin(angle),
                             tuner.needlePivot.y - share * tuner.needleLengthPx * std::cos(angle)};
        };
        const auto needle = canvas.rgb(along(tuner.needleAngleRadians, 0.75));
        // Turns half a radian, about 29 degrees, back from the needle, towards the centre for the
        // slanted ones. From 36 degrees it lands near 7, so the point stays inside the dial while
        // clear of the needle.
        const auto mirrored =
            canvas.rgb(along(tuner.needleAngleRadians + (c.expectedDegrees >= 0 ? -0.5 : 0.5), 0.75));
        // Red and green are summed, so the check asks for a bright needle on a dark panel without
        // fixing either colour exactly.
        EXPECT_GT(needle[0] + needle[1], 300) << c.centsAboveEb4 << ": no needle where its angle points";
        EXPECT_LT(mirrored[0] + mirrored[1], 150) << c.centsAboveEb4;
    }
}

// Follows the pitch across the half between two notes. 63.49 rounds to 63 and reads +49 cents,
// 63.51 rounds to 64 and reads -49, so the needle swings from near one end to near the other while
// the name changes to E4.
TEST(Lv2WindowTuner, TheNeedleStopsAtItsEndPastHalfASemitoneOff) {
    const Canvas canvas(240, 300);
    ui::TunerState tuner;
    // The needle follows the detected note's distance from its nearest whole note, +49 cents here,
    // although the correction handed over is -49.
    tuner.update({63.49f, 63.0f, -49.0f});
    const double atEnd =
        ui::drawTuner(canvas.context(), kTunerArea, 1.0, tuner, kEbKey, kMajorScale).needleAngleRadians;
    EXPECT_NEAR(atEnd, ui::kNeedleSweepRadians * 49.0 / 50.0, 1e-4);
    // The same state is updated again, so this also checks that a new voiced reading replaces the
    // earlier one in full.
    tuner.update({63.51f, 64.0f, 49.0f});  // now nearest E4, 49 cents below it
    const ui::TunerLayout past = ui::drawTuner(canvas.context(), kTunerArea, 1.0, tuner, kEbKey, kMajorScale);
    EXPECT_EQ(past.noteText, "E4");
    EXPECT_NEAR(past.needleAngleRadians, -ui::kNeedleSweepRadians * 49.0 / 50.0, 1e-4);
}

// One key and scale with a note to name. The key is a pitch class from 0 for C to 11 for B, and
// the octave in the expected names follows 60 = C4.
struct SpellingCase {
    int key;
    int scale;
    double detectedNote;
    const char* noteText;
    const char* targetText;
};

TEST(Lv2WindowTuner, NotesAreSpelledForTheKeyAndScale) {
    // The same pitch changes its name with the key: 63 is Eb4 in Eb major and D#4 in E major. A
    // minor key borrows the spelling of the major key three semitones above it, so C minor (0)
    // follows pitch class 3.
    const SpellingCase cases[] = {
        {kEbKey, kMajorScale, 63.2, "Eb4", "target Eb4"},  // an Eb-major take
        {kEbKey, kMajorScale, 69.9, "Bb4", "target Bb4"},
        {4, kMajorScale, 63.0, "D#4", "target D#4"},  // E major, sharps
        {0, kMinorScale, 62.8, "Eb4", "target Eb4"},  // C minor is spelled as Eb major
        {9, kMinorScale, 70.1, "A#4", "target A#4"},  // A minor as C major: sharps
        {6, kMajorScale, 66.0, "Gb4", "target Gb4"},
    };
    for (const SpellingCase& c : cases) {
        const Canvas canvas(240, 300);
        // The target is the detected note rounded, so both texts name one note: 69.9 is spelled
        // Bb4 and its target is 70, also Bb4.
        const ui::TunerLayout tuner =
            ui::drawTuner(canvas.context(), kTunerArea, 1.0,
                          voicedAt(c.detectedNote, std::round(c.detectedNote)), c.key, c.scale);
        EXPECT_EQ(tuner.noteText, c.noteText) << c.key << " " << c.scale;
        EXPECT_EQ(tuner.targetText, c.targetText) << c.key << " " << c.scale;
    }
}

TEST(Lv2WindowTuner, UnvoicedKeepsTheLastReadingGreyed) {
    const Canvas canvas(240, 300);
    // A fresh state has had no reading, so the tuner must draw greyed and without a note name
    // rather than show a note for some default value.
    ui::TunerState tuner;
    ui::TunerLayout layout = ui::drawTuner(canvas.context(), kTunerArea, 1.0, tuner, kEbKey, kMajorScale);
    EXPECT_TRUE(layout.greyed);
    EXPECT_EQ(layout.noteText, "");  // nothing heard yet

    // 62.75 lies 25 cents below Eb4. This is the reading that must survive the unvoiced update
    // further down.
    tuner.update({62.75f, 63.0f, 25.0f});
    layout = ui::drawTuner(canvas.context(), kTunerArea, 1.0, tuner, kEbKey, kMajorScale);
    EXPECT_FALSE(layout.greyed);
    EXPECT_EQ(layout.correctionText, "correction +25 cents");

    // A detected note of -1 marks the moment as unvoiced. The target and the zero correction that
    // come with it must not replace the kept reading, so the text still says +25 cents.
    tuner.update({-1.0f, 63.0f, 0.0f});
    layout = ui::drawTuner(canvas.context(), kTunerArea, 1.0, tuner, kEbKey, kMajorScale);
    EXPECT_TRUE(layout.greyed);
    EXPECT_EQ(layout.noteText, "Eb4");
    EXPECT_EQ(layout.correctionText, "correction +25 cents");
    // The kept 62.75 is 25 cents flat, and at 1.2 degrees a cent that is -30 degrees.
    EXPECT_NEAR(layout.needleAngleRadians * 180.0 / M_PI, -30.0, 1e-3);
    const ui::Point tip{
        layout.needlePivot.x + 0.75 * layout.needleLengthPx * std::sin(layout.needleAngleRadians),
        layout.needlePivot.y - 0.75 * layout.needleLengthPx * std::cos(layout.needleAngleRadians)};
    const auto needle = canvas.rgb(tip);
    // The colour counts as grey when its strongest and weakest channels differ by less than 12.
    // This leaves room for blending at the needle's edge.
    EXPECT_LT(std::max({needle[0], needle[1], needle[2]}) - std::min({needle[0], needle[1], needle[2]}), 12)
        << "a greyed needle is grey";
}

// A slide from C4 up to G4 over the last 8 s of a 10 s Eb-major take, with a rest from 6.0 to 6.5 s.
std::vector<PitchRecord> slidingTake() {
    // The pitch holds 60 until 2 s and then climbs 7/8 of a semitone a second to 67 at 10 s. It
    // reaches 63.5 where the rest begins and comes back at 63.94. The rest includes 6.0 s and
    // excludes 6.5 s.
    return take(0.0, 10.0, [](double seconds) {
        if (seconds >= 6.0 && seconds < 6.5) return -1.0;
        return 60.0 + 7.0 * std::clamp((seconds - 2.0) / 8.0, 0.0, 1.0);
    });
}

TEST(Lv2WindowRoll, TheScaleRowsAreShadedAndTheLinesCrossTheRowsOfTheirNotes) {
    // Showing 8 s of the 10 s take puts 2 s at the left edge and 10 s at the right, so the visible
    // part is the slide itself.
    const ui::PitchHistory history = historyOf(slidingTake());
    const Canvas canvas(600, 390);
    const ui::RollLayout roll =
        ui::drawRoll(canvas.context(), kRollArea, 1.0, history, 8.0, kEbKey, kMajorScale);

    // Rows: every note the slide reaches and one beyond, each Eb-major note shaded.
    EXPECT_LE(roll.lowestNote, 59);
    // The slide ends at 67, so 68 is the row beyond it. The lower bound of 59 likewise leaves one
    // row under the starting 60.
    EXPECT_GE(roll.highestNote, 68);
    // Pitch classes of Eb, F, G, Ab, Bb, C and D, written out so that the roll's own scale table
    // is checked against something independent.
    const std::vector<int> ebMajor = {3, 5, 7, 8, 10, 0, 2};
    for (const ui::RollRow& row : roll.rows) {
        const bool inEbMajor = std::find(ebMajor.begin(), ebMajor.end(), row.midiNote % 12) != ebMajor.end();
        EXPECT_EQ(row.inScale, inEbMajor) << row.midiNote;
        EXPECT_EQ(row.tonic, row.midiNote % 12 == kEbKey) << row.midiNote;
        const double middle = 0.5 * (row.topPx + row.bottomPx);
        // The shading is sampled in the last pixel column, at the middle of the row's height.
        const auto shade = canvas.rgb({kRollArea.x + kRollArea.width - 1.0, middle});
        const auto outside = canvas.rgb({kRollArea.x + kRollArea.width - 1.0, row.bottomPx - 0.2});
        if (row.inScale) {
            EXPECT_GT(shade[2], outside[2]) << row.midiNote << ": a scale row is not shaded";
        }
    }

    // The detected line: a point where the slide passes 63.2 (at 5.66 s), in Eb4's row; the corrected
    // line there in the middle of that row.
    const double passing = 2.0 + 8.0 * (63.2 - 60.0) / 7.0;
    // Time runs to the right with 10 s at the right edge. 5.66 s is 4.34 s back out of 8, which
    // puts it at x = 274.3 of 600.
    const double xAt = kRollArea.x + kRollArea.width * (1.0 - (10.0 - passing) / 8.0);
    const auto nearestPoint = [&](const std::vector<std::vector<ui::Point>>& lines) {
        // The starting point is so far left that the first real point replaces it. With no lines
        // at all it is returned as it stands, and the check on x then fails cleanly.
        ui::Point best{-1e9, 0.0};
        for (const auto& line : lines)
            for (const ui::Point& point : line)
                if (std::abs(point.x - xAt) < std::abs(best.x - xAt)) best = point;
        return best;
    };
    const ui::Point detected = nearestPoint(roll.detectedLines);
    const ui::Point corrected = nearestPoint(roll.correctedLines);
    // Records lie 128 / 48000 s apart, 0.2 px at this scale, so a point within one pixel must
    // exist if the line is there.
    ASSERT_NEAR(detected.x, xAt, 1.0);
    // rowAt() gives null for a height outside the rows, so this stops the test before the pointer
    // is used.
    ASSERT_NE(roll.rowAt(detected.y), nullptr);
    EXPECT_EQ(roll.rowAt(detected.y)->midiNote, 63);
    // The corrected note for 63.2 is the whole note 63, so its line must run exactly through the
    // row's middle, with no more than rounding between them.
    EXPECT_NEAR(corrected.y, roll.yOfNote(63.0), 1e-9);
    EXPECT_LT(detected.y, corrected.y) << "63.2 lies above the row's middle";  // y grows downwards

    // The rest breaks both lines; the newest record sits at the right edge.
    EXPECT_EQ(roll.detectedLines.size(), 2U);
    EXPECT_EQ(roll.correctedLines.size(), 2U);
    // The last record falls exactly on 10 s, since 480000 frames are 3750 whole records, so its
    // point must meet the edge with no gap.
    EXPECT_NEAR(roll.detectedLines.back().back().x, kRollArea.x + kRollArea.width, 1e-9);
    // take() was given no guide, so its default of -1 throughout must give no guide line.
    EXPECT_TRUE(roll.guideLines.empty());
}

TEST(Lv2WindowRoll, ShowsTheSecondsChosenAndNoMore) {
    const ui::PitchHistory history = historyOf(slidingTake());
    // 48000 / 128 = 375 records a second.
    const double recordsPerSecond = kRateHz / lv2::kPitchRecordFrames;
    for (const double seconds : {2.0, 8.0, 30.0}) {
        const Canvas canvas(600, 390);
        const ui::RollLayout roll = ui::drawRoll(canvas.context(), kRollArea, 1.0, history, seconds, 0, 0);
        // The take lasts 10 s, so a 30 s roll can show no more than that.
        const double shown = std::min(seconds, 10.0);
        // For 2 s that is 750 records. The tolerance of one covers the record at the far edge,
        // which may or may not count.
        EXPECT_NEAR(static_cast<double>(roll.recordsDrawn), shown * recordsPerSecond, 1.0) << seconds;
        // The first point of the first line is the oldest one shown, because the take is voiced at
        // 0, 2 and 8 s, where the three views begin.
        const double leftmost = roll.detectedLines.front().front().x;
        // With 30 s chosen the 10 s take fills the right third and starts at x = 400. With 2 or 8
        // s it starts at the left edge.
        EXPECT_NEAR(leftmost, kRollArea.x + kRollArea.width * (1.0 - shown / seconds), 1.0) << seconds;
    }
}

TEST(Lv2WindowRoll, GuideNotesShowInTheirRowsWhileTheGuidePlays) {
    // The voice holds 62.6 throughout while the guide rests, plays 63 from 1.0 to 2.5 s, rests
    // again and plays 65 from 3.0 s. The guide lines must therefore get their breaks from the
    // guide alone.
    const std::vector<PitchRecord> records = take(
        0.0, 4.0, [](double) { return 62.6; },
        [](double seconds) {
            return seconds < 1.0 ? -1.0 : seconds < 2.5 ? 63.0 : seconds < 3.0 ? -1.0 : 65.0;
        });
    const Canvas canvas(600, 390);
    const ui::RollLayout roll =
        ui::drawRoll(canvas.context(), kRollArea, 1.0, historyOf(records), 8.0, kEbKey, kMajorScale);
    // A hard stop, because the checks below index both lines.
    ASSERT_EQ(roll.guideLines.size(), 2U);
    EXPECT_EQ(roll.rowAt(roll.guideLines[0].front().y)->midiNote, 63);
    EXPECT_EQ(roll.rowAt(roll.guideLines[1].back().y)->midiNote, 65);
    const double secondsPerPx = 8.0 / kRollArea.width;
    // The line ends at the last record before 2.5 s, at 2.4987 s, so its length is 1.4987 s. The
    // tolerance of 0.01 s takes in that missing fraction of a record.
    EXPECT_NEAR((roll.guideLines[0].back().x - roll.guideLines[0].front().x) * secondsPerPx, 1.5, 0.01);
}

TEST(Lv2WindowHistory, KeepsTheLongestSpanAndStartsAnewWhenTheStreamRestarts) {
    ui::PitchHistory history(kRateHz);
    // Longer than the span the history keeps, so the oldest records have to be dropped.
    const std::vector<PitchRecord> longTake = take(0.0, 40.0, [](double) { return 60.0; });
    history.add(longTake.data(), longTake.size());
    const double keptSeconds =
        static_cast<double>(history.records().back().frame - history.records().front().frame) / kRateHz;
    // Measured between the first and last kept record. The 0.01 s allowed is a little under four
    // records of 2.7 ms.
    EXPECT_NEAR(keptSeconds, ui::kLongestRollSeconds, 0.01);

    // Frames jump from 40 s back to 0, which the history must take as a new stream. If the old
    // records stayed, the frames would no longer rise through the list, and the size check would
    // fail.
    const std::vector<PitchRecord> restarted = take(0.0, 1.0, [](double) { return 62.0; });
    history.add(restarted.data(), restarted.size());
    EXPECT_EQ(history.records().size(), restarted.size());
    EXPECT_EQ(history.records().front().frame, 0);
}

TEST(Lv2WindowControls, EachKeyOfTheKeyboardChoosesItsPitchClassAndIsNamedForTheScale) {
    ui::WindowState state;
    // The scale matters to the names as well as the title, since the key buttons are labelled as
    // keys of the chosen scale.
    state.parameters[face::kScale] = kMinorScale;
    state.parameters[face::kKey] = 1;
    const Canvas canvas(static_cast<int>(ui::kDefaultWidth), static_cast<int>(ui::kDefaultHeight));
    // An empty history is a valid argument: the window must draw before a first record has
    // arrived.
    const ui::WindowLayout window = ui::drawWindow(canvas.context(), ui::kDefaultWidth, ui::kDefaultHeight,
                                                   1.0, state, ui::PitchHistory());
    EXPECT_EQ(window.controls.keyTitle, "Key  C# minor");
    ASSERT_EQ(window.controls.keys.size(), 12U);
    for (const ui::KeyButton& key : window.controls.keys) {
        // A white key's lower half, a black key's upper part: what the finger sees of each.
        const ui::Point press{key.rect.centre().x,
                              key.black ? key.rect.y + 4.0 : key.rect.y + key.rect.height - 4.0};
        // Hit testing works on the layout the drawing returned, so a press is judged against the
        // positions that were painted.
        const std::optional<ui::ControlHit> hit = ui::hitTest(window.controls, press);
        // Tests both the hit and the value inside it, because a hit on a slider may come without a
        // chosen value. It stops before either is dereferenced.
        ASSERT_TRUE(hit && hit->chosenValue) << key.pitchClass;
        EXPECT_EQ(hit->control, face::kKey);
        EXPECT_EQ(*hit->chosenValue, key.pitchClass);
        // Pitch class 1 was set above, so exactly that key may be marked.
        EXPECT_EQ(key.selected, key.pitchClass == 1);
        EXPECT_EQ(key.label, notes::keyNameFor(key.pitchClass, kMinorScale));
    }
}

TEST(Lv2WindowControls, SlidersSpanTheParametersRangesAndShowTheirUnits) {
    ui::WindowState state;
    // The other parameters keep their defaults, which the texts checked further down show.
    state.parameters[face::kTranspose] = 3.0f;
    const Canvas canvas(static_cast<int>(ui::kDefaultWidth), static_cast<int>(ui::kDefaultHeight));
    const ui::WindowLayout window = ui::drawWindow(canvas.context(), ui::kDefaultWidth, ui::kDefaultHeight,
                                                   1.0, state, ui::PitchHistory());
    std::vector<int> controls;
    for (const ui::Slider& slider : window.controls.sliders) {
        controls.push_back(slider.control);
        // Five pixels beyond each end of the track. A drag that runs past the end must hold at the
        // limit exactly, not continue the scale.
        const ui::Point left{slider.track.x - 5.0, slider.track.centre().y};
        const ui::Point right{slider.track.x + slider.track.width + 5.0, slider.track.centre().y};
        EXPECT_EQ(slider.valueAt(left.x), slider.lowest);
        EXPECT_EQ(slider.valueAt(right.x), slider.highest);
        // A hit on a track names the slider instead of a chosen value, since the value depends on
        // where along the track the pointer is.
        const std::optional<ui::ControlHit> hit = ui::hitTest(window.controls, slider.track.centre());
        ASSERT_TRUE(hit && hit->slider) << slider.label;
        EXPECT_EQ(hit->control, slider.control);
        // The roll's length takes its range from the window's own constants and not from the
        // face::kParameters table, so it must not be used as an index there.
        if (slider.control == ui::kRollSecondsControl) {
            EXPECT_EQ(slider.lowest, ui::kShortestRollSeconds);
            EXPECT_EQ(slider.highest, ui::kLongestRollSeconds);
        } else {
            EXPECT_EQ(slider.lowest, face::kParameters[slider.control].lowest);
            EXPECT_EQ(slider.highest, face::kParameters[slider.control].highest);
        }
    }
    // Fixes the order of the sliders as well as their number. The indices 0 to 3 used below rely
    // on it.
    EXPECT_EQ(controls,
              (std::vector<int>{face::kSpeed, face::kAmount, face::kTranspose, ui::kRollSecondsControl}));
    EXPECT_EQ(window.controls.sliders[0].valueText, "50 ms");
    EXPECT_EQ(window.controls.sliders[1].valueText, "100 %");
    EXPECT_EQ(window.controls.sliders[2].valueText, "+3 semitones");
    EXPECT_EQ(window.controls.sliders[3].valueText, "8 s");

    // The transpose slider lands on whole semitones.
    const ui::Slider& transpose = window.controls.sliders[2];
    // xOf() and valueAt() are inverses apart from the rounding: the position for 4.4 must read
    // back as 4.
    const double between = transpose.xOf(4.4);
    EXPECT_EQ(transpose.valueAt(between), 4.0);
    // Zero carries no sign, while positive values get a plus, as in the +3 above.
    EXPECT_EQ(ui::controlValueText(face::kTranspose, 0.0), "0 semitones");
    EXPECT_EQ(ui::controlValueText(face::kTranspose, -12.0), "-12 semitones");
}

TEST(Lv2WindowControls, ScaleAndInputButtonsAreTheFacesChoices) {
    ui::WindowState state;
    // A value other than the first, so that a drawing which marked the first button regardless
    // would fail.
    state.parameters[face::kInput] = 2.0f;
    const Canvas canvas(static_cast<int>(ui::kDefaultWidth), static_cast<int>(ui::kDefaultHeight));
    const ui::WindowLayout window = ui::drawWindow(canvas.context(), ui::kDefaultWidth, ui::kDefaultHeight,
                                                   1.0, state, ui::PitchHistory());
    // The loop checks whichever buttons exist, so a missing one would go unnoticed there. These
    // counts, compared at the end, catch it.
    int scales = 0;
    int inputs = 0;
    for (const ui::ChoiceButton& choice : window.controls.choices) {
        const std::optional<ui::ControlHit> hit = ui::hitTest(window.controls, choice.rect.centre());
        ASSERT_TRUE(hit && hit->chosenValue);
        EXPECT_EQ(hit->control, choice.control);
        EXPECT_EQ(*hit->chosenValue, choice.value);
        if (choice.control == face::kScale) ++scales;
        if (choice.control == face::kInput) {
            ++inputs;
            // A button's value is also its index in the face's table of input ranges, which ties
            // the label to the value it sends.
            EXPECT_EQ(choice.label, face::kInputRanges[choice.value].name);
            EXPECT_EQ(choice.selected, choice.value == 2);
        }
    }
    EXPECT_EQ(scales, face::kScaleCount);
    EXPECT_EQ(inputs, face::kInputRangeCount);
}

// At the least size, at scale factors 1 and 2, every view and control lies inside the window and none
// overlaps another (black keys over white ones excepted).
TEST(Lv2WindowLayout, AtTheLeastSizeEverythingFitsWithoutOverlap) {
    for (const double scaleFactor : {1.0, 2.0}) {
        // Width and height are in pixels and grow with the scale factor, so both rounds lay out
        // the same window at a different pixel density.
        const double width = ui::kMinimumWidth * scaleFactor;
        const double height = ui::kMinimumHeight * scaleFactor;
        const Canvas canvas(static_cast<int>(width), static_cast<int>(height));
        const ui::WindowLayout window = ui::drawWindow(canvas.context(), width, height, scaleFactor,
                                                       ui::WindowState(), ui::PitchHistory());
        // Each rectangle is kept with a name so that a failure can say which two collided. For
        // sliders just the track is entered, not its label or value text.
        std::vector<std::pair<std::string, ui::Rect>> rects = {{"tuner", window.tuner.area},
                                                               {"roll", window.roll.area}};
        for (const ui::ChoiceButton& choice : window.controls.choices)
            rects.emplace_back(choice.label, choice.rect);
        for (const ui::Slider& slider : window.controls.sliders)
            rects.emplace_back(slider.label, slider.track);
        for (const ui::KeyButton& key : window.controls.keys) {
            if (!key.black) rects.emplace_back("key " + key.label, key.rect);
        }
        const auto overlap = [](const ui::Rect& a, const ui::Rect& b) {
            // The comparisons are strict, so rectangles that share an edge do not overlap: one
            // from 0 to 10 and one starting at 10 pass, as neighbouring white keys must.
            return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
        };
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const ui::Rect& r = rects[i].second;
            EXPECT_TRUE(r.x >= 0.0 && r.y >= 0.0 && r.x + r.width <= width && r.y + r.height <= height)
                << rects[i].first << " at scale " << scaleFactor;
            EXPECT_GT(r.width, 0.0);
            // Starting after i compares each pair once and keeps a rectangle from being tested
            // against itself.
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                EXPECT_FALSE(overlap(r, rects[j].second))
                    << rects[i].first << " and " << rects[j].first << " at scale " << scaleFactor;
            }
        }
        // Fitting is not enough if the dial shrinks to nothing, so the needle must also keep 40 px
        // for each unit of scale.
        EXPECT_GE(window.tuner.needleLengthPx, 40.0 * scaleFactor);
    }
}

// The README's picture: the window over an Eb-major take sung a little flat, with a guide.
TEST(Lv2WindowPicture, TheWindowOfAnEbMajorTakeIsWrittenAsPng) {
    const std::vector<PitchRecord> records = take(
        0.0, 8.8,
        [](double seconds) {
            // One note a second, up from Eb4 to Bb4 and back down. The whole seconds pick the note
            // and the fraction shapes it.
            const double notes[] = {63.0, 65.0, 67.0, 68.0, 70.0, 68.0, 67.0, 65.0, 63.0};
            const auto index = static_cast<std::size_t>(seconds);
            const double within = seconds - std::floor(seconds);
            // The last 0.15 s of each note is silent, which breaks the lines between notes. The
            // take ends at 8.8 s, a fraction of 0.8, so its last record is still voiced and can
            // feed the tuner.
            if (within > 0.85) return -1.0;
            // A slide into the note from below: -0.6 semitones at the start, -0.3 at 0.075 s and 0
            // from 0.15 s on.
            const double scoop = within < 0.15 ? -0.6 * (0.15 - within) / 0.15 : 0.0;
            // After the slide the voice sits 0.22 semitones flat with a vibrato of 0.12 at 5.5 Hz.
            // The last note therefore stays between 62.66 and 62.90 and still rounds to Eb4, as
            // the check below needs.
            return notes[std::min<std::size_t>(index, 8)] - 0.22 + scoop +
                   0.12 * std::sin(2.0 * M_PI * 5.5 * seconds);
        },
        [](double seconds) { return seconds > 4.0 && seconds < 6.0 ? 68.0 : -1.0; });
    ui::WindowState state;
    state.parameters[face::kKey] = kEbKey;
    state.parameters[face::kScale] = kMajorScale;
    // The tuner gets the last record, so it shows the same moment as the roll's right edge.
    state.tuner.update(
        {records.back().detectedNote, records.back().targetNote, records.back().correctionCents});
    const double width = ui::kDefaultWidth;
    const double height = ui::kDefaultHeight;
    const Canvas canvas(static_cast<int>(width), static_cast<int>(height));
    const ui::WindowLayout window =
        ui::drawWindow(canvas.context(), width, height, 1.0, state, historyOf(records));
    EXPECT_EQ(window.tuner.noteText, "Eb4");
    EXPECT_EQ(window.controls.keyTitle, "Key  Eb major");
    // Writing the PNG does not create directories, so a missing one would make it fail.
    // Directories that already exist are left as they are.
    std::filesystem::create_directories(std::filesystem::path(VERINEL_WINDOW_PICTURE_PATH).parent_path());
    ASSERT_EQ(cairo_surface_write_to_png(canvas.surface(), VERINEL_WINDOW_PICTURE_PATH),
              CAIRO_STATUS_SUCCESS);
}

#ifdef VERINEL_LV2_PLUGIN_PATH

// The plugin's binary links no X library itself, only cairo for the inline display's image surfaces.
TEST(Lv2WindowBundle, OnlyTheWindowsBinaryLinksX11) {
    // readelf -d lists the libraries a binary names directly. X11 pulled in by cairo itself does
    // not appear, so the check covers the plugin's own linking alone.
    const ProcessResult plugin = runProcess("/usr/bin/env", {"readelf", "-d", VERINEL_LV2_PLUGIN_PATH});
    const ProcessResult window = runProcess("/usr/bin/env", {"readelf", "-d", VERINEL_LV2_UI_PATH});
    // Checked first, because a failed readelf gives no output and the search for libX11 would then
    // find nothing and pass.
    ASSERT_EQ(plugin.exitStatus, 0) << plugin.standardError;
    ASSERT_EQ(window.exitStatus, 0) << window.standardError;
    EXPECT_EQ(plugin.standardOutput.find("libX11"), std::string::npos);
    EXPECT_NE(plugin.standardOutput.find("libcairo.so"), std::string::npos);
    EXPECT_NE(window.standardOutput.find("libX11"), std::string::npos);
}

#ifdef VERINEL_HAVE_LILV
// Both plugins name the window as lilv reads the bundle: an X11 UI in the bundle's own binary.
TEST(Lv2WindowBundle, BothPluginsHaveTheX11Window) {
    // Holds the search path made below for lilv and has to outlive the world that reads from it.
    const TemporaryDirectory directory;
    const std::string lv2Path = lv2env::lv2PathWithTheBundle(directory);
    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, lv2Path.c_str());
    // Has to come before the bundles are loaded, as loading reads the path. lilv then looks there
    // instead of in the directories of installed plugins.
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
    lilv_world_load_all(world);
    LilvNode* x11Class = lilv_new_uri(world, "http://lv2plug.in/ns/extensions/ui#X11UI");
    for (const char* uri : {VERINEL_LV2_URI, VERINEL_LV2_CV_URI}) {
        LilvNode* pluginUri = lilv_new_uri(world, uri);
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
        ASSERT_NE(plugin, nullptr) << uri;
        LilvUIs* uis = lilv_plugin_get_uis(plugin);
        // Exactly one UI, so taking the first of the collection below gives the window and nothing
        // else.
        ASSERT_EQ(lilv_uis_size(uis), 1U) << uri;
        const LilvUI* window = lilv_uis_get(uis, lilv_uis_begin(uis));
        EXPECT_STREQ(lilv_node_as_uri(lilv_ui_get_uri(window)), VERINEL_LV2_UI_URI);
        EXPECT_TRUE(lilv_ui_is_a(window, x11Class));
        // Turns the file URI into a plain path in newly allocated memory, which lilv_free gives
        // back below.
        char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_ui_get_binary_uri(window)), nullptr);
        // Compares the files rather than the path texts, so a bundle reached through a link still
        // counts as the same binary.
        EXPECT_TRUE(std::filesystem::equivalent(binary, VERINEL_LV2_UI_PATH)) << binary;
        lilv_free(binary);
        // The UI object read above belongs to this collection, so it is freed after the last use
        // of that object.
        lilv_uis_free(uis);
        lilv_node_free(pluginUri);
    }
    lilv_node_free(x11Class);
    lilv_node_free(path);
    // The world goes last, since the nodes were made from it.
    lilv_world_free(world);
}
#endif

// A virtual X server of its own. The server picks a free display number itself and writes it once it
// accepts connections, so screens started at the same moment (the parallel tests') never share one.
class VirtualScreen {
public:
    explicit VirtualScreen(const TemporaryDirectory& directory) {
        int numberPipe[2];
        // Both ends close on exec, so programs started later do not inherit them. A constructor
        // has no result to return, so a failure leaves the display name empty and
        // waitUntilRunning() reports it.
        if (pipe2(numberPipe, O_CLOEXEC) != 0) return;
        // The pipe's write end is handed over as the last argument, and -displayfd tells the
        // server to write its number to descriptor 3.
        server_.emplace(
            VERINEL_XVFB_PATH,
            std::vector<std::string>{"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            std::vector<std::string>{}, directory.file("xvfb.log"), numberPipe[1]);
        // The server must be left as the sole writer. With this copy open, a server that died
        // early would cause no hang-up on the pipe, and the loop below would wait out its full 20
        // s.
        close(numberPipe[1]);
        std::string digits;
        pollfd reader{numberPipe[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls in steps of 100 ms so that the deadline is looked at even when nothing arrives. An
        // error from poll ends the wait too.
        while (std::chrono::steady_clock::now() < deadline && poll(&reader, 1, 100) >= 0) {
            if ((reader.revents & (POLLIN | POLLHUP)) == 0) continue;
            char byte = 0;
            // Reads byte by byte up to the newline that ends the number: "12" and a newline give
            // the display ":12". A closed pipe reads as 0 bytes and ends the loop as well.
            if (read(numberPipe[0], &byte, 1) != 1 || byte == '\n') break;
            digits += byte;
        }
        close(numberPipe[0]);
        if (!digits.empty()) display = ":" + digits;
    }

    bool waitUntilRunning() {
        // Uses xwininfo as the probe: it exits with 0 once it can connect and list the windows. An
        // empty display name means that the start failed, and the wait is skipped.
        return server_ && !display.empty() &&
               lv2env::waitFor(lv2env::kStartSeconds, [&] { return tree().exitStatus == 0; });
    }

    // xwininfo's tree of every window on the screen.
    ProcessResult tree() const {
        // Bounded to 5 s, so a server that hangs cannot hang the test with it.
        return lv2env::runBounded(5.0, {}, VERINEL_XWININFO_PATH, {"-display", display, "-root", "-tree"});
    }

    std::string display;

private:
    // Stays empty if the pipe could not be made, in which case no server was started.
    std::optional<lv2env::BackgroundProcess> server_;
};

// jalv.gtk3 shows the plugin with its window on a virtual screen, on a private JACK server; JACK's
// example client plays a sine of the rate / 200 (240 Hz, MIDI note 58.51) into it. The window draws the
// records of the tone (its test hook says so), xwininfo sees the window at its size, and jalv ends
// cleanly on SIGTERM, the window's cleanup with it.
TEST(Lv2WindowInJalv, DrawsTheRecordsOfAToneAndClosesCleanly) {
    // As with Ardour, GTK's start-up hangs with the sanitizer's runtime preloaded (bindtextdomain waits
    // forever on glibc's locale lock); the sanitized build drives the window from the test instead (below).
    if (VERINEL_LV2_SANITIZED)
        GTEST_SKIP() << "jalv.gtk3 does not start with the sanitizer runtime preloaded";
    const lv2env::JalvProgram jalvGtk3{VERINEL_JALV_GTK3_PATH, "--jack-name"};
    // An empty text means that everything needed was found. Otherwise it says why the test is
    // skipped.
    const std::string skipReason =
        lv2env::jalvOnJackSkipReason(jalvGtk3,
                                     {VERINEL_XVFB_PATH, VERINEL_XWININFO_PATH,
                                      VERINEL_JACK_SIMPLE_CLIENT_PATH, VERINEL_JACK_CONNECT_PATH},
                                     "xvfb, x11-utils, jalv, jackd2");
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;

    // Declared before the screen and the host, and so destroyed after them: the directory holds
    // the logs they write. For the same reason the screen outlasts the jalv that draws on it.
    const TemporaryDirectory directory;
    VirtualScreen screen(directory);
    ASSERT_TRUE(screen.waitUntilRunning()) << lv2env::readTextFile(directory.file("xvfb.log"));
    const std::string testLog = directory.file("window.log");
    // HOME points into the test's directory so that the user's own settings play no part, and
    // NO_AT_BRIDGE keeps GTK from looking for the accessibility bus.
    lv2env::JalvOnJack host(directory, jalvGtk3, {},
                            {"DISPLAY=" + screen.display, "NO_AT_BRIDGE=1", "HOME=" + directory.file("home"),
                             "VERINEL_LV2_UI_TEST_LOG=" + testLog});
    ASSERT_TRUE(host.start()) << host.failure;
    const lv2env::PrivateJackServer& jack = host.jack;
    const std::string& client = host.client;

    // Built from the private server's name, which also gives the port names used in the connection
    // below.
    const std::string tone = "tone-" + jack.name;
    lv2env::BackgroundProcess toneClient(VERINEL_JACK_SIMPLE_CLIENT_PATH, {tone}, jack.environment,
                                         directory.file("tone.log"));
    // The port has to exist before it can be connected, and the client needs a moment to register
    // it.
    ASSERT_TRUE(lv2env::waitFor(lv2env::kStartSeconds, [&] { return jack.hasPort(tone + ":output1"); }));
    ASSERT_EQ(lv2env::runBounded(5.0, jack.environment, VERINEL_JACK_CONNECT_PATH,
                                 {tone + ":output1", client + ":in"})
                  .exitStatus,
              0);

    std::string drawn;
    // The window writes its log from another process, so the file is read again until the line
    // appears or the time runs out.
    const bool drew = lv2env::waitFor(lv2env::kStartSeconds, [&] {
        drawn = lv2env::readTextFile(testLog);
        return drawn.find("drew ") != std::string::npos;
    });
    ASSERT_TRUE(drew) << "window log:\n" << drawn << "\njalv:\n" << host.log();
    int records = 0;
    int voiced = 0;
    char note[16] = {};
    // Parses from the first such line. The width of 15 leaves room for the terminating zero in the
    // 16 characters of note, and a result of 3 means that all fields were read.
    ASSERT_EQ(std::sscanf(drawn.c_str() + drawn.find("drew "), "drew %d pitch records, %d voiced, note %15s",
                          &records, &voiced, note),
              3)
        << drawn;
    EXPECT_GT(voiced, 0);
    // 240 Hz is 69 + 12 * log2(240 / 440) = 58.51, a hundredth of a semitone from the boundary, so
    // the smallest error in the detected pitch can tip the name either way.
    EXPECT_TRUE(std::string(note) == "A#3" || std::string(note) == "B3") << note;  // 58.51, between the two

    // The window, a child of jalv's, at the size it asked for: xwininfo's line '"Verinel window": ()
    // WxH+X+Y'.
    const std::string tree = screen.tree().standardOutput;
    const std::string named = "\"Verinel window\": ()";
    const std::size_t listed = tree.find(named);
    ASSERT_NE(listed, std::string::npos) << tree;
    int width = 0;
    int height = 0;
    // Reads on right after the name, where the size follows. The geometry's offsets behind it are
    // left unread.
    ASSERT_EQ(std::sscanf(tree.c_str() + listed + named.size(), " %dx%d", &width, &height), 2) << tree;
    EXPECT_GE(width, static_cast<int>(ui::kMinimumWidth));
    EXPECT_GE(height, static_cast<int>(ui::kMinimumHeight));

    // The tone stops first, while the JACK server and jalv still run.
    toneClient.stop();
    lv2env::BackgroundProcess& jalv = host.process();
    jalv.stop();
    // The status exists once the process has been waited for, so this guards the dereferences
    // below.
    ASSERT_TRUE(jalv.waitStatus().has_value());
    // A process killed by a signal also has a status, so both a normal exit and code 0 are asked
    // for.
    EXPECT_TRUE(WIFEXITED(*jalv.waitStatus()) && WEXITSTATUS(*jalv.waitStatus()) == 0)
        << "jalv ended with status " << *jalv.waitStatus() << ":\n"
        << host.log();
    // The newlines on both sides match a whole line, written by the window's cleanup. Without it
    // jalv could have exited while leaving the window behind.
    EXPECT_NE(lv2env::readTextFile(testLog).find("\nclosed\n"), std::string::npos)
        << lv2env::readTextFile(testLog);
}

// The window's binary loaded into the test as a host loads it, on a virtual screen, without a parent
// (a window of its own): records given through port_event are drawn (its test hook says so, naming the
// note spelled for the key the host set), and a click on the keyboard's E writes the key between touch
// begin and end.
TEST(Lv2WindowOnAVirtualScreen, DrawsTheRecordsGivenAndWritesAClickedKeyBetweenTouches) {
    // The paths are empty strings when the build did not find the programs.
    if (std::string(VERINEL_XVFB_PATH).empty() || std::string(VERINEL_XWININFO_PATH).empty())
        GTEST_SKIP() << "Xvfb or xwininfo is missing (packages xvfb, x11-utils)";
    const TemporaryDirectory directory;
    VirtualScreen screen(directory);
    ASSERT_TRUE(screen.waitUntilRunning()) << lv2env::readTextFile(directory.file("xvfb.log"));
    const std::string testLog = directory.file("window.log");
    // The window is loaded into this process and reads its environment, so both variables must be
    // set before it is created. They are removed again at the end for the tests that follow.
    setenv("DISPLAY", screen.display.c_str(), 1);
    setenv("VERINEL_LV2_UI_TEST_LOG", testLog.c_str(), 1);

    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of drawing.
    // RTLD_LOCAL keeps the library's symbols from being used for libraries loaded later.
    void* library = dlopen(VERINEL_LV2_UI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto descriptorOf =
        reinterpret_cast<const LV2UI_Descriptor* (*)(std::uint32_t)>(dlsym(library, "lv2ui_descriptor"));
    ASSERT_NE(descriptorOf, nullptr);
    const LV2UI_Descriptor* descriptor = descriptorOf(0);
    ASSERT_STREQ(descriptor->URI, VERINEL_LV2_UI_URI);
    // The window has no thread or main loop driven by this test. The test plays the host and calls
    // idle() itself wherever it waits.
    const auto* idle =
        static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));
    ASSERT_NE(idle, nullptr);

    // Stands in for the host's side: the URIs mapped so far and a log of what the window asked
    // for, in order. The callbacks below reach it through the handle each is given.
    struct Host {
        std::vector<std::string> uris;
        std::vector<std::string> calls;  // "touch PORT 1/0", "write PORT VALUE"
    } host;
    // A URI's number is its position in the list plus one, because 0 is reserved for no mapping.
    // The first URI gets 1, and asking for it again gives 1 again, as the window and this test
    // must agree on the numbers.
    LV2_URID_Map map{&host, [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
                         auto& uris = static_cast<Host*>(handle)->uris;
                         const auto found = std::find(uris.begin(), uris.end(), uri);
                         if (found != uris.end()) return static_cast<LV2_URID>(found - uris.begin() + 1);
                         uris.emplace_back(uri);
                         return static_cast<LV2_URID>(uris.size());
                     }};
    LV2UI_Touch touch{&host, [](LV2UI_Feature_Handle handle, std::uint32_t port, bool grabbed) {
                          static_cast<Host*>(handle)->calls.push_back("touch " + std::to_string(port) +
                                                                      (grabbed ? " 1" : " 0"));
                      }};
    const LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature touchFeature{LV2_UI__touch, &touch};
    // The list ends with a null pointer, which is how the window finds its end. The features are
    // locals of the test and so outlive the window, which is cleaned up before they go.
    const LV2_Feature* features[] = {&mapFeature, &touchFeature, nullptr};
    // Format 0 means a plain float. A write in another format or size would be logged with the
    // value 0 and so fail the comparison with the expected 4.
    const auto write = [](LV2UI_Controller controller, std::uint32_t port, std::uint32_t size,
                          std::uint32_t format, const void* buffer) {
        float value = 0.0f;
        if (format == 0 && size == sizeof value) std::memcpy(&value, buffer, sizeof value);
        static_cast<Host*>(controller)
            ->calls.push_back("write " + std::to_string(port) + " " +
                              std::to_string(static_cast<int>(value)));
    };
    LV2UI_Widget widget = nullptr;
    // cairo keeps its record of the X connection (and the glyphs cached under it) past XCloseDisplay;
    // the leak check leaves out what the window's creation allocates.
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
    // The host object is passed as the controller, which the write callback gets back. The window
    // puts its widget into the last but one argument.
    LV2UI_Handle window = descriptor->instantiate(descriptor, VERINEL_LV2_URI, VERINEL_LV2_BUNDLE_DIR, write,
                                                  &host, &widget, features);
#ifdef __SANITIZE_ADDRESS__
    // Switched on again right away, so that allocations made by drawing and events later in the
    // test are still checked.
    __lsan_enable();
#endif
    ASSERT_NE(window, nullptr);

    // The host's key and scale (Eb major), then one run's records as the atom the host passes on.
    for (const auto& [parameter, value] : {std::pair{face::kKey, 3.0f}, std::pair{face::kScale, 1.0f}}) {
        // A parameter's port is its index added to the first parameter port, and format 0 marks
        // the value as a float.
        descriptor->port_event(window, lv2::kFirstParameterPort + static_cast<std::uint32_t>(parameter),
                               sizeof value, 0, &value);
    }
    const std::vector<PitchRecord> records = take(0.0, 1.0, [](double) { return 63.3; });
    // The event is an atom header followed directly by the raw records, 376 of them for one
    // second.
    std::vector<char> event(sizeof(LV2_Atom) + records.size() * sizeof(PitchRecord));
    // The atom's size counts the body without the header. Its type comes from the same map the
    // window was given, so both sides hold the same number for it.
    const LV2_Atom header{static_cast<std::uint32_t>(records.size() * sizeof(PitchRecord)),
                          map.map(map.handle, lv2::kPitchRecordsUri)};
    std::memcpy(event.data(), &header, sizeof header);
    std::memcpy(event.data() + sizeof header, records.data(), records.size() * sizeof(PitchRecord));
    // Here the size covers header and body together, and the format says that the buffer holds a
    // whole atom instead of a float.
    descriptor->port_event(window, lv2::kPitchRecordsPort, static_cast<std::uint32_t>(event.size()),
                           map.map(map.handle, LV2_ATOM__eventTransfer), event.data());
    // The window handles events and draws inside idle(), so it has to be called on each turn of
    // the wait.
    const bool drew = lv2env::waitFor(lv2env::kStartSeconds, [&] {
        idle->idle(window);
        return lv2env::readTextFile(testLog).find("drew ") != std::string::npos;
    });
    EXPECT_TRUE(drew);
    // 63.3 rounds to 63, which is Eb4 in the key sent above. A window that had ignored the key or
    // scale could name it D#4. The comma and newline make the whole name match.
    EXPECT_NE(lv2env::readTextFile(testLog).find(", note Eb4\n"), std::string::npos)
        << lv2env::readTextFile(testLog);

    // A click where the drawing puts the E key, sent to the window as the X server would.
    const Canvas canvas(static_cast<int>(ui::kDefaultWidth), static_cast<int>(ui::kDefaultHeight));
    // Draws the same layout in the test to learn where the key lies. This holds as long as the
    // window has the default size at scale factor 1, like this drawing.
    const ui::WindowLayout layout = ui::drawWindow(canvas.context(), ui::kDefaultWidth, ui::kDefaultHeight,
                                                   1.0, ui::WindowState(), ui::PitchHistory());
    const auto eKey = std::find_if(layout.controls.keys.begin(), layout.controls.keys.end(),
                                   [](const ui::KeyButton& key) { return key.pitchClass == 4; });
    // Stops the test before the iterator is dereferenced for the click's position.
    ASSERT_NE(eKey, layout.controls.keys.end());
    // A connection of the test's own, separate from the window's, so the click reaches the window
    // through the server.
    Display* display = XOpenDisplay(screen.display.c_str());
    ASSERT_NE(display, nullptr);
    // The widget is an X window id carried in a pointer, so it is converted back to a number and
    // not followed.
    const auto id = reinterpret_cast<std::uintptr_t>(widget);
    for (const int type : {ButtonPress, ButtonRelease}) {
        XEvent click{};
        click.xbutton.type = type;
        click.xbutton.window = static_cast<::Window>(id);
        click.xbutton.button = Button1;
        click.xbutton.x = static_cast<int>(eKey->rect.centre().x);
        // Four pixels above the key's lower edge, below the black keys that cover the upper part
        // of the white ones.
        click.xbutton.y = static_cast<int>(eKey->rect.y + eKey->rect.height - 4.0);
        // The mask picks the clients that asked for this kind of event on the window, so the press
        // and the release each need their own.
        XSendEvent(display, click.xbutton.window, False,
                   type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &click);
    }
    // Waits until the server has handled both events, so that closing the connection cannot cut
    // them off.
    XSync(display, False);
    XCloseDisplay(display);
    const std::string key = std::to_string(lv2::kFirstParameterPort + static_cast<std::uint32_t>(face::kKey));
    // The touch must begin before the value is written and end after it, so that a host recording
    // automation sees the change as one gesture. E is pitch class 4.
    const std::vector<std::string> expected = {"touch " + key + " 1", "write " + key + " 4",
                                               "touch " + key + " 0"};
    // Stops once enough calls have come in. The result is left unread, because the comparison
    // below shows what arrived if the time runs out.
    lv2env::waitFor(lv2env::kStartSeconds, [&] {
        idle->idle(window);
        return host.calls.size() >= expected.size();
    });
    EXPECT_EQ(host.calls, expected);

    // Must come before the library is closed, since the code that runs here lives in it.
    descriptor->cleanup(window);
    // The same closing line as in jalv, so the cleanup is known to have run to the point where it
    // is written.
    EXPECT_NE(lv2env::readTextFile(testLog).find("\nclosed\n"), std::string::npos);
    dlclose(library);
    unsetenv("VERINEL_LV2_UI_TEST_LOG");
    unsetenv("DISPLAY");
}

#endif  // VERINEL_LV2_PLUGIN_PATH

}  // namespace
}  // namespace verinel::test

#endif  // VERINEL_LV2_UI_URI
