#include "logs/feishu.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/json_record.h"

namespace vardel::logs {

namespace {

// Alert failures are reported by a second, independent console logger on standard output,
// never through the facade (which would raise another alert).
spdlog::logger& ConsoleLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("vardel-alerts", sink);
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%^%L%$\t%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

// The webhook's answer; only its types are checked, and a non-zero code is reported.
// NOLINTNEXTLINE(bugprone-exception-escape): the check counts Json's destructor as throwing
struct FeishuResponse {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  int64_t Code = 0;
  Json Data;
  std::string Msg;
};

constexpr auto JsonFields(const FeishuResponse* /*tag*/) {
  using R = FeishuResponse;
  namespace jr = json_record;
  return jr::Record<R>("FeishuResponse", jr::Field("StatusCode", "StatusCode", &R::StatusCode),
                       jr::Field("StatusMessage", "StatusMessage", &R::StatusMessage),
                       jr::Field("Code", "code", &R::Code), jr::Field("Data", "data", &R::Data),
                       jr::Field("Msg", "msg", &R::Msg));
}

// The webhook's answer is outside text: one line whatever it holds.
template <class... Args>
void ConsoleError(std::string_view format, const Args&... args) {
  // The text goes in as an argument of "{}", so the logger does not read braces in it as a format.
  ConsoleLogger().error("{}", EscapeForLog(Sprintf(format, args...)));
}

Json Element(const std::string& content) {
  return Json{{"tag", "div"}, {"text", Json{{"tag", "lark_md"}, {"content", content}}}};
}

std::string Upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // above 0x7f would be as signed char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string FeishuCard(const FeishuCardFields& f) {
  Json doc;
  doc["msg_type"] = "interactive";
  doc["card"]["config"] = Json{{"wide_screen_mode", true}, {"enable_forward", true}};
  doc["card"]["header"]["title"] = Json{{"tag", "plain_text"}, {"content", f.title}};
  Json elements = Json::array();
  elements.push_back(Element("**消息时间: ** " + f.time));
  elements.push_back(Element("**日志级别: ** " + Upper(f.level)));
  elements.push_back(Element("**集群名称: ** " + f.region));
  elements.push_back(Element("**主机名称: ** " + f.host));
  elements.push_back(
      Element("**消息内容: **\n&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + f.message));
  doc["card"]["elements"] = elements;
  return JsonMarshal(doc);
}

std::string RedactedEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "[hidden]";
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off before the search for '@', so an '@' in the path cannot be taken for the
  // end of the user information. The last '@' counts, since a password may hold one itself.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(url.substr(0, sep)) + "://" + std::string(authority);
}

struct FeishuClient::Queue {
  Queue(std::string url, std::chrono::milliseconds timeout, size_t queue_limit)
      : endpoint(std::move(url)),
        shown(RedactedEndpoint(endpoint)),
        limit(queue_limit),
        client([timeout] {
          net::HttpClientOptions o;
          o.timeout = timeout;
          return o;
        }()) {}

  void Push(const FeishuCardFields& fields);
  void Run();

  const std::string endpoint;
  const std::string shown;  // what failure lines show of the endpoint
  const size_t limit;
  net::HttpClient client;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<FeishuCardFields> cards;
  // True from taking a card off the queue to the end of its posting; an empty queue alone does not
  // mean that all is sent.
  bool busy = false;
  bool closing = false;
  uint64_t dropped = 0;
};

void FeishuClient::Queue::Push(const FeishuCardFields& fields) {
  std::string card = FeishuCard(fields);
  for (unsigned char c : endpoint) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      ConsoleError("build feishu request %s error.%v", shown,
                   Error("invalid control character in URL"));
      return;
    }
  }
  net::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.body = card;
  req.has_body = true;
  req.keep_status_on_body_error = true;
  auto [resp, err] = client.Do(req);
  // Transport errors may quote the URL; only its scheme and host may be shown.
  auto masked = [&](const Error& e) {
    std::string why = e.message();
    for (size_t at = why.find(endpoint); at != std::string::npos; at = why.find(endpoint, at)) {
      why.replace(at, endpoint.size(), shown);
      at += shown.size();
    }
    return Error(why);
  };
  if (err) {
    ConsoleError("push to feishu %s  message %s error.%v", shown, card, masked(err));
    return;
  }
  if (resp.body_err) {
    ConsoleError("read response error.%v", masked(resp.body_err));
    return;
  }
  auto [doc, perr] = JsonParse(resp.body);
  if (perr) {
    ConsoleError("parse response error.%v", perr);
    return;
  }
  FeishuResponse answer;
  if (Error e = json_record::Read(doc, &answer)) {
    ConsoleError("parse response error.%v", e);
    return;
  }
  if (answer.Code != 0) ConsoleError("push to feishu response error.%s", resp.body);
}

void FeishuClient::Queue::Run() {
  std::unique_lock lock(mu);
  for (;;) {
    // Closing does not end the loop while cards remain: those queued are still posted, and Run
    // returns once the queue is empty.
    cv.wait(lock, [this] { return !cards.empty() || closing; });
    if (cards.empty()) return;
    FeishuCardFields fields = std::move(cards.front());
    cards.pop_front();
    busy = true;
    lock.unlock();
    // An exception leaving a thread function ends the process, so a failed card is reported here
    // and the loop goes on to the next.
    try {
      Push(fields);
    } catch (const std::exception& e) {
      ConsoleError("push to feishu %s error.%s", shown, std::string(e.what()));
    }
    lock.lock();
    busy = false;
    cv.notify_all();
  }
}

FeishuClient::FeishuClient(std::string endpoint, std::chrono::milliseconds timeout,
                           size_t queue_limit)
    : queue_(std::make_shared<Queue>(std::move(endpoint), timeout, queue_limit)) {}

FeishuClient::~FeishuClient() {
  std::unique_lock lock(queue_->mu);
  queue_->closing = true;
  queue_->cv.notify_all();
  if (!sender_.joinable()) return;
  bool drained = queue_->cv.wait_for(lock, kDrainLimit,
                                     [this] { return queue_->cards.empty() && !queue_->busy; });
  // Run needs the mutex to finish, so joining while holding it would deadlock.
  lock.unlock();
  // A webhook that does not answer must not hold up the end of the process; the sender
  // owns what it uses and ends on its own.
  if (drained) {
    sender_.join();
  } else {
    sender_.detach();
  }
}

void FeishuClient::Push(const FeishuCardFields& fields) { queue_->Push(fields); }

void FeishuClient::Send(FeishuCardFields fields) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(queue_->mu);
    // The card being posted has left the queue already, so with a limit of 100 up to 101 can be
    // pending.
    if (queue_->cards.size() >= queue_->limit) {
      dropped = ++queue_->dropped;
    } else {
      queue_->cards.push_back(std::move(fields));
      // Started under the lock, so concurrent first calls create one thread; it captures the
      // shared pointer, not this client.
      if (!sender_.joinable()) sender_ = std::thread([queue = queue_] { queue->Run(); });
      queue_->cv.notify_all();
    }
  }
  // Zero means that the card was queued. The report is written after the lock is released, so
  // console output does not hold up the sender.
  if (dropped > 0) {
    ConsoleError("drop feishu alert: %d queued already, %d dropped so far", queue_->limit, dropped);
  }
}

}  // namespace vardel::logs
