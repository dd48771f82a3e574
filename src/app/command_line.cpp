/*
 * Parses the program's arguments with GLib and returns either the options to start with or a
 * finished answer. GLib picks out the known options, a loop then refuses leftover ones, and help
 * and version are answered last. Nothing is printed and the process is not ended here: the texts
 * and the exit code travel in the result, and an empty options field tells the caller to stop.
 */
#include "app/command_line.hpp"

#include <glib.h>

#include <memory>
#include <string_view>

namespace app {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using ContextPtr = std::unique_ptr<GOptionContext, Deleter<GOptionContext, g_option_context_free>>;

// Takes over a string that GLib allocated: copies it, frees it, and turns null into an empty
// string.
std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& argv, const std::string& product_name,
                                     const std::string& version, bool takes_automation) {
  gboolean help = FALSE, show_version = FALSE, automation = FALSE;
  GOptionEntry entries[] = {{"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
                            {"version", 'V', 0, G_OPTION_ARG_NONE, &show_version, "Show the version and exit", nullptr},
                            {"automation", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &automation,
                             "Let WebDriver drive the window", nullptr},
                            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!takes_automation) entries[2] = entries[3];  // the list ends before the test builds' option
  ContextPtr ctx(g_option_context_new("[vorpane://LINK…]"));
  g_option_context_set_summary(ctx.get(), (product_name + " turns a phone into a button pad for this PC. A running "
                                                          "copy is brought forward and handed the links.")
                                              .c_str());
  g_option_context_set_description(ctx.get(), "Phones connect on TCP port 8765; discovery uses mDNS (UDP port 5353).");
  // The built-in --help would print and exit inside the parser; ours answers through the result.
  g_option_context_set_help_enabled(ctx.get(), FALSE);
  // Unknown options stay in the argument array instead of failing the parse, so the loop below can
  // name them in its own message.
  g_option_context_set_ignore_unknown_options(ctx.get(), TRUE);
  g_option_context_add_main_entries(ctx.get(), entries, nullptr);

  // GLib drops the options it takes from this pointer array and lowers argc, so it gets an array
  // of its own. The characters still belong to argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int argc = static_cast<int>(argv.size());
  char** argp = args.data();
  GError* error = nullptr;
  ParsedCommandLine out;
  std::string program = argv.empty() ? "vorpane" : take(g_path_get_basename(argv[0].c_str()));
  auto wrong = [&](const std::string& why) {
    out.err = program + ": " + why + "\nTry '" + program + " --help'.\n";
    out.exit_code = 2;
    return out;
  };
  if (!g_option_context_parse(ctx.get(), &argc, &argp, &error)) {
    std::string why = error ? error->message : "invalid arguments";
    if (error) g_error_free(error);
    return wrong(why);
  }
  // Every option the parser left over is unknown (--automation too, in a build that does not take it):
  // refused, never started with; what follows "--" and the links are passed on.
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argp[i]);
    if (a == "--") break;
    // A lone "-" has size 1 and passes as an ordinary argument, while an unknown "-x" ends with
    // exit code 2.
    if (a.size() > 1 && a.front() == '-') return wrong("unknown option " + std::string(a));
  }
  // Tested after the loop, so "--help --nope" is an error and not a help text. Here exit_code
  // keeps its 0 and options stays empty, which ends the program normally.
  if (help) {
    out.out = take(g_option_context_get_help(ctx.get(), TRUE, nullptr));
    return out;
  }
  if (show_version) {
    out.out = product_name + " " + version + "\n";
    return out;
  }
  out.options = CommandLine{automation == TRUE};
  return out;
}

}  // namespace app
