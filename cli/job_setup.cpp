#include "job_setup.h"

#include <cctype>
#include <vector>

#include "job_report.h"
#include "platform/host.h"

namespace vget {

namespace {

namespace host = vantrel::platform::host;

void on_notice(void* reporter, int32_t notice) {
  auto* rep = static_cast<Reporter*>(reporter);
  if (starts_afresh(notice)) rep->set_continuing(false);  // its average counts the whole file
  const std::string line = notice_message(notice);
  if (!line.empty()) rep->info(line);
}

// A -H line of that name is sent as it is, instead of -U's.
bool gives_user_agent(const std::vector<std::string>& headers) {
  for (const std::string& line : headers) {
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "user-agent") return true;
  }
  return false;
}

void on_trace(void* reporter, int32_t kind, const char* line) {
  static_cast<Reporter*>(reporter)->info(trace_text(kind, line));
}

// Overwrites a password's characters before it is freed.
void wipe(std::string& s) {
  for (char& c : s) *static_cast<volatile char*>(&c) = '\0';
  s.clear();
}

std::string apply_login(CD_HANDLE h, const HttpOptions& http) {
  if (!http.user) return std::string();
  std::string password = http.password.value_or(std::string());
  if (!http.password && !host::readSecret("Password for " + *http.user + ": ", password)) {
    wipe(password);
    return "--user " + *http.user + ": no terminal to ask for the password on: give -u USER:PASSWORD, or --netrc";
  }
  CD_SetCredentials(h, http.user->c_str(), password.c_str());
  wipe(password);
  return std::string();
}

}  // namespace

std::string apply_http_options(CD_HANDLE h, const Options& o) {
  const HttpOptions& http = o.http;
  // A header line of its own replaces the library's User-Agent, which other
  // hosts of the library keep.
  if (!gives_user_agent(o.headers) && CD_AddRequestHeader(h, ("User-Agent: " + http.user_agent).c_str()) != 0)
    return "--user-agent: refused by the library";
  if (http.netrc) CD_UseNetrc(h, 1, nullptr);
  if (http.load_cookies) CD_SetCookieFile(h, http.load_cookies->c_str());
  if (http.save_cookies) CD_SetCookieJar(h, http.save_cookies->c_str());
  CD_SetRemoteTime(h, http.remote_time ? 1 : 0);
  CD_SetTimestamping(h, http.timestamping ? 1 : 0);
  if (http.connect_timeout) CD_SetConnectTimeout(h, *http.connect_timeout);
  if (http.proxy || http.noproxy)
    CD_SetProxy(h, http.proxy ? http.proxy->c_str() : nullptr, http.noproxy ? http.noproxy->c_str() : nullptr);
  return apply_login(h, http);
}

void attach_reports(CD_HANDLE h, const Options& o, Reporter& rep) {
  CD_RegisterNoticeCallBack(h, on_notice, &rep);
  if (o.verbose) CD_RegisterTraceCallBack(h, on_trace, &rep);
}

}  // namespace vget
