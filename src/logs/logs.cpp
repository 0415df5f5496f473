#include "logs/logs.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/timefmt.h"
#include "logs/feishu.h"
#include "logs/sentry.h"

namespace vardel::logs {

namespace {

// Settings established at start-up; replaced as a whole, never changed in place.
struct Sinks {
  std::string region;
  std::string region_prefix;
  std::shared_ptr<SentryClient> sentry;
  std::shared_ptr<FeishuClient> feishu;
  std::string feishu_title;
  std::string hostname;
};

std::atomic<std::shared_ptr<const Sinks>>& CurrentSinks() {
  static std::atomic<std::shared_ptr<const Sinks>> sinks{std::make_shared<const Sinks>()};
  return sinks;
}

spdlog::logger& Leveled() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("vardel", sink);
    l->set_pattern("%L%m%d %H:%M:%S.%f %7P %s:%#] %v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

bool HasNoVerbOrEscapedPercent(std::string_view f) {
  return f.find('%') == std::string_view::npos || f.find("%%") != std::string_view::npos;
}

}  // namespace

::vardel::Error Init() {
  auto sinks = std::make_shared<Sinks>();
  sinks->region = Env("REGION");
  sinks->region_prefix = Sprintf("Region: (%s), ", sinks->region);
  if (std::string dsn = Env("SENTRYDSN"); !dsn.empty()) {
    auto [client, err] = SentryClient::New(dsn);
    if (err) return err;
    sinks->sentry = client;
  }
  if (std::string hook = Env("FEISHU_HOOK"); !hook.empty()) {
    sinks->feishu = std::make_shared<FeishuClient>(hook);
    sinks->feishu_title = Env("FEISHU_TITLE");
    char host[256] = {0};
    if (gethostname(host, sizeof(host) - 1) != 0) {
      return ::vardel::Error("cannot read the host name");
    }
    sinks->hostname = host;
  }
  CurrentSinks().store(std::move(sinks));
  return {};
}

std::string FormatLog(std::string_view format, std::span<const FmtArg> args) {
  if (args.empty()) return std::string(format);
  if (HasNoVerbOrEscapedPercent(format)) {
    std::string f(format);
    for (size_t i = 0; i < args.size(); ++i) f += " %v";
    return SprintfArgs(f, args);
  }
  return SprintfArgs(format, args);
}

std::string FormatLogValue(const FmtArg& format, std::span<const FmtArg> args) {
  if (args.empty()) return format.text;
  std::string f = format.text;
  for (size_t i = 0; i < args.size(); ++i) f += " %v";
  return SprintfArgs(f, args);
}

namespace detail {

void Write(char severity, const std::string& message, const std::source_location& loc) {
  std::string_view text = message;
  // The logger ends every line itself; a message that already ends with one keeps one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  spdlog::source_loc where{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()};
  Leveled().log(where, severity == 'E' ? spdlog::level::err : spdlog::level::info, "{}", text);
}

void Alert(const std::string& level, const std::string& message) {
  std::shared_ptr<const Sinks> sinks = CurrentSinks().load();
  if (sinks->sentry) {
    std::string text = sinks->region.empty() ? message : sinks->region_prefix + message;
    sinks->sentry->CaptureMessage(level, text);
  }
  if (sinks->feishu) {
    FeishuCardFields card;
    card.title = sinks->feishu_title;
    card.time = LocalDateTime(SystemNow());
    card.level = level;
    card.region = Env("REGION");
    card.host = sinks->hostname;
    card.message = message;
    sinks->feishu->Send(std::move(card));  // never waits for the webhook
  }
}

}  // namespace detail

}  // namespace vardel::logs
