// The command line of verinel: what to render, with which parameters, and what else to write.
#pragma once

#include "formats.h"
#include "names.h"

#include <f0_files.h>
#include <guide_notes.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace verinel::cli {

inline constexpr int kDefaultBlockSize = 512;
inline constexpr int kMaxBlockSize = 1 << 20;
inline constexpr int kMaxJobs = 1024;

struct Options {
    // One file: INPUT and OUTPUT (OUTPUT empty when only analysis outputs are asked for). With
    // --out-dir, inputPaths holds every INPUT and these are empty.
    std::string inputPath;
    std::string outputPath;
    std::vector<std::string> inputPaths;
    std::string outputDirectory;  // --out-dir
    int jobs = 0;                 // files rendered at once; 0: one per hardware thread
    // Values for the module's parameters, indexed like kParameterNames; unset ones keep the
    // module's defaults. The last option naming a parameter wins.
    std::array<std::optional<float>, kParameterCount> parameters;
    // How each set value was written ("--key 12", "--set key=12"), for warnings.
    std::array<std::string, kParameterCount> parameterSpellings;
    int blockSize = kDefaultBlockSize;
    std::string modulePath;  // empty: Verinel.so beside the running program
    // Analysis files; with --out-dir each names a directory.
    std::string pitchOutPath;
    std::string metersPath;
    std::string plotPath;  // one file: ends in .png or .svg
    std::string plotDataPath;
    // The notes of the first channel (--notes-out): one file ending in .mid/.midi or .csv; with
    // --out-dir a directory that receives NAME.notes.mid and NAME.notes.csv, set here per INPUT.
    std::vector<std::string> notesOutPaths;
    bool notesBend = false;  // --notes-bend: the "sung" track carries each note's cents as pitch bend
    // The detected and the corrected pitch at every analysis hop (--f0-out, --f0-out-corrected): a
    // file ending in .csv, .svl or .PitchTier; with --out-dir a directory that receives NAME.f0.EXT
    // and NAME.f0-corrected.EXT, EXT by f0DirectoryFormat, set here per INPUT.
    std::string f0OutPath;
    std::string f0CorrectedOutPath;
    std::vector<notes::F0Column> f0Columns;  // --f0-out-columns: the CSV's columns after the pitch
    notes::F0Format f0DirectoryFormat = notes::F0Format::Csv;  // --f0-format
    // --guide FILE (a MIDI file, its track --guide-track N or the one holding notes; or a notes CSV):
    // the melody to correct to, read when the options are parsed. Empty: no guide.
    std::string guidePath;
    std::optional<int> guideTrack;
    std::vector<guide::GuideNote> guideNotes;
    // What a notes CSV guide's "# key ..., scale ..." line set of the key and scale not given, for
    // --report: "key A, scale minor from notes.csv"; empty when it set neither.
    std::string guideTuning;
    // --key auto, --scale auto, --input auto: found by a first pass over INPUT; such a parameter is
    // left unset in `parameters`. --key auto alone makes the scale auto too.
    bool keyAuto = false;
    bool scaleAuto = false;
    bool inputAuto = false;
    const OutputFormat* outputFormat = nullptr;  // --format; else OUTPUT's extension decides
    std::optional<int> outputSubtype;            // SF_FORMAT_* subtype
    bool raw = false;
    bool report = false;
    bool quiet = false;
    bool overwrite = false;  // -y, --overwrite: existing outputs may be replaced
    bool help = false;       // when set, nothing else has been checked
    bool version = false;    // likewise
};

// Parses argv; throws CliError naming the problem.
Options parseOptions(int argc, const char* const* argv);

const char* usageText();
const char* versionText();

// Whether any of --pitch-out, --meters, --plot, --plot-data, --notes-out, --f0-out(-corrected) or --report
// is asked for.
bool wantsAnalysis(const Options& options);

}  // namespace verinel::cli
