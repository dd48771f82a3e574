/*
 * Keeps the texts in one constant table and finds them by language first, then by key. A lookup
 * tries the full tag, then shorter tags, then English, and returns a view into constant data that
 * stays valid. The current language is one string, replaced atomically, that threads may read or
 * change at the same time. A text request copies it, looks up the message and fills in the
 * placeholders.
 */
#include "base/i18n.hpp"

#include <atomic>
#include <memory>
#include <unordered_map>

namespace i18n {

namespace {

struct Row {
  std::string_view key, en, ja, ko;
};

// The table is fixed: every language holds the same keys.
constexpr Row kRows[] = {
    {"errors.imageTooLarge", "Only images 12 MB or smaller can be uploaded.",
     "12MB以下の画像のみアップロードできます。", "12MB 이하의 이미지만 업로드할 수 있습니다."},
    {"errors.imageUnsupported", "Unsupported image format.", "サポートされていない画像形式です。",
     "지원하지 않는 이미지 형식입니다."},
    {"metrics.claudeDayAgo", "%{n}d ago", "%{n}日前", "%{n}일 전"},
    {"metrics.claudeHourAgo", "%{n}h ago", "%{n}時間前", "%{n}시간 전"},
    {"metrics.claudeIdle", "Ready", "Ready", "Ready"},
    {"metrics.claudeJustNow", "just now", "たった今", "방금"},
    {"metrics.claudeLastPrompt", "Last prompt", "最後のプロンプト", "마지막 프롬프트"},
    {"metrics.claudeMinAgo", "%{n}m ago", "%{n}分前", "%{n}분 전"},
    {"metrics.claudeModel", "Model", "モデル", "모델"},
    {"metrics.claudeProject", "Project", "プロジェクト", "프로젝트"},
    {"metrics.claudeResponding", "Thinking", "Thinking", "Thinking"},
    {"metrics.claudeTool", "Tool", "ツール", "툴"},
    {"metrics.claudeToolRunning", "Tool", "Tool", "Tool"},
    {"metrics.claudeWorking", "Working", "Working", "Working"},
    {"metrics.diskTotal", "Total", "全体", "전체"},
    {"metrics.diskUsage", "Used", "使用量", "사용량"},
    {"notification.deviceConnectedBody", "A mobile device connected (%{addr}).",
     "モバイルデバイスが接続されました (%{addr})。", "모바일 기기가 연결되었습니다 (%{addr})."},
    {"notification.deviceConnectedTitle", "Device connected", "デバイスが接続されました", "기기 연결됨"},
    {"notification.deviceDisconnectedBody", "A mobile device disconnected (%{addr}).",
     "モバイルデバイスの接続が切断されました (%{addr})。", "모바일 기기 연결이 끊어졌습니다 (%{addr})."},
    {"notification.deviceDisconnectedTitle", "Device disconnected", "デバイスが切断されました", "기기 연결 끊김"},
    {"notification.pairingLockedBody",
     "Too many wrong pairing PINs were tried. Phones cannot ask for a PIN for %{seconds} seconds; a PIN you show in "
     "this window still works.",
     "ペアリングPINの誤りが多すぎます。%{seconds}秒間、スマートフォンからのPINの要求を受け付けません。このウィンドウで"
     "表示したPINは引き続き使えます。",
     "잘못된 페어링 PIN 시도가 너무 많습니다. %{seconds}초 동안 휴대폰의 PIN 요청을 받지 않습니다. 이 창에서 표시한 "
     "PIN은 계속 사용할 수 있습니다."},
    {"notification.pairingLockedTitle", "Pairing paused", "ペアリングを一時停止しました", "페어링 일시 중지됨"},
    {"presets.fileExplorer", "File manager", "ファイルマネージャー", "파일 관리자"},
    {"presets.finder", "Finder", "Finder", "Finder"},
    {"presets.nextTrack", "Next", "次の曲", "다음 곡"},
    {"presets.playPause", "Play", "再生", "재생"},
    {"presets.previousTrack", "Previous", "前の曲", "이전 곡"},
};

using Table = std::unordered_map<std::string_view, std::unordered_map<std::string_view, std::string_view>>;

// Built once on first use; immutable afterwards, so lookups take no lock.
const Table& build_translations() {
  static const Table table = [] {
    Table t;
    for (const auto& r : kRows) {
      t["en"][r.key] = r.en;
      t["ja"][r.key] = r.ja;
      t["ko"][r.key] = r.ko;
    }
    return t;
  }();
  return table;
}

std::optional<std::string_view> find(const Table& t, std::string_view lang, std::string_view key) {
  auto l = t.find(lang);
  if (l == t.end()) return std::nullopt;
  auto k = l->second.find(key);
  if (k == l->second.end()) return std::nullopt;
  return k->second;
}

// A reader's shared pointer keeps its string alive while another thread stores a new one, so
// callers need no mutex.
std::atomic<std::shared_ptr<const std::string>>& locale_slot() {
  static std::atomic<std::shared_ptr<const std::string>> slot{std::make_shared<const std::string>("en")};
  return slot;
}

}  // namespace

std::optional<std::string_view> translate(std::string_view language, std::string_view key) {
  const Table& t = build_translations();
  if (auto hit = find(t, language, key)) return hit;
  std::string_view lang = language;
  // Drops the last subtag each round: "ja-JP" misses, then "ja" hits. An "-x" left at the end goes
  // too, so "ja-x-foo" becomes "ja-x" and at once "ja".
  while (true) {
    auto dash = lang.rfind('-');
    if (dash == std::string_view::npos) break;
    lang = lang.substr(0, dash);
    while (lang.size() >= 2 && lang.substr(lang.size() - 2) == "-x") lang.remove_suffix(2);
    if (auto hit = find(t, lang, key)) return hit;
  }
  // Also reached for an unknown language such as "fr"; a key that English lacks gives none.
  return find(t, "en", key);
}

std::string current_locale() { return *locale_slot().load(); }

// Takes the code unchecked; one that has no texts makes later lookups fall back to English.
void set_locale(std::string code) { locale_slot().store(std::make_shared<const std::string>(std::move(code))); }

std::optional<std::string> normalize_language(std::string_view tag) {
  // Only the part before the first "-" or "_" counts: "EN_us" gives "EN", lowered to "en" below.
  // Without a separator the whole tag is compared, so "eng" matches nothing.
  std::string part(tag.substr(0, tag.find_first_of("-_")));
  if (part.empty()) return std::nullopt;
  for (auto& c : part)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view code : {"ko", "ja", "en"})
    if (part == code) return part;
  return std::nullopt;
}

std::string interpolate(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // With n = "3", the text "%{n}h ago" has its closing brace at 3; the name is "n", copying goes
    // on at 4, and the result is "3h ago".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 2, close - i - 2);
        const std::string* value = nullptr;
        // The loop has no early exit, so if a name is listed twice the last value wins.
        for (const auto& [n, v] : values)
          if (n == name) value = &v;
        if (value) {
          out += *value;
          // Skips the placeholder in the source text; the inserted value itself is not searched
          // for placeholders.
          i = close + 1;
          continue;
        }
      }
    }
    // An unknown or unclosed placeholder ends up here and is copied character by character,
    // starting with its "%".
    out += text[i++];
  }
  return out;
}

std::string t(std::string_view key, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string lang = current_locale();
  auto text = translate(lang, key);
  // A missing key stands in for the text, and placeholders within it are filled as well.
  return interpolate(text ? *text : key, values);
}

util::Result<void> set_backend_language(std::string_view language) {
  auto code = normalize_language(language);
  // For an unsupported tag the current language stays as it was.
  if (!code) return util::err<void>("unsupported language");
  set_locale(*code);
  return {};
}

}  // namespace i18n
