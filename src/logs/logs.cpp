#include "logs/logs.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/lost_lines.h"
#include "base/timefmt.h"
#include "logs/alert_fold.h"
#include "logs/feishu.h"
#include "logs/sentry.h"

namespace vardel::logs {

namespace {

// The fold before the sinks, and the thread that sends its summaries when their interval
// ends. The thread starts with the first alert and is joined when the sinks are replaced.
class AlertGate {
 public:
  using Send = std::function<void(const std::string&)>;

  explicit AlertGate(Send send) : send_(std::move(send)), fold_(AlertFold::Limits{}) {}
  ~AlertGate() {
    {
      // Set under the mutex so that the flusher cannot miss it between checking `closing_` and
      // starting to wait. Repeats not yet summarised are dropped, as Run leaves without a last
      // call of Due.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
  }
  AlertGate(const AlertGate&) = delete;
  AlertGate& operator=(const AlertGate&) = delete;

  void Raise(const std::string& site, const std::string& message) {
    std::vector<std::string> now;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      // A new interval never ends before one already followed, so the flusher needs a nudge
      // only when it follows none.
      idle = !fold_.NextDue().has_value();
      now = fold_.Offer(site, message, AlertFold::Clock::now());
      if (!flusher_.joinable()) flusher_ = std::thread([this] { Run(); });
    }
    if (idle) cv_.notify_all();
    // Sent outside the lock, so a slow sink does not block other alerts or the flusher's
    // bookkeeping.
    for (const std::string& text : now) send_(text);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!closing_) {
      // The deadline is worked out anew after each wake-up. An early or spurious one does no harm:
      // Due then returns nothing and the loop waits again.
      if (auto next = fold_.NextDue()) {
        cv_.wait_until(lock, *next);
      } else {
        cv_.wait(lock);
      }
      if (closing_) break;
      std::vector<std::string> due = fold_.Due(AlertFold::Clock::now());
      if (due.empty()) continue;
      lock.unlock();
      for (const std::string& text : due) send_(text);
      lock.lock();
    }
  }

  const Send send_;
  std::mutex mu_;
  std::condition_variable cv_;
  AlertFold fold_;
  bool closing_ = false;
  std::thread flusher_;
};

// Settings established at start-up; replaced as a whole, never changed in place.
struct Sinks {
  std::string region;
  std::string region_prefix;
  std::shared_ptr<SentryClient> sentry;
  std::shared_ptr<FeishuClient> feishu;
  std::string feishu_title;
  std::string hostname;
  std::unique_ptr<AlertGate> gate;  // only when a sink is on
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Sends one alert text to both sinks; neither waits for its peer.
AlertGate::Send SinkSender(const Sinks& s) {
  // Captures copies, not the Sinks object: that object owns the gate holding this function, so a
  // shared pointer to it would form a cycle and never be freed.
  return [sentry = s.sentry, feishu = s.feishu, region = s.region, prefix = s.region_prefix,
          title = s.feishu_title, host = s.hostname](const std::string& message) {
    if (sentry) sentry->CaptureMessage("error", region.empty() ? message : prefix + message);
    if (feishu) {
      FeishuCardFields card;
      card.title = title;
      card.time = LocalDateTime(SystemNow());
      card.level = "error";
      card.region = Env("REGION");
      card.host = host;
      card.message = message;
      feishu->Send(std::move(card));  // never waits for the webhook
    }
  };
}

// The text of a log line or an alert: one line whatever the arguments held.
std::string OneLine(std::string_view message) {
  // One line end is removed; a second one before it is left for EscapeForLog.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return EscapeForLog(message);
}

std::atomic<std::shared_ptr<const Sinks>>& CurrentSinks() {
  // Starts with an empty Sinks, so a load before Init does not yield a null pointer.
  static std::atomic<std::shared_ptr<const Sinks>> sinks{std::make_shared<const Sinks>()};
  return sinks;
}

// The journal's own priority prefix: "<3>" for errors, "<6>" for the rest. The journal
// files the line at that priority and drops the prefix.
class JournalPriority : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm& /*tm*/,
              spdlog::memory_buf_t& dest) override {
    const std::string_view prefix = msg.level >= spdlog::level::err ? "<3>" : "<6>";
    dest.append(prefix.data(), prefix.data() + prefix.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<JournalPriority>();
  }
};

// Standard error, one flushed write per line. A line the stream does not take (its reader
// gone: EPIPE, SIGPIPE being ignored) is counted and the next one tried again.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const bool written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
    if (std::fflush(stderr) != 0 || !written) {
      std::clearerr(stderr);
      CountLostLines(StdStream::kErr);
    }
  }
  void flush_() override { std::fflush(stderr); }
};

spdlog::logger& Leveled() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<StderrSink>();
    auto l = std::make_shared<spdlog::logger>("vardel", sink);
    constexpr const char* kPattern = "%L%m%d %H:%M:%S.%f %7P %s:%#] %v";
    if (StderrIsJournal(std::getenv("JOURNAL_STREAM"))) {
      auto formatter = std::make_unique<spdlog::pattern_formatter>();
      formatter->add_flag<JournalPriority>('*').set_pattern(std::string("%*") + kPattern);
      l->set_formatter(std::move(formatter));
    } else {
      l->set_pattern(kPattern);
    }
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

bool HasNoVerbOrEscapedPercent(std::string_view f) {
  return f.find('%') == std::string_view::npos || f.find("%%") != std::string_view::npos;
}

}  // namespace

bool StderrIsJournal(const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char tail = 0;
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

::vardel::Error Init() {
  // Filled in privately and stored last, so an error return leaves the current sinks in force.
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
    // One byte is held back because gethostname need not terminate a name it cuts short; the
    // zeroed array then ends it.
    if (gethostname(host, sizeof(host) - 1) != 0) {
      return ::vardel::Error("cannot read the host name");
    }
    sinks->hostname = host;
  }
  // Comes after the fields are filled, since SinkSender copies them.
  if (sinks->sentry || sinks->feishu) sinks->gate = std::make_unique<AlertGate>(SinkSender(*sinks));
  CurrentSinks().store(std::move(sinks));
  return {};
}

std::string FormatLog(std::string_view format, std::span<const FmtArg> args) {
  // Without arguments the text is taken literally, so "100%" stays as it is. A plain "disk" with
  // the argument 5 becomes "disk %v" and then "disk 5".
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
  spdlog::source_loc where{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()};
  Leveled().log(where, severity == 'E' ? spdlog::level::err : spdlog::level::info, "{}",
                OneLine(message));
}

void Alert(const std::string& message, const std::source_location& loc) {
  // This reference keeps the gate alive through Raise even if Init swaps the sinks meanwhile.
  std::shared_ptr<const Sinks> sinks = CurrentSinks().load();
  if (!sinks->gate) return;
  std::string_view file = loc.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  sinks->gate->Raise(std::string(file) + ":" + std::to_string(loc.line()), OneLine(message));
}

}  // namespace detail

}  // namespace vardel::logs
