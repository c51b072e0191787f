// Loading a korvex module library from a file and creating its modules.
#pragma once

#include <korvex/module.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace korvex::host {

// A module library that cannot be opened, or that lacks one of the three entry points.
// The message names the library's path and what is missing.
class ModuleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Destroys a module through its library's destroyModule. Holds the library open, so a module
// may outlive the ModuleLibrary object that created it.
class ModuleDeleter {
public:
    ModuleDeleter() = default;
    ModuleDeleter(std::shared_ptr<void> libraryHandle, DestroyModuleFn destroyModule)
        : libraryHandle_(std::move(libraryHandle)), destroyModule_(destroyModule) {}
    void operator()(IModule* module) const noexcept;

private:
    std::shared_ptr<void> libraryHandle_;
    DestroyModuleFn destroyModule_ = nullptr;
};

using ModulePtr = std::unique_ptr<IModule, ModuleDeleter>;

// An open module library (dlopen). Move-only; the library is closed when the last of this object
// and the modules it created is gone.
class ModuleLibrary {
public:
    // Throws ModuleLoadError when the file does not exist, cannot be loaded, or lacks
    // createModule, destroyModule or moduleDisplayName.
    explicit ModuleLibrary(const std::string& path);

    ModuleLibrary(ModuleLibrary&&) noexcept = default;
    ModuleLibrary& operator=(ModuleLibrary&&) noexcept = default;
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // A new, unprepared module. Throws ModuleLoadError if the library returns null (or on a
    // moved-from object); allocation failures inside the library propagate.
    ModulePtr createModule() const;

    std::string displayName() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<void> handle_;
    CreateModuleFn createModule_ = nullptr;
    DestroyModuleFn destroyModule_ = nullptr;
    ModuleDisplayNameFn moduleDisplayName_ = nullptr;
};

// Lowest frequency in Hz of each input range (the "input" parameter, 0 to 2).
inline constexpr double kLowestHz[3] = {160.0, 90.0, 55.0};

// The module's fixed delay from input to output, in samples, for a sample rate in Hz and an input
// range (clamped to 0..2): twice the longest period of the range, rounded up, plus 64.
int latencySamples(double sampleRate, int inputRange);

}  // namespace korvex::host
