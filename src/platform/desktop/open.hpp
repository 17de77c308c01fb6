// Opening links, files and folders with the desktop's programs, never through a shell:
//  - open_with_desktop: runs `xdg-open <target>` as an argument vector (the child is not waited
//    for); fails when it could not be started;
//  - show_in_file_manager: asks the file manager over D-Bus
//    (org.freedesktop.FileManager1.ShowItems) to show an existing file or folder selected in
//    its folder; when no file manager answers, opens the containing folder with xdg-open.
// Callers decide what may be opened; these functions only make sure the target is passed as one
// argument that no program reads as an option.
#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace korvalen::platform {

// Fails with Invalid for a target that could be read as an option (or is empty), Unavailable
// when xdg-open could not be started ("xdg-open: <error>").
core::Result<void> open_with_desktop(const std::string& target);

// Fails as open_with_desktop does when neither the file manager nor xdg-open took it.
core::Result<void> show_in_file_manager(const std::filesystem::path& existing);

// The same behind an interface, so commands can be tested without starting programs.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    virtual core::Result<void> open(const std::string& target) { return open_with_desktop(target); }
    virtual core::Result<void> show_item(const std::filesystem::path& existing) {
        return show_in_file_manager(existing);
    }
};

}  // namespace korvalen::platform
