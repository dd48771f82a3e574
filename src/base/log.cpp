/*
 * Turns a log call into one line of text for the console and, through a queue, for a daily file. A
 * call takes the installed settings as one snapshot, filters by level and target, may hand the
 * entry to a forwarder, and otherwise formats it on the calling thread. A background thread writes
 * the file. Settings change by storing a new snapshot, not by editing the one in use. Until one is
 * installed, entries from info upwards go to standard output.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "util/utf8.hpp"

namespace vlog {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Console colours per level: purple, blue, green, yellow, red.
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// ---- filter ----

enum : int { kOff = 5 };

// Returns the position in the list, in any letter case: "WARN" gives 3. "off" gives 5, one above
// error, so no entry can reach it.
std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (int i = 0; i < 6; ++i)
    if (l == names[i]) return i;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string target;  // empty: every target
  int level;           // the lowest level that passes
};

struct Filter {
  std::vector<Directive> directives;  // longest target first

  // Reads a comma-separated list of "level", "target" or "target=level"; one bad part rejects the
  // whole expression. Example: "warn,net=debug" becomes net with 1 and the empty target with 3, in
  // that order after sorting.
  static std::optional<Filter> parse(std::string_view expr) {
    Filter f;
    bool any = false;
    while (true) {
      auto comma = expr.find(',');
      std::string_view part = trim(expr.substr(0, comma));
      if (!part.empty()) {
        any = true;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
          if (auto l = parse_level(part)) {
            f.directives.push_back({"", *l});
          } else {
            if (part.find_first_of(" \t[]{}\"") != std::string_view::npos) return std::nullopt;
            f.directives.push_back({std::string(part), 0});  // a bare target enables all its levels
          }
        } else {
          std::string_view target = trim(part.substr(0, eq));
          auto l = parse_level(trim(part.substr(eq + 1)));
          if (target.empty() || !l || target.find_first_of(" \t[]{}\"=") != std::string_view::npos) return std::nullopt;
          f.directives.push_back({std::string(target), *l});
        }
      }
      if (comma == std::string_view::npos) break;
      expr.remove_prefix(comma + 1);
    }
    // Blanks and commas alone are refused; they would otherwise give an empty filter, which blocks
    // every entry.
    if (!any) return std::nullopt;
    // Longest target first lets enabled() stop at its first match, the most specific one. The sort
    // is stable, so of two directives for one target the earlier counts.
    std::stable_sort(f.directives.begin(), f.directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
  }

  // Compares by plain prefix, and the first match decides. With "warn,net=debug", an info entry
  // (2) for "net.http" meets 1 and passes, while one for "ui" falls to the general 3 and is
  // dropped. A target without a match is dropped too.
  bool enabled(Level level, std::string_view target) const {
    for (const auto& d : directives) {
      if (d.target.empty() || target.substr(0, d.target.size()) == d.target) return static_cast<int>(level) >= d.level;
    }
    return false;
  }
};

// ---- time ----

struct Day {
  int y, m, d;
  bool operator==(const Day&) const = default;
};

std::optional<std::pair<std::tm, long>> utc_parts(system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so a time before the epoch leaves a negative remainder. At -1
  // microsecond, secs 0 and frac -1 become secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return std::nullopt;
  return std::make_pair(tm, frac);
}

std::string timestamp(system_clock::time_point t) {
  auto p = utc_parts(t);
  if (!p || p->first.tm_year + 1900 > 9999 || p->first.tm_year + 1900 < 0) return "<unknown time>";
  const auto& tm = p->first;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, p->second);
}

Day utc_day(system_clock::time_point t) {
  auto p = utc_parts(t);
  if (!p) return {1970, 1, 1};
  return {p->first.tm_year + 1900, p->first.tm_mon + 1, p->first.tm_mday};
}

// ---- file writer ----

int open_append(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); }

constexpr std::string_view kFullMessage = "log file size limit reached; further lines of this day are dropped";
// Room kept for that line, so the file ends at or below its limit.
constexpr std::uint64_t kFullReserve = 256;

std::uint64_t file_size(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Accepts lines from many threads and writes them on one thread of its own. The mutex covers the
// queue, the counters and the stop flag. Descriptor, day, size and full flag belong to the writer
// thread once it runs, so other threads must not touch them.
class FileWriter final : public WriterGuard {
 public:
  FileWriter(fs::path folder, Clock clock, int fd, Day day, std::uint64_t max_bytes)
      : folder_(std::move(folder)), clock_(std::move(clock)), fd_(fd), day_(day), max_bytes_(max_bytes) {
    start_file();
    thread_ = std::thread([this] { loop(); });
  }

  ~FileWriter() override {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // Joining comes before the close because the thread still writes out the queued lines and
    // needs the descriptor.
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Called on the logging thread: never blocks on the file.
  void enqueue(std::string line) {
    {
      std::lock_guard l(m_);
      // A full queue drops the new line and counts it, so a slow disk costs lines instead of
      // holding up the caller. Lines already taken for writing no longer count here.
      if (queue_.size() >= kQueueCapacity) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(line));
      ++queued_;
    }
    cv_.notify_one();
  }

  void flush() override {
    std::unique_lock l(m_);
    // Waits for the lines accepted before this call; later ones do not prolong it. Dropped lines
    // are not in queued_, so they cannot keep it waiting.
    std::uint64_t target = queued_;
    done_cv_.wait(l, [&] { return written_ >= target; });
  }

  std::size_t dropped() const override {
    std::lock_guard l(m_);
    return dropped_;
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      std::deque<std::string> batch;
      // Takes the whole queue in one swap and writes it unlocked, so callers can add lines during
      // a slow write.
      batch.swap(queue_);
      l.unlock();
      for (auto& line : batch) write_line(line);
      l.lock();
      // Counts lines as handled, even those lost to a full file or a write error; flush() would
      // otherwise wait for them forever.
      written_ += batch.size();
      done_cv_.notify_all();
    }
  }

  void write_line(const std::string& line) {
    // The day is that of writing, not of the line's own stamp, so a line made just before midnight
    // UTC may land in the next file.
    Day today = utc_day(clock_());
    if (!(today == day_)) {
      // A new UTC day: continue in that day's file.
      int fd = open_append(folder_ / fmt::format("vorpane.log.{:04}-{:02}-{:02}", today.y, today.m, today.d));
      // If the new file cannot be opened, day_ stays old: this line goes to the previous file and
      // the next one tries again.
      if (fd >= 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        day_ = today;
        start_file();
      }
    }
    if (fd_ < 0 || full_) return;
    // With a limit of 1000 and a size of 700, a line of 100 bytes gives 700 + 100 + 256 = 1056, so
    // the notice takes its place. After that shorter lines are refused too, until a new day's file
    // is opened.
    if (size_ + line.size() + kFullReserve > max_bytes_) {
      // A full file (found so at start too) takes no line at all; otherwise this one says so.
      full_ = true;
      if (size_ + kFullReserve <= max_bytes_) {
        append(format_line(clock_(), Level::warn, kRoot, kFullMessage, {field("limit_bytes", max_bytes_)}));
      }
      return;
    }
    append(line);
  }

  void start_file() {
    size_ = file_size(fd_);
    full_ = size_ + kFullReserve > max_bytes_;
  }

  void append(const std::string& line) {
    size_ += line.size();
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      // write() may take only part of the data; the loop sends the rest and repeats a call that a
      // signal interrupted.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // write errors are not reported
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  fs::path folder_;
  Clock clock_;
  int fd_;
  Day day_;
  std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  bool full_ = false;
  mutable std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::string> queue_;
  std::uint64_t queued_ = 0, written_ = 0;
  std::size_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the installed subscriber ----

struct Subscriber {
  Filter filter;
  Clock clock;
  std::FILE* console = nullptr;
  bool colours = true;
  bool journal = false;        // the console is journald's stream: lines start with their priority
  FileWriter* file = nullptr;  // owned by the guard that init() returns
  Forward forward;             // a helper process: lines go to the log's owner
};

// Holds the settings in force. A caller's shared pointer keeps its snapshot alive while another is
// stored, and building on first use lets logging work before init().
std::atomic<std::shared_ptr<const Subscriber>>& current() {
  static std::atomic<std::shared_ptr<const Subscriber>> s{[] {
    auto d = std::make_shared<Subscriber>();
    d->filter = *Filter::parse("info");
    d->clock = [] { return system_clock::now(); };
    d->console = stdout;
    return std::shared_ptr<const Subscriber>(d);
  }()};
  return s;
}

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// Removes the file when the guard dies, so later lines never reach a writer that is gone.
class InstalledGuard final : public WriterGuard {
 public:
  explicit InstalledGuard(std::unique_ptr<FileWriter> w) : writer_(std::move(w)) {}
  ~InstalledGuard() override {
    auto s = current().load();
    // Acts only if the installed settings still point at this writer, since a later init() may
    // have put in another. This body runs before writer_ is destroyed, which then writes out the
    // queue.
    if (s && s->file == writer_.get()) {
      auto copy = std::make_shared<Subscriber>(*s);
      copy->file = nullptr;
      current().store(std::shared_ptr<const Subscriber>(copy));
    }
  }
  void flush() override { writer_->flush(); }
  std::size_t dropped() const override { return writer_->dropped(); }
  FileWriter* writer() { return writer_.get(); }

 private:
  std::unique_ptr<FileWriter> writer_;
};

// sd-daemon(3)'s prefixes by level, trace to error: debug, debug, info, warning, error.
constexpr std::array<std::string_view, 5> kJournalPriority = {"<7>", "<7>", "<6>", "<4>", "<3>"};
std::string_view journal_priority(Level level) { return kJournalPriority[static_cast<std::size_t>(level)]; }

// Builds "time LEVEL target: message name=value" and a newline. Message and values are escaped;
// the target and field names are copied as they are.
std::string render(const std::string& ts, Level level, std::string_view target, std::string_view message,
                   std::span<const Field> fields, bool colours) {
  auto li = static_cast<int>(level);
  std::string out;
  out.reserve(64 + message.size());
  if (colours) {
    out += kDim;
    out += ts;
    out += kReset;
    out += ' ';
    out += kLevelColours[li];
    out += kLevelNames[li];
    out += kReset;
    out += ' ';
    out += kDim;
    out += target;
    out += ':';
    out += kReset;
  } else {
    out += ts;
    out += ' ';
    out += kLevelNames[li];
    out += ' ';
    out += target;
    out += ':';
  }
  out += ' ';
  append_escaped(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if (colours) out += "\x1b[3m";
    out += f.name;
    if (colours) out += kReset;
    out += '=';
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace

// Puts text in quotes. Quotes and backslashes get their backslash here, and the pieces between
// them go through append_escaped; escaping its output instead would double the backslashes it
// adds. The loop runs one step past the end to write the last piece.
std::string debug(std::string_view text) {
  std::string out = "\"";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '"' && text[i] != '\\') continue;
    append_escaped(out, text.substr(start, i - start));
    if (i < text.size()) {
      out += '\\';
      out += text[i];
    }
    start = i + 1;
  }
  out += '"';
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr std::string_view kShort[] = {"\\n", "\\r", "\\t"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == '\n' || c == '\r' || c == '\t') {
      out += kShort[c == '\n' ? 0 : c == '\r' ? 1 : 2];
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F in UTF-8
      out += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool valid_filter(std::string_view expression) { return Filter::parse(expression).has_value(); }

bool enabled(Level level, std::string_view target) { return current().load()->filter.enabled(level, target); }

std::string format_line(system_clock::time_point t, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return render(timestamp(t), level, target, message, std::span<const Field>(fields.begin(), fields.size()), false);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  write_list(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write_list(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto s = current().load();
  if (!s->filter.enabled(level, target)) return;
  // A forwarder that returns true has taken the entry; on false it goes on to the outputs here.
  if (s->forward && s->forward(level, target, message, fields)) return;
  std::string ts = timestamp(s->clock());
  if (s->console) {
    std::string line = render(ts, level, target, message, fields, s->colours);
    if (s->journal) line.insert(0, journal_priority(level));
    // Held over write and flush, and shared by all snapshots, so lines from different threads do
    // not mix.
    std::lock_guard l(console_mutex());
    std::fwrite(line.data(), 1, line.size(), s->console);
    std::fflush(s->console);
  }
  if (s->file) s->file->enqueue(render(ts, level, target, message, fields, false));
}

Setup Setup::from_environment() {
  Setup s;
  s.filter = env("VORPANE_LOG");
  s.no_color = env("NO_COLOR");
  s.home = env("HOME");
  s.state_home = env("XDG_STATE_HOME");
  s.journal_stream = env("JOURNAL_STREAM");
  return s;
}

// An unset, empty, relative or non-UTF-8 state folder is passed over for HOME. "/s" gives
// "/s/vorpane/logs"; HOME "/h" gives "/h/.local/state/vorpane/logs".
fs::path log_folder(const Setup& setup) {
  // The XDG rules ignore a relative value.
  if (setup.state_home && !setup.state_home->empty() && setup.state_home->front() == '/' &&
      util::is_valid_utf8(*setup.state_home))
    return fs::path(*setup.state_home) / "vorpane/logs";
  // Without a usable HOME the logs go to the account's home folder, never a shared temporary folder.
  fs::path base =
      setup.home && util::is_valid_utf8(*setup.home) ? fs::path(*setup.home) : platform::paths::passwd_home();
  return base / ".local/state/vorpane/logs";
}

// write_line() builds the same name for a new day and prune_log_folder() looks for its beginning,
// so the three must change together.
std::string log_file_name(system_clock::time_point t) {
  Day d = utc_day(t);
  return fmt::format("vorpane.log.{:04}-{:02}-{:02}", d.y, d.m, d.d);
}

// Keeps the kKeptFiles most recently modified entries whose names begin with "vorpane.log". It
// reports no errors: an unreadable folder ends it, and an entry that stat() refuses is skipped.
void prune_log_folder(const fs::path& folder) {
  struct Item {
    fs::path path;
    struct timespec mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || name.rfind("vorpane.log", 0) != 0) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    items.push_back({it->path(), st.st_mtim});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  // unlink() refuses folders, so a sub-folder named like a log file is counted but stays.
  for (std::size_t i = kKeptFiles; i < items.size(); ++i) ::unlink(items[i].path.c_str());
}

namespace {

// Creates every missing folder of `p` with mode 0700.
std::error_code make_folders(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return {};
  fs::path parent = p.parent_path();
  // Parents come first, as mkdir() makes one level only. The second test ends the recursion at the
  // root, whose parent is itself.
  if (!parent.empty() && parent != p) {
    if (auto e = make_folders(parent)) return e;
  }
  // EEXIST is accepted because another process may have made the folder since the check above.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace

util::Result<std::unique_ptr<WriterGuard>> init_file_logging(const Setup& setup) {
  using R = util::Result<std::unique_ptr<WriterGuard>>;
  Clock clock = setup.clock ? setup.clock : Clock([] { return system_clock::now(); });
  fs::path folder = log_folder(setup);
  if (auto ec = make_folders(folder)) return R(boost::system::in_place_error, ec.message());
  prune_log_folder(folder);
  // Read once, so the file name and the writer's day agree even around midnight.
  auto now = clock();
  int fd = open_append(folder / log_file_name(now));
  if (fd < 0) return R(boost::system::in_place_error, std::error_code(errno, std::generic_category()).message());
  auto writer = std::make_unique<FileWriter>(folder, clock, fd, utc_day(now), setup.max_file_bytes);
  return R(boost::system::in_place_value, std::make_unique<InstalledGuard>(std::move(writer)));
}

namespace {

// JOURNAL_STREAM names the stream journald reads as "device:inode", both decimal; systemd sets it
// for the service's standard output and error, and a child may have its output elsewhere.
bool is_journal_stream(std::FILE* console, const std::optional<std::string>& stream) {
  if (!console || !stream) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The %c catches trailing text: "8:123" fills two values and is accepted, "8:123x" fills three
  // and is refused.
  if (std::sscanf(stream->c_str(), "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(::fileno(console), &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

Subscriber console_subscriber(const Setup& setup) {
  Subscriber sub;
  // A missing or unreadable filter falls back to info instead of failing.
  auto parsed = setup.filter ? Filter::parse(*setup.filter) : std::nullopt;
  sub.filter = parsed ? *parsed : *Filter::parse("info");
  sub.clock = setup.clock ? setup.clock : Clock([] { return system_clock::now(); });
  sub.console = setup.console;
  // Colours only for a terminal: a pipe or a file gets the plain lines.
  bool terminal = setup.console && ::isatty(::fileno(setup.console)) == 1;
  sub.colours = terminal && !(setup.no_color && !setup.no_color->empty() && util::is_valid_utf8(*setup.no_color));
  sub.journal = is_journal_stream(setup.console, setup.journal_stream);
  if (sub.journal) sub.colours = false;
  return sub;
}

}  // namespace

// Without a usable log file the result is null and console output still works. Otherwise the
// caller must keep the guard for as long as it wants file logging, because destroying it detaches
// the file.
std::unique_ptr<WriterGuard> init(const Setup& setup) {
  auto sub = std::make_shared<Subscriber>(console_subscriber(setup));
  auto file = init_file_logging(setup);
  std::unique_ptr<WriterGuard> guard;
  if (file) {
    guard = std::move(*file);
    sub->file = static_cast<InstalledGuard*>(guard.get())->writer();
  }
  current().store(std::shared_ptr<const Subscriber>(sub));
  // Comes after the store, so the warning goes through the new filter and console.
  if (!file) warn(kRoot, "failed to initialize file logging", {field("error", file.error())});
  return guard;
}

// Opens no log file, so an entry the forwarder declines can only go to the console.
void init_forwarding(const Setup& setup, Forward forward) {
  auto sub = std::make_shared<Subscriber>(console_subscriber(setup));
  sub->forward = std::move(forward);
  current().store(std::shared_ptr<const Subscriber>(sub));
}

}  // namespace vlog
