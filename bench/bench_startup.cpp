// Start-up of the real program as the user sees it, read from the screen: every few milliseconds
// the bench takes a picture of the program's window from the X server and times, from the exec of
// `vorpane`, when the window was mapped, its first paint, the view drawn (the pairing view's QR code,
// the editor's grid: those pixels as they finally are) and the screen settled (no pixel changes any
// more, apart from the pairing view's ticking countdown). It also times the page's first command
// reaching the back end, and reports the resident memory of every process once the program is idle.
//
// Run under scripts/with-desktop, in a network namespace with a LAN address of its own (the QR code
// needs one, and port 8765 is then the program's alone), as root for the cold starts:
//   unshare -n sh -c 'ip link set lo up && ip link add lan0 type veth peer name lan1 &&
//     ip addr add 10.77.0.2/24 dev lan0 && ip link set lan1 up && ip link set lan0 up &&
//     scripts/with-desktop build/release/bench/bench_startup [program ...]'
// Several programs (a build of the tree's parent beside this one) are started in turn, round by
// round and in alternating order, so that the machine's load falls on each alike. STARTS sets the
// rounds (default 5); COLD=0 leaves out the cold starts; BENCH_FRAMES=<folder> writes the last
// start's pictures there (PPM), to look at, with what the program wrote on its output.
//
// Each start is a fresh process tree: the back end, its window host and WebKit's processes. Warm:
// the data folder, the web view's profile and its caches as an earlier session left them, the
// files in the page cache. Cold: the same after `sync` and dropping the page cache (every library
// and the program read from the disk again). The pairing view is a home folder with no phone; the
// editor one has a paired phone on record. A first-ever start (a fresh home folder) is timed once
// per program.
//
// LAYOUT=<pages>:<cols>x<rows>:<KiB> times the editor alone with a layout written into its data
// folder: that many full pages of that grid, a PNG icon of that size in every cell, each its own.
// The floor is then handed the same icons (VORPANE_FLOOR_PAGE, one page with as many <img>
// elements), and a start is watched until the screen and every process rest (the tree below a
// tenth of a core for 2 s), with every process's memory read as it goes: at the end and its peak.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/arrange.hpp"
#include "storage/devices.hpp"
#include "storage/layout.hpp"
#include "storage/pages.hpp"
#include "storage/pool.hpp"
#include "util/encoding.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A first session lasts long enough for the page to settle and the web view to write its storage.
constexpr auto kFirstSession = std::chrono::seconds(8);
// Pictures are taken this often; a start is watched until both limits have passed.
constexpr auto kFrameEvery = std::chrono::milliseconds(4);
constexpr double kWatchAfterExecMs = 4000;
constexpr double kWatchAfterCommandMs = 4000;
constexpr double kGiveUpMs = 20000;
// With a layout: how long a start may take to rest, and what resting is.
constexpr double kLayoutGiveUpMs = 240000;
constexpr auto kSampleEvery = std::chrono::milliseconds(250);
constexpr double kQuietCores = 0.1;
constexpr double kQuietMs = 2000;
// The last stretch of a start shows only what keeps changing at rest (the countdown's digits).
constexpr double kRestMs = 1500;
constexpr int kTickMargin = 12;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

fs::path default_program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "vorpane";
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Descendants of `pid` by their command name, with their resident memory summed.
void descendants(int pid, std::map<std::string, long>& out) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = s.substr(s.find('(') + 1, close - s.find('(') - 1);
    int ppid = std::atoi(s.c_str() + close + 4);
    if (ppid != pid) continue;
    int child = std::stoi(n);
    out[comm] += rss_kib(child);
    descendants(child, out);
  }
}

// CPU time of `pid` and its descendants, in clock ticks.
long cpu_ticks(int pid) {
  auto own = [](int p) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos) return 0L;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
  };
  long sum = own(pid);
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    if (close == std::string::npos || std::atoi(s.c_str() + close + 4) != pid) continue;
    sum += cpu_ticks(std::stoi(n));
  }
  return sum;
}

std::string kind_of(const std::string& comm) {
  if (comm == "vorpane-window") return "window host";
  if (comm.find("WebProces") != std::string::npos) return "web process";
  if (comm.find("NetworkPr") != std::string::npos) return "network process";
  return "other";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---- the screen ----

struct Picture {
  double ms = 0;
  int w = 0, h = 0;
  std::vector<std::uint32_t> px;  // 0x00RRGGBB, row by row
  bool same(const Picture& o) const { return w == o.w && h == o.h && px == o.px; }
};

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  void add(int x, int y) {
    if (empty()) {
      *this = {x, y, x + 1, y + 1};
      return;
    }
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x + 1);
    y1 = std::max(y1, y + 1);
  }
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may go while it is looked at

// The X server's picture of one window, through shared memory where the server offers it.
class WindowPictures {
 public:
  WindowPictures() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) {
      std::fprintf(stderr, "bench_startup: no X display (run it under scripts/with-desktop)\n");
      std::exit(2);
    }
    XSetErrorHandler(ignore_x_errors);
    shm_ = XShmQueryExtension(d_);
    name_ = XInternAtom(d_, "_NET_WM_NAME", False);
  }
  ~WindowPictures() {
    drop_image();
    XCloseDisplay(d_);
  }

  // The program's main window once it is viewable: the top-level client named "Vorpane", other
  // than the windows in `old` (an earlier start's, while it goes).
  Window find_main(const std::vector<Window>& old = {}) {
    Window found = 0;
    walk(DefaultRootWindow(d_), 0, found, old);
    return found;
  }

  bool take(Window w, Picture& out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = nullptr;
    if (shm_) {
      if (a.width != iw_ || a.height != ih_) make_image(a.visual, a.depth, a.width, a.height);
      if (img_ && XShmGetImage(d_, w, img_, 0, 0, AllPlanes)) img = img_;
    }
    bool own = false;
    if (!img) {
      img = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
      own = true;
    }
    if (!img) return false;
    out.w = a.width;
    out.h = a.height;
    out.px.resize(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::size_t>(y) * img->bytes_per_line);
      for (int x = 0; x < a.width; ++x) out.px[static_cast<std::size_t>(y) * a.width + x] = row[x] & 0xffffff;
    }
    if (own) XDestroyImage(img);
    return true;
  }

 private:
  void walk(Window w, int depth, Window& found, const std::vector<Window>& old) {
    if (found || depth > 3) return;
    if (depth > 0 && std::find(old.begin(), old.end(), w) == old.end() && is_main(w)) {
      found = w;
      return;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n && !found; ++i) walk(kids[i], depth + 1, found, old);
    if (kids) XFree(kids);
  }

  bool is_main(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d_, w, &hint)) return false;
    bool ours = hint.res_name && std::strcmp(hint.res_name, "vorpane") == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (!ours) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    Atom type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    bool named =
        XGetWindowProperty(d_, w, name_, 0, 64, False, AnyPropertyType, &type, &format, &n, &left, &data) == Success &&
        data && std::string(reinterpret_cast<char*>(data), n) == "Vorpane";
    if (data) XFree(data);
    return named;
  }

  void make_image(Visual* visual, int depth, int w, int h) {
    drop_image();
    img_ = XShmCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &seg_, static_cast<unsigned>(w),
                           static_cast<unsigned>(h));
    if (!img_) return;
    seg_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * h, IPC_CREAT | 0600);
    seg_.shmaddr = img_->data = static_cast<char*>(shmat(seg_.shmid, nullptr, 0));
    seg_.readOnly = False;
    XShmAttach(d_, &seg_);
    XSync(d_, False);
    shmctl(seg_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    iw_ = w;
    ih_ = h;
  }
  void drop_image() {
    if (!img_) return;
    XShmDetach(d_, &seg_);
    XDestroyImage(img_);
    shmdt(seg_.shmaddr);
    img_ = nullptr;
    iw_ = ih_ = 0;
  }

  Display* d_ = nullptr;
  bool shm_ = false;
  Atom name_ = 0;
  XShmSegmentInfo seg_{};
  XImage* img_ = nullptr;
  int iw_ = 0, ih_ = 0;
};

// ---- what the pictures show ----

enum class View { pairing, editor };
const char* view_name(View v) { return v == View::pairing ? "pairing view" : "editor"; }

// Where the pixels that keep changing at rest are (the countdown), widened a little: a later tick
// may change a digit beside the ones seen.
Box ticking(const std::vector<Picture>& pics, double rest_from) {
  Box b;
  for (std::size_t i = 1; i < pics.size(); ++i) {
    const auto &a = pics[i - 1], &c = pics[i];
    if (c.ms < rest_from || a.w != c.w || a.h != c.h) continue;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        if (a.px[static_cast<std::size_t>(y) * c.w + x] != c.px[static_cast<std::size_t>(y) * c.w + x]) b.add(x, y);
  }
  if (b.empty()) return b;
  return {b.x0 - kTickMargin, b.y0 - kTickMargin, b.x1 + kTickMargin, b.y1 + kTickMargin};
}

// The QR code: the rows and columns where its black modules are (the page's text is never pure
// black). The editor's grid: the cells, the largest area of the card colour's border lines. Both
// are found in the final picture; an empty box when the view is not there.
Box qr_code(const Picture& p) {
  Box b;
  for (int y = 0; y < p.h; ++y) {
    int black = 0;
    for (int x = 0; x < p.w; ++x) black += p.px[static_cast<std::size_t>(y) * p.w + x] == 0;
    if (black < 16) continue;
    for (int x = 0; x < p.w; ++x)
      if (p.px[static_cast<std::size_t>(y) * p.w + x] == 0) b.add(x, y);
  }
  return b.x1 - b.x0 >= 100 && b.y1 - b.y0 >= 100 ? b : Box{};
}

Box grid(const Picture& p);

bool same_in(const Picture& a, const Picture& b, const Box& box, const Box& skip) {
  if (a.w != b.w || a.h != b.h) return false;
  for (int y = std::max(0, box.y0); y < std::min(a.h, box.y1); ++y)
    for (int x = std::max(0, box.x0); x < std::min(a.w, box.x1); ++x)
      if (!skip.holds(x, y) &&
          a.px[static_cast<std::size_t>(y) * a.w + x] != b.px[static_cast<std::size_t>(y) * a.w + x])
        return false;
  return true;
}

// The first picture from which on every picture shows `box` as the final one does.
std::optional<double> stays_from(const std::vector<Picture>& pics, const Box& box, const Box& skip) {
  const Picture& last = pics.back();
  std::optional<double> from;
  for (const auto& p : pics) {
    if (same_in(p, last, box, skip)) {
      if (!from) from = p.ms;
    } else {
      from.reset();
    }
  }
  return from;
}

struct Times {
  double command = NAN, mapped = NAN, painted = NAN, drawn = NAN, settled = NAN, idle = NAN;
};

void read_pictures(const std::vector<Picture>& pics, View view, double watched_to, Times& t, bool tell) {
  if (pics.empty()) return;
  // First paint: the first picture with more than one colour in it (the window's own background
  // before the page paints is one colour).
  for (const auto& p : pics)
    if (std::any_of(p.px.begin(), p.px.end(), [&](std::uint32_t c) { return c != p.px.front(); })) {
      t.painted = p.ms;
      break;
    }
  const Picture& last = pics.back();
  Box skip = ticking(pics, watched_to - kRestMs);
  // More than a countdown still changing at the end: the screen did not settle.
  if (!skip.empty() && (skip.x1 - skip.x0) * (skip.y1 - skip.y0) > last.w * last.h / 20) return;
  Box all{0, 0, last.w, last.h};
  if (auto s = stays_from(pics, all, skip)) t.settled = *s;
  Box key = view == View::pairing ? qr_code(last) : grid(last);
  if (tell)
    std::printf("    %zu pictures; %s at %d,%d-%d,%d; changing at rest: %d,%d-%d,%d\n", pics.size(),
                view == View::pairing ? "QR code" : "grid", key.x0, key.y0, key.x1, key.y1, skip.x0, skip.y0, skip.x1,
                skip.y1);
  if (key.empty()) return;
  if (auto d = stays_from(pics, key, skip)) t.drawn = *d;
}

// The grid: its cells are the largest areas of one colour other than the page's background, so
// the colour with the most pixels in horizontal runs of 40 or more, background aside, is theirs;
// the box holds those runs.
Box grid(const Picture& p) {
  if (p.px.empty()) return {};
  std::map<std::uint32_t, long> count, in_runs;
  for (auto c : p.px) ++count[c];
  const std::uint32_t background =
      std::max_element(count.begin(), count.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  auto each_run = [&](auto&& fn) {
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w;) {
        const std::uint32_t c = p.px[static_cast<std::size_t>(y) * p.w + x];
        int e = x;
        while (e < p.w && p.px[static_cast<std::size_t>(y) * p.w + e] == c) ++e;
        if (e - x >= 40 && c != background) fn(c, x, e, y);
        x = e;
      }
  };
  each_run([&](std::uint32_t c, int x, int e, int) { in_runs[c] += e - x; });
  if (in_runs.empty()) return {};
  const std::uint32_t cells =
      std::max_element(in_runs.begin(), in_runs.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  Box b;
  each_run([&](std::uint32_t c, int x, int e, int y) {
    if (c != cells) return;
    b.add(x, y);
    b.add(e - 1, y);
  });
  return b;
}

void write_pictures(const std::vector<Picture>& pics, const fs::path& folder) {
  fs::create_directories(folder);
  int i = 0;
  for (const auto& p : pics) {
    char name[64];
    std::snprintf(name, sizeof name, "%03d-%06.0fms.ppm", i++, p.ms);
    std::ofstream out(folder / name, std::ios::binary);
    out << "P6\n" << p.w << " " << p.h << "\n255\n";
    for (auto c : p.px) {
      char rgb[3] = {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
      out.write(rgb, 3);
    }
  }
}

// ---- starts ----

struct Run {
  int pid = -1;
  int out = -1;
  Clock::time_point t0;
  std::string text;
};

Run start(const fs::path& program, const fs::path& home) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // Room for what an idle program logs while nobody reads it.
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  Run r;
  r.t0 = Clock::now();
  r.pid = fork();
  if (r.pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    // The floor shows the page of the layout written there, at the editor's size.
    if (fs::exists(home / "floor.html")) {
      setenv("VORPANE_FLOOR_PAGE", (home / "floor.html").c_str(), 1);
      setenv("VORPANE_FLOOR_SIZE", "640x640", 1);
    }
    execl(program.c_str(), "vorpane", nullptr);
    _exit(127);
  }
  close(fds[1]);
  r.out = fds[0];
  return r;
}

// Reads what the program wrote so far; false once it has ended.
bool drain(Run& r) {
  char c[4096];
  while (true) {
    ssize_t n = read(r.out, c, sizeof c);
    if (n > 0) {
      r.text.append(c, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0;  // EAGAIN: still running
  }
}

void stop(Run& r) {
  kill(r.pid, SIGTERM);
  int st;
  waitpid(r.pid, &st, 0);
  close(r.out);
}

void drop_page_cache() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Milliseconds from the exec to the back end's line about the first command; negative when the
// program ended first.
double until_first_command(Run& r) {
  while (true) {
    if (r.text.find("first command") != std::string::npos) return ms_since(r.t0);
    pollfd p{r.out, POLLIN, 0};
    poll(&p, 1, 100);
    if (!drain(r)) return -1;
  }
}

struct Memory {
  std::map<std::string, double> mib;   // process kind -> resident MiB summed
  std::map<std::string, double> peak;  // process kind -> the highest resident MiB seen, summed
  int samples = 0;
};

// Resident MiB of the back end (or the floor's one process) and its descendants, by kind.
std::map<std::string, double> memory_now(int pid) {
  std::map<std::string, double> out;
  out["back end"] = rss_kib(pid) / 1024.0;
  std::map<std::string, long> kids;
  descendants(pid, kids);
  for (auto& [comm, kib] : kids) out[kind_of(comm)] += kib / 1024.0;
  double all = 0;
  for (auto& [kind, mib] : out) all += mib;
  out["all"] = all;
  return out;
}

// ---- a layout written into the data folder ----

struct LayoutSpec {
  int pages = 0, cols = 0, rows = 0, icon_kib = 0;
};

std::optional<LayoutSpec> layout_spec() {
  const char* text = std::getenv("LAYOUT");
  if (!text) return std::nullopt;
  LayoutSpec l;
  if (std::sscanf(text, "%d:%dx%d:%d", &l.pages, &l.cols, &l.rows, &l.icon_kib) != 4 || l.pages < 1 || l.pages > 8 ||
      l.cols < 1 || l.cols > 8 || l.rows < 1 || l.rows > 8 || l.icon_kib < 1) {
    std::fprintf(stderr, "bench_startup: LAYOUT is <pages 1-8>:<cols>x<rows>:<icon KiB>, such as 8:8x8:47\n");
    std::exit(2);
  }
  return l;
}

// A square PNG of about `bytes` (256 pixels a side, larger where that cannot hold them): noise in
// its top rows (which PNG cannot shrink) over a flat colour, different for every `seed`, so that
// no two icons are alike.
std::string png_icon(unsigned seed, std::size_t bytes) {
  const int side = std::max(256, static_cast<int>(std::sqrt(static_cast<double>(bytes) / 3)) + 16);
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  std::string png;
  int noisy = static_cast<int>(bytes / (static_cast<std::size_t>(side) * 3));
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned r = seed * 2654435761u + 1;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side * 3; ++x) {
        r = r * 1103515245u + 12345u;
        px[y * stride + x] = y < noisy ? static_cast<guchar>(r >> 16) : static_cast<guchar>(seed * 37 + x % 3 * 80);
      }
    gchar* buf = nullptr;
    gsize n = 0;
    if (!gdk_pixbuf_save_to_buffer(pix, &buf, &n, "png", nullptr, nullptr)) std::abort();
    png.assign(buf, n);
    g_free(buf);
    if (n + 256 >= bytes && n <= bytes) break;
    noisy = std::clamp(static_cast<int>(noisy * static_cast<double>(bytes) / static_cast<double>(n)), 1, side - 1);
  }
  g_object_unref(pix);
  return "data:image/png;base64," + util::to_base64(png);
}

fs::path database_of(const fs::path& home) {
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "vorpane.db") return e.path();
  return {};
}

// The layout into the program's database (the grid chosen, its pages made, every cell filled with
// its own icon); and the floor's page beside it, showing the same icons.
void write_layout(const fs::path& home, const LayoutSpec& l, const std::vector<std::string>& icons) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vorpane</title><style>body{margin:0;"
      "background:#f4f4f6;display:flex;flex-wrap:wrap;gap:2px}img{width:72px;height:72px}</style></head><body>";
  for (const auto& icon : icons) html += "<img alt=\"\" src=\"" + icon + "\">";
  html +=
      "<script>window.webkit.messageHandlers.floor.postMessage('ran');"
      "for (const i of document.images) i.decode().catch(() => {});</script></body></html>";
  std::ofstream(home / "floor.html") << html;
  fs::path db = database_of(home);
  if (db.empty()) return;  // the floor keeps no data
  auto pool = storage::create_pool(db);
  if (!pool) std::exit(1);
  auto fail = [&](const char* what, const auto& r) {
    if (r) return;
    std::fprintf(stderr, "bench_startup: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  };
  storage::GridSize size{static_cast<std::uint32_t>(l.cols), static_cast<std::uint32_t>(l.rows)};
  const std::string key = storage::layout_key(size);
  fail("grid", storage::sync::change_grid_size(*pool, size));
  auto old = storage::sync::list_buttons_for_layout(*pool, key, std::nullopt);
  fail("list", old);
  for (const auto& b : *old) fail("delete", storage::sync::delete_button_by_id(*pool, b.id));
  auto pages = storage::sync::list_pages_for_layout(*pool, key);
  fail("pages", pages);
  while (static_cast<int>(pages->size()) < l.pages) {
    auto page = storage::sync::create_page(*pool, key, std::to_string(pages->size() + 1));
    fail("page", page);
    pages->push_back(*page);
  }
  std::size_t n = 0;
  for (int p = 0; p < l.pages; ++p)
    for (int cell = 0; cell < l.cols * l.rows; ++cell, ++n) {
      storage::ButtonDef b;
      b.id = "bench-" + std::to_string(n);
      b.page_id = (*pages)[static_cast<std::size_t>(p)].id;
      b.position = cell;
      b.label = "Button " + std::to_string(n + 1);
      b.icon = icons[n];
      b.action_type = "text";
      b.action_value = "x";
      fail("button", storage::sync::upsert_button_row(*pool, key, b));
    }
  pool->close();
}

// One start watched on the screen until it has rested; the memory is read at the end.
// With `until_rest`, a start is watched until the screen and the process tree rest, and `t.idle`
// is when the tree last went quiet.
Times watch(WindowPictures& screen, const fs::path& program, const fs::path& home, View view, Memory& mem,
            const char* keep_frames, bool until_rest = false) {
  std::vector<Window> old;
  for (Window w; (w = screen.find_main(old)) != 0;) old.push_back(w);
  Run r = start(program, home);
  Times t;
  std::vector<Picture> pics;
  Window win = 0;
  Picture p;
  double now = 0;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  auto sampled = Clock::now();
  long ticks = 0;
  double quiet_from = NAN;
  std::map<std::string, double> peak;
  while (true) {
    now = ms_since(r.t0);
    bool alive = drain(r);
    if (std::isnan(t.command) && r.text.find("first command") != std::string::npos) t.command = now;
    if (!alive || now > (until_rest ? kLayoutGiveUpMs : kGiveUpMs)) break;
    if (until_rest && Clock::now() - sampled >= kSampleEvery) {
      const long ticks_now = cpu_ticks(r.pid);
      const double cores = (ticks_now - ticks) * tick_ms / ms_since(sampled);
      sampled = Clock::now();
      ticks = ticks_now;
      if (cores >= kQuietCores)
        quiet_from = NAN;
      else if (std::isnan(quiet_from))
        quiet_from = now;
      for (auto& [kind, mib] : memory_now(r.pid)) peak[kind] = std::max(peak[kind], mib);
    }
    const bool watched = now > kWatchAfterExecMs && !std::isnan(t.command) && now > t.command + kWatchAfterCommandMs;
    if (watched && !until_rest) break;
    if (watched && until_rest && !std::isnan(quiet_from) && now - quiet_from >= kQuietMs && !pics.empty() &&
        now - pics.back().ms >= kRestMs)
      break;
    if (!win && (win = screen.find_main(old)) != 0) t.mapped = ms_since(r.t0);
    if (win && screen.take(win, p)) {
      p.ms = ms_since(r.t0);
      if (pics.empty() || !pics.back().same(p)) pics.push_back(p);
    }
    std::this_thread::sleep_for(kFrameEvery);
  }
  if (until_rest && !std::isnan(quiet_from) && now - quiet_from >= kQuietMs) t.idle = quiet_from;
  for (auto& [kind, mib] : peak) mem.peak[kind] += mib;
  // The final picture closes the record: what the screen shows at the end.
  if (win && screen.take(win, p)) {
    p.ms = ms_since(r.t0);
    if (pics.empty() || !pics.back().same(p)) pics.push_back(p);
  }
  read_pictures(pics, view, now, t, keep_frames != nullptr);
  if (keep_frames) {
    write_pictures(pics, keep_frames);
    drain(r);
    std::ofstream(fs::path(keep_frames) / "output.txt") << r.text;
  }
  for (auto& [kind, mib] : memory_now(r.pid)) mem.mib[kind] += mib;
  ++mem.samples;
  stop(r);
  // The next start begins on an empty screen: WebKit's processes end after the back end.
  for (int i = 0; i < 500 && screen.find_main(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t;
}

// A phone on record as paired, so that the program opens on the editor.
void pair_a_phone(const fs::path& home) {
  fs::path db = database_of(home);
  if (db.empty()) return;  // the floor keeps no data
  auto pool = storage::create_pool(db);
  if (!pool) {
    std::fprintf(stderr, "bench_startup: cannot open %s\n", db.c_str());
    std::exit(1);
  }
  storage::NewDevice phone;
  phone.pubkey = std::string(43, 'A') + "=";
  phone.name = "Bench phone";
  if (!storage::sync::pair_device(*pool, phone, false)) {
    std::fprintf(stderr, "bench_startup: cannot pair a phone in %s\n", db.c_str());
    std::exit(1);
  }
  pool->close();
}

struct Series {
  std::vector<Times> starts;
};

struct Program {
  fs::path path;
  std::map<View, fs::path> home;
  double first_ever = 0;
  std::map<std::pair<bool, View>, Series> series;  // (cold, view)
  Memory memory;
};

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string figure(const std::vector<Times>& starts, double Times::*field) {
  std::vector<double> v;
  for (const auto& t : starts) v.push_back(t.*field);
  double m = median(v);
  int missing = static_cast<int>(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }));
  std::erase_if(v, [](double x) { return std::isnan(x); });
  char buf[96];
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(buf, sizeof buf, "%.0f (%.0f-%.0f)%s", m, *lo, *hi, missing ? " !" : "");
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) programs.emplace_back().path = fs::absolute(argv[i]);
  if (programs.empty()) programs.emplace_back().path = default_program();
  const int rounds = std::max(1, std::getenv("STARTS") ? std::atoi(std::getenv("STARTS")) : 5);
  const bool cold = !std::getenv("COLD") || std::strcmp(std::getenv("COLD"), "0") != 0;
  const char* keep_frames = std::getenv("BENCH_FRAMES");
  if (cold && geteuid() != 0) {
    std::fprintf(stderr, "bench_startup: cold starts drop the page cache, which needs root (or set COLD=0)\n");
    return 2;
  }

  std::printf(
      "exec of vorpane -> the window mapped, its first paint, the view drawn (the pairing view's QR code or the\n"
      "  editor's grid as they finally are) and the screen settled (nothing changes after, but the countdown),\n"
      "  read from pictures of the window taken every %lld ms; and -> the back end's receipt of the page's first\n"
      "  command. Each start a fresh process tree with the data folder, the web view's profile and caches as an\n"
      "  earlier session left them; warm: files in the page cache; cold: the page cache dropped before the exec.\n"
      "  %d rounds, programs in turn (alternating order); load average %s\n",
      static_cast<long long>(kFrameEvery.count()), rounds, load_average().c_str());
  std::fflush(stdout);

  const auto layout = layout_spec();
  std::vector<View> views{View::pairing, View::editor};
  std::vector<std::string> icons;
  if (layout) {
    views = {View::editor};
    for (int i = 0; i < layout->pages * layout->cols * layout->rows; ++i)
      icons.push_back(png_icon(static_cast<unsigned>(i), static_cast<std::size_t>(layout->icon_kib) * 1024));
    std::printf("  layout: %d pages of %dx%d, %zu icons of %zu bytes as data URLs (%.1f MiB of them)\n", layout->pages,
                layout->cols, layout->rows, icons.size(), icons.front().size() * 3 / 4,
                icons.size() * icons.front().size() / 1048576.0);
  }

  WindowPictures screen;
  for (auto& p : programs)
    for (View v : views) {
      char t[] = "/tmp/vorpane-bench-XXXXXX";
      p.home[v] = mkdtemp(t);
      Run r = start(p.path, p.home[v]);
      double ms = until_first_command(r);
      if (v == View::pairing) p.first_ever = ms;
      std::this_thread::sleep_for(kFirstSession);
      stop(r);
      if (ms < 0) {
        std::fprintf(stderr, "%s did not reach its first command:\n%s\n", p.path.c_str(), r.text.c_str());
        return 1;
      }
      if (v == View::editor) pair_a_phone(p.home[v]);
      if (v == View::editor && layout) write_layout(p.home[v], *layout, icons);
    }

  for (int round = 0; round < rounds; ++round) {
    for (bool c : {false, true}) {
      if (c && !cold) continue;
      for (View v : views) {
        for (std::size_t k = 0; k < programs.size(); ++k) {
          auto& p = programs[round % 2 ? programs.size() - 1 - k : k];
          if (c) drop_page_cache();
          std::string frames;
          if (keep_frames && round == rounds - 1)
            frames = std::string(keep_frames) + "/" + (v == View::pairing ? "pairing" : "editor") +
                     (c ? "-cold-" : "-warm-") + std::to_string(round % 2 ? programs.size() - k : k + 1);
          Memory ignored;
          Times t = watch(screen, p.path, p.home[v], v, c ? ignored : p.memory,
                          frames.empty() ? nullptr : frames.c_str(), layout.has_value());
          p.series[{c, v}].starts.push_back(t);
          std::printf(
              "  round %d %-4s %-12s %s: command %.0f, mapped %.0f, painted %.0f, drawn %.0f, settled %.0f, idle %.0f "
              "ms (load %s)\n",
              round + 1, c ? "cold" : "warm", view_name(v), p.path.c_str(), t.command, t.mapped, t.painted, t.drawn,
              t.settled, t.idle, load_average().c_str());
          std::fflush(stdout);
        }
      }
    }
  }

  std::printf("\nmedian (min-max) in ms from the exec; \"!\" marks starts where it was not seen\n");
  std::printf("%-28s", "");
  for (std::size_t k = 0; k < programs.size(); ++k) std::printf(" %-24s", ("program " + std::to_string(k + 1)).c_str());
  std::printf("\n");
  const std::pair<const char*, double Times::*> rows[] = {
      {"first page command", &Times::command}, {"window mapped", &Times::mapped},   {"first paint", &Times::painted},
      {"view drawn", &Times::drawn},           {"screen settled", &Times::settled}, {"processes idle", &Times::idle}};
  for (bool c : {false, true}) {
    if (c && !cold) continue;
    for (View v : views) {
      std::printf("%s, %s\n", view_name(v), c ? "cold" : "warm");
      for (auto& [name, field] : rows) {
        std::printf("  %-26s", name);
        for (auto& p : programs) std::printf(" %-24s", figure(p.series[{c, v}].starts, field).c_str());
        std::printf("\n");
      }
    }
  }
  for (std::size_t k = 0; k < programs.size(); ++k) {
    auto& p = programs[k];
    std::printf(
        "program %zu: %s\n  first-ever start -> first page command %.0f ms\n  resident memory (warm starts, at the "
        "end):",
        k + 1, p.path.c_str(), p.first_ever);
    for (const char* kind : {"back end", "window host", "web process", "network process", "all"})
      std::printf(" %s %.1f MiB%s", kind, p.memory.mib[kind] / std::max(1, p.memory.samples),
                  std::string(kind) == "all" ? "\n" : ",");
    if (layout) {
      std::printf("  peak resident memory (warm starts, while watched):");
      for (const char* kind : {"back end", "window host", "web process", "network process", "all"})
        std::printf(" %s %.1f MiB%s", kind, p.memory.peak[kind] / std::max(1, p.memory.samples),
                    std::string(kind) == "all" ? "\n" : ",");
    }
    for (auto& [v, home] : p.home) {
      std::error_code ignored;  // the web view's processes may still be writing their storage
      fs::remove_all(home, ignored);
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
