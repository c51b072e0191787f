// The module's published facts (verinel_face.h) against what the module does and what the CLI tells
// its users: a fact changed on one side only fails here.
#include <gtest/gtest.h>
#include <verinel_face.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "cli_support.h"
#include "loaded_module.h"

namespace verinel::test {
namespace {

std::string formatted(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A fresh module holds every parameter's default, and clamps to the face's range: a whole-number
// parameter rounds half away from zero first, the others keep a value inside as it is.
TEST(FaceTest, ModuleHoldsTheDefaultsAndClampsToTheRanges) {
    const LoadedModule library(VERINEL_MODULE_PATH);
    for (const face::ParameterFacts& facts : face::kParameters) {
        SCOPED_TRACE(facts.name);
        const korvex::host::ModulePtr module = library.create();
        EXPECT_EQ(module->getParameter(facts.name), facts.defaultValue);
        module->setParameter(facts.name, facts.lowest - 1.0f);
        EXPECT_EQ(module->getParameter(facts.name), facts.lowest);
        module->setParameter(facts.name, facts.highest + 1.0f);
        EXPECT_EQ(module->getParameter(facts.name), facts.highest);
        // Halves: 1.5 gives 2 and -10.5 gives -11.
        const float inside = facts.wholeNumber ? facts.lowest + 1.5f : 0.5f * (facts.lowest + facts.highest);
        module->setParameter(facts.name, inside);
        EXPECT_EQ(module->getParameter(facts.name), facts.wholeNumber ? std::round(inside) : inside);
    }
}

TEST(FaceTest, LatencyIsTwiceTheLongestPeriodRoundedUpPlus64) {
    struct Case {
        double sampleRate;
        int inputRange;
        int expected;
    };
    // At 44100 Hz, 44100 / 160 = 275.625 rounds up to 276, while 44100 / 90 = 490 exactly stays.
    const Case cases[] = {
        {48000.0, 0, 664},  {48000.0, 1, 1132}, {48000.0, 2, 1810}, {44100.0, 0, 616},  {44100.0, 1, 1044},
        {44100.0, 2, 1668}, {96000.0, 1, 2198}, {48000.0, -1, 664}, {48000.0, 3, 1810},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(face::latencySamples(c.sampleRate, c.inputRange), c.expected)
            << c.sampleRate << " Hz, range " << c.inputRange;
    }
}

// The option's paragraph of the CLI's usage text: from "  --NAME " to the next option.
std::string optionParagraph(const std::string& usage, const std::string& name) {
    const std::size_t start = usage.find("\n  --" + name + " ");
    if (start == std::string::npos) return {};
    const std::size_t end = usage.find("\n  -", start + 1);
    return usage.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The usage text is written by hand: each parameter's option names the face's range (or its list of
// names), its default, and the --set line names every parameter in order.
TEST(FaceTest, CliUsageStatesTheParametersRangesAndDefaults) {
    const ProcessResult help = runCli({"--help"});
    ASSERT_EQ(help.exitStatus, 0);
    const std::string& usage = help.standardOutput;
    std::string setNames;
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
        const face::ParameterFacts& facts = face::kParameters[parameter];
        SCOPED_TRACE(facts.name);
        setNames += (setNames.empty() ? "" : ", ") + std::string(facts.name);
        const std::string paragraph = optionParagraph(usage, facts.name);
        ASSERT_FALSE(paragraph.empty());
        const std::string lowest = formatted(facts.lowest);
        const std::string highest = formatted(facts.highest);
        // Indices are written "0-11", other ranges "-12 to 12".
        const std::string range =
            facts.wholeNumber && facts.lowest == 0.0f ? lowest + "-" + highest : lowest + " to " + highest;
        EXPECT_NE(paragraph.find(range), std::string::npos) << paragraph;
        const int defaultIndex = static_cast<int>(facts.defaultValue);
        std::string defaultText = formatted(facts.defaultValue);
        if (parameter == face::kKey) defaultText = defaultIndex == 0 ? "C" : "?";
        if (parameter == face::kScale) defaultText = face::kScales[defaultIndex].name;
        if (parameter == face::kInput) defaultText = face::kInputRanges[defaultIndex].name;
        EXPECT_NE(paragraph.find("[" + defaultText + "]"), std::string::npos) << paragraph;
    }
    const std::string setParagraph = optionParagraph(usage, "set");
    std::string joined;  // the paragraph on one line
    for (std::size_t i = 0; i < setParagraph.size(); ++i) {
        if (setParagraph[i] == '\n') {
            while (i + 1 < setParagraph.size() && setParagraph[i + 1] == ' ') ++i;
            joined += ' ';
        } else {
            joined += setParagraph[i];
        }
    }
    EXPECT_NE(joined.find("(" + setNames + ")"), std::string::npos) << joined;

    const std::string scaleParagraph = optionParagraph(usage, face::kParameters[face::kScale].name);
    for (const face::ScaleFacts& scale : face::kScales) {
        EXPECT_NE(scaleParagraph.find(scale.name), std::string::npos) << scale.name;
    }
    const std::string inputParagraph = optionParagraph(usage, face::kParameters[face::kInput].name);
    for (const face::InputRangeFacts& range : face::kInputRanges) {
        EXPECT_NE(inputParagraph.find(range.name), std::string::npos) << range.name;
        EXPECT_NE(inputParagraph.find("(" + formatted(range.lowestHz) + " Hz)"), std::string::npos)
            << range.name;
    }
}

}  // namespace
}  // namespace verinel::test
