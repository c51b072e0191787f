// verinel: renders an audio file through the Verinel pitch-correction module.
#include "cli_error.h"
#include "options.h"
#include "pending_file.h"
#include "render.h"
#include "report.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr int kFailureStatus = 2;

// The whole failure in one line on stderr.
int fail(const char* message) {
    std::string line = message;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "verinel: %s\n", line.c_str());
    return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace verinel::cli;
    installTemporaryFileCleanup();
    try {
        const Options options = parseOptions(argc, argv);
        if (options.help) {
            std::fputs(usageText(), stdout);
            return 0;
        }
        const RenderResult result = render(options);
        if (options.report) printReport(stdout, result);
        return std::fflush(stdout) == 0 ? 0 : fail("cannot write the report to stdout");
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
