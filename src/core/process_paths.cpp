/*
 * Works out the per-user data folder and the location of the running executable. The folder rule
 * takes the system's answers as arguments, while the executable path comes through a function
 * pointer held in an atomic, so it can be swapped while other threads read it.
 */
#include "core/process_paths.h"

#include <atomic>
#include <cstdlib>

#include "core/error.h"

namespace vvd {
namespace {

std::atomic<ProgramPathReader> program_path_reader{&system_program_path};

}  // namespace

std::filesystem::path data_directory(Os os, const std::optional<std::filesystem::path>& appdata,
                                     const std::filesystem::path& home) {
    if (os == Os::windows) return (appdata ? *appdata : home) / SERVICE;
    return home / "Library" / "Application Support" / SERVICE;
}

std::filesystem::path data_directory() {
    return data_directory(current_os(), system_environment_path("APPDATA"),
                          system_home_directory());
}

ProgramPathReader replace_program_path_reader(ProgramPathReader reader) {
    return program_path_reader.exchange(reader);
}

std::filesystem::path program_path() {
    // Asked afresh on each call, so a replaced reader takes effect at once.
    std::optional<std::filesystem::path> self = program_path_reader.load()();
    // A relative answer would be read against the working directory.
    if (!self || !self->is_absolute() || !self->has_filename()) {
        throw Error("Cannot find this program's own file: the system did not report it");
    }
    return *self;
}

std::filesystem::path program_directory() {
    return program_path().parent_path();
}

}  // namespace vvd
