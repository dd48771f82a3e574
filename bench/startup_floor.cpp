// The floor of a start: what GTK and WebKitGTK alone take on this machine to show a page in a new
// window, in one process with no back end, no window channel and no script of the program's. It
// opens a window of the pairing view's size that bench_startup finds as it finds the program's,
// shows a page with a black square where the QR code would be, and says "first command" on its
// output when the page's script first runs, as the program's back end does for the page's first
// command. bench_startup runs it beside the programs it times; with a layout, it names a page of
// its own (VORPANE_FLOOR_PAGE, VORPANE_FLOOR_SIZE) that shows the layout's icons.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vorpane</title>
<style>body { margin: 0; font: 15px sans-serif; background: #f4f4f6; }
#qr { width: 220px; height: 220px; margin: 80px auto 24px; background: #000; }
p { text-align: center; }</style></head>
<body><div id="qr"></div><p>Scan the code with the phone</p>
<script>window.webkit.messageHandlers.floor.postMessage('ran');</script></body></html>)HTML";

void on_ran(WebKitUserContentManager*, JSCValue*, gpointer) {
  static bool told = false;
  if (told) return;
  told = true;
  std::printf("first command\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("vorpane");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vorpane");
  int width = 400, height = 540;
  if (const char* size = std::getenv("VORPANE_FLOOR_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "floor");
  g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(on_ran), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* page = nullptr;
  if (const char* file = std::getenv("VORPANE_FLOOR_PAGE");
      !file || !g_file_get_contents(file, &page, nullptr, nullptr))
    page = g_strdup(kPage);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  g_free(page);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
