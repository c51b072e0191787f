// Build tool: writes a plugin description from its template, the line "@VERINEL_LV2_PARAMETER_PORTS@"
// replaced by the eight parameter ports, generated from the module's face (symbol, range, default,
// integer property, scale points, unit). What only LV2 hosts show (the port names and comments, the
// port properties beyond lv2:integer) lives here.
//
//   verinel-lv2-describe TEMPLATE OUTPUT
#include <verinel_face.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ports.h"

namespace {

namespace face = verinel::face;

// Compared with a whole input line, so in the template it must stand alone, with no indentation or
// trailing blanks.
constexpr const char* kMarkerLine = "@VERINEL_LV2_PARAMETER_PORTS@";

// The label and comment are pasted between double quotes without escaping, so neither may contain
// a quote or a backslash. The property names are prefixed, and the template has to declare those
// prefixes.
struct PortPresentation {
    const char* label;
    const char* comment;
    std::vector<const char*> properties;  // after lv2:integer, which comes from the face
};

// Indexed like face::kParameters.
const PortPresentation kPresentations[face::kParameterCount] = {
    {"Key", "Root note of the scale.", {"lv2:enumeration"}},
    {"Scale", "The notes a detected note may be pulled to, counted from the key.", {"lv2:enumeration"}},
    {"Transpose", "Semitones added to the correction.", {}},
    {"Input range",
     "The lowest pitch the detector follows; a lower range means more latency. A change restarts the stream.",
     {"lv2:enumeration", "pprops:causesArtifacts", "pprops:notAutomatic"}},
    {"Speed", "Time constant of the retune glide; 0 corrects at once.", {}},
    {"Amount", "Share of the scale correction that is applied.", {}},
    {"Reference", "Frequency of A4 (MIDI note 69).", {}},
    {"Mix", "Share of the corrected signal in the output; the dry share is 1 - mix.", {}},
};

// The LV2 unit of a face unit; empty for a plain number.
std::string lv2Unit(const std::string& unit) {
    if (unit.empty()) return {};
    if (unit == "semitones") return "units:semitone12TET";
    if (unit == "s") return "units:s";
    if (unit == "Hz") return "units:hz";
    // A unit unknown here ends the run through main's handler with status 2, before the output
    // file is opened.
    throw std::runtime_error("no LV2 unit for '" + unit + "'");
}

// Whole numbers as integers ("-12"), others with at least one decimal ("0.05", "440.0").
std::string number(float value, bool wholeNumber) {
    char text[32];
    if (wholeNumber) {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
        return text;
    }
    // Six significant digits hide float rounding: 0.05f, which is slightly more than 0.05 as a
    // double, still prints as "0.05".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    std::string result = text;
    // 440 prints as "440" and becomes "440.0", which Turtle reads as a decimal rather than an
    // integer.
    if (result.find('.') == std::string::npos) result += ".0";
    return result;
}

// "Minor pentatonic" for "minor-pentatonic".
std::string label(const char* name) {
    std::string result = name;
    for (char& c : result) c = c == '-' ? ' ' : c;
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    result[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(result[0])));
    return result;
}

// The labels of a parameter's values, for the parameters whose values have names.
std::vector<std::string> scalePointLabels(int parameter) {
    // A label's position becomes its rdf:value in port(), so the face tables must be ordered by
    // parameter value, starting at 0. A parameter without named values leaves the list empty and
    // gets no scale points.
    std::vector<std::string> labels;
    if (parameter == face::kKey) {
        for (const char* name : face::kKeyNames) labels.emplace_back(name);
    } else if (parameter == face::kScale) {
        for (const face::ScaleFacts& scale : face::kScales) labels.push_back(label(scale.name));
    } else if (parameter == face::kInput) {
        for (const face::InputRangeFacts& range : face::kInputRanges) {
            char fromHz[32];
            std::snprintf(fromHz, sizeof fromHz, " (from %g Hz)", range.lowestHz);
            labels.push_back(label(range.name) + fromHz);
        }
    }
    return labels;
}

// One port's statements, "\t\t" indented, joined by " ;".
std::string port(int parameter) {
    // The same index selects the facts, the presentation and the port number: parameter 0 becomes
    // port 3 and parameter 7 port 10, just below the first meter port at 11.
    const face::ParameterFacts& facts = face::kParameters[parameter];
    const PortPresentation& presentation = kPresentations[parameter];
    std::vector<std::string> statements;
    statements.push_back("a lv2:ControlPort ,\n\t\t\tlv2:InputPort");
    statements.push_back("lv2:index " + std::to_string(verinel::lv2::kFirstParameterPort + parameter));
    statements.push_back("lv2:symbol \"" + std::string(facts.name) + "\"");
    statements.push_back("lv2:name \"" + std::string(presentation.label) + "\"");
    statements.push_back("rdfs:comment \"" + std::string(presentation.comment) + "\"");
    statements.push_back("lv2:default " + number(facts.defaultValue, facts.wholeNumber));
    statements.push_back("lv2:minimum " + number(facts.lowest, facts.wholeNumber));
    statements.push_back("lv2:maximum " + number(facts.highest, facts.wholeNumber));
    std::vector<std::string> properties;
    if (facts.wholeNumber) properties.emplace_back("lv2:integer");
    for (const char* property : presentation.properties) properties.emplace_back(property);
    // A Turtle predicate needs at least one object, so the statement is left out when there are no
    // properties. Otherwise the first follows the predicate and each later one is preceded by a
    // comma.
    if (!properties.empty()) {
        std::string statement = "lv2:portProperty " + properties[0];
        for (std::size_t i = 1; i < properties.size(); ++i) statement += " ,\n\t\t\t" + properties[i];
        statements.push_back(statement);
    }
    const std::vector<std::string> labels = scalePointLabels(parameter);
    if (!labels.empty()) {
        std::string statement = "lv2:scalePoint [";
        for (std::size_t value = 0; value < labels.size(); ++value) {
            // Closes the previous point's bracket and opens the next. The first bracket comes from
            // the statement's start and the last is closed after the loop, so two labels give "[
            // ... ] , [ ... ]".
            if (value > 0) statement += "\n\t\t] , [";
            statement +=
                "\n\t\t\trdfs:label \"" + labels[value] + "\" ;\n\t\t\trdf:value " + std::to_string(value);
        }
        statements.push_back(statement + "\n\t\t]");
    }
    const std::string unit = lv2Unit(facts.unit);
    if (!unit.empty()) statements.push_back("units:unit " + unit);
    std::string text;
    // The separator goes before every statement but the first, so the text ends without " ;" and a
    // closing bracket can follow directly.
    for (std::size_t i = 0; i < statements.size(); ++i) text += (i > 0 ? " ;\n\t\t" : "\t\t") + statements[i];
    return text;
}

// Writes only the brackets between ports. The template must open the first port's bracket before
// the marker line and close the last one's after it.
std::string parameterPorts() {
    std::string text;
    for (int parameter = 0; parameter < face::kParameterCount; ++parameter) {
        if (parameter > 0) text += "\n\t] , [\n";
        text += port(parameter);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: verinel-lv2-describe TEMPLATE OUTPUT\n");
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read '") + argv[1] + "'");
        // The whole result is collected in memory first, so a missing marker or an unknown unit
        // leaves an existing output file untouched.
        std::ostringstream out;
        std::string line;
        int markers = 0;
        while (std::getline(in, line)) {
            if (line == kMarkerLine) {
                out << parameterPorts() << '\n';
                ++markers;
            } else {
                out << line << '\n';
            }
        }
        // Checked after the whole template has been read, so both a missing marker and a repeated
        // one are rejected.
        if (markers != 1)
            throw std::runtime_error(std::string("'") + argv[1] + "' needs the marker line once");
        // Binary mode keeps the line ends as written, without translation on any platform.
        std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
        file << out.str();
        // Closing flushes the buffered text, so a write that fails only at that point still shows
        // in the stream state tested next.
        file.close();
        if (!file) throw std::runtime_error(std::string("cannot write '") + argv[2] + "'");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "verinel-lv2-describe: %s\n", error.what());
        return 2;
    }
    return 0;
}
