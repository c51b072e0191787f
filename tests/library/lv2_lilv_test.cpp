// The bundle read through lilv, the library most LV2 hosts use: the plugins' descriptions and the
// presets, with nothing else loaded than this bundle and the LV2 schemas.
#include <gtest/gtest.h>

#if defined(VERINEL_LV2_PLUGIN_PATH) && defined(VERINEL_HAVE_LILV)

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "ports.h"
#include "testing/lv2_test_environment.h"

namespace verinel::test {
namespace {

// Loads the bundle into a lilv world and checks what lilv answers against the build's constants,
// the face tables and the preset values listed at the end. One world is built on first use and
// shared by the tests, so whatever a preset case loads into it stays for the cases after it.
// Properties are asked for by full URI, a namespace below plus a local name, and come back as
// strings. The preset cases go one step further: the values lilv restores are set on a module
// created from the bundle's binary and read back.
constexpr const char* kLv2 = "http://lv2plug.in/ns/lv2core#";
constexpr const char* kDoap = "http://usefulinc.com/ns/doap#";
constexpr const char* kPresets = "http://lv2plug.in/ns/ext/presets#";
constexpr const char* kRdfs = "http://www.w3.org/2000/01/rdf-schema#";

struct NodeDeleter {
    // For nodes the caller owns, such as those from lilv_new_uri. Nodes handed out by a collection
    // or a scale point belong to it and must not be wrapped in Node.
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeDeleter>;

// A lilv world that has loaded this build's bundle and the schema bundles, and nothing else.
class BundleWorld {
public:
    BundleWorld() : world(lilv_world_new()) {
        // The slash at the end matters: a bundle's URI names a directory, and relative URIs in its
        // files resolve against it.
        std::vector<std::string> bundles = {VERINEL_LV2_BUNDLE_DIR "/"};
        for (const char* schema : lv2env::kSchemaBundles) {
            bundles.push_back(std::string(VERINEL_LV2_SCHEMA_DIR "/") + schema + "/");
        }
        // Bundles are loaded one by one instead of with lilv_world_load_all, which would search
        // the LV2 path and let installed plugins into the results.
        for (const std::string& bundle : bundles) {
            Node uri(lilv_new_file_uri(world, nullptr, bundle.c_str()));
            lilv_world_load_bundle(world, uri.get());
        }
    }
    // Nodes refer to their world, so those made by uri() have to be gone before this runs. The
    // shared world is a static, destroyed after the tests' locals.
    ~BundleWorld() { lilv_world_free(world); }
    // A copy would free the same world a second time.
    BundleWorld(const BundleWorld&) = delete;
    BundleWorld& operator=(const BundleWorld&) = delete;

    Node uri(const std::string& text) const { return Node(lilv_new_uri(world, text.c_str())); }

    // The result belongs to the world and is not freed by the caller; it is null when no loaded
    // bundle has the plugin. The node is only the search key, so it may go at return.
    const LilvPlugin* plugin(const char* pluginUri) const {
        const Node node = uri(pluginUri);
        return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node.get());
    }

    // The values of subject's property, as strings (URIs as written).
    std::vector<std::string> values(const LilvNode* subject, const std::string& property) const {
        const Node predicate = uri(property);
        // The null object is a wildcard, so the objects of matching statements come back. This
        // overload serves subjects that are not plugins, the presets, and sees only what has
        // already been loaded into the world.
        LilvNodes* nodes = lilv_world_find_nodes(world, subject, predicate.get(), nullptr);
        std::vector<std::string> found;
        // The strings belong to the nodes, so they are copied into the vector before the
        // collection is freed.
        LILV_FOREACH(nodes, i, nodes) { found.push_back(lilv_node_as_string(lilv_nodes_get(nodes, i))); }
        lilv_nodes_free(nodes);
        return found;
    }

    // The values of a plugin's property, read from its description as hosts do.
    std::vector<std::string> values(const LilvPlugin* plugin, const std::string& property) const {
        const Node predicate = uri(property);
        LilvNodes* nodes = lilv_plugin_get_value(plugin, predicate.get());
        std::vector<std::string> found;
        LILV_FOREACH(nodes, i, nodes) { found.push_back(lilv_node_as_string(lilv_nodes_get(nodes, i))); }
        lilv_nodes_free(nodes);
        return found;
    }

    // Open to the tests because loading a preset and making its state need the raw world.
    // Constness of BundleWorld protects the pointer only: lilv can still add data through it.
    LilvWorld* world;
};

const BundleWorld& bundleWorld() {
    static const BundleWorld world;
    return world;
}

TEST(Lv2Lilv, BothPluginsCarryTheProjectsVersionLicenseAndMaintainer) {
    const BundleWorld& world = bundleWorld();
    for (const char* uri : {VERINEL_LV2_URI, VERINEL_LV2_CV_URI}) {
        SCOPED_TRACE(uri);
        const LilvPlugin* plugin = world.plugin(uri);
        ASSERT_NE(plugin, nullptr);
        // Comparing whole vectors makes a missing value fail, and a repeated one too, not just a
        // wrong one.
        EXPECT_EQ(world.values(plugin, std::string(kLv2) + "minorVersion"),
                  std::vector<std::string>{std::to_string(VERINEL_VERSION_MINOR)});
        EXPECT_EQ(world.values(plugin, std::string(kLv2) + "microVersion"),
                  std::vector<std::string>{std::to_string(VERINEL_VERSION_PATCH)});
        EXPECT_EQ(world.values(plugin, std::string(kDoap) + "license"),
                  std::vector<std::string>{VERINEL_LV2_LICENSE});
        EXPECT_EQ(world.values(plugin, std::string(kLv2) + "project"),
                  std::vector<std::string>{VERINEL_LV2_PROJECT_URI});
        // This node is the caller's to free. The check between is an EXPECT, which does not return
        // from the test, so the free below is reached.
        LilvNode* author = lilv_plugin_get_author_name(plugin);
        ASSERT_NE(author, nullptr) << "the maintainer, through the project";
        EXPECT_FALSE(std::string(lilv_node_as_string(author)).empty());
        lilv_node_free(author);
        EXPECT_EQ(lilv_plugin_get_num_ports(plugin), static_cast<std::uint32_t>(lv2::kPortCount));
        EXPECT_TRUE(lilv_plugin_has_latency(plugin));
        EXPECT_EQ(lilv_plugin_get_latency_port_index(plugin), static_cast<std::uint32_t>(lv2::kLatencyPort));
    }
}

// Hosts' labels of the scale points: "Minor pentatonic" for the scale "minor-pentatonic", "Low (from
// 55 Hz)" for the input range "low" of 55 Hz.
std::string capitalised(std::string name) {
    // All hyphens become spaces, but only the first letter is raised, so later words stay in lower
    // case.
    for (char& c : name) c = c == '-' ? ' ' : c;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char. With an empty name this rewrites the terminator with zero and the result
    // stays empty.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// Keyed by value, so the order in which lilv lists the points does not matter; of two points with
// the same value the last one read stays.
std::map<float, std::string> scalePoints(const LilvPlugin* plugin, const LilvPort* port) {
    std::map<float, std::string> labels;
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, port);
    LILV_FOREACH(scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        labels[lilv_node_as_float(lilv_scale_point_get_value(point))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
    }
    lilv_scale_points_free(points);
    return labels;
}

// The parameter ports are the module's parameters (face::kParameters), in order: symbol, range, default,
// integer property, and for the scale and the input range the scale points of the face's names.
TEST(Lv2Lilv, ParameterPortsDescribeTheModulesParameters) {
    const BundleWorld& world = bundleWorld();
    const Node integer = world.uri(std::string(kLv2) + "integer");
    // A scale point's value is the index into the face's table. Small whole numbers are exact in a
    // float, so they work as map keys.
    std::map<float, std::string> expectedScales;
    for (int scale = 0; scale < face::kScaleCount; ++scale)
        expectedScales[static_cast<float>(scale)] = capitalised(face::kScales[scale].name);
    std::map<float, std::string> expectedRanges;
    for (int range = 0; range < face::kInputRangeCount; ++range) {
        // %g drops trailing zeros: 55 gives " (from 55 Hz)", 13 characters and the terminator.
        // snprintf would cut a longer text off at the buffer's end.
        char fromHz[32];
        std::snprintf(fromHz, sizeof fromHz, " (from %g Hz)", face::kInputRanges[range].lowestHz);
        expectedRanges[static_cast<float>(range)] = capitalised(face::kInputRanges[range].name) + fromHz;
    }
    for (const char* pluginUri : {VERINEL_LV2_URI, VERINEL_LV2_CV_URI}) {
        const LilvPlugin* plugin = world.plugin(pluginUri);
        ASSERT_NE(plugin, nullptr) << pluginUri;
        for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
            const face::ParameterFacts& facts = face::kParameters[parameter];
            SCOPED_TRACE(std::string(pluginUri) + " " + facts.name);
            const LilvPort* port = lilv_plugin_get_port_by_index(
                plugin, static_cast<std::uint32_t>(lv2::kFirstParameterPort + parameter));
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(std::string(lilv_node_as_string(lilv_port_get_symbol(plugin, port))), facts.name);
            // lilv fills these with new nodes that the test must free. One the description lacks
            // stays null, so all three are checked before being read.
            LilvNode* defaultValue = nullptr;
            LilvNode* lowest = nullptr;
            LilvNode* highest = nullptr;
            lilv_port_get_range(plugin, port, &defaultValue, &lowest, &highest);
            ASSERT_TRUE(defaultValue != nullptr && lowest != nullptr && highest != nullptr);
            // Compared exactly: the decimal text in the description has to round to the same float
            // as the face's constant.
            EXPECT_EQ(lilv_node_as_float(defaultValue), facts.defaultValue);
            EXPECT_EQ(lilv_node_as_float(lowest), facts.lowest);
            EXPECT_EQ(lilv_node_as_float(highest), facts.highest);
            lilv_node_free(defaultValue);
            lilv_node_free(lowest);
            lilv_node_free(highest);
            EXPECT_EQ(lilv_port_has_property(plugin, port, integer.get()), facts.wholeNumber);
            if (parameter == face::kScale) {
                EXPECT_EQ(scalePoints(plugin, port), expectedScales);
            }
            if (parameter == face::kInput) {
                EXPECT_EQ(scalePoints(plugin, port), expectedRanges);
            }
        }
    }
}

// The control values a preset sets, collected from lilv's restore callback; lilv hands port values over
// as floats.
void collectPortValue(const char* symbol, void* userData, const void* value, std::uint32_t size,
                      std::uint32_t) {
    auto& collected = *static_cast<std::map<std::string, float>*>(userData);
    // NaN equals nothing, itself included, so a value of another size makes the later map
    // comparison fail instead of being read as a float.
    collected[symbol] = size == sizeof(float) ? *static_cast<const float*>(value) : std::nanf("");
}

// URIDs for lilv_state_new_from_world: a table owned by the test.
struct UridTable {
    std::vector<std::string> uris;
    // A URID is the URI's index plus one, since 0 is reserved for "no URID": the first URI gets 1,
    // the second 2, and asking for the first again gives 1. Entries must not be removed or
    // reordered while a state uses the numbers.
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& table = *static_cast<UridTable*>(handle);
        for (std::size_t i = 0; i < table.uris.size(); ++i) {
            if (table.uris[i] == uri) return static_cast<LV2_URID>(i + 1);
        }
        table.uris.push_back(uri);
        return static_cast<LV2_URID>(table.uris.size());
    }
};

struct PresetCase {
    const char* name;   // the file name and the end of its URI
    const char* label;  // what hosts list
    std::map<std::string, float> values;
};

// googletest finds this by its name and prints the case's name in place of its raw bytes.
void PrintTo(const PresetCase& c, std::ostream* out) { *out << c.name; }

class Lv2PresetTest : public ::testing::TestWithParam<PresetCase> {};

// Every preset sets the controls of the sound (transpose, input range, speed, amount, mix) and leaves
// key, scale and reference to the song.
std::map<std::string, float> natural(const std::map<std::string, float>& changes) {
    // natural({{"transpose", -12.0f}}) keeps input 1, speed 0.05, amount 1 and mix 1. A symbol not
    // listed here would become a sixth entry.
    std::map<std::string, float> values = {
        {"transpose", 0.0f}, {"input", 1.0f}, {"speed", 0.05f}, {"amount", 1.0f}, {"mix", 1.0f}};
    for (const auto& [symbol, value] : changes) values[symbol] = value;
    return values;
}

TEST_P(Lv2PresetTest, IsListedForBothPluginsAndSetsExactlyItsValues) {
    const PresetCase& c = GetParam();
    const BundleWorld& world = bundleWorld();
    const std::string presetUri = std::string(VERINEL_LV2_PRESET_URI_BASE) + c.name;
    const Node preset = world.uri(presetUri);

    for (const char* pluginUri : {VERINEL_LV2_URI, VERINEL_LV2_CV_URI}) {
        SCOPED_TRACE(pluginUri);
        const LilvPlugin* plugin = world.plugin(pluginUri);
        ASSERT_NE(plugin, nullptr);
        const Node presetClass = world.uri(std::string(kPresets) + "Preset");
        LilvNodes* related = lilv_plugin_get_related(plugin, presetClass.get());
        EXPECT_TRUE(lilv_nodes_contains(related, preset.get()));
        // The number of cases instantiated below. Together with the check above, run for each
        // case, it rules out presets that no case covers, so a new preset needs both a case and a
        // new count.
        EXPECT_EQ(lilv_nodes_size(related), 5u);
        lilv_nodes_free(related);
    }

    // Has to come before the label query and the state: lilv reads the files a resource points to
    // only when asked to load it.
    lilv_world_load_resource(world.world, preset.get());
    EXPECT_EQ(world.values(preset.get(), std::string(kRdfs) + "label"), std::vector<std::string>{c.label});

    UridTable table;
    // Holds a pointer to the table, which therefore has to outlive the map's use.
    LV2_URID_Map map = {&table, &UridTable::map};
    LilvState* state = lilv_state_new_from_world(world.world, &map, preset.get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(lilv_state_get_num_properties(state), 0u) << "controls only";
    std::map<std::string, float> applied;
    // No instance is passed: the port values go to the callback alone, so the plugin need not be
    // instantiated.
    lilv_state_restore(state, nullptr, collectPortValue, &applied, 0, nullptr);
    lilv_state_free(state);
    // An exact match of symbols and values, so a preset that also set the key, say, would fail
    // here.
    EXPECT_EQ(applied, c.values);

    // Each value is one the module holds as it is: inside the range, on the integer grid where it rounds.
    const korvex::host::ModulePtr module =
        LoadedModule(VERINEL_LV2_BUNDLE_DIR "/" VERINEL_LV2_MODULE_FILE).create();
    for (const auto& [symbol, value] : applied) {
        module->setParameter(symbol.c_str(), value);
        EXPECT_EQ(module->getParameter(symbol.c_str()), value) << symbol;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, Lv2PresetTest,
    ::testing::Values(PresetCase{"natural", "Natural", natural({})},
                      PresetCase{"hard-tune", "Hard tune", natural({{"speed", 0.0f}})},
                      PresetCase{"low-voice", "Low voice", natural({{"input", 2.0f}})},
                      PresetCase{"octave-down", "Octave down", natural({{"transpose", -12.0f}})},
                      PresetCase{"octave-up", "Octave up", natural({{"transpose", 12.0f}})}),
    [](const ::testing::TestParamInfo<PresetCase>& paramInfo) {
        // Test names may not contain hyphens, so each is dropped and the letter after it raised:
        // "hard-tune" becomes "HardTune".
        std::string name;
        bool upper = true;
        for (const char ch : std::string(paramInfo.param.name)) {
            if (ch == '-') {
                upper = true;
                continue;
            }
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            upper = false;
        }
        return name;
    });

}  // namespace
}  // namespace verinel::test

#endif
