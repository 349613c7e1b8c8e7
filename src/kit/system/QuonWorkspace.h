#pragma once

#include <filesystem>
#include <string>

namespace quon {

// The desktop's "workspace": opening links and folders with the user's preferred applications.
// The Linux implementation hands the target to the desktop's opener (xdg-open); the recording
// implementation in tests remembers what was asked.
class QuonWorkspace {
public:
    virtual ~QuonWorkspace() = default;
    // Opens a URL (settings pages, web links). True when the request was handed to the desktop.
    virtual bool openURL(const std::string& url) = 0;
    // Opens a folder in the file manager.
    virtual bool openDirectory(const std::filesystem::path& directory) = 0;
    // Shows a file selected in the file manager where the desktop supports it; otherwise opens
    // the folder that holds it.
    virtual bool revealFile(const std::filesystem::path& file) = 0;
};

} // namespace quon
