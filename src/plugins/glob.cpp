/*
 * Turns glob text into a list of path components and walks the file system along that list.
 * Compiling decodes the text to code points and sorts each component into plain text, a token
 * sequence or a recursive step. The walk carries a path built so far and the index of the next
 * component: plain text is joined on, tokens are matched against the folder's listing, and a
 * recursive step tries the rest of the pattern at each depth. All levels share one stop flag.
 */
#include "plugins/glob.hpp"

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/utf8.hpp"

namespace plugins {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kRecursive = "recursive wildcards must form a single path component";
constexpr const char* kRange = "invalid range pattern";

struct AnyChar {};
struct AnyRun {};
// Ranges are inclusive code point pairs; a single member is stored as a pair of itself, and a
// reversed range such as "z-a" holds nothing. `has` ignores `negated`, which match_tokens applies.
struct Set {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool has(char32_t c) const {
    for (auto [lo, hi] : ranges)
      if (lo <= c && c <= hi) return true;
    return false;
  }
};
using Token = std::variant<char32_t, AnyChar, AnyRun, Set>;

// One path component of the pattern.
struct Component {
  enum class Kind { literal, wildcard, recursive } kind = Kind::literal;
  std::string literal;        // the component's own text (literal components)
  std::vector<Token> tokens;  // wildcard components
};

// Reads the members in [from, to). A "-" makes a range only with a member on both sides: "a-c"
// gives one pair, while "a-" gives the two single members "a" and "-".
Set parse_set(const std::vector<char32_t>& s, std::size_t from, std::size_t to, bool negated) {
  Set set{negated, {}};
  for (std::size_t i = from; i < to;) {
    if (i + 3 <= to && s[i + 1] == '-') {
      set.ranges.emplace_back(s[i], s[i + 2]);
      i += 3;
    } else {
      set.ranges.emplace_back(s[i], s[i]);
      ++i;
    }
  }
  return set;
}

// Matches the whole name, remembering only the latest "*" to fall back on. For "*ab" against
// "aab", "b" fails on the second "a", so the "*" takes one character and matching resumes at index
// 1, where "ab" fits.
bool match_tokens(const std::vector<Token>& t, const std::vector<char32_t>& name) {
  std::size_t ti = 0, ni = 0, star_t = SIZE_MAX, star_n = 0;
  while (ni < name.size()) {
    if (ti < t.size()) {
      const Token& tok = t[ti];
      if (std::holds_alternative<AnyRun>(tok)) {
        star_t = ti++;
        star_n = ni;
        continue;
      }
      bool one = false;
      if (auto* c = std::get_if<char32_t>(&tok))
        one = *c == name[ni];
      else if (std::holds_alternative<AnyChar>(tok))
        one = true;
      else if (auto* s = std::get_if<Set>(&tok))
        one = s->has(name[ni]) != s->negated;
      if (one) {
        ++ti;
        ++ni;
        continue;
      }
    }
    if (star_t == SIZE_MAX) return false;
    ti = star_t + 1;
    // The "*" swallows one more character on each retry, so `star_n` only grows and the loop ends.
    ni = ++star_n;
  }
  while (ti < t.size() && std::holds_alternative<AnyRun>(t[ti])) ++ti;
  return ti == t.size();
}

// An empty base keeps the path relative, without a "./" prefix, and a base of "/" gets no second
// slash.
std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

}  // namespace

struct GlobPattern::Impl {
  bool absolute = false;
  std::vector<Component> components;
};

namespace {

// One walk of a pattern: `stopped` once the caller has enough, and every level returns at once.
struct Walk {
  // These are references, so the pattern and both callbacks must outlive the walk.
  const GlobPattern::Impl& pattern;
  const GlobPattern::Found& found;
  const std::function<bool()>& go_on;
  bool stopped = false;

  void take(const std::string& path) {
    if (!stopped && !found(path)) stopped = true;
  }

  template <class F>
  void list(const std::string& base, F&& each) {
    std::error_code ec;
    fs::directory_iterator it(base.empty() ? fs::path(".") : fs::path(base), ec), end;
    if (ec) return;  // a folder that cannot be listed holds no matches
    for (; !stopped && it != end; it.increment(ec)) {
      if (ec) return;
      if (go_on && !go_on()) {
        stopped = true;
        return;
      }
      each(it->path().filename().string(), *it);
    }
  }

  void walk(const std::string& base, std::size_t index) {
    if (stopped) return;
    std::error_code ec;
    const auto& components = pattern.components;
    if (index == components.size()) {
      // symlink_status looks at the link itself, so a link whose target is gone still counts as
      // existing.
      if (fs::exists(fs::symlink_status(base.empty() ? fs::path(".") : fs::path(base), ec))) take(base);
      return;
    }
    const Component& c = components[index];
    const bool last = index + 1 == components.size();
    switch (c.kind) {
      case Component::Kind::literal: {
        std::string next = join(base, c.literal);
        // A component before the last must be a folder, and is_directory follows links here,
        // unlike the recursive step. The last one may be anything; the call for the index past the
        // end checks that it exists.
        if (last || fs::is_directory(next, ec)) walk(next, index + 1);
        return;
      }
      case Component::Kind::wildcard:
        list(base, [&](const std::string& name, const fs::directory_entry& e) {
          // Decoding first lets "?" consume a whole character rather than one byte of it.
          if (!match_tokens(c.tokens, util::decode_utf8(name))) return;
          std::error_code e2;
          if (last || e.is_directory(e2)) walk(join(base, name), index + 1);
        });
        return;
      case Component::Kind::recursive:
        recurse(base, index);
        return;
    }
  }

  // "**": zero or more folder levels below `base`; at the end of the pattern, everything beneath.
  void recurse(const std::string& base, std::size_t index) {
    const bool last = index + 1 == pattern.components.size();
    if (!last) walk(base, index + 1);
    list(base, [&](const std::string& name, const fs::directory_entry& e) {
      std::string next = join(base, name);
      if (last) take(next);
      std::error_code ec;
      // Links to folders are not followed, so a cycle of links cannot trap the walk.
      if (!stopped && e.is_directory(ec) && !e.is_symlink(ec)) recurse(next, index);
    });
  }
};

}  // namespace

util::Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  auto fail = [](std::size_t pos, const char* why) {
    return util::err<GlobPattern>("Pattern syntax error near position " + std::to_string(pos) + ": " + why);
  };
  const std::vector<char32_t> s = util::decode_utf8(pattern);
  const std::size_t n = s.size();
  auto impl = std::make_shared<Impl>();
  impl->absolute = n > 0 && s[0] == '/';
  Component cur;
  bool open = false;  // `cur` holds something
  // Empty components are dropped, so "a//b/" compiles to "a" and "b". The leading slash would
  // vanish the same way, which is why `absolute` records it.
  auto finish = [&] {
    if (open) impl->components.push_back(std::move(cur));
    cur = Component{};
    open = false;
  };
  // One wildcard makes the whole component a wildcard; characters already gathered stay in front
  // of it as tokens.
  auto wildcard = [&](Token t) {
    cur.kind = Component::Kind::wildcard;
    cur.tokens.push_back(std::move(t));
    open = true;
  };
  for (std::size_t i = 0; i < n;) {
    const char32_t c = s[i];
    if (c == '/') {
      finish();
      ++i;
    } else if (c == '?') {
      wildcard(AnyChar{});
      ++i;
    } else if (c == '*') {
      const std::size_t old = i;
      while (i < n && s[i] == '*') ++i;
      const std::size_t count = i - old;
      if (count > 2) return fail(old + 2, kWildcards);
      if (count == 2) {
        // "**" must stand between slashes or the pattern's ends: "a**" fails here with position 0,
        // "**a" on the next line with position 2.
        if (old != 0 && s[old - 1] != '/') return fail(old - 1, kRecursive);
        if (i < n && s[i] != '/') return fail(i, kRecursive);
        cur.kind = Component::Kind::recursive;
        open = true;
        finish();
      } else {
        wildcard(AnyRun{});
      }
    } else if (c == '[') {
      std::size_t close = n;
      // The shortest negated set, "[!a]", takes four characters and the shortest plain one three,
      // so "[]" and "[!]" leave `close` at n and are refused.
      const bool negated = i + 4 <= n && s[i + 1] == '!';
      const std::size_t first = negated ? i + 2 : i + 1;  // the first member may be "]"
      if ((negated || (i + 3 <= n && s[i + 1] != '!'))) {
        // Starting one past the first member makes "[]]" a set holding "]".
        for (std::size_t j = first + 1; j < n; ++j)
          if (s[j] == ']') {
            close = j;
            break;
          }
      }
      if (close == n) return fail(i, kRange);
      wildcard(parse_set(s, first, close, negated));
      i = close + 1;
    } else {
      cur.tokens.push_back(c);
      open = true;
      ++i;
    }
  }
  finish();
  // Components without wildcards are joined as written, without listing their folders.
  for (Component& comp : impl->components) {
    if (comp.kind != Component::Kind::literal) continue;
    // std::get cannot throw here: any token other than a character has already changed the
    // component's kind.
    for (const Token& t : comp.tokens) util::append_utf8(comp.literal, std::get<char32_t>(t));
    comp.tokens.clear();
  }
  GlobPattern g;
  g.impl_ = std::move(impl);
  return g;
}

// Tests one component alone, without its neighbours; an index past the last component matches
// nothing, and a recursive component accepts any name.
bool GlobPattern::matches_name(std::size_t index, std::string_view name) const {
  if (index >= impl_->components.size()) return false;
  const Component& c = impl_->components[index];
  switch (c.kind) {
    case Component::Kind::literal:
      return c.literal == name;
    case Component::Kind::wildcard:
      return match_tokens(c.tokens, util::decode_utf8(name));
    case Component::Kind::recursive:
      return true;
  }
  return false;
}

bool GlobPattern::walk(const Found& found, const std::function<bool()>& go_on) const {
  Walk w{*impl_, found, go_on};
  // Without components there is nothing to list: "/" offers the root itself, and an empty pattern
  // finds nothing yet counts as walked to the end.
  if (impl_->components.empty()) {
    if (impl_->absolute) w.take("/");
    return !w.stopped;
  }
  // An empty base makes the walk start in the process's current folder.
  w.walk(impl_->absolute ? "/" : "", 0);
  return !w.stopped;
}

}  // namespace plugins
