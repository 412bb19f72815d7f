#include "install_fixture.h"

#include <zip.h>

#include <fstream>
#include <stdexcept>

#include "update/installer.h"

namespace vvd::test {
namespace fs = std::filesystem;

FolderSnapshot snapshot(const fs::path& folder) {
    FolderSnapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        files[fs::relative(entry.path(), folder).string()] = {
            content, static_cast<unsigned>(entry.status().permissions())};
    }
    return files;
}

void write_install(const fs::path& folder, const std::string& tag) {
    for (const std::string& name : updater::mac_files()) {
        fs::path file = folder / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << name << " " << tag;
        fs::permissions(file, name.starts_with("web/") ? fs::perms(0644) : fs::perms(0755));
    }
}

std::vector<std::pair<std::string, std::string>> install_entries(const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& name : updater::mac_files())
        entries.emplace_back(name, name + " " + tag);
    return entries;
}

void write_zip(const fs::path& file,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("cannot create the archive");
    for (const auto& [name, content] : entries) {
        if (name.ends_with("/")) {
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        char* copy = static_cast<char*>(std::malloc(content.size() + 1));
        std::copy(content.begin(), content.end(), copy);
        zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            throw std::runtime_error(std::string("cannot add ") + name + ": " +
                                     zip_strerror(archive));
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("cannot write the archive");
}

}  // namespace vvd::test
