// Native file dialogs behind an interface: the product uses the GTK file chooser, tests a
// scripted chooser. Every call blocks until the user has chosen or cancelled (none), so call it
// from a worker thread, never from the GTK main thread's own event handlers.
//
//   auto dialogs = make_gtk_file_dialogs();
//   auto dir = dialogs->pick_folder("Aufnahme-Verzeichnis wählen");
//   auto out = dialogs->save_file("Video exportieren", {"MP4-Video", {"mp4"}}, "export.mp4");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalen::platform {

struct FileFilter {
    std::string name;                     // "MP4-Video"
    std::vector<std::string> extensions;  // without the dot: {"mp4"}
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
    virtual std::optional<std::filesystem::path> pick_file(const std::string& title, const FileFilter& filter) = 0;
    // Asks before replacing an existing file.
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const FileFilter& filter,
                                                           const std::string& suggested_name) = 0;
};

// The GTK file chooser. Each dialog is run on the GTK main loop (the caller's thread waits);
// without a running main loop the call would wait for ever, so the program creates this only
// when it has a window.
std::shared_ptr<FileDialogs> make_gtk_file_dialogs();

// Dialogs that always answer "cancelled" (running without a window).
std::shared_ptr<FileDialogs> make_cancelling_file_dialogs();

}  // namespace korvalen::platform
