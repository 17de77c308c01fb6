/*
 * Shows native file choosers on the GTK main loop and hands the answer back to the waiting caller.
 * Each public method fills a request on its own stack and passes it to run, which queues
 * run_dialog on the default main context and blocks on a future. run_dialog builds the chooser,
 * runs it modally and fulfils the promise, which wakes the caller. A second implementation answers
 * every question with none at once, without touching GTK.
 */
#include "platform/desktop/dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <future>

namespace korvalen::platform {

namespace fs = std::filesystem;

namespace {

// Shared by two threads through a raw pointer. It lives in the caller's stack frame, so the GTK
// side may use it only until it sets the result.
struct DialogRequest {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title;
    std::optional<FileFilter> filter;
    std::string suggested_name;
    std::promise<std::optional<fs::path>> result;
};

std::string upper(std::string s) {
    // The unsigned char parameter matters: std::toupper is undefined for the negative values a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Runs on the GTK main thread.
gboolean run_dialog(gpointer data) {
    auto* req = static_cast<DialogRequest*>(data);
    const bool saving = req->action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(req->title.c_str(), nullptr, req->action,
                                                               saving ? "_Speichern" : "_Öffnen", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (req->filter) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, req->filter->name.c_str());
        for (const auto& ext : req->filter->extensions) {
            // Patterns are case-sensitive, so "mp4" adds both *.mp4 and *.MP4.
            gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
            gtk_file_filter_add_pattern(f, ("*." + upper(ext)).c_str());
        }
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    if (saving) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!req->suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, req->suggested_name.c_str());
    }
    std::optional<fs::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path; the answer then stays none, as for a
        // cancel. Otherwise the string is owned here and must be freed.
        if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    g_object_unref(native);
    // Must be the last use of req: once the value is set, the caller can return and its request is
    // gone.
    req->result.set_value(std::move(chosen));
    // One run per request. Running again would use a dead request and set its promise twice.
    return G_SOURCE_REMOVE;
}

class GtkFileDialogs final : public FileDialogs {
public:
    std::optional<fs::path> pick_folder(const std::string& title) override {
        DialogRequest r;
        r.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        r.title = title;
        return run(r);
    }
    std::optional<fs::path> pick_file(const std::string& title, const FileFilter& filter) override {
        DialogRequest r;
        r.title = title;
        r.filter = filter;
        return run(r);
    }
    std::optional<fs::path> save_file(const std::string& title, const FileFilter& filter,
                                      const std::string& suggested_name) override {
        DialogRequest r;
        r.action = GTK_FILE_CHOOSER_ACTION_SAVE;
        r.title = title;
        r.filter = filter;
        r.suggested_name = suggested_name;
        return run(r);
    }

private:
    // Blocking in get() keeps r alive for as long as run_dialog needs it.
    static std::optional<fs::path> run(DialogRequest& r) {
        auto done = r.result.get_future();
        g_main_context_invoke(nullptr, run_dialog, &r);
        return done.get();
    }
};

class CancellingFileDialogs final : public FileDialogs {
public:
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    std::optional<fs::path> pick_file(const std::string&, const FileFilter&) override { return std::nullopt; }
    std::optional<fs::path> save_file(const std::string&, const FileFilter&, const std::string&) override {
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<FileDialogs> make_gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }
std::shared_ptr<FileDialogs> make_cancelling_file_dialogs() { return std::make_shared<CancellingFileDialogs>(); }

}  // namespace korvalen::platform
