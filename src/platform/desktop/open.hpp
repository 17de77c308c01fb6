// Opening links, files and folders with the desktop's programs, never through a shell:
//  - open_with_desktop: runs `xdg-open <target>` as an argument vector (the child is not waited
//    for); the error text when it could not be started;
//  - show_in_file_manager: asks the file manager over D-Bus
//    (org.freedesktop.FileManager1.ShowItems) to show an existing file or folder selected in
//    its folder; when no file manager answers, opens the containing folder with xdg-open.
// Callers decide what may be opened; these functions only make sure the target is passed as one
// argument that no program reads as an option.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace korvalen::platform {

// Empty on success, else why it failed ("xdg-open: <error>").
std::string open_with_desktop(const std::string& target);

// Empty on success.
std::string show_in_file_manager(const std::filesystem::path& existing);

// The same behind an interface, so commands can be tested without starting programs.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    virtual std::string open(const std::string& target) { return open_with_desktop(target); }
    virtual std::string show_item(const std::filesystem::path& existing) { return show_in_file_manager(existing); }
};

}  // namespace korvalen::platform
