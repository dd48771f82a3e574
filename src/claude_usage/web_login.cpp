/*
 * Signs the user in through a visible web window and caches the organisation and figures found
 * there. A fill script enters the e-mail address on page loads and in a run of timed retries,
 * after which the window's address is polled until it shows a signed-in page. A second script then
 * fetches the usage with the page's session and leaves its result in the fragment, where
 * poll_report picks it up. A report that parses as JSON reaches the cache and the success event;
 * timeouts, a closed window and script errors end the coroutine with a message.
 */
#include "claude_usage/web_login.hpp"

#include <fmt/format.h>

#include <chrono>

#include "claude_usage/common.hpp"
#include "claude_usage/sleep.hpp"
#include "claude_usage/usage.hpp"
#include "claude_usage/web_report.hpp"
#include "claude_usage/web_rules.hpp"
#include "json/value.hpp"

namespace claude_usage {

namespace {

namespace asio = boost::asio;
using VoidResult = util::Result<void>;

constexpr std::string_view kFillBody = R"JS(
  var h=String(location.hostname||'').toLowerCase();
  if(location.protocol!=='https:'||!(h===HOST||h.slice(-HOST.length-1)==='.'+HOST))return;
  var sel=['input[type="email"]','input[name="email"]','input[autocomplete="email"]','input[placeholder*="email" i]','input[placeholder*="Email" i]'];
  function findField(){for(var i=0;i<sel.length;i++){var f=document.querySelector(sel[i]);if(f)return f;}return null;}
  function usable(b){return !!b&&!b.disabled;}
  function all(root,q){return Array.prototype.slice.call(root.querySelectorAll(q));}
  function findButton(field){
    var res=[/continue with email/i,/continue.*email/i,/email.*continue/i,/sign in with email/i,/이메일.*(?:계속|로그인|진행)/,/(?:계속|로그인).*(?:이메일|email)/i,/メール.*(?:続行|で続行)/,/(?:続行).*メール/];
    var buttons=all(document,'button');
    for(var i=0;i<buttons.length;i++){var t=(buttons[i].textContent||'').trim();for(var j=0;j<res.length;j++){if(res[j].test(t))return buttons[i];}}
    var form=field.closest?field.closest('form'):null;
    if(form){var s=all(form,'button[type="submit"],input[type="submit"]').filter(usable)[0];if(s)return s;}
    var el=field.parentElement;
    for(var k=0;k<4&&el;k++){var b=all(el,'button').filter(usable)[0];if(b)return b;el=el.parentElement;}
    return buttons.filter(function(x){return usable(x)&&/(continue|계속|続行)/i.test(x.textContent||'');})[0]||null;
  }
  function fill(){
    var field=findField()||findField();
    if(!field){setTimeout(fill,500);return;}
    field.focus();
    var proto=window.HTMLInputElement&&window.HTMLInputElement.prototype;
    var desc=proto&&Object.getOwnPropertyDescriptor(proto,'value');
    if(desc&&desc.set){desc.set.call(field,EMAIL);}else{field.value=EMAIL;}
    var ev;
    try{ev=new InputEvent('input',{bubbles:true,composed:true,inputType:'insertText',data:EMAIL});}catch(e){ev=new Event('input',{bubbles:true});}
    field.dispatchEvent(ev);
    field.dispatchEvent(new Event('change',{bubbles:true}));
    setTimeout(function(){var b=findButton(field);if(b&&!b.disabled)b.click();},300);
  }
  fill();
)JS";

// Tries several sources for the id and stops at the first that has one: the account record, the
// lastActiveOrg cookie, then the organisation list. The two lookups by fetch have their own try
// blocks, so a failed one leads on to the next source. substring(14) skips "lastActiveOrg=", which
// is 14 characters long. The result travels in the fragment because the script is asynchronous and
// finishes after evaluate has started it.
constexpr std::string_view kOrganisationScript = R"JS((async()=>{try{
let id=null;
const present=(x)=>x!==undefined&&x!==null;
try{
const r=await fetch('/api/auth/current_account');
const d=await r.json();
if(present(d)){
const a=present(d.account)?d.account:d;
const m0=a&&Array.isArray(a.memberships)?a.memberships[0]:undefined;
const o0=Array.isArray(d.organizations)?d.organizations[0]:undefined;
const picks=[m0&&m0.organization?m0.organization.uuid:undefined,a?a.uuid:undefined,d.uuid,o0?o0.uuid:undefined];
for(const p of picks){if(present(p)){id=p;break;}}
if(!present(id)){const m=JSON.stringify(d).match(/"uuid":"([0-9a-f-]{36})"/);if(m)id=m[1];}
}
}catch(e){}
if(!present(id)){const c=document.cookie.split(';').map(s=>s.trim()).find(s=>s.startsWith('lastActiveOrg='));if(c)id=decodeURIComponent(c.substring(14));}
if(!present(id)){try{const r=await fetch('/api/organizations');const o=await r.json();if(Array.isArray(o)&&o[0]){id=present(o[0].uuid)?o[0].uuid:(present(o[0].id)?o[0].id:null);}}catch(e){}}
if(!present(id)||id===''){location.hash='VORPANE_ERR:orgId_not_found';return;}
const u=await fetch('/api/organizations/'+encodeURIComponent(String(id))+'/usage');
const ud=await u.json();
location.hash='VORPANE_DATA:'+encodeURIComponent(JSON.stringify({orgId:id,usage:ud}));
}catch(e){location.hash='VORPANE_ERR:'+encodeURIComponent(e.message)}})())JS";

}  // namespace

std::string escape_script_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // A raw line break would end the quoted literal and make the whole script a syntax error.
    if (c == '\r' || c == '\n') continue;
    // The backslash goes in front of the character it protects, so o'neil becomes o\'neil.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string login_fill_script(std::string_view email, std::string_view host) {
  return "(function vorpaneClaudeLoginFill(){\n  var HOST='" + escape_script_text(host) + "';\n  var EMAIL='" +
         escape_script_text(email) + "';" + std::string(kFillBody) + "})();";
}

std::string organisation_script() { return std::string(kOrganisationScript); }

// The failure goes no further than the log, so one failed start does not end the sign-in and the
// later retries still run.
void eval_logged(WebViews& views, std::string_view window, const std::string& script, std::string_view label) {
  if (auto r = views.evaluate(window, script); !r)
    diag_line(fmt::format("[claude_web] {} eval 실패: {}", label, r.error()));
}

void on_login_page_load(WebViews& views, const std::string& fill_script, const std::string& url,
                        std::string_view host) {
  // The window may pass through other sites during a sign-in; their pages are not given the
  // script, which contains the address.
  if (!is_service_url(url, host)) return;
  eval_logged(views, kLoginLabel, fill_script, "on_page_load");
}

asio::awaitable<util::Result<void>> claude_web_login(std::shared_ptr<const ClaudeUsageState> stp,
                                                     std::shared_ptr<platform::AppHandle> app, std::string email) {
  const ClaudeUsageState& st = *stp;
  if (!st.web_views) co_return VoidResult(std::string("웹뷰 열기 실패: no web view host"));
  std::shared_ptr<WebViews> views = st.web_views;
  // One login window at a time: a second call brings the open one forward and ends with a message,
  // while the first call goes on waiting for its sign-in.
  if (views->exists(kLoginLabel)) {
    views->show_and_focus(kLoginLabel);
    co_return VoidResult(std::string("로그인 창이 이미 열려 있습니다"));
  }
  const std::string host = web_host(st.endpoints);
  const std::string fill = login_fill_script(email, host);

  WebViewOptions o;
  o.label = kLoginLabel;
  o.url = st.endpoints.web_origin + "/login";
  o.title = "Sign in to Claude";
  o.width = 460;
  o.height = 680;
  o.resizable = false;
  o.always_on_top = true;
  o.center = true;
  o.visible = true;
  // The handler holds a weak pointer, since a host that stored a strong one to itself would never
  // be freed. Once the host is gone the handler does nothing.
  std::weak_ptr<WebViews> weak = views;
  o.on_page_finished = [weak, fill, host](const std::string& url) {
    if (auto v = weak.lock()) on_login_page_load(*v, fill, url, host);
  };
  if (auto r = views->create(o); !r) co_return VoidResult("웹뷰 열기 실패: " + r.error());

  // By default 24 tries 500 ms apart, about 12 seconds, which covers a form that is drawn after
  // the page has finished loading.
  for (int i = 0; i < st.timings.autofill_tries; ++i) {
    eval_logged(*views, kLoginLabel, fill, "autofill_retry_" + std::to_string(i));
    auto op = sleep_for(st.timings.autofill_pause);
    co_await std::move(op);
  }

  // The clock starts after the fill tries, so with the default timings the user has about 12 + 120
  // seconds from the window's opening.
  const auto deadline = std::chrono::steady_clock::now() + st.timings.login_deadline;
  std::string signed_in_url;
  for (;;) {
    auto op = sleep_for(st.timings.login_check);
    co_await std::move(op);
    if (std::chrono::steady_clock::now() > deadline) {
      (void)views->close(kLoginLabel);
      co_return VoidResult(std::string("로그인 시간 초과"));
    }
    // Tested after each pause, so a window the user has closed ends the wait without running to
    // the deadline.
    if (!views->exists(kLoginLabel)) co_return VoidResult(std::string("로그인 창이 닫혔습니다"));
    auto url = views->current_url(kLoginLabel);
    // An address that cannot be read now is not a failure; the next check asks again, still
    // bounded by the deadline.
    if (!url) continue;
    if (is_signed_in_url(*url, host)) {
      signed_in_url = *url;
      break;
    }
  }
  diag_line("[claude_web] 로그인 감지: " + loggable_url(signed_in_url));
  (void)views->evaluate(kLoginLabel, organisation_script());
  auto pop = poll_report(*views, kLoginLabel, host, st.timings.report_polls, st.timings.report_poll, false);
  std::string report = co_await std::move(pop);
  (void)views->close(kLoginLabel);

  // The script's own error text becomes the sign-in's error. A report with neither marker is taken
  // below as no answer in time.
  if (report.rfind(kErrMarker, 0) == 0) {
    std::string why = report.substr(kErrMarker.size());
    diag_line("[claude_web] usage 조회 실패: " + why);
    co_return VoidResult(why);
  }
  if (report.rfind(kDataMarker, 0) != 0) co_return VoidResult(std::string("usage 데이터 수신 시간 초과"));
  diag_line("[claude_web] usage 데이터 수신 성공");
  auto doc = json::parse(std::string_view(report).substr(kDataMarker.size()));
  if (!doc) co_return VoidResult("usage 파싱 실패: " + doc.error().text());
  json::Value root = doc->root();
  std::optional<std::string> org;
  ClaudeUsage figures;
  if (root.is_object()) {
    if (auto id = root.find("orgId"); id && id->is_string()) org = std::string(id->as_string());
    auto usage = root.find("usage");
    // An object without a "usage" member is itself read as the usage record. Members that are
    // missing or malformed leave their windows absent and do not fail the sign-in.
    figures = parse_web_usage(usage ? *usage : root);
  } else {
    figures = parse_web_usage(root);
  }
  update_usage_cache(st, [&](PersistState& s) {
    // Assigned even when no id was found, so an earlier account's organisation is not left beside
    // the new figures.
    s.web_org_id = org;
    s.usage = figures;
    s.at_ms = now_ms();
  });
  // Sent after the cache update, so a listener that reads the cache on this event finds the new
  // figures. Without an app handle the sign-in still succeeds, with no event.
  if (app) app->emit("claude-login-success", "null");
  co_return VoidResult();
}

}  // namespace claude_usage
