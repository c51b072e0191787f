/*
 * Turns the command line into one Options value, or throws CliError with a single message for the
 * first problem met. One loop over the arguments looks option names up in tables that say which
 * member of Options to set or which function reads the value; the remaining arguments collect as
 * file names. Checks that involve several options wait until the loop has ended, so the order of
 * options on the command line does not matter to them. A guide file is read here as well, because
 * it may supply a key and scale that the command line left open. File name rules come last and
 * differ between a single render and --out-dir.
 */
#include "options.h"

#include "cli_error.h"
#include "pending_file.h"
#include "plot.h"

#include <note_files.h>

#include <sndfile.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace verinel::cli {

namespace {

// The limits and defaults in this text are typed by hand and do not follow the constants the
// parsers check against, such as kMaxJobs and kMaxBlockSize. A change to one of those, or to an
// option table below, needs the same change here.
constexpr const char* kUsage = R"(Usage: verinel [options] INPUT OUTPUT
       verinel [options] INPUT              (with --report, --plot, --meters, ...)
       verinel [options] INPUT... --out-dir DIR
       verinel edit TAKE [options]          (the take editor in the browser; see verinel edit --help)

Renders an audio file through the Verinel pitch-correction module at the file's own
sample rate, one module instance per channel; with --out-dir, several files at once.
By default OUTPUT lines up with INPUT sample for sample: the module is started on a
stretch of silence before the file (so that the first notes survive), its latency
is removed and its tail flushed, so both have the same length.

OUTPUT's extension picks its format, as in other audio tools:
  .wav  .w64  .rf64  .aiff/.aif  .caf  .au  .flac  .ogg/.oga (Vorbis)
  .opus (at 8, 12, 16, 24 or 48 kHz)  .mp3
The sample format (16-bit, 24-bit, float, ...) is INPUT's where the format holds it.
INPUT '-' reads standard input; OUTPUT '-' writes standard output, with --format
naming the format (--report then goes to stderr).
An existing OUTPUT is not replaced unless -y/--overwrite is given; only regular files
are ever replaced (never a device, FIFO, socket or directory), and a replaced file
keeps its permissions. A symbolic link is followed only with --overwrite.

Parameters (a value outside a range still goes to the module, which clamps it; a
warning says what the module uses):
  --key NOTE          root of the scale: C, C#/Db, D, D#/Eb, E, F, F#/Gb, G, G#/Ab,
                      A, A#/Bb, B (any case), or 0-11; a key with its scale
                      sets both: Am, F#m, "A minor", "Eb major", "D blues";
                      auto: found from the voice (and the scale with it,
                      unless --scale is given)                            [C]
  --scale NAME        chromatic, major, minor, major-pentatonic,
                      minor-pentatonic, blues, or 0-5; auto: found from the
                      voice for the key                                   [chromatic]
  --transpose N       semitones added to the correction, -12 to 12        [0]
  --input RANGE       input range, by the lowest pitch it follows:
                      high (160 Hz), normal or mid (90 Hz), low (55 Hz),
                      or 0-2; a lower range means more latency; auto: the
                      highest range whose lowest pitch lies 2 semitones
                      below the voice's low notes (its 5th percentile)    [normal]
  --speed SECONDS     glide time constant of the retune, 0 to 0.4;
                      0 corrects at once                                  [0.05]
  --amount X          share of the correction applied, 0 to 1             [1]
  --ref HZ            frequency of A4, 415 to 466                         [440]
  --mix X             share of the corrected signal in OUTPUT, 0 to 1     [1]
  --set NAME=VALUE    a parameter by its module name (key, scale, transpose,
                      input, speed, amount, ref, mix), e.g. --set key=F#
  With auto, a first pass over INPUT (on the low range) finds the value: the
  key and scale whose notes hold the most of the time sung (a seven-note scale
  only where more than a pentatonic is sung), the tonic by the Krumhansl-
  Kessler key profiles. The choice and the runner-up go to stderr, --report
  and the --meters header. Without --input auto, when much of the voice lies
  below the chosen range, a hint says so ("try --input low").

Rendering:
  -y, --overwrite     replace existing output files (regular files only)
  --block N           host block size in samples                          [512]
  --raw               write the module's stream as it comes from its reset:
                      delayed by the latency, same length as INPUT (the last
                      samples of the tail are cut)
  --module PATH       module library                 [Verinel.so beside verinel]
  --format NAME       format of OUTPUT when its name has no known extension:
                      wav, w64, rf64, aiff, caf, au, flac, ogg, opus, mp3 (it
                      must agree with a known extension)
  --subtype NAME      sample format of OUTPUT: pcm8, pcm16, pcm24, pcm32,
                      float, double, vorbis
  --quiet             no progress bar (shown only when stderr is a terminal
                      and INPUT is longer than 5 seconds)
  A warning line reports samples beyond full scale in OUTPUT (clipped in an
  integer format): their number and the peak in dBFS.

Guide melody:
  --guide FILE        correct to these notes, on INPUT's time axis: while a
                      guide note sounds the voice goes to it whatever semitone
                      it was sung nearest to (the module's transpose is set
                      between blocks of at most 64 samples to guide note -
                      target note + --transpose); between the guide's notes
                      --key and --scale apply. FILE is a
                      Standard MIDI File (.mid, .midi; all channels of the
                      track holding notes; of overlapping notes the latest
                      started sounds) or a notes CSV as --notes-out writes it
                      (its "corrected" rows; or rows of onset,duration,note),
                      so a take's notes can be edited and rendered again. A
                      guide note beyond the module's +-12 semitones from the
                      sung pitch is reported in a warning; --meters gets a
                      guide_note column, --plot a fourth line
  --guide-track N     the MIDI file's track, from 1

Analysis (of the first channel; OUTPUT may then be left out):
  --pitch-out FILE    the corrected pitch ("pitch_out": octaves relative to
                      C4, A4 = 0.75) as a mono 32-bit float WAV, aligned and
                      as long as INPUT
  --meters FILE.csv   a header row, then one row per block:
                        time_seconds       end of the block on OUTPUT's time
                                           axis (latency removed unless --raw)
                        detected_note      MIDI note, -1 when unvoiced
                        target_note        MIDI note of the scale, -1 before
                                           the first one
                        corrected_note     MIDI note, -1 when unvoiced
                        correction_cents   the correction applied, empty when
                                           unvoiced
  --plot FILE         a graph over time of the detected, target and corrected
                      note (gaps where unvoiced) on a piano roll of the key and
                      scale, the scale's notes named, with INPUT's waveform
                      below: 1600x900 pixels, PNG or SVG by the extension
                      (.png, .svg); the meters are read every 2.5 ms, on
                      inputs over 14.8 s 4 times per pixel column
  --plot-data FILE    the graph's points as CSV: time_seconds, detected_note,
                      target_note, corrected_note (as in --meters), x_px, and
                      detected_y_px, target_y_px, corrected_y_px where each was
                      drawn (empty in a gap)
  --notes-out FILE    the notes of the first channel, what was sung and what it
                      was corrected to: .mid (or .midi), a Standard MIDI File
                      with tracks "sung" (channel 1) and "corrected" (channel
                      2), 120 bpm, 1 ms a tick; or .csv, one row a note:
                        track, onset_seconds, duration_seconds, midi_note,
                        note_name, cents_before, cents_after (the mean
                        detected and corrected pitch from the note)
                      or the sung notes as .txt, an Audacity label track
                      (onset, end, name), or .svl, a Sonic Visualiser note
                      layer
                      a note starts when the voice sets in or holds a new
                      semitone for 50 ms; with --plot the notes are drawn
  --notes-bend        the "sung" track bends each note by its cents (range
                      +-2 semitones)
  --f0-out FILE       the detected pitch at every analysis hop (128 samples
                      at 48 kHz), on INPUT's time axis as --meters: .csv
                      (time_seconds,f0_hz, 0 Hz where unvoiced), .svl (a
                      Sonic Visualiser time-value layer) or .PitchTier
                      (Praat's text PitchTier, voiced points only)
  --f0-out-corrected FILE  the corrected pitch, the same formats
  --f0-out-columns LIST  more CSV columns, of corrected_hz, target_note
                      (MIDI, -1 before the first), voiced (1 or 0)
  --f0-format NAME    with --out-dir: csv, svl or pitchtier          [csv]
  --report            print a summary after rendering: the settings, the
                      share of voiced time, the median and 90th percentile of
                      |correction| in cents, and the notes hit (with --guide,
                      the notes heard, and the guide's notes)
  The files of one INPUT (OUTPUT and analysis files) appear together, once all
  are complete and the report is written, or not at all.

Several files:
  --out-dir DIR       render every INPUT to DIR under its own file name (with
                      --format, the extension becomes the format's, e.g.
                      take.wav -> DIR/take.flac); DIR must exist
  -j, --jobs N        files rendered at once, 1 to 1024         [number of cores]

  With --out-dir, --pitch-out, --meters, --plot, --plot-data, --notes-out,
  --f0-out and --f0-out-corrected each name an existing directory (it may be
  DIR) that receives one file per INPUT: NAME.pitch.wav, NAME.meters.csv,
  NAME.png, NAME.plot.csv, both NAME.notes.mid and NAME.notes.csv, NAME.f0.EXT
  and NAME.f0-corrected.EXT (EXT by --f0-format), where NAME is the INPUT's file
  name without its extension. --report prints one summary per file,
  headed by "== INPUT ==", in the order of the INPUTs. On a terminal a count of
  the files done replaces the progress bar.
  A file that fails is reported in one line on stderr, "verinel: INPUT: problem";
  none of its outputs is left behind and the other files go on. A file is refused
  when one of its outputs would replace an INPUT or an earlier INPUT's output
  (DIR holding the INPUT itself, or two INPUTs with the same file name), or an
  existing file without --overwrite.

  -h, --help          show this help and exit
  --version           print the version and exit

Options also take the form --option=VALUE; "--" ends the options.
Exit status: 0 on success (warnings included), 2 on any error, reported in one line
on stderr; no output file is left behind or changed on an error. With --out-dir:
0 when every file was rendered, 2 when any failed or the command line is wrong.

Examples:
  verinel --key Am vocal.wav vocal-tuned.wav
  verinel --key Eb --scale major-pentatonic --speed 0 take.flac take-tuned.flac
  verinel --input low --transpose -12 --mix 0.5 bass.wav bass-octave.wav
  verinel --key C --scale major --meters notes.csv --report take.wav out.wav
  verinel --key "A minor" --plot take.png take.wav       (the graph only)
  verinel --key auto --input auto --report take.wav take-tuned.wav
  verinel --notes-out take.mid --plot take.png take.wav   (the notes only)
  verinel --notes-out notes.csv take.wav tuned.wav; (edit notes.csv);
  verinel -y --guide notes.csv --speed 0 take.wav tuned.wav
  verinel -y --key G --scale major -j 4 --out-dir tuned --plot tuned takes/*.wav
)";

// "auto", any case: the value of --key, --scale and --input that asks to find it.
bool isAuto(std::string_view text) {
    // The length is checked first so that the loop can index the view without running past its
    // end. Only the typed text is lowered, as the word compared with is already lower case.
    if (text.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != "auto"[i]) return false;
    }
    return true;
}

// A parameter's value; for a key with a scale ("Am"), the scale is returned in impliedScale.
float parseParameterValue(int parameter, std::string_view text, std::optional<int>& impliedScale) {
    // The caller's impliedScale is overwritten on success, so a value that implies no scale also
    // clears what an earlier one left there.
    std::string problem;
    const std::optional<ParameterValue> parsed = parameterValueFromText(parameter, text, problem);
    if (!parsed) throw CliError(problem);
    impliedScale = parsed->impliedScale;
    return parsed->value;
}

// A MIDI file's header counts its tracks in 16 bits.
constexpr long kMaxMidiTracks = 65535;

// A whole number from 1 to `largest`, all of `text`; `what` names it in the error.
int parseCount(std::string_view text, const char* what, long largest) {
    // strtol needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    // strtol by itself would accept leading blanks and a sign, so " 4" and "+4" are kept from it
    // by asking for a digit first. When it is not called, value is 0 and end stays null, and the
    // check below refuses the text.
    const long value = copy.empty() || std::isdigit(static_cast<unsigned char>(copy[0])) == 0
                           ? 0
                           : std::strtol(copy.c_str(), &end, 10);
    // An end short of the last character means trailing text: "12x" stops at the x. The range test
    // also protects the cast to int, so `largest` must itself fit in an int.
    if (end != copy.c_str() + copy.size() || errno == ERANGE || value < 1 || value > largest) {
        throw CliError(std::string("invalid ") + what + " " + inQuotes(text) +
                       ": expected a whole number from 1 to " + std::to_string(largest));
    }
    return static_cast<int>(value);
}

int parseBlockSize(std::string_view text) { return parseCount(text, "block size", kMaxBlockSize); }

const OutputFormat* parseFormat(std::string_view text) {
    const OutputFormat* format = outputFormatByName(text);
    if (format == nullptr) {
        throw CliError("unknown format " + inQuotes(text) + ": expected " + std::string(outputFormatNames()));
    }
    // A format can be known by name and still be missing from the libsndfile in use, so it gets
    // its own message here, while the options are read, instead of failing when the file is
    // opened.
    if (!outputFormatWritable(*format)) {
        throw CliError("this libsndfile cannot write the format " + inQuotes(text));
    }
    return format;
}

// Gives the sample format part of a libsndfile format code, without a container. The match is
// exact and case-sensitive, and whether the chosen container can hold the sample format is not
// decided here.
int parseSubtype(std::string_view text) {
    struct Named {
        const char* name;
        int format;
    };
    static constexpr Named kSubtypes[] = {
        {"pcm8", SF_FORMAT_PCM_S8},   {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24},
        {"pcm32", SF_FORMAT_PCM_32},  {"float", SF_FORMAT_FLOAT},  {"double", SF_FORMAT_DOUBLE},
        {"vorbis", SF_FORMAT_VORBIS},
    };
    for (const Named& subtype : kSubtypes) {
        if (text == subtype.name) return subtype.format;
    }
    throw CliError("unknown subtype " + inQuotes(text) +
                   ": expected pcm8, pcm16, pcm24, pcm32, float, double or vorbis");
}

int parseJobs(std::string_view text) { return parseCount(text, "job count", kMaxJobs); }

// Options without a value, and the flag each sets.
struct FlagOption {
    std::string_view name;
    // A pointer to member lets one table row name the field to set, and the parsing loop applies
    // it to its own Options object. A new switch without a value needs a field and a row in the
    // table, but no new branch in the loop.
    bool Options::*flag;
};
// The short form -y has no row here; the parsing loop handles it on its own and sets the same
// field as --overwrite.
constexpr FlagOption kFlagOptions[] = {{"--raw", &Options::raw},
                                       {"--report", &Options::report},
                                       {"--quiet", &Options::quiet},
                                       {"--overwrite", &Options::overwrite},
                                       {"--notes-bend", &Options::notesBend}};

// Options naming one file, and the path each sets.
struct PathOption {
    std::string_view name;
    std::string Options::*path;
};
// The paths are stored as given, and a repeated option replaces the earlier path. With --out-dir
// the analysis options among these name directories instead of files, which is why no extension is
// looked at while storing them.
constexpr PathOption kPathOptions[] = {
    {"--module", &Options::modulePath},      {"--pitch-out", &Options::pitchOutPath},
    {"--meters", &Options::metersPath},      {"--plot", &Options::plotPath},
    {"--plot-data", &Options::plotDataPath}, {"--out-dir", &Options::outputDirectory},
    {"--f0-out", &Options::f0OutPath},       {"--f0-out-corrected", &Options::f0CorrectedOutPath}};

// Options with another value, and how each reads it (name is the option as written, for messages).
struct ValueOption {
    std::string_view name;
    // A plain function pointer, so the lambdas in the table cannot capture; whatever they need has
    // to come through these three arguments.
    void (*read)(Options& options, std::string_view name, std::string_view value);
};

// An empty path elsewhere in Options means that the option was not given, so "--plot=" has to be
// refused here; otherwise it would be silently ignored.
std::string nonEmptyFileName(std::string_view name, std::string_view value) {
    if (value.empty()) throw CliError("option " + inQuotes(name) + " needs a file name");
    return std::string(value);
}

const ValueOption kValueOptions[] = {
    {"--block", [](Options& options, std::string_view,
                   std::string_view value) { options.blockSize = parseBlockSize(value); }},
    {"--format", [](Options& options, std::string_view,
                    std::string_view value) { options.outputFormat = parseFormat(value); }},
    {"--subtype", [](Options& options, std::string_view,
                     std::string_view value) { options.outputSubtype = parseSubtype(value); }},
    {"--jobs",
     [](Options& options, std::string_view, std::string_view value) { options.jobs = parseJobs(value); }},
    {"--notes-out",
     [](Options& options, std::string_view name, std::string_view value) {
         // Replaces the whole list, so after a repeated --notes-out just the last name remains, as
         // with the single-path options.
         options.notesOutPaths.assign(1, nonEmptyFileName(name, value));
     }},
    {"--f0-out-columns",
     [](Options& options, std::string_view, std::string_view value) {
         std::string problem;
         std::optional<std::vector<notes::F0Column>> columns = notes::f0ColumnsNamed(value, problem);
         // The parser's own explanation is passed on behind the option's name. The columns are
         // moved into Options after this check, so a bad list leaves the earlier choice untouched.
         if (!columns) throw CliError("--f0-out-columns: " + problem);
         options.f0Columns = std::move(*columns);
     }},
    {"--f0-format",
     [](Options& options, std::string_view, std::string_view value) {
         const std::optional<notes::F0Format> format = notes::f0FormatNamed(value);
         if (!format) throw CliError("--f0-format takes csv, svl or pitchtier, got " + inQuotes(value));
         options.f0DirectoryFormat = *format;
     }},
    {"--guide", [](Options& options, std::string_view name,
                   std::string_view value) { options.guidePath = nonEmptyFileName(name, value); }},
    {"--guide-track",
     [](Options& options, std::string_view, std::string_view value) {
         // The number counts from 1, as typed. That --guide is present is checked after the loop,
         // since --guide-track may come before it.
         options.guideTrack = parseCount(value, "--guide-track", kMaxMidiTracks);
     }},
};

// Works for the three option tables because their row types share a field called name. The array
// is taken by reference so that its length is deduced, and the result points into the table
// itself, or is null when no row has that exact name.
template <typename Option, std::size_t count>
const Option* findOption(const Option (&table)[count], std::string_view name) {
    for (const Option& option : table) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// The key and scale a notes CSV guide names (its "# key A, scale minor" line), for those the command line
// leaves unset (neither given nor auto); Options::guideTuning says which were taken.
void takeGuideTuning(Options& options, const guide::GuideTuningNames& tuning) {
    // Errors below point at the guide file and the line that named the tuning, because the user
    // did not type these names on the command line.
    const std::string where = shownName(options.guidePath) + " line " + std::to_string(tuning.line) + ": ";
    std::string taken;
    // Takes one of the two names if it is there and the command line left that parameter open. The
    // test comes before the parsing, so a misspelt scale in the guide is no error when --scale was
    // given.
    const auto take = [&](int parameter, const std::string& name, bool given) {
        const bool isKey = parameter == face::kKey;
        if (name.empty() || given) return;
        // These parsers know plain names, so the guide's key and scale have to be separate: "A" is
        // a key here, while "Am" is refused because "m" is neither a sharp nor a flat.
        const std::optional<int> value = isKey ? parseKeyName(name) : parseScaleName(name);
        if (!value) {
            const std::optional<std::string> near = isKey ? nearestKeyName(name) : nearestScaleName(name);
            throw CliError(where + (isKey ? "unknown key " : "unknown scale ") + inQuotes(name) +
                           (near ? "; did you mean " + inQuotes(*near) + "?" : ""));
        }
        options.parameters[parameter] = static_cast<float>(*value);
        const std::string named = std::string(isKey ? "key " : "scale ") + name;
        // Later messages quote this spelling as the source of the value, so it names the guide
        // file where a typed parameter would show its option.
        options.parameterSpellings[parameter] =
            "--guide " + shownName(options.guidePath) + " (" + named + ")";
        taken += (taken.empty() ? "" : ", ") + named;
    };
    // A scale implied by "--key Am" is already stored in parameters at this point and so counts as
    // given. With such a key neither name is taken from the guide.
    take(face::kKey, tuning.key, options.parameters[face::kKey] || options.keyAuto);
    take(face::kScale, tuning.scale, options.parameters[face::kScale] || options.scaleAuto);
    // Left unset when nothing was taken. With both names taken from take.csv the text has the form
    // "key A, scale minor from take.csv".
    if (!taken.empty()) options.guideTuning = taken + " from " + shownName(options.guidePath);
}

}  // namespace

const char* usageText() { return kUsage; }

// The pieces are joined as adjacent literals, so VERINEL_VERSION must be defined as a quoted
// string.
const char* versionText() { return "verinel " VERINEL_VERSION "\n"; }

// Says whether there is something to produce besides OUTPUT, which is what allows OUTPUT to be
// left out. Settings that merely shape a result, such as --notes-bend, --f0-out-columns or
// --guide, do not count. A new analysis output has to be added here, or it would still demand an
// OUTPUT.
bool wantsAnalysis(const Options& options) {
    return options.report || !options.pitchOutPath.empty() || !options.metersPath.empty() ||
           !options.plotPath.empty() || !options.plotDataPath.empty() || !options.notesOutPaths.empty() ||
           !options.f0OutPath.empty() || !options.f0CorrectedOutPath.empty();
}

// Works in a fixed order: the argument loop, the scale implied by the key, the guide file, the
// automatic choices, the guide's tuning, and then the file names. The middle steps depend on each
// other, because each later source of a key or scale may fill only what the earlier ones left
// open. Asking for help or the version returns at once, so the caller must look at those two flags
// before using anything else in the result.
Options parseOptions(int argc, const char* const* argv) {
    Options options;
    // A key given with its scale ("--key Am"); the scale must agree with any --scale.
    std::optional<int> keyScale;
    // The option as typed, for the conflict messages; it is meaningful only while keyScale holds a
    // value.
    std::string keyScaleSpelling;
    // The parameters that may be found for the user.
    using face::kInput;
    using face::kKey;
    using face::kScale;
    // Gives the flag to set for "auto", or null for a parameter that cannot be found from the
    // voice. For such a parameter "auto" goes on to the ordinary value parser, like other text.
    const auto autoFlag = [&](int parameter) -> bool* {
        return parameter == kKey     ? &options.keyAuto
               : parameter == kScale ? &options.scaleAuto
               : parameter == kInput ? &options.inputAuto
                                     : nullptr;
    };
    // Shared by "--key F#" and "--set key=F#", so both forms obey the same rules and override one
    // another. The spelling is kept for messages that must say which option a value came from.
    const auto setParameter = [&](int parameter, std::string_view value, std::string spelling) {
        bool* const found = autoFlag(parameter);
        if (found != nullptr) *found = false;  // the last option naming the parameter wins
        if (found != nullptr && isAuto(value)) {
            *found = true;
            // An earlier value has to go, since the steps after the loop take a stored value to
            // mean that the parameter was given. A scale implied by an earlier key goes with it:
            // "--key Am --key auto" no longer asks for minor.
            options.parameters[parameter].reset();
            options.parameterSpellings[parameter] = std::move(spelling);
            if (parameter == kKey) keyScale.reset();
            return;
        }
        std::optional<int> impliedScale;
        options.parameters[parameter] = parseParameterValue(parameter, value, impliedScale);
        options.parameterSpellings[parameter] = std::move(spelling);
        if (parameter == kKey) {
            // Assigned even when empty, so a later key withdraws the scale of an earlier one:
            // after "--key Am --key C" no scale is implied and --scale is free again.
            keyScale = impliedScale;
            keyScaleSpelling = options.parameterSpellings[parameter];
        }
    };
    std::vector<std::string_view> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A lone "-" is too short to be an option and so stays a file name, the one that stands
        // for a standard stream. After "--" a name such as "-take.wav" is accepted as a file too.
        const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
        if (!isOption) {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            options.help = true;
            // The arguments after this one are not looked at, but those before it have been: a bad
            // option ahead of --help is still reported as an error.
            return options;
        }
        if (argument == "--version") {
            options.version = true;
            return options;
        }
        if (argument == "-y") {
            options.overwrite = true;
            continue;
        }
        // "-j N" or "-jN".
        if (argument.substr(0, 2) == "-j") {
            // In "-j4" the rest of the argument is the number. "-j=4" would hand "=4" to
            // parseJobs, which refuses it for not starting with a digit. The long form --jobs does
            // not come this way, since its second character is another dash.
            if (argument.size() > 2) {
                options.jobs = parseJobs(argument.substr(2));
            } else if (i + 1 < argc) {
                options.jobs = parseJobs(argv[++i]);
            } else {
                throw CliError("option '-j' needs a value");
            }
            continue;
        }
        // "--name=value" or "--name value".
        const std::size_t equals = argument.find('=');
        // Just the first '=' splits, so "--set=key=F#" gives the name "--set" and the value
        // "key=F#". Without one, find returns npos and substr takes the whole argument as the
        // name.
        const std::string_view name = argument.substr(0, equals);
        // Being optional, it keeps "--plot=", which has an empty value, apart from "--plot", whose
        // value is the next argument.
        std::optional<std::string_view> inlineValue;
        if (equals != std::string_view::npos) inlineValue = argument.substr(equals + 1);

        if (const FlagOption* flag = findOption(kFlagOptions, name)) {
            // Without this check "--report=no" would switch the report on.
            if (inlineValue) throw CliError("option " + inQuotes(name) + " takes no value");
            options.*(flag->flag) = true;
            continue;
        }

        const PathOption* pathOption = findOption(kPathOptions, name);
        const ValueOption* valueOption = findOption(kValueOptions, name);
        // The length and the two dashes are tested first because the later name.substr(2) throws
        // std::out_of_range on a name shorter than two characters, such as the "-" left from
        // "-=x". The test also means that exactly one of the branches below applies to a name that
        // passes.
        const bool takesValue = name.size() > 2 && name.substr(0, 2) == "--" &&
                                (parameterIndex(name.substr(2)) || name == "--set" || pathOption != nullptr ||
                                 valueOption != nullptr);
        if (!takesValue) throw CliError("unknown option " + inQuotes(name) + " (see --help)");
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it begins with, which is what lets "--transpose
            // -12" work although "-12" looks like an option. Advancing i keeps the loop from
            // reading it a second time.
            value = argv[++i];
        } else {
            throw CliError("option " + inQuotes(name) + " needs a value");
        }

        // The module's parameters have no rows in the tables: "--speed" is recognised by finding
        // "speed" among the parameter names, so a parameter added to that list becomes an option
        // too.
        if (const std::optional<int> parameter = parameterIndex(name.substr(2))) {
            setParameter(*parameter, value, std::string(name) + " " + std::string(value));
        } else if (name == "--set") {
            // The value is split again at its own first '=', and the part after it goes through
            // setParameter, so "--set key=Am" also implies a scale.
            const std::size_t split = value.find('=');
            if (split == std::string_view::npos) {
                throw CliError("--set needs NAME=VALUE, got " + inQuotes(value));
            }
            const std::string_view parameterName = value.substr(0, split);
            const std::optional<int> named = parameterIndex(parameterName);
            if (!named) {
                std::string known;
                // The names are collected from the parameter table, so the message follows it when
                // parameters change.
                for (const face::ParameterFacts& facts : face::kParameters)
                    known += (known.empty() ? "" : ", ") + std::string(facts.name);
                throw CliError("unknown parameter " + inQuotes(parameterName) + " (known: " + known + ")");
            }
            setParameter(*named, value.substr(split + 1), "--set " + std::string(value));
        } else if (valueOption != nullptr) {
            valueOption->read(options, name, value);
        } else {
            // The remaining case: takesValue was true and the name is neither a parameter, nor
            // --set, nor in the value table, so pathOption cannot be null here.
            options.*(pathOption->path) = nonEmptyFileName(name, value);
        }
    }
    // Done after the loop so that "--scale minor --key Am" and "--key Am --scale minor" are
    // treated alike.
    if (keyScale) {
        // At this point scaleAuto can only come from an explicit request, as the rule that lets
        // --key auto switch it on runs further down.
        if (options.scaleAuto) {
            throw CliError(keyScaleSpelling + " names the scale " + scaleName(*keyScale) + ", but " +
                           options.parameterSpellings[kScale] + " asks to find it");
        }
        // Naming the same scale twice is fine: "--key Am --scale minor" compares 2 with 2. With
        // "--scale blues" it compares 5 with 2 and is refused. Indices this small are exact as
        // floats, so comparing them with != is reliable.
        if (const std::optional<float>& scaleValue = options.parameters[kScale];
            scaleValue && *scaleValue != static_cast<float>(*keyScale)) {
            throw CliError(keyScaleSpelling + " names the scale " + scaleName(*keyScale) + ", but " +
                           options.parameterSpellings[kScale] + " says otherwise");
        }
        // From here on the implied scale looks like one given by --scale, which keeps the guide
        // file from replacing it.
        options.parameters[kScale] = static_cast<float>(*keyScale);
        options.parameterSpellings[kScale] = keyScaleSpelling;
    }
    if (options.guideTrack && options.guidePath.empty())
        throw CliError("--guide-track needs --guide FILE.mid");
    // Held back until the automatic choices are settled, because the guide's names may fill only
    // what remains open after them.
    std::optional<guide::GuideTuningNames> guideTuning;
    if (!options.guidePath.empty()) {
        try {
            // Reading the guide during parsing means that a missing or malformed file is reported
            // like a wrong option, before rendering starts. It also happens with --out-dir, where
            // the one set of notes is stored once for the whole run.
            guide::Guide read = guide::readGuide(options.guidePath, options.guideTrack);
            options.guideNotes = std::move(read.notes);
            guideTuning = std::move(read.tuning);
        } catch (const guide::GuideError& error) {
            const std::string message = error.what();
            // The guide reader knows nothing of command line options, so the hint is added here.
            // It is recognised by the ending of the message: rewording that text in the reader
            // would lose the hint without an error.
            const bool trackChoice = message.size() >= 17 && message.ends_with(": choose one track");
            throw CliError(trackChoice ? message + " with --guide-track N" : message);
        }
    }
    // A key found for a chromatic scale would change nothing: --key auto finds the scale too, unless
    // one is given.
    if (options.keyAuto && !options.parameters[kScale]) options.scaleAuto = true;
    // Has to follow the line above. With "--key auto" and a guide that names a minor scale,
    // scaleAuto is already true, so the scale is still found from the voice and the guide's is
    // left aside.
    if (guideTuning) takeGuideTuning(options, *guideTuning);
    for (const std::string_view path : positional) {
        if (path.empty()) throw CliError("empty file name");
    }
    if (!options.outputDirectory.empty()) {
        if (positional.empty()) throw CliError("expected at least one INPUT with --out-dir (see --help)");
        // Returns before the checks below because they concern single files: here the analysis
        // paths are directories, which have no extension to test, and each positional argument is
        // an INPUT.
        options.inputPaths.assign(positional.begin(), positional.end());
        return options;
    }
    // One file name is enough when an analysis was asked for. With two names the second is OUTPUT,
    // and the analysis files are made along with it.
    const bool analysisOnly = positional.size() == 1 && wantsAnalysis(options);
    if (positional.size() != 2 && !analysisOnly) {
        throw CliError(
            positional.size() > 2
                ? "expected INPUT and OUTPUT, got a third file argument " + inQuotes(positional[2]) +
                      " (several INPUTs need --out-dir DIR; see --help)"
                : std::string("expected INPUT and OUTPUT, got ") +
                      (positional.empty() ? "no file arguments" : "only one file argument") +
                      " (OUTPUT may be left out only with --report, --plot, --meters, --pitch-out, "
                      "--plot-data or --notes-out; see --help)");
    }
    options.inputPath = positional[0];
    // Otherwise outputPath is not assigned, which marks a run without OUTPUT.
    if (!analysisOnly) options.outputPath = positional[1];
    // OUTPUT, --pitch-out, --meters and --plot-data have one format each and may go to standard output.
    const auto refuseStandardOutput = [](const std::string& path, const char* option) {
        if (path == kStandardStreamName)
            throw CliError(std::string(option) +
                           " '-': its format goes by the file name's extension, so it cannot go to "
                           "standard output (OUTPUT, --meters, --plot-data and --pitch-out can)");
    };
    // These calls come before the extension checks, so that "-" gets the explanation about
    // standard output and not a complaint about its missing extension.
    refuseStandardOutput(options.plotPath, "--plot");
    for (const std::string& path : options.notesOutPaths) refuseStandardOutput(path, "--notes-out");
    refuseStandardOutput(options.f0OutPath, "--f0-out");
    refuseStandardOutput(options.f0CorrectedOutPath, "--f0-out-corrected");
    // An unusable extension is refused now, not after a long render. An empty path means that
    // --plot was not given and is skipped.
    if (!options.plotPath.empty() && !plotFormatForPath(options.plotPath)) {
        throw CliError("the --plot file name must end in .png or .svg, got " + inQuotes(options.plotPath));
    }
    for (const std::string& path : options.notesOutPaths) {
        if (!notes::notesFormatForPath(path)) {
            throw CliError("the --notes-out file name must end in .mid (or .midi), .csv, .txt or .svl, got " +
                           inQuotes(path));
        }
    }
    // Both options share one check. The pairs hold pointers, so the paths are not copied, and the
    // option names decay to const char* in std::pair, which gives the two entries one type despite
    // their different lengths.
    for (const auto& [option, path] : {std::pair{"--f0-out", &options.f0OutPath},
                                       std::pair{"--f0-out-corrected", &options.f0CorrectedOutPath}}) {
        if (!path->empty() && !notes::f0FormatForPath(*path)) {
            throw CliError(std::string("the ") + option +
                           " file name must end in .csv, .svl or .PitchTier, got " + inQuotes(*path));
        }
    }
    return options;
}

}  // namespace verinel::cli
