// The inline display extension's C interface, declared from its documented ABI: a host that shows small
// pictures of plugins (in a mixer strip) offers the queue_draw feature and asks the plugin's extension
// data for the interface, whose render() it calls from a thread of its own, never the audio thread.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>

namespace verinel::lv2::inline_display {

inline constexpr const char* kUri = "http://harrisonconsoles.com/lv2/inlinedisplay";
inline constexpr const char* kInterfaceUri = "http://harrisonconsoles.com/lv2/inlinedisplay#interface";
inline constexpr const char* kQueueDrawUri = "http://harrisonconsoles.com/lv2/inlinedisplay#queue_draw";

extern "C" {

// The picture render() returns: premultiplied ARGB in native-endian 32-bit words (cairo's ARGB32),
// rows stride bytes apart. It stays the plugin's; the host copies it before the next render().
struct ImageSurface {
    unsigned char* data;
    int width;
    int height;
    int stride;
};

// The extension data: a picture at most widthPx wide and maxHeightPx high, or null for none.
struct Interface {
    ImageSurface* (*render)(LV2_Handle instance, std::uint32_t widthPx, std::uint32_t maxHeightPx);
};

// The host's feature: asks for a render() soon. Real-time safe: run() may call it.
struct QueueDraw {
    void* handle;
    void (*queueDraw)(void* handle);
};

}  // extern "C"

}  // namespace verinel::lv2::inline_display
