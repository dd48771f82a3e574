/*
 * Shows native file choosers and message boxes and waits in a nested main loop until the user
 * answers. Opening and saving share one routine, which builds the chooser, fills in the start
 * folder and filters, runs it and copies the chosen paths out. A cancelled choice is an empty
 * list, which saving turns into nullopt.
 */
#include <gtk/gtk.h>

#include <filesystem>

#include "window_host/gtk_shell.hpp"

namespace platform::linux_impl {
namespace fs = std::filesystem;

namespace {

// An active visible window ends the search; otherwise the last visible one wins, as each match
// replaces the one before. Null when none is visible, and the dialog then has no parent.
GtkWindow* active_window() {
  GList* tops = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WINDOW(l->data);
      if (gtk_window_is_active(found)) break;
    }
  // Frees the list cells alone: the windows belong to GTK.
  g_list_free(tops);
  return found;
}

class GtkDialogs final : public Dialogs {
 public:
  std::vector<std::string> open(const FileDialogOptions& o) override {
    return run(o, o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  std::optional<std::string> save(const FileDialogOptions& o) override {
    auto r = run(o, GTK_FILE_CHOOSER_ACTION_SAVE);
    if (r.empty()) return std::nullopt;
    return r.front();
  }
  bool message(const std::string& title, const std::string& text, const std::string& kind) override {
    GtkMessageType t = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The text is an argument of "%s", since this parameter is a printf format and "50% done"
    // would be read as one.
    GtkWidget* d = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, t, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return r == GTK_RESPONSE_OK;
  }

 private:
  std::vector<std::string> run(const FileDialogOptions& o, GtkFileChooserAction action) {
    GtkFileChooserNative* n = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), active_window(),
                                                          action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_select_multiple(fc, o.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!o.default_path.empty()) {
      fs::path p(o.default_path);
      std::error_code ec;
      // With the error code a missing path counts as no directory instead of throwing. Saving to
      // "/tmp/new.txt" thus starts in "/tmp" with the name "new.txt".
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, f.name.c_str());
      for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, ff);
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(n)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(fc);
      for (GSList* l = files; l; l = l->next) {
        out.emplace_back(static_cast<char*>(l->data));
        // The names are this caller's to free, as is the list.
        g_free(l->data);
      }
      g_slist_free(files);
    }
    g_object_unref(n);
    return out;
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace platform::linux_impl
