// verinel: renders audio files through the Verinel pitch-correction module.
#include "batch.h"
#include "cli_error.h"
#include "options.h"
#include "pending_file.h"
#include "plot.h"
#include "render.h"
#include "report.h"

#include <edit_command.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The whole failure in one line on stderr.
int fail(const char* message) {
    std::fputs(verinel::cli::errorLine(message).c_str(), stderr);
    return verinel::cli::kFailureStatus;
}

// A failed write to a stream, with the reason errno holds ("Broken pipe" once the reader is gone).
int failWriting(const char* what) {
    const std::string reason = std::strerror(errno);
    return fail((std::string(what) + ": " + reason).c_str());
}

void warn(const std::string& message) {
    std::fputs(verinel::cli::errorLine("warning: " + message).c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace verinel::cli;
    installTemporaryFileCleanup();
    if (argc >= 2 && std::string_view(argv[1]) == "edit")
        return verinel::editor::runEditCommand(argc - 1, argv + 1);
    // Runs after every render has finished, whichever way main returns.
    struct DrawingCachesRelease {
        ~DrawingCachesRelease() { releaseDrawingCaches(); }
    } drawingCachesRelease;
    try {
        const Options options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(usageText(), stdout);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0
                       ? 0
                       : failWriting("cannot write to stdout");
        }
        if (options.version) {
            std::fputs(versionText(), stdout);
            return std::fflush(stdout) == 0 && std::ferror(stdout) == 0
                       ? 0
                       : failWriting("cannot write to stdout");
        }
        const korvex::host::ModuleLibrary library = loadModuleLibrary(options);
        const std::vector<std::string> parameterNotes = parameterWarnings(options, library);
        if (!options.outputDirectory.empty()) {
            for (const std::string& note : parameterNotes) warn(note);
            return renderBatch(options, library);
        }
        RenderResult result = render(options, library);
        // The outputs are put in place only once the report is out: a report that cannot be
        // written leaves every file as it was.
        std::FILE* const reportStream = writesStandardOutput(options) ? stderr : stdout;
        if (options.report) std::fputs(reportText(result).c_str(), reportStream);
        if (std::fflush(reportStream) != 0 || std::ferror(reportStream) != 0)
            return failWriting(reportStream == stdout ? "cannot write the report to stdout"
                                                      : "cannot write the report to stderr");
        result.files.commitAll();
        for (const std::string& note : parameterNotes) warn(note);
        for (const std::string& note : result.warnings) warn(note);
        for (const std::string& finding : result.findings)
            std::fputs(errorLine("found " + finding).c_str(), stderr);
        if (!result.belowRangeHint.empty())
            std::fputs(errorLine("hint: " + result.belowRangeHint).c_str(), stderr);
        return 0;
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
