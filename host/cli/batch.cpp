#include "batch.h"

#include "audio_files.h"
#include "cli_error.h"
#include "module_memory.h"
#include "render.h"
#include "report.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace verinel::cli {

namespace {

namespace fs = std::filesystem;

// Allocations from this size on get pages of their own (glibc's initial threshold, held fixed).
constexpr int kMappedBlockBytes = 128 * 1024;

std::optional<fs::path> directoryOption(const std::string& path, const char* option) {
    if (path.empty()) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        const std::string problem = fs::exists(path, error) ? " is not a directory" : " does not exist";
        throw CliError(std::string(option) + " " + inQuotes(path) + problem +
                       (std::string_view(option) == "--out-dir"
                            ? "; it must name an existing directory"
                            : "; with --out-dir it must name an existing directory for one file per INPUT"));
    }
    return fs::path(path);
}

// One spelling for every name of a file: symbolic links and "." or ".." resolved.
std::string pathKey(const std::string& path) {
    const std::optional<fs::path> canonical = canonicalPath(path);
    return canonical ? canonical->string() : fs::path(path).lexically_normal().string();
}

struct Job {
    std::string input;
    Options options;      // this INPUT with its OUTPUT and analysis files
    std::string refusal;  // when set, the file is not rendered, for this reason
    std::string failure;  // why it was not rendered, once done
    std::optional<RenderResult> result;
    bool done = false;
};

// The stderr lines of failed files and, on a terminal, a count of the files done; from any thread,
// while others may be reading their INPUTs.
class BatchLog {
public:
    BatchLog(bool showProgress, std::size_t total) : showProgress_(showProgress), total_(total) {
        const StderrForMessages writing;
        redraw();
    }
    ~BatchLog() {
        const StderrForMessages writing;
        if (showProgress_) std::fputs("\r\033[K", stderr);
    }

    // A line on stderr, above the count.
    void line(const std::string& message) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const StderrForMessages writing;
        if (showProgress_) std::fputs("\r\033[K", stderr);
        std::fputs(errorLine(message).c_str(), stderr);
        redraw();
    }

    void fileDone() {
        const std::lock_guard<std::mutex> lock(mutex_);
        const StderrForMessages writing;
        ++done_;
        redraw();
    }

private:
    void redraw() const {
        if (!showProgress_) return;
        std::fprintf(stderr, "\rverinel: %zu of %zu files done", done_, total_);
        std::fflush(stderr);
    }

    std::mutex mutex_;
    bool showProgress_;
    std::size_t total_;
    std::size_t done_ = 0;
};

// Output names for every INPUT; a file whose output would replace an INPUT, or a file an earlier
// INPUT writes, is refused.
std::vector<Job> planJobs(const Options& options) {
    const std::optional<fs::path> outputDirectory = directoryOption(options.outputDirectory, "--out-dir");
    if (!outputDirectory) throw CliError("a batch needs --out-dir");  // main runs one only with it
    const std::optional<fs::path> pitchDirectory = directoryOption(options.pitchOutPath, "--pitch-out");
    const std::optional<fs::path> metersDirectory = directoryOption(options.metersPath, "--meters");
    const std::optional<fs::path> plotDirectory = directoryOption(options.plotPath, "--plot");
    const std::optional<fs::path> plotDataDirectory = directoryOption(options.plotDataPath, "--plot-data");
    const std::optional<fs::path> notesDirectory = directoryOption(
        options.notesOutPaths.empty() ? std::string() : options.notesOutPaths.front(), "--notes-out");
    const std::optional<fs::path> f0Directory = directoryOption(options.f0OutPath, "--f0-out");
    const std::optional<fs::path> f0CorrectedDirectory =
        directoryOption(options.f0CorrectedOutPath, "--f0-out-corrected");
    const std::string f0Extension = notes::f0Extension(options.f0DirectoryFormat);

    std::map<std::string, std::string> inputsByKey;
    for (const std::string& input : options.inputPaths) inputsByKey.emplace(pathKey(input), input);
    std::map<std::string, std::string> writerByKey;  // output file -> the INPUT that writes it

    std::vector<Job> jobs;
    for (const std::string& input : options.inputPaths) {
        Job& job = jobs.emplace_back();
        job.input = input;
        const std::string name = fs::path(input).filename().string();
        if (name.empty() || name == "." || name == "..") {
            job.refusal = "has no file name to name its output after";
            continue;
        }
        const std::string stem = fs::path(name).stem().string();
        Options& own = job.options;
        own = options;
        own.inputPaths.clear();
        own.outputDirectory.clear();
        own.quiet = true;
        own.inputPath = input;
        own.outputPath =
            (*outputDirectory / (options.outputFormat ? stem + options.outputFormat->extension : name))
                .string();
        const auto inDirectory = [&](const std::optional<fs::path>& directory, const char* suffix) {
            return directory ? (*directory / (stem + suffix)).string() : std::string();
        };
        own.pitchOutPath = inDirectory(pitchDirectory, ".pitch.wav");
        own.metersPath = inDirectory(metersDirectory, ".meters.csv");
        own.plotPath = inDirectory(plotDirectory, ".png");
        own.plotDataPath = inDirectory(plotDataDirectory, ".plot.csv");
        own.notesOutPaths.clear();
        if (notesDirectory)
            own.notesOutPaths = {inDirectory(notesDirectory, ".notes.mid"),
                                 inDirectory(notesDirectory, ".notes.csv")};
        own.f0OutPath = inDirectory(f0Directory, (".f0" + f0Extension).c_str());
        own.f0CorrectedOutPath = inDirectory(f0CorrectedDirectory, (".f0-corrected" + f0Extension).c_str());

        std::vector<std::string> keys;
        std::vector<const std::string*> paths = {&own.outputPath,        &own.pitchOutPath, &own.metersPath,
                                                 &own.plotPath,          &own.plotDataPath, &own.f0OutPath,
                                                 &own.f0CorrectedOutPath};
        for (const std::string& notesPath : own.notesOutPaths) paths.push_back(&notesPath);
        for (const std::string* path : paths) {
            if (path->empty()) continue;
            const std::string key = pathKey(*path);
            if (const auto replaced = inputsByKey.find(key); replaced != inputsByKey.end()) {
                job.refusal = "its output " + inQuotes(*path) + " would replace " +
                              (replaced->second == input ? "the input itself"
                                                         : "the input " + inQuotes(replaced->second));
                break;
            }
            if (const auto writer = writerByKey.find(key); writer != writerByKey.end()) {
                job.refusal = pathKey(writer->second) == pathKey(input)
                                  ? "given twice"
                                  : "its output " + inQuotes(*path) + " is also the output of " +
                                        inQuotes(writer->second) + " (the same file name)";
                break;
            }
            keys.push_back(key);
        }
        if (!job.refusal.empty()) continue;
        for (const std::string& key : keys) writerByKey.emplace(key, input);
    }
    return jobs;
}

}  // namespace

int renderBatch(const Options& options, const korvex::host::ModuleLibrary& library) {
    std::vector<Job> jobs = planJobs(options);
    const unsigned hardwareThreads = std::thread::hardware_concurrency();
    const std::size_t workers = std::min<std::size_t>(
        options.jobs > 0 ? static_cast<std::size_t>(options.jobs) : std::max(hardwareThreads, 1u),
        jobs.size());
    BatchLog log(!options.quiet && isatty(STDERR_FILENO) != 0 && jobs.size() > 1, jobs.size());
    // The files' modules share one budget, fixed before the threads take their address space. Their
    // blocks are mapped apart and unmapped when freed: with glibc's sliding threshold a freed
    // module's memory stays in its thread's arena, where another thread's modules cannot reuse it.
    processModuleMemory(static_cast<int>(workers) - 1);
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);

    // Files are published in the order of the INPUTs, as soon as a file and all before it are done:
    // its report printed, then its outputs put in place (all or none), so that a report that cannot be
    // written leaves that file's outputs out.
    std::mutex publishMutex;
    std::size_t nextToPublish = 0;
    bool anyFailed = false;
    bool firstReport = true;
    bool stdoutFailed = false;
    const auto publish = [&](Job& job) {
        if (job.failure.empty() && job.result) {
            try {
                if (options.report) {
                    if (!stdoutFailed) {
                        std::printf("%s== %s ==\n%s", firstReport ? "" : "\n", shownName(job.input).c_str(),
                                    reportText(*job.result).c_str());
                        firstReport = false;
                        stdoutFailed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
                    }
                    if (stdoutFailed) throw CliError("cannot write the report to stdout");
                }
                job.result->files.commitAll();
                for (const std::string& warning : job.result->warnings) log.line("warning: " + warning);
                for (const std::string& finding : job.result->findings)
                    log.line(shownName(job.input) + ": found " + finding);
                if (!job.result->belowRangeHint.empty())
                    log.line(shownName(job.input) + ": hint: " + job.result->belowRangeHint);
            } catch (const std::exception& error) {
                job.failure = error.what();
            }
        }
        job.result.reset();
        if (!job.failure.empty()) {
            anyFailed = true;
            log.line(shownName(job.input) + ": " + job.failure);
        }
        log.fileDone();
    };

    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t index = next.fetch_add(1); index < jobs.size(); index = next.fetch_add(1)) {
            Job& job = jobs[index];
            job.failure = job.refusal;
            if (job.failure.empty()) {
                try {
                    job.result.emplace(render(job.options, library));
                } catch (const std::exception& error) {
                    job.failure = error.what();
                } catch (...) {
                    job.failure = "unexpected failure";
                }
            }
            std::lock_guard<std::mutex> lock(publishMutex);
            job.done = true;
            while (nextToPublish < jobs.size() && jobs[nextToPublish].done) publish(jobs[nextToPublish++]);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads share the files
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    return anyFailed ? kFailureStatus : 0;
}

}  // namespace verinel::cli
