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

}  // namespace korvex::host
