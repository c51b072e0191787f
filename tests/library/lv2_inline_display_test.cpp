// The plugin's inline display, run through lilv as a host of the extension runs it: with the queue_draw
// feature a voiced tone asks for draws (at most one per 1/30 s of frames, none while nothing changes), and
// render() returns the window's compact tuner of the meters, within the size asked for: pixel for pixel
// the drawing library's picture of the tuner the meters make, the note spelled for the key, greyed while
// unvoiced. Without the feature the plugin sounds the same and draws nothing; with it, run() still
// allocates and locks nothing.
#include <gtest/gtest.h>

#if defined(VERINEL_LV2_PLUGIN_PATH) && defined(VERINEL_HAVE_LILV) && defined(VERINEL_LV2_UI_URI)

#include <cairo.h>
#include <lilv/lilv.h>
#include <window_view.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cli_support.h"
#include "inline_display.h"
#include "pitch_estimator.h"
#include "ports.h"
#include "signals.h"
#include "testing/lv2_atoms.h"

namespace verinel::test {
namespace {

namespace ui = verinel::lv2::ui;
namespace idpy = verinel::lv2::inline_display;

constexpr double kRateHz = 48000.0;
constexpr std::int64_t kDrawIntervalFrames = 1600;  // 1/30 s at kRateHz
constexpr int kEbKey = 3;
constexpr int kAbKey = 8;
constexpr int kAKey = 9;
constexpr int kMajorScale = 1;

// The host's queue_draw feature, counting the draws asked for.
class DrawRequests {
public:
    DrawRequests() : queueDraw_{this, &DrawRequests::ask}, feature_{idpy::kQueueDrawUri, &queueDraw_} {}
    DrawRequests(const DrawRequests&) = delete;
    DrawRequests& operator=(const DrawRequests&) = delete;

    const LV2_Feature* feature() const { return &feature_; }
    int count() const { return count_.load(); }

private:
    static void ask(void* handle) { static_cast<DrawRequests*>(handle)->count_.fetch_add(1); }
    idpy::QueueDraw queueDraw_;
    LV2_Feature feature_;
    std::atomic<int> count_{0};
};

// The main plugin in a lilv instance, with or without the queue_draw feature, its controls connected;
// runs audio in runs of a given size and follows the tuner state its meters make, as the window does.
class DisplayedPlugin {
public:
    DisplayedPlugin(const lv2atoms::BundleWorld& world, const DrawRequests* draws, int key, int scale)
        : key_(key), scale_(scale) {
        mapFeature_ = {LV2_URID__map, urids_.feature()};
        const LV2_Feature* features[] = {&mapFeature_, draws != nullptr ? draws->feature() : nullptr,
                                         nullptr};
        instance_ = lilv_plugin_instantiate(world.plugin(VERINEL_LV2_URI), kRateHz, features);
        if (instance_ == nullptr) return;
        // Chromatic correction off the key: speed 0, amount 0, so the detected note is the tone's.
        const float parameters[lv2::kParameterCount] = {
            static_cast<float>(key), static_cast<float>(scale), 0, 1, 0, 0, 440, 1};
        std::copy(std::begin(parameters), std::end(parameters), controls_ + lv2::kFirstParameterPort);
        for (std::uint32_t port = lv2::kPitchOutPort; port <= lv2::kLatencyPort; ++port)
            lilv_instance_connect_port(instance_, port, &controls_[port]);
        for (const std::uint32_t port : {lv2::kNotesSourcePort, lv2::kNotesBendPort})
            lilv_instance_connect_port(instance_, port, &controls_[port]);
        lilv_instance_activate(instance_);
    }
    ~DisplayedPlugin() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    DisplayedPlugin(const DisplayedPlugin&) = delete;
    DisplayedPlugin& operator=(const DisplayedPlugin&) = delete;

    bool instantiated() const { return instance_ != nullptr; }

    // Runs input in runs of runFrames; returns the output. allocationsAndLocks, when given, receives the
    // runs' allocations and lock calls.
    std::vector<float> run(const std::vector<float>& input, std::uint32_t runFrames,
                           long long* allocationsAndLocks = nullptr) {
        std::vector<float> output(input.size());
        for (std::size_t start = 0; start < input.size(); start += runFrames) {
            const auto count =
                static_cast<std::uint32_t>(std::min<std::size_t>(runFrames, input.size() - start));
            lilv_instance_connect_port(instance_, lv2::kAudioInPort,
                                       const_cast<float*>(input.data() + start));
            lilv_instance_connect_port(instance_, lv2::kAudioOutPort, output.data() + start);
            if (allocationsAndLocks != nullptr) {
                const AllocationCounter counter;
                lilv_instance_run(instance_, count);
                *allocationsAndLocks += counter.allocations() + counter.locks();
            } else {
                lilv_instance_run(instance_, count);
            }
            tuner_.update({meter(face::kDetectedNoteMeter), meter(face::kTargetNoteMeter),
                           meter(face::kCorrectionCentsMeter)});
        }
        return output;
    }

    // A new stream, as a host restarts one.
    void restart() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
        tuner_ = {};
    }

    const void* extensionData(const char* uri) const {
        return lilv_instance_get_extension_data(instance_, uri);
    }
    const idpy::Interface* display() const {
        return static_cast<const idpy::Interface*>(extensionData(idpy::kInterfaceUri));
    }
    idpy::ImageSurface* render(std::uint32_t widthPx, std::uint32_t maxHeightPx) const {
        return display()->render(lilv_instance_get_handle(instance_), widthPx, maxHeightPx);
    }

    float meter(int index) const { return controls_[lv2::kFirstMeterPort + index]; }
    const ui::TunerState& tuner() const { return tuner_; }
    int key() const { return key_; }
    int scale() const { return scale_; }

private:
    lv2atoms::UridMap urids_;
    LV2_Feature mapFeature_{};
    LilvInstance* instance_ = nullptr;
    float controls_[lv2::kPortCount] = {};
    ui::TunerState tuner_;
    int key_;
    int scale_;
};

// The drawing library's compact tuner on an image surface of the size given, as a host receives it.
class ExpectedPicture {
public:
    ExpectedPicture(int widthPx, int heightPx, const DisplayedPlugin& plugin)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, widthPx, heightPx)) {
        cairo_t* cr = cairo_create(surface_);
        layout =
            ui::drawCompactTuner(cr, {0.0, 0.0, static_cast<double>(widthPx), static_cast<double>(heightPx)},
                                 1.0, plugin.tuner(), plugin.key(), plugin.scale());
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }
    ~ExpectedPicture() { cairo_surface_destroy(surface_); }
    ExpectedPicture(const ExpectedPicture&) = delete;
    ExpectedPicture& operator=(const ExpectedPicture&) = delete;

    // Whether the picture has these pixels, row by row.
    bool sameAs(const idpy::ImageSurface& image) const {
        const int width = cairo_image_surface_get_width(surface_);
        const int height = cairo_image_surface_get_height(surface_);
        if (image.width != width || image.height != height) return false;
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        for (int y = 0; y < height; ++y) {
            if (std::memcmp(data + static_cast<std::ptrdiff_t>(y) * stride,
                            image.data + static_cast<std::ptrdiff_t>(y) * image.stride,
                            static_cast<std::size_t>(width) * 4) != 0)
                return false;
        }
        return true;
    }

    ui::TunerLayout layout;

private:
    cairo_surface_t* surface_;
};

// The brightest colour channel (0..255) of the image within rect: the note's name is drawn light when
// voiced and grey when not, over a dark panel.
int brightestIn(const idpy::ImageSurface& image, ui::Rect rect) {
    int brightest = 0;
    const int x0 = std::max(0, static_cast<int>(rect.x));
    const int y0 = std::max(0, static_cast<int>(rect.y));
    const int x1 = std::min(image.width, static_cast<int>(rect.x + rect.width) + 1);
    const int y1 = std::min(image.height, static_cast<int>(rect.y + rect.height) + 1);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel,
                        image.data + static_cast<std::ptrdiff_t>(y) * image.stride +
                            static_cast<std::ptrdiff_t>(4) * x,
                        sizeof pixel);
            brightest = std::max({brightest, static_cast<int>(pixel >> 16 & 0xff),
                                  static_cast<int>(pixel >> 8 & 0xff), static_cast<int>(pixel & 0xff)});
        }
    }
    return brightest;
}

constexpr int kLightText = 200;  // the name voiced is drawn at 229 (0.90)
constexpr int kGreyText = 115;   // greyed, at most 112 (0.44)

std::vector<float> toneOf(double midiNote, double seconds) {
    return signals::harmonicTone(hzOfNote(midiNote), seconds, kRateHz, 0.4f);
}

class Lv2InlineDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lv2env::missingSchemaBundles().empty()) GTEST_SKIP() << "lv2-dev's schema bundles are missing";
        ASSERT_NE(world.plugin(VERINEL_LV2_URI), nullptr);
    }
    lv2atoms::BundleWorld world;
};

// Both plugins declare the host feature as optional and the interface as extension data; the binary
// answers for the interface and for nothing else.
TEST_F(Lv2InlineDisplayTest, BothPluginsOfferTheExtension) {
    LilvNode* queueDraw = lilv_new_uri(world.world, idpy::kQueueDrawUri);
    LilvNode* interface = lilv_new_uri(world.world, idpy::kInterfaceUri);
    for (const char* uri : {VERINEL_LV2_URI, VERINEL_LV2_CV_URI}) {
        SCOPED_TRACE(uri);
        const LilvPlugin* plugin = world.plugin(uri);
        ASSERT_NE(plugin, nullptr);
        LilvNodes* optional = lilv_plugin_get_optional_features(plugin);
        LilvNodes* required = lilv_plugin_get_required_features(plugin);
        EXPECT_TRUE(lilv_nodes_contains(optional, queueDraw));
        EXPECT_FALSE(lilv_nodes_contains(required, queueDraw));
        EXPECT_TRUE(lilv_plugin_has_extension_data(plugin, interface));
        lilv_nodes_free(optional);
        lilv_nodes_free(required);
    }
    lilv_node_free(queueDraw);
    lilv_node_free(interface);
    DrawRequests draws;
    DisplayedPlugin plugin(world, &draws, kEbKey, kMajorScale);
    ASSERT_TRUE(plugin.instantiated());
    ASSERT_NE(plugin.display(), nullptr);
    EXPECT_NE(plugin.display()->render, nullptr);
    EXPECT_EQ(plugin.extensionData("urn:verinel:none"), nullptr);
}

struct ToneCase {
    double midiNote;  // the tone's pitch, a little off the note so that the needle leaves the centre
    int key;
    int scale;
    const char* noteText;
};

struct SizeCase {
    std::uint32_t widthPx;
    std::uint32_t maxHeightPx;
    int expectedHeightPx;  // the tuner asks for 0.4 of its width
};

// A second of a voiced tone asks for draws; each size asked for renders the tuner of the meters, the
// note spelled for the user's key (Eb, not D#, in Eb major), lit.
TEST_F(Lv2InlineDisplayTest, AVoicedToneRendersItsNoteAtEverySizeAskedFor) {
    const ToneCase tones[] = {
        {63.2, kEbKey, kMajorScale, "Eb4"},
        {61.15, kAKey, kMajorScale, "C#4"},
        {60.85, kAbKey, kMajorScale, "Db4"},
        {56.8, 0, 0, "A3"},
    };
    const SizeCase sizes[] = {{120, 40, 40}, {120, 200, 48}, {60, 20, 20}, {600, 300, 240}, {90, 600, 36}};
    for (const ToneCase& tone : tones) {
        SCOPED_TRACE(tone.noteText);
        DrawRequests draws;
        DisplayedPlugin plugin(world, &draws, tone.key, tone.scale);
        ASSERT_TRUE(plugin.instantiated());
        plugin.run(toneOf(tone.midiNote, 1.0), 512);
        EXPECT_GT(draws.count(), 5);
        ASSERT_TRUE(plugin.tuner().voiced) << "the meters read the tone as voiced";
        EXPECT_NEAR(plugin.meter(face::kDetectedNoteMeter), tone.midiNote, 0.1);
        for (const SizeCase& size : sizes) {
            SCOPED_TRACE(testing::Message() << size.widthPx << "x" << size.maxHeightPx);
            const idpy::ImageSurface* image = plugin.render(size.widthPx, size.maxHeightPx);
            ASSERT_NE(image, nullptr);
            ASSERT_NE(image->data, nullptr);
            EXPECT_EQ(image->width, static_cast<int>(size.widthPx));
            EXPECT_EQ(image->height, size.expectedHeightPx);
            EXPECT_LE(image->height, static_cast<int>(size.maxHeightPx));
            EXPECT_GE(image->stride, 4 * image->width);
            const ExpectedPicture expected(image->width, image->height, plugin);
            EXPECT_EQ(expected.layout.noteText, tone.noteText);
            EXPECT_FALSE(expected.layout.greyed);
            EXPECT_TRUE(expected.sameAs(*image))
                << "the plugin's picture is the library's tuner of its meters";
            EXPECT_GE(brightestIn(*image, expected.layout.noteBox), kLightText);
        }
    }
}

// After the tone, silence: the last note stays, greyed, and a draw was asked for the change. A new
// stream shows no note.
TEST_F(Lv2InlineDisplayTest, UnvoicedTheLastNoteIsGreyedAndANewStreamShowsNone) {
    DrawRequests draws;
    DisplayedPlugin plugin(world, &draws, kEbKey, kMajorScale);
    ASSERT_TRUE(plugin.instantiated());
    plugin.run(toneOf(63.1, 1.0), 256);
    const int voicedDraws = draws.count();
    plugin.run(std::vector<float>(24000, 0.0f), 256);
    ASSERT_FALSE(plugin.tuner().voiced);
    EXPECT_GT(draws.count(), voicedDraws);
    const idpy::ImageSurface* image = plugin.render(120, 40);
    ASSERT_NE(image, nullptr);
    {
        const ExpectedPicture expected(image->width, image->height, plugin);
        EXPECT_EQ(expected.layout.noteText, "Eb4");
        EXPECT_TRUE(expected.layout.greyed);
        EXPECT_TRUE(expected.sameAs(*image));
        const int brightest = brightestIn(*image, expected.layout.noteBox);
        EXPECT_LE(brightest, kGreyText);
        EXPECT_GT(brightest, 60) << "the name is drawn, grey, over the panel";
    }

    const int beforeRestart = draws.count();
    plugin.restart();
    plugin.run(std::vector<float>(4800, 0.0f), 256);
    EXPECT_EQ(draws.count(), beforeRestart + 1) << "one draw for the new stream";
    image = plugin.render(120, 40);
    ASSERT_NE(image, nullptr);
    const ExpectedPicture expected(image->width, image->height, plugin);
    EXPECT_EQ(expected.layout.noteText, "");
    EXPECT_TRUE(expected.sameAs(*image));
}

// The draws asked for, whatever the host's run size: at most one per 1/30 s of frames while the tone
// changes the meters, and none more in a silence that changes nothing.
TEST_F(Lv2InlineDisplayTest, DrawsAreAskedAtMostEveryThirtiethOfASecondAndOnlyForAChange) {
    const std::vector<float> tone = toneOf(57.3, 2.0);
    for (const std::uint32_t runFrames : {16u, 64u, 512u, 1600u, 4096u}) {
        SCOPED_TRACE(runFrames);
        DrawRequests draws;
        DisplayedPlugin plugin(world, &draws, 0, 0);
        ASSERT_TRUE(plugin.instantiated());
        plugin.run(std::vector<float>(48000, 0.0f), runFrames);
        EXPECT_EQ(draws.count(), 1) << "the new stream's picture, then nothing changes";
        plugin.run(tone, runFrames);
        const auto runs = static_cast<int>((tone.size() + runFrames - 1) / runFrames);
        const auto intervals = static_cast<int>(static_cast<std::int64_t>(tone.size()) / kDrawIntervalFrames);
        EXPECT_LE(draws.count() - 1, std::min(runs, intervals + 1));
        EXPECT_GE(draws.count() - 1, std::min(runs, intervals) / 2) << "the meters change while voiced";
    }
}

// Without the feature the plugin sounds as with it, bit for bit, and renders nothing; with it, the runs
// (draws asked for included) allocate and lock nothing.
TEST_F(Lv2InlineDisplayTest, WithoutTheFeatureNothingIsDrawnAndTheAudioIsTheSame) {
    const std::vector<float> input = signals::voiceMelody({{60, 1.2, 70, 0, 5.5, 0, 0}}, kRateHz);
    DrawRequests draws;
    DisplayedPlugin withDisplay(world, &draws, kEbKey, kMajorScale);
    DisplayedPlugin without(world, nullptr, kEbKey, kMajorScale);
    ASSERT_TRUE(withDisplay.instantiated());
    ASSERT_TRUE(without.instantiated());
    withDisplay.run(input, 512);  // the first runs of the stream, allocations in the host's set-up aside
    long long allocationsAndLocks = 0;
    const std::vector<float> more = toneOf(62.2, 1.0);
    const int drawsBefore = draws.count();
    const std::vector<float> shown = withDisplay.run(more, 512, &allocationsAndLocks);
    EXPECT_EQ(allocationsAndLocks, 0);
    EXPECT_GT(draws.count(), drawsBefore);

    without.run(input, 512);
    const std::vector<float> alone = without.run(more, 512);
    EXPECT_TRUE(sameBits(shown, alone));
    ASSERT_NE(without.display(), nullptr) << "the extension data is the binary's, for every instance";
    EXPECT_EQ(without.render(120, 40), nullptr);
}

// Sizes too small to draw the tuner in: no picture.
TEST_F(Lv2InlineDisplayTest, TooSmallASizeGivesNoPicture) {
    DrawRequests draws;
    DisplayedPlugin plugin(world, &draws, 0, 0);
    ASSERT_TRUE(plugin.instantiated());
    plugin.run(toneOf(57.0, 0.5), 512);
    const SizeCase tooSmall[] = {{0, 0, 0}, {8, 40, 0}, {120, 11, 0}, {25, 200, 0}};
    for (const SizeCase& size : tooSmall) {
        SCOPED_TRACE(testing::Message() << size.widthPx << "x" << size.maxHeightPx);
        EXPECT_EQ(plugin.render(size.widthPx, size.maxHeightPx), nullptr);
    }
    EXPECT_NE(plugin.render(30, 200), nullptr) << "12 px high at 30 px wide";
}

}  // namespace
}  // namespace verinel::test

#endif
