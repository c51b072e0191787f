// The plugin window as an X11 UI: an Xlib child window of the host's parent, painted by the drawing
// library through cairo, driven by the host's idle calls. It reads the pitch records of the plugin's
// atom output and the control ports' values through port_event, and writes the controls a pointer sets,
// each change between ui:touch's begin and end so that hosts record it as automation.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pitch_record.h"
#include "ports.h"
#include "window_view.h"

namespace verinel::lv2::ui {
namespace {

// The test hook: when set to a path, the window writes one line there once it has drawn voiced pitch
// records, and one when it closes. Nothing is written otherwise.
constexpr const char* kTestLogVariable = "VERINEL_LV2_UI_TEST_LOG";
constexpr double kDotsPerInchAtScaleOne = 96.0;
// The X window's name, which tools such as xwininfo show.
constexpr const char* kWindowName = "Verinel window";

int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Errors of this window's own requests (its parent may be destroyed before the host calls cleanup) are
// ignored while the guard lives; the host's handler is restored after them.
class XErrorGuard {
public:
    explicit XErrorGuard(Display* display) : display_(display), previous_(XSetErrorHandler(ignoreXErrors)) {}
    ~XErrorGuard() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    XErrorGuard(const XErrorGuard&) = delete;
    XErrorGuard& operator=(const XErrorGuard&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

const void* featureData(const LV2_Feature* const* features, const char* uri) {
    for (const LV2_Feature* const* feature = features; feature && *feature; ++feature) {
        if (std::strcmp((*feature)->URI, uri) == 0) return (*feature)->data;
    }
    return nullptr;
}

// The scale factor the X resources give (Xft.dpi over 96), or 1.
double resourceScaleFactor(Display* display) {
    const char* resources = XResourceManagerString(display);
    if (!resources) return 1.0;
    const char* entry = std::strstr(resources, "Xft.dpi:");
    if (!entry) return 1.0;
    const double dotsPerInch = std::strtod(entry + std::strlen("Xft.dpi:"), nullptr);
    return dotsPerInch > 0.0 ? dotsPerInch / kDotsPerInchAtScaleOne : 1.0;
}

class PluginWindow {
public:
    PluginWindow(LV2UI_Write_Function write, LV2UI_Controller controller, const LV2_Feature* const* features,
                 Display* display)
        : display_(display), write_(write), controller_(controller) {
        const auto* map = static_cast<const LV2_URID_Map*>(featureData(features, LV2_URID__map));
        recordsType_ = map->map(map->handle, kPitchRecordsUri);
        eventTransfer_ = map->map(map->handle, LV2_ATOM__eventTransfer);
        touch_ = static_cast<const LV2UI_Touch*>(featureData(features, LV2_UI__touch));
        resize_ = static_cast<const LV2UI_Resize*>(featureData(features, LV2_UI__resize));
        const std::optional<double> hostScaleFactor = readOptions(
            map, static_cast<const LV2_Options_Option*>(featureData(features, LV2_OPTIONS__options)));
        scaleFactor_ = std::clamp(hostScaleFactor.value_or(resourceScaleFactor(display_)), 0.5, 4.0);
        if (const char* path = std::getenv(kTestLogVariable); path && *path != '\0') testLogPath_ = path;

        const int screen = DefaultScreen(display_);
        const auto parent = reinterpret_cast<std::uintptr_t>(featureData(features, LV2_UI__parent));
        embedded_ = parent != 0;
        widthPx_ = static_cast<int>(std::lround(kDefaultWidth * scaleFactor_));
        heightPx_ = static_cast<int>(std::lround(kDefaultHeight * scaleFactor_));
        window_ = XCreateSimpleWindow(
            display_, embedded_ ? static_cast<::Window>(parent) : RootWindow(display_, screen), 0, 0,
            widthPx_, heightPx_, 0, 0, BlackPixel(display_, screen));
        XSelectInput(
            display_, window_,
            ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
        XSizeHints hints{};
        hints.flags = PMinSize | PBaseSize;
        hints.min_width = static_cast<int>(std::lround(kMinimumWidth * scaleFactor_));
        hints.min_height = static_cast<int>(std::lround(kMinimumHeight * scaleFactor_));
        hints.base_width = widthPx_;
        hints.base_height = heightPx_;
        XSetWMNormalHints(display_, window_, &hints);
        XStoreName(display_, window_, kWindowName);
        if (!embedded_) {
            deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
            XSetWMProtocols(display_, window_, &deleteWindow_, 1);
        }
        surface_ = cairo_xlib_surface_create(display_, window_, DefaultVisual(display_, screen), widthPx_,
                                             heightPx_);
        XMapRaised(display_, window_);
        XFlush(display_);
        if (resize_) resize_->ui_resize(resize_->handle, widthPx_, heightPx_);
    }

    ~PluginWindow() {
        {
            const XErrorGuard guard(display_);
            // cairo keeps a device per X connection; finished here, or each window opened leaks it.
            cairo_device_t* device = cairo_device_reference(cairo_surface_get_device(surface_));
            cairo_surface_destroy(surface_);
            cairo_device_finish(device);
            cairo_device_destroy(device);
            if (!windowGone_) XDestroyWindow(display_, window_);
        }
        if (!testLogPath_.empty()) writeTestLog("closed");
        XCloseDisplay(display_);
    }
    PluginWindow(const PluginWindow&) = delete;
    PluginWindow& operator=(const PluginWindow&) = delete;

    LV2UI_Widget widget() const {
        // An X11 UI's widget is its window's id.
        const auto id = static_cast<std::uintptr_t>(window_);
        return reinterpret_cast<LV2UI_Widget>(id);  // NOLINT(performance-no-int-to-ptr)
    }

    void portEvent(std::uint32_t port, std::uint32_t size, std::uint32_t format, const void* buffer) {
        if (format == 0 && size == sizeof(float)) {
            float value = 0.0f;
            std::memcpy(&value, buffer, sizeof value);
            if (port >= kFirstParameterPort && port < kFirstParameterPort + kParameterCount) {
                state_.parameters[port - kFirstParameterPort] = value;
                dirty_ = true;
            } else if (port >= kFirstMeterPort && port < kFirstMeterPort + kMeterCount) {
                meters_[port - kFirstMeterPort] = value;
                metersChanged_ = true;
            }
            return;
        }
        if (port != kPitchRecordsPort || format != eventTransfer_ || size < sizeof(LV2_Atom)) return;
        LV2_Atom atom;
        std::memcpy(&atom, buffer, sizeof atom);
        if (atom.type != recordsType_ || sizeof(LV2_Atom) + atom.size > size) return;
        const std::size_t count = atom.size / sizeof(PitchRecord);
        received_.resize(count);
        // The body may sit at any alignment in the host's buffer.
        std::memcpy(received_.data(), static_cast<const char*>(buffer) + sizeof(LV2_Atom),
                    count * sizeof(PitchRecord));
        history_.add(received_.data(), count);
        if (count > 0) {
            const PitchRecord& newest = received_.back();
            state_.tuner.update({newest.detectedNote, newest.targetNote, newest.correctionCents});
            recordsSinceDraw_ = true;
        }
        dirty_ = true;
    }

    // Handles the window's events and repaints when anything changed; non-zero once a window of its own
    // (no parent) was closed.
    int idle() {
        const XErrorGuard guard(display_);
        while (!windowGone_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        // Hosts that do not pass the records still send the meters.
        if (metersChanged_ && !recordsSinceDraw_) {
            state_.tuner.update({meters_[face::kDetectedNoteMeter], meters_[face::kTargetNoteMeter],
                                 meters_[face::kCorrectionCentsMeter]});
            dirty_ = true;
        }
        metersChanged_ = false;
        if (dirty_ && !windowGone_) draw();
        return closed_ ? 1 : 0;
    }

private:
    // Takes the sample rate from the host's options; returns the scale factor they give.
    std::optional<double> readOptions(const LV2_URID_Map* map, const LV2_Options_Option* options) {
        std::optional<double> scaleFactor;
        if (!options) return scaleFactor;
        const LV2_URID scaleFactorKey = map->map(map->handle, LV2_UI__scaleFactor);
        const LV2_URID sampleRateKey = map->map(map->handle, LV2_PARAMETERS__sampleRate);
        const LV2_URID floatType = map->map(map->handle, LV2_ATOM__Float);
        for (const LV2_Options_Option* option = options; option->key != 0; ++option) {
            if (option->type != floatType || option->size != sizeof(float)) continue;
            float value = 0.0f;
            std::memcpy(&value, option->value, sizeof value);
            if (option->key == scaleFactorKey && value > 0.0f) scaleFactor = value;
            if (option->key == sampleRateKey) history_.setSampleRate(value);
        }
        return scaleFactor;
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case Expose:
                dirty_ = true;
                break;
            case ConfigureNotify:
                if (event.xconfigure.width != widthPx_ || event.xconfigure.height != heightPx_) {
                    widthPx_ = event.xconfigure.width;
                    heightPx_ = event.xconfigure.height;
                    cairo_xlib_surface_set_size(surface_, widthPx_, heightPx_);
                    dirty_ = true;
                }
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == window_) windowGone_ = true;
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_) closed_ = true;
                break;
            case ButtonPress:
                press(event.xbutton);
                break;
            case MotionNotify:
                if (drag_) setSlider(*drag_, drag_->valueAt(event.xmotion.x));
                break;
            case ButtonRelease:
                if (event.xbutton.button == Button1 && drag_) {
                    touch(drag_->control, false);
                    drag_.reset();
                }
                break;
            default:
                break;
        }
    }

    void press(const XButtonEvent& button) {
        const Point point{static_cast<double>(button.x), static_cast<double>(button.y)};
        const bool wheel = button.button == Button4 || button.button == Button5;
        if (wheel && layout_.roll.area.contains(point)) {
            const double step = button.button == Button4 ? -1.0 : 1.0;
            state_.rollSeconds =
                std::clamp(state_.rollSeconds + step, kShortestRollSeconds, kLongestRollSeconds);
            dirty_ = true;
            return;
        }
        const std::optional<ControlHit> hit = hitTest(layout_.controls, point);
        if (!hit) return;
        if (button.button == Button1 && hit->chosenValue) {
            touch(hit->control, true);
            setControl(hit->control, *hit->chosenValue);
            touch(hit->control, false);
        } else if (button.button == Button1 && hit->slider) {
            drag_ = *hit->slider;
            touch(drag_->control, true);
            setSlider(*drag_, drag_->valueAt(point.x));
        } else if (wheel && hit->slider) {
            // A hundredth of the range a notch (one step of a whole-number control).
            const Slider& slider = *hit->slider;
            const double step = slider.wholeNumber ? 1.0 : 0.01 * (slider.highest - slider.lowest);
            const double value = std::clamp(slider.value + (button.button == Button4 ? step : -step),
                                            slider.lowest, slider.highest);
            touch(slider.control, true);
            setSlider(slider, value);
            touch(slider.control, false);
        }
    }

    void setSlider(const Slider& slider, double value) { setControl(slider.control, value); }

    void setControl(int control, double value) {
        if (control == kRollSecondsControl) {
            state_.rollSeconds = value;
        } else {
            const auto portValue = static_cast<float>(value);
            if (state_.parameters[control] == portValue) return;
            state_.parameters[control] = portValue;
            write_(controller_, kFirstParameterPort + static_cast<std::uint32_t>(control), sizeof portValue,
                   0, &portValue);
        }
        dirty_ = true;
    }

    void touch(int control, bool grabbed) const {
        if (touch_ && control != kRollSecondsControl) {
            touch_->touch(touch_->handle, kFirstParameterPort + static_cast<std::uint32_t>(control), grabbed);
        }
    }

    void draw() {
        cairo_t* cr = cairo_create(surface_);
        cairo_push_group(cr);
        layout_ = drawWindow(cr, widthPx_, heightPx_, scaleFactor_, state_, history_);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
        XFlush(display_);
        dirty_ = false;
        recordsSinceDraw_ = false;
        if (!testLogPath_.empty() && !loggedRecords_ && layout_.roll.voicedRecordsDrawn > 0) {
            loggedRecords_ = true;
            char line[160];
            std::snprintf(line, sizeof line, "drew %zu pitch records, %zu voiced, note %s",
                          layout_.roll.recordsDrawn, layout_.roll.voicedRecordsDrawn,
                          layout_.tuner.noteText.c_str());
            writeTestLog(line);
        }
    }

    void writeTestLog(const std::string& line) const {
        if (FILE* file = std::fopen(testLogPath_.c_str(), "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }

    Display* display_;
    ::Window window_ = 0;
    cairo_surface_t* surface_ = nullptr;
    Atom deleteWindow_ = 0;
    bool embedded_ = false;
    bool windowGone_ = false;
    bool closed_ = false;
    int widthPx_ = 0;
    int heightPx_ = 0;
    double scaleFactor_ = 1.0;

    LV2UI_Write_Function write_;
    LV2UI_Controller controller_;
    const LV2UI_Touch* touch_ = nullptr;
    const LV2UI_Resize* resize_ = nullptr;
    LV2_URID recordsType_ = 0;
    LV2_URID eventTransfer_ = 0;

    WindowState state_;
    PitchHistory history_;
    WindowLayout layout_;
    std::vector<PitchRecord> received_;
    float meters_[kMeterCount] = {-1.0f, -1.0f, -1.0f, 0.0f};
    bool metersChanged_ = false;
    bool recordsSinceDraw_ = false;
    bool dirty_ = true;
    std::optional<Slider> drag_;

    std::string testLogPath_;
    bool loggedRecords_ = false;
};

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget,
                         const LV2_Feature* const* features) {
    if (!featureData(features, LV2_URID__map)) return nullptr;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    try {
        auto* window = new PluginWindow(write, controller, features, display);
        *widget = window->widget();
        return window;
    } catch (...) {
        XCloseDisplay(display);
        return nullptr;
    }
}

void cleanup(LV2UI_Handle handle) { delete static_cast<PluginWindow*>(handle); }

void portEvent(LV2UI_Handle handle, std::uint32_t port, std::uint32_t size, std::uint32_t format,
               const void* buffer) {
    static_cast<PluginWindow*>(handle)->portEvent(port, size, format, buffer);
}

int idle(LV2UI_Handle handle) { return static_cast<PluginWindow*>(handle)->idle(); }

const void* extensionData(const char* uri) {
    static const LV2UI_Idle_Interface kIdle = {idle};
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &kIdle;
    return nullptr;
}

const LV2UI_Descriptor kDescriptor = {VERINEL_LV2_UI_URI, instantiate, cleanup, portEvent, extensionData};

}  // namespace
}  // namespace verinel::lv2::ui

extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor* lv2ui_descriptor(
    std::uint32_t index) {
    return index == 0 ? &verinel::lv2::ui::kDescriptor : nullptr;
}
