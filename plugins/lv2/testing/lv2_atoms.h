// Atom ports as a test host drives them: a URID map, sequence buffers written as inputs (MIDI
// messages, transport positions) and read back as outputs, and a lilv world that holds only this
// build's bundle and the LV2 schemas.
#pragma once

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef VERINEL_HAVE_LILV
#include <lilv/lilv.h>
#endif

#include "lv2_test_environment.h"

namespace verinel::test::lv2atoms {

// URIDs numbered in order of asking, as a host's map hands them out.
class UridMap {
public:
    UridMap() : map_{this, &UridMap::map} {}
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;
    LV2_URID_Map* feature() { return &map_; }
    LV2_URID id(const char* uri) { return map(this, uri); }

private:
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& ids = static_cast<UridMap*>(handle)->ids_;
        const auto found = ids.find(uri);
        if (found != ids.end()) return found->second;
        const auto id = static_cast<LV2_URID>(ids.size() + 1);
        ids.emplace(uri, id);
        return id;
    }
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_;
};

// One event of a sequence read back.
struct AtomEvent {
    std::int64_t frame;
    LV2_URID type;
    std::vector<std::uint8_t> body;
};

// An atom sequence port's buffer, 8-byte aligned.
class SequenceBuffer {
public:
    explicit SequenceBuffer(UridMap& urids, std::size_t bytes = 65536)
        : storage_((bytes + 7) / 8), sequenceType_(urids.id(LV2_ATOM__Sequence)) {
        lv2_atom_forge_init(&forge_, urids.feature());
    }
    void* data() { return storage_.data(); }

    // Before a run, as a host hands an output over: the sequence's size is the room for its body, all
    // of the buffer unless capacity is less.
    void prepareOutput(std::uint32_t capacity = UINT32_MAX) {
        const auto room = static_cast<std::uint32_t>(storage_.size() * 8 - sizeof(LV2_Atom));
        const LV2_Atom header{std::min(capacity, room), forge_.Chunk};
        std::memcpy(storage_.data(), &header, sizeof header);
    }

    // An input sequence: begin, add events in time order, end.
    void beginInput() {
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<std::uint8_t*>(storage_.data()),
                                  storage_.size() * 8);
        lv2_atom_forge_sequence_head(&forge_, &frame_, 0);
    }
    void addMidi(std::int64_t frame, std::vector<std::uint8_t> bytes, LV2_URID midiEventType) {
        lv2_atom_forge_frame_time(&forge_, frame);
        lv2_atom_forge_atom(&forge_, static_cast<std::uint32_t>(bytes.size()), midiEventType);
        lv2_atom_forge_write(&forge_, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    // A time:Position object with its speed (0: the transport stands).
    void addTransportSpeed(std::int64_t frame, float speed, UridMap& urids) {
        lv2_atom_forge_frame_time(&forge_, frame);
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_object(&forge_, &object, 0, urids.id(LV2_TIME__Position));
        lv2_atom_forge_key(&forge_, urids.id(LV2_TIME__speed));
        lv2_atom_forge_float(&forge_, speed);
        lv2_atom_forge_pop(&forge_, &object);
    }
    void endInput() { lv2_atom_forge_pop(&forge_, &frame_); }

    // The events of the sequence the plugin wrote; none when it is no sequence.
    std::vector<AtomEvent> events() const {
        const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(storage_.data());
        std::vector<AtomEvent> found;
        if (sequence->atom.type != sequenceType_) return found;
        LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
            const auto* body = reinterpret_cast<const std::uint8_t*>(&event->body + 1);
            found.push_back({event->time.frames, event->body.type,
                             std::vector<std::uint8_t>(body, body + event->body.size)});
        }
        return found;
    }
    std::uint32_t sequenceType() const { return reinterpret_cast<const LV2_Atom*>(storage_.data())->type; }
    std::uint32_t sequenceSize() const { return reinterpret_cast<const LV2_Atom*>(storage_.data())->size; }

private:
    std::vector<std::uint64_t> storage_;
    LV2_URID sequenceType_;
    LV2_Atom_Forge forge_;
    LV2_Atom_Forge_Frame frame_{};
};

#ifdef VERINEL_HAVE_LILV
// A lilv world of this build's bundle and the schemas only.
class BundleWorld {
public:
    BundleWorld() : world(lilv_world_new()) {
        std::vector<std::string> bundles = {VERINEL_LV2_BUNDLE_DIR "/"};
        for (const char* schema : lv2env::kSchemaBundles)
            bundles.push_back(std::string(VERINEL_LV2_SCHEMA_DIR "/") + schema + "/");
        for (const std::string& bundle : bundles) {
            LilvNode* uri = lilv_new_file_uri(world, nullptr, bundle.c_str());
            lilv_world_load_bundle(world, uri);
            lilv_node_free(uri);
        }
    }
    ~BundleWorld() { lilv_world_free(world); }
    BundleWorld(const BundleWorld&) = delete;
    BundleWorld& operator=(const BundleWorld&) = delete;

    const LilvPlugin* plugin(const char* pluginUri) const {
        LilvNode* uri = lilv_new_uri(world, pluginUri);
        const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        return found;
    }

    LilvWorld* world;
};
#endif

}  // namespace verinel::test::lv2atoms
