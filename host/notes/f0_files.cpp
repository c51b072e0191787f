/*
 * Reads a module's pitch meters into frames and renders a line of such frames as CSV, SVL or
 * PitchTier text. The writers share pitchNote, which picks the detected or corrected reading, and
 * hertzOfNote, whose 0 marks an unvoiced frame: the CSV keeps those rows, while the other two
 * formats drop them. Text is built in memory and returned; nothing here opens a file. The name
 * lookups turn paths and option values into the formats and columns that f0File takes.
 */
#include "f0_files.h"

#include <verinel_face.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace verinel::notes {
namespace {

// Folds ASCII letters alone, so the result does not depend on the locale.
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithFolded(std::string_view text, std::string_view suffix) {
    // Must come first: with a shorter text the unsigned subtraction below would wrap.
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lowered(text[text.size() - suffix.size() + i]) != lowered(suffix[i])) return false;
    }
    return true;
}

bool sameFolded(std::string_view a, std::string_view b) {
    // At equal lengths the suffix is the whole text, so the suffix test becomes an equality test.
    return a.size() == b.size() && endsWithFolded(a, b);
}

float pitchNote(const F0Frame& frame, F0Pitch pitch) {
    return pitch == F0Pitch::Detected ? frame.detectedNote : frame.correctedNote;
}

double secondsOf(std::int64_t frame, double sampleRate) { return static_cast<double>(frame) / sampleRate; }

// Appends at most 255 characters a call, since snprintf returns the length it wanted, not the
// length it wrote. Longer output is cut, so a long line has to be split over several calls, as
// f0Svl does for its model element.
void appendFormatted(std::string& text, const char* format, auto... values) {
    char buffer[256];
    const int length = std::snprintf(buffer, sizeof buffer, format, values...);
    if (length > 0) text.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

const char* columnName(F0Column column) {
    switch (column) {
        case F0Column::CorrectedHz:
            return "corrected_hz";
        case F0Column::TargetNote:
            return "target_note";
        case F0Column::Voiced:
            return "voiced";
    }
    return "";
}

}  // namespace

F0Frame f0FrameAt(korvex::IModule& module, std::int64_t streamFrame, int latencySamples) {
    // Braces evaluate their items left to right, so the meters are taken in the order detected,
    // target, corrected. The frame is negative while the stream is still within the latency:
    // stream frame 100 with a latency of 256 gives -156.
    return {streamFrame - latencySamples, module.takeMeter(face::kDetectedNoteMeter),
            module.takeMeter(face::kTargetNoteMeter), module.takeMeter(face::kCorrectedNoteMeter)};
}

std::optional<F0Format> f0FormatForPath(std::string_view path) {
    if (endsWithFolded(path, ".csv")) return F0Format::Csv;
    if (endsWithFolded(path, ".svl")) return F0Format::Svl;
    if (endsWithFolded(path, ".pitchtier")) return F0Format::PitchTier;
    return std::nullopt;
}

const char* f0Extension(F0Format format) {
    switch (format) {
        case F0Format::Csv:
            return ".csv";
        case F0Format::Svl:
            return ".svl";
        case F0Format::PitchTier:
            return ".PitchTier";
    }
    return "";
}

std::optional<F0Format> f0FormatNamed(std::string_view name) {
    for (const F0Format format : {F0Format::Csv, F0Format::Svl, F0Format::PitchTier}) {
        // Drops the leading dot, so each extension must start with one: "pitchtier" matches
        // ".PitchTier" once case is folded.
        if (sameFolded(name, std::string_view(f0Extension(format)).substr(1))) return format;
    }
    return std::nullopt;
}

std::optional<std::vector<F0Column>> f0ColumnsNamed(std::string_view names, std::string& problem) {
    std::vector<F0Column> columns;
    // The bound includes names.size() so that an empty last name is still seen: "voiced," starts a
    // second name at 7, the length, and is refused as unknown, as is an empty list. Plain "voiced"
    // moves start to 7, past its length of 6, and ends the loop.
    for (std::size_t start = 0; start <= names.size();) {
        std::size_t comma = names.find(',', start);
        if (comma == std::string_view::npos) comma = names.size();
        const std::string_view name = names.substr(start, comma - start);
        start = comma + 1;
        std::optional<F0Column> found;
        for (const F0Column column : {F0Column::CorrectedHz, F0Column::TargetNote, F0Column::Voiced}) {
            // Compared exactly, unlike the format names: "Voiced" is unknown.
            if (name == columnName(column)) found = column;
        }
        if (!found) {
            problem = "unknown column '" + std::string(name) + "' (known: corrected_hz, target_note, voiced)";
            return std::nullopt;
        }
        if (std::find(columns.begin(), columns.end(), *found) != columns.end()) {
            problem = "column '" + std::string(name) + "' is named twice";
            return std::nullopt;
        }
        columns.push_back(*found);
    }
    return columns;
}

double hertzOfNote(float midiNote, double refHz) {
    // Written as a negated >= so that NaN fails it too; isfinite then catches infinity.
    if (!(midiNote >= 0.0f) || !std::isfinite(midiNote)) return 0.0;
    // Note 69 gives refHz itself, and 12 semitones double it: note 81 at 440 Hz is 880 Hz.
    return refHz * std::exp2((static_cast<double>(midiNote) - 69.0) / 12.0);
}

std::string f0Csv(const F0Line& line, F0Pitch pitch, const std::vector<F0Column>& columns) {
    std::string text = pitch == F0Pitch::Detected ? "# time_seconds,f0_hz" : "# time_seconds,corrected_hz";
    for (const F0Column column : columns) text.append(",").append(columnName(column));
    text += '\n';
    text.reserve(text.size() + line.frames.size() * 32);
    for (const F0Frame& frame : line.frames) {
        // At 48000 Hz, frame 480 with note 69 and a refHz of 440 starts its row with
        // "0.010000000,440.0000".
        appendFormatted(text, "%.9f,%.4f", secondsOf(frame.frame, line.sampleRate),
                        hertzOfNote(pitchNote(frame, pitch), line.refHz));
        for (const F0Column column : columns) {
            switch (column) {
                case F0Column::CorrectedHz:
                    appendFormatted(text, ",%.4f", hertzOfNote(frame.correctedNote, line.refHz));
                    break;
                case F0Column::TargetNote:
                    appendFormatted(text, ",%d",
                                    frame.targetNote >= 0.0f ? static_cast<int>(frame.targetNote) : -1);
                    break;
                case F0Column::Voiced:
                    // Follows the detected note even when the file's main pitch is the corrected
                    // one.
                    text += face::isVoiced(frame.detectedNote) ? ",1" : ",0";
                    break;
            }
        }
        text += '\n';
    }
    return text;
}

std::string f0Svl(const F0Line& line, F0Pitch pitch) {
    // A first pass finds the range, because the model element states it ahead of the points. Zero
    // in lowest means no voiced frame yet: 220, unvoiced, 440 Hz gives 220 and 440, and a line
    // without voiced frames leaves both at 0.
    double lowest = 0.0;
    double highest = 0.0;
    for (const F0Frame& frame : line.frames) {
        const double hertz = hertzOfNote(pitchNote(frame, pitch), line.refHz);
        if (hertz <= 0.0) continue;
        lowest = lowest > 0.0 ? std::min(lowest, hertz) : hertz;
        highest = std::max(highest, hertz);
    }
    const char* name = pitch == F0Pitch::Detected ? "Detected pitch" : "Corrected pitch";
    // The attribute is written as a whole number, so a fractional rate is rounded.
    const long long rate = std::llround(line.sampleRate);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE sonic-visualiser>\n<sv>\n  <data>\n";
    // The ids tie the document together: dataset="0" names the dataset element below, and the
    // layer's model="1" names this model.
    appendFormatted(text,
                    "    <model id=\"1\" name=\"%s\" sampleRate=\"%lld\" start=\"0\" end=\"%" PRId64
                    "\" type=\"sparse\" dimensions=\"2\" resolution=\"%" PRId64 "\"",
                    name, rate, line.inputFrames, line.hopFrames);
    appendFormatted(text,
                    " notifyOnAdd=\"true\" dataset=\"0\" subtype=\"\" minimum=\"%.4f\" maximum=\"%.4f\""
                    " units=\"Hz\" />\n",
                    lowest, highest);
    text += "    <dataset id=\"0\" dimensions=\"2\">\n";
    text.reserve(text.size() + line.frames.size() * 56);
    for (const F0Frame& frame : line.frames) {
        const double hertz = hertzOfNote(pitchNote(frame, pitch), line.refHz);
        if (hertz <= 0.0) continue;
        // The position stays a frame number, not seconds; it is read against the model's
        // sampleRate.
        appendFormatted(text, "      <point frame=\"%" PRId64 "\" value=\"%.4f\" label=\"\" />\n",
                        frame.frame, hertz);
    }
    text += "    </dataset>\n  </data>\n  <display>\n";
    // plotStyle 6: discrete curves, a line broken where the points are more than a hop apart.
    text.append("    <layer id=\"2\" type=\"timevalues\" name=\"").append(name);
    text +=
        "\" model=\"1\" plotStyle=\"6\" verticalScale=\"3\" colourName=\"Orange\" colour=\"#ff9632\""
        " darkBackground=\"false\" />\n";
    text += "  </display>\n</sv>\n";
    return text;
}

std::string f0PitchTier(const F0Line& line, F0Pitch pitch) {
    // The header gives the number of points before the points themselves, so they are counted
    // first. This test must match the one in the writing loop, or the size would disagree with
    // what follows.
    std::size_t voiced = 0;
    for (const F0Frame& frame : line.frames)
        voiced += hertzOfNote(pitchNote(frame, pitch), line.refHz) > 0.0 ? 1 : 0;
    std::string text = "File type = \"ooTextFile\"\nObject class = \"PitchTier\"\n\n";
    appendFormatted(text, "xmin = 0 \nxmax = %.9f \npoints: size = %zu \n",
                    secondsOf(line.inputFrames, line.sampleRate), voiced);
    text.reserve(text.size() + voiced * 64);
    std::size_t index = 0;
    for (const F0Frame& frame : line.frames) {
        const double hertz = hertzOfNote(pitchNote(frame, pitch), line.refHz);
        if (hertz <= 0.0) continue;
        // Points are numbered from 1 and without gaps, since index advances on voiced frames
        // alone.
        appendFormatted(text, "points [%zu]:\n    number = %.9f \n    value = %.4f \n", ++index,
                        secondsOf(frame.frame, line.sampleRate), hertz);
    }
    return text;
}

// The columns reach the CSV writer alone; the other two formats ignore them.
std::string f0File(F0Format format, const F0Line& line, F0Pitch pitch, const std::vector<F0Column>& columns) {
    switch (format) {
        case F0Format::Csv:
            return f0Csv(line, pitch, columns);
        case F0Format::Svl:
            return f0Svl(line, pitch);
        case F0Format::PitchTier:
            return f0PitchTier(line, pitch);
    }
    return {};
}

}  // namespace verinel::notes
