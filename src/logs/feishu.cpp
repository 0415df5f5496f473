#include "logs/feishu.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"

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

template <class... Args>
void ConsoleError(std::string_view format, const Args&... args) {
  ConsoleLogger().error("{}", Sprintf(format, args...));
}

Json Element(const std::string& content) {
  return Json{{"tag", "div"}, {"text", Json{{"tag", "lark_md"}, {"content", content}}}};
}

std::string Upper(std::string s) {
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
  elements.push_back(Element(
      "**消息内容: **\n&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + f.message));
  doc["card"]["elements"] = elements;
  return JsonMarshal(doc);
}

FeishuClient::FeishuClient(std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), client_([timeout] {
        HttpClientOptions o;
        o.timeout = timeout;
        return o;
      }()) {}

void FeishuClient::Push(const FeishuCardFields& fields) {
  std::string card = FeishuCard(fields);
  for (unsigned char c : endpoint_) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      ConsoleError("build feishu request %s error.%v", endpoint_,
                   Error("invalid control character in URL"));
      return;
    }
  }
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = card;
  req.has_body = true;
  req.keep_status_on_body_error = true;
  auto [resp, err] = client_.Do(req);
  if (err) {
    ConsoleError("push to feishu %s  message %s error.%v", endpoint_, card, err);
    return;
  }
  if (resp.body_err) {
    ConsoleError("read response error.%v", resp.body_err);
    return;
  }
  auto [doc, perr] = JsonParse(resp.body);
  if (perr) {
    ConsoleError("parse response error.%v", perr);
    return;
  }
  JsonObjectReader reader(doc, "FeishuResponse");
  int64_t status_code = 0, code = 0;
  std::string status_message, msg;
  Json data;
  reader.Int("StatusCode", &status_code);
  reader.Str("StatusMessage", &status_message);
  reader.Int("code", &code);
  reader.Any("data", &data);
  reader.Str("msg", &msg);
  if (reader.err()) {
    ConsoleError("parse response error.%v", reader.err());
    return;
  }
  if (code != 0) ConsoleError("push to feishu response error.%s", resp.body);
}

}  // namespace vardel::logs
