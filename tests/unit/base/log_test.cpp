// Log lines, files, pruning and rotation, with a temporary HOME and a fixed clock.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.hpp"

namespace {
namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2025-03-03T23:59:58.123456Z
system_clock::time_point fixed_time() {
  // The moment lies less than two seconds before midnight UTC, so a small step of the clock
  // reaches the next day. Its six different fraction digits show that microseconds are written in
  // full.
  return system_clock::time_point(std::chrono::microseconds(1741046398123456LL));
}

// The folder lives exactly as long as the object. As a member of the fixture it gives each test
// its own empty HOME and removes the logs afterwards.
struct TempHome {
  fs::path dir;
  TempHome() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorpane-log-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempHome() { fs::remove_all(dir); }
  // This is the default place below HOME, used when no state folder is set.
  fs::path logs() const { return dir / ".local/state/vorpane/logs"; }
};

// A file that does not exist reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_stream(std::FILE* f) {
  // The same stream was just written to. C requires a flush or a reposition before reading from
  // it, and the rewind makes the read start at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

void touch(const fs::path& p, std::time_t mtime) {
  // The temporary stream closes at the end of this statement. The time must be set after that,
  // because writing the "x" would otherwise replace it with the present time.
  std::ofstream(p) << "x";
  struct utimbuf t {
    mtime, mtime
  };
  utime(p.c_str(), &t);
}

// A test takes setup(), changes the settings it is about, and passes them to init. The guard it
// gets back is stored in the fixture, so TearDown can release it while the console stream and the
// folder still exist.
struct Logging : ::testing::Test {
  TempHome home;
  // An anonymous file serves as the console: it can be read back, it is not a terminal, and it
  // vanishes when closed.
  std::FILE* console = std::tmpfile();
  std::unique_ptr<vlog::WriterGuard> guard;
  // The filter, colour, journal and state folder settings keep their defaults here, so a test sees
  // the effect of just those it sets.
  vlog::Setup setup() {
    vlog::Setup s;
    s.home = home.dir.string();
    s.clock = [] { return fixed_time(); };
    s.console = console;
    return s;
  }
  void TearDown() override {
    // The order matters. The file writer goes first, then a new setup takes the logger off this
    // test's console, and only then is that stream closed. Closing it earlier would leave the
    // logger with a dead FILE pointer.
    guard.reset();
    vlog::Setup quiet;
    quiet.home = home.dir.string();
    quiet.console = nullptr;
    // Leave a console-only subscriber behind for the next test.
    auto g = vlog::init(quiet);
    std::fclose(console);
  }
};

TEST_F(Logging, FileLineHasTheExactShape) {
  guard = vlog::init(setup());
  ASSERT_TRUE(guard);
  // debug() puts the path in quotes and escapes the quotes inside it, while the number is written
  // bare. The two spaces before INFO in the expected line are the separator and one column of
  // padding.
  vlog::info(vlog::kRoot, "opening database", {vlog::field("path", vlog::debug("/a \"b\"")), vlog::field("n", 3)});
  // The file is read right after this, so the line has to be on its way out of the logger first.
  guard->flush();
  EXPECT_EQ(read_file(home.logs() / "vorpane.log.2025-03-03"),
            "2025-03-03T23:59:58.123456Z  INFO vorpane_desktop_lib: opening database path=\"/a \\\"b\\\"\" n=3\n");
}

TEST_F(Logging, LevelsAreRightAlignedInFiveColumns) {
  auto t = fixed_time();
  struct Case {
    vlog::Level level;
    std::string_view text;
  };
  for (auto c : {Case{vlog::Level::trace, "TRACE"}, Case{vlog::Level::debug, "DEBUG"}, Case{vlog::Level::info, " INFO"},
                 Case{vlog::Level::warn, " WARN"}, Case{vlog::Level::error, "ERROR"}}) {
    EXPECT_EQ(vlog::format_line(t, c.level, "t", "m", {}),
              "2025-03-03T23:59:58.123456Z " + std::string(c.text) + " t: m\n");
  }
}

// A bare level is the default for every target, and "target=level" overrides it for that target. A
// target without a level admits everything down to trace. If a list has no bare level, other
// targets are silent, even for errors. Text that cannot be read acts like an unset filter, which
// means info.
TEST_F(Logging, FilterDefaultsToInfoAndReadsDirectives) {
  struct Case {
    std::optional<std::string> filter;
    vlog::Level level;
    std::string_view target;
    bool passes;
  };
  // With "warn,vorpane_desktop_lib::ws_server=trace", a trace line from the server passes through
  // its own directive, an info line from the root falls below warn, and a warning from the tray
  // just meets the default.
  const Case cases[] = {
      {std::nullopt, vlog::Level::info, vlog::kRoot, true},
      {std::nullopt, vlog::Level::debug, vlog::kRoot, false},
      {"debug", vlog::Level::debug, vlog::kWsServer, true},
      {"debug", vlog::Level::trace, vlog::kWsServer, false},
      {"not a filter!", vlog::Level::info, vlog::kRoot, true},
      {"not a filter!", vlog::Level::debug, vlog::kRoot, false},
      {"warn,vorpane_desktop_lib::ws_server=trace", vlog::Level::trace, vlog::kWsServer, true},
      {"warn,vorpane_desktop_lib::ws_server=trace", vlog::Level::info, vlog::kRoot, false},
      {"warn,vorpane_desktop_lib::ws_server=trace", vlog::Level::warn, vlog::kTray, true},
      {"vorpane_desktop_lib::tray=debug", vlog::Level::error, vlog::kRoot, false},
      {"vorpane_desktop_lib::tray", vlog::Level::trace, vlog::kTray, true},
      {"ERROR", vlog::Level::warn, vlog::kRoot, false},
      {"off", vlog::Level::error, vlog::kRoot, false},
      {"info,vorpane_desktop_lib=bogus", vlog::Level::debug, vlog::kRoot, false},
  };
  for (const auto& c : cases) {
    auto s = setup();
    s.filter = c.filter;
    // The new logger is built before the assignment releases the old guard, so the two exist side
    // by side for a moment. Starting again must work in that state.
    guard = vlog::init(s);
    EXPECT_EQ(vlog::enabled(c.level, c.target), c.passes) << c.filter.value_or("<unset>") << " " << c.target;
  }
}

// A terminal gets colours unless NO_COLOR says otherwise; a pipe or a file never does, and neither
// does the log file.
TEST_F(Logging, ConsoleColoursOnlyOnATerminalAndTheFileHasNone) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool colours;
  };
  // Only a non-empty, readable NO_COLOR switches colours off. An empty value and the byte "\xff",
  // which is not valid UTF-8, both count as unset. The two rows without a terminal show that an
  // unset or empty value does not force colours on.
  const Case cases[] = {{std::nullopt, true, true},   {"", true, true},  {"1", true, false}, {"\xff", true, true},
                        {std::nullopt, false, false}, {"", false, false}};
  for (const auto& c : cases) {
    int reader = -1, writer = -1;
    if (c.terminal) {
      // A pseudo-terminal makes the writing end a real terminal to the logger, while the test
      // reads the raw bytes, escape codes included, from the other end.
      ASSERT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      reader = fds[0], writer = fds[1];
    }
    // The stream takes over the descriptor, so fclose closes the writing end and only the reading
    // end needs its own close.
    std::FILE* con = ::fdopen(writer, "w");
    auto s = setup();
    s.console = con;
    s.no_color = c.no_color;
    guard = vlog::init(s);
    vlog::warn(vlog::kTray, "tray set_visible failed");
    guard->flush();
    std::string out(4096, '\0');
    // The line must have been written before this call, which would wait for ever on an empty
    // pipe. One read is enough for a single short line.
    ssize_t n = ::read(reader, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colours) << c.no_color.value_or("<unset>") << c.terminal;
    EXPECT_NE(out.find("tray set_visible failed"), std::string::npos);
    guard.reset();
    std::fclose(con);
    ::close(reader);
  }
  // All rounds log to the same day's file, so one look at the end covers the rounds with a
  // coloured console as well.
  EXPECT_EQ(read_file(home.logs() / "vorpane.log.2025-03-03").find("\x1b["), std::string::npos);
}

// Under systemd the console is journald's stream when JOURNAL_STREAM names it: each line starts with
// its priority and has no colours. A stream it does not name (a child's own output) gets plain lines.
TEST_F(Logging, JournalStreamLinesStartWithTheirPriority) {
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(console), &st), 0);
  // systemd gives JOURNAL_STREAM as device and inode number, joined by a colon. Building it from
  // the console's own fstat makes the temporary file pass for the journal's stream.
  const std::string mine = fmt::format("{}:{}", st.st_dev, st.st_ino);
  // Same device, different inode: a match on the first number alone is not enough.
  const std::string other = fmt::format("{}:{}", st.st_dev, st.st_ino + 1);
  struct Case {
    std::optional<std::string> stream;
    std::string_view prefixes;  // of the five lines, trace to error
  };
  // The digits are syslog priorities: 7 for debug, which trace shares, 6 for info, 4 for warning
  // and 3 for error. The row with "x" added shows that the whole value must match, not just its
  // leading digits.
  const Case cases[] = {{mine, "<7><7><6><4><3>"}, {other, ""},         {std::nullopt, ""}, {"", ""},
                        {mine + "x", ""},          {"not:a stream", ""}};
  for (const auto& c : cases) {
    // Emptying the file keeps its inode, so the names built above stay right for each round, and
    // the count of five lines below covers this round alone.
    ASSERT_EQ(::ftruncate(::fileno(console), 0), 0);
    std::rewind(console);
    auto s = setup();
    s.filter = "trace";
    s.journal_stream = c.stream;
    guard = vlog::init(s);
    for (auto level :
         {vlog::Level::trace, vlog::Level::debug, vlog::Level::info, vlog::Level::warn, vlog::Level::error})
      vlog::write(level, vlog::kRoot, "line");
    std::string out = read_stream(console), prefixes;
    // The walk visits the first character of each line and takes three characters when it is "<".
    // It relies on the output ending with a newline, since the search for the next line start must
    // always find one.
    for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
      if (out[at] == '<') prefixes += out.substr(at, 3);
    EXPECT_EQ(prefixes, c.prefixes) << c.stream.value_or("<unset>") << "\n" << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
  }
}

TEST_F(Logging, AFolderThatCannotBeMadeFallsBackToTheConsole) {
  // A plain file now holds the name of the first folder, so nothing can be created below it,
  // whatever rights the user has.
  std::ofstream(home.dir / ".local") << "a file where a folder should be";
  auto s = setup();
  s.no_color = "1";
  guard = vlog::init(s);
  // The empty guard tells the caller that no file is being written. Logging itself still works, as
  // the warning on the console shows.
  EXPECT_FALSE(guard);
  std::string out = read_stream(console);
  EXPECT_NE(out.find(" WARN vorpane_desktop_lib: failed to initialize file logging error="), std::string::npos) << out;
}

TEST_F(Logging, EmptyHomeMeansTheWorkingFolder) {
  auto s = setup();
  s.home = "";
  EXPECT_EQ(vlog::log_folder(s), fs::path(".local/state/vorpane/logs"));
}

TEST_F(Logging, TheLogFolderFollowsAnAbsoluteXdgStateHome) {
  struct Case {
    std::optional<std::string> state_home;
    fs::path folder;
  };
  // Only an absolute, readable value replaces HOME's default. A relative one is ignored, as the
  // XDG rules ask, and is not joined to HOME. An empty one counts as unset.
  const Case cases[] = {{"/srv/state", "/srv/state/vorpane/logs"},
                        {"relative/state", "/h/.local/state/vorpane/logs"},
                        {"", "/h/.local/state/vorpane/logs"},
                        {"/bad\xff", "/h/.local/state/vorpane/logs"},
                        {std::nullopt, "/h/.local/state/vorpane/logs"}};
  for (const auto& c : cases) {
    auto s = setup();
    s.home = "/h";
    s.state_home = c.state_home;
    EXPECT_EQ(vlog::log_folder(s), c.folder) << c.state_home.value_or("<unset>");
  }
}

TEST_F(Logging, UnsetHomeUsesTheAccountsHomeNotATemporaryFolder) {
  auto s = setup();
  // Unset is not the same as the empty string in the test above: that gives a relative path, this
  // must give an absolute one.
  s.home = std::nullopt;
  auto folder = vlog::log_folder(s);
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_EQ(folder.string().rfind("/tmp", 0), std::string::npos);
  EXPECT_EQ(folder.filename(), "logs");
}

TEST_F(Logging, LinesAfterUtcMidnightGoToTheNextDaysFile) {
  // The clock function holds its own share of the value, so it stays valid if the logger keeps it
  // past the test body. The value is atomic because the logger may read it while the test moves
  // it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1741046398123456LL);
  auto s = setup();
  s.clock = [now] { return system_clock::time_point(std::chrono::microseconds(now->load())); };
  guard = vlog::init(s);
  vlog::info(vlog::kRoot, "before");
  // The first line is settled before the clock moves, so it cannot be counted to the wrong day.
  guard->flush();
  *now += 2'000'000;  // 2025-03-04T00:00:00.123456Z
  vlog::info(vlog::kRoot, "after");
  guard->flush();
  EXPECT_EQ(read_file(home.logs() / "vorpane.log.2025-03-03"),
            "2025-03-03T23:59:58.123456Z  INFO vorpane_desktop_lib: before\n");
  EXPECT_EQ(read_file(home.logs() / "vorpane.log.2025-03-04"),
            "2025-03-04T00:00:00.123456Z  INFO vorpane_desktop_lib: after\n");
}

// Eleven entries match the name: nine dated files, the plain vorpane.log and the folder. The seven
// with the newest modification times are days 03 to 09, which leaves four to delete. Age comes
// from the file time, not from the date in the name.
TEST_F(Logging, PruningKeepsTheSevenNewestMatchingEntries) {
  fs::create_directories(home.logs());
  // Nine log files, 1000 s apart; the two oldest go.
  for (int i = 0; i < 9; ++i)
    touch(home.logs() / ("vorpane.log.2025-01-0" + std::to_string(i + 1)), 1'700'000'000 + i * 1000);
  // Entries that take part or not, all older than the nine.
  touch(home.logs() / "vorpane.log", 1'600'000'000);           // takes part: goes
  touch(home.logs() / "old-vorpane.log.2024", 1'500'000'000);  // prefix later in the name: stays
  touch(home.logs() / "notes.txt", 1'500'000'000);             // stays
  fs::create_directory(home.logs() / "vorpane.log.dir");       // counted; its deletion fails and is ignored
  struct utimbuf t {
    1'400'000'000, 1'400'000'000
  };
  // The folder is made the oldest matching entry, so it is surely among those to delete. Its
  // failed deletion must not keep the other three from going.
  utime((home.logs() / "vorpane.log.dir").c_str(), &t);

  vlog::prune_log_folder(home.logs());

  // Directory order is not defined, so the names are collected in a set before they are compared.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(home.logs())) left.insert(e.path().filename().string());
  const std::set<std::string> expected = {"vorpane.log.2025-01-03", "vorpane.log.2025-01-04", "vorpane.log.2025-01-05",
                                          "vorpane.log.2025-01-06", "vorpane.log.2025-01-07", "vorpane.log.2025-01-08",
                                          "vorpane.log.2025-01-09", "old-vorpane.log.2024",   "notes.txt",
                                          "vorpane.log.dir"};
  EXPECT_EQ(left, expected);
}

TEST_F(Logging, StartPrunesThenOpensTodaysFile) {
  fs::create_directories(home.logs());
  for (int i = 0; i < 9; ++i) touch(home.logs() / ("vorpane.log.2025-01-0" + std::to_string(i + 1)), 1'700'000'000 + i);
  guard = vlog::init(setup());
  int count = 0;
  for (const auto& e : fs::directory_iterator(home.logs()))
    count += e.path().filename().string().rfind("vorpane.log", 0) == 0;
  // Seven old files survive and today's is added, which makes eight. If the new file were opened
  // before pruning, it would take one of the seven places and leave only seven.
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(fs::exists(home.logs() / "vorpane.log.2025-03-03"));
  EXPECT_FALSE(fs::exists(home.logs() / "vorpane.log.2025-01-01"));
  EXPECT_FALSE(fs::exists(home.logs() / "vorpane.log.2025-01-02"));
}

TEST_F(Logging, FoldersItCreatesArePrivate) {
  guard = vlog::init(setup());
  // The parents are checked as well, because creating a whole path can give the upper folders
  // other rights than the last one. The mask drops the file type bits from st_mode.
  for (const fs::path& p : {home.dir / ".local", home.dir / ".local/state", home.logs()}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST_F(Logging, ControlCharactersInFieldsAreEscapedSoNoLineCanBeForged) {
  struct Case {
    std::string value, written;
  };
  // The second row, written raw, would start a new line that looks like a genuine error entry. The
  // NUL row passes its length, since the literal would otherwise end at the NUL. The bytes c2 85
  // are one control character, U+0085, so escaping works on characters, and ordinary text such as
  // "ü" stays as it is.
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb"},
      {"x\r\n2025-03-03T00:00:00.000000Z ERROR forged", "x\\r\\n2025-03-03T00:00:00.000000Z ERROR forged"},
      {"tab\tend", "tab\\tend"},
      {std::string("nul\0!", 5), "nul\\u{0}!"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 next line", "c1 \\u{85} next line"},
      {"plain ü 日本", "plain ü 日本"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vlog::format_line(fixed_time(), vlog::Level::warn, "t", "m", {vlog::field("type", c.value)}),
              "2025-03-03T23:59:58.123456Z  WARN t: m type=" + c.written + "\n")
        << c.written;
  }
  // The quoted rendering escapes the same characters once, plus quotes and backslashes.
  EXPECT_EQ(vlog::debug("a\n\"\\\x01"), "\"a\\n\\\"\\\\\\u{1}\"");
}

TEST_F(Logging, ADaysFileStopsAtItsLimitWithOneLineSayingSo) {
  auto s = setup();
  // The 200 lines below take 66 to 68 bytes each, over 13,000 in all, so the limit is reached well
  // before the loop ends.
  s.max_file_bytes = 4096;
  guard = vlog::init(s);
  for (int i = 0; i < 200; ++i) vlog::info(vlog::kRoot, "filler", {vlog::field("i", i)});
  guard->flush();
  auto file = home.logs() / "vorpane.log.2025-03-03";
  auto text = read_file(file);
  // The notice counts towards the limit as well, so room for it must be left when the last
  // ordinary line is accepted. The lower bound on the next line shows that the space is really
  // used.
  EXPECT_LE(text.size(), 4096u);
  EXPECT_GT(text.size(), 3500u);
  // The search starts before the final newline, so it finds the one that ends the line before the
  // last.
  auto last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(last_line,
            "2025-03-03T23:59:58.123456Z  WARN vorpane_desktop_lib: log file size limit reached; further lines of "
            "this day are dropped limit_bytes=4096\n");
  // A restart on the same day finds the file full and adds nothing, not even the notice again.
  guard.reset();
  // The new logger has no memory of the old one, so it has to learn from the file on disk how full
  // the day is.
  guard = vlog::init(s);
  vlog::info(vlog::kRoot, "after restart");
  guard->flush();
  EXPECT_EQ(read_file(file), text);
}

}  // namespace
