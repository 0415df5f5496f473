// Router, request and response helpers of the HTTP server core. The socket side lives in
// http_server_io.cpp, which is the only part that needs Asio and Beast.

#include "net/http_server.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>

#include "base/ascii.h"

namespace vardel::net {

namespace {

// Registration fills a table that maps "METHOD path" to a position in a route list, and serving
// only reads it. A request may pass CheckHead first; DispatchOnIoThread, told so by
// `head_checked`, then skips the middlewares and either runs the handler or returns it as work,
// which FinishOnPool runs. Dispatch does the last two in one call. Middlewares, handlers and
// deferred work run inside Recover, so a throw becomes a 500 answer. Path and query decoding share
// one percent-decoder.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' becomes a space only in query components. Malformed escapes are
// kept as they are, as lenient query parsers do.
std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist: in "a%4" the '%' is at 1 and 1 + 2 is not below 3, so it is copied
    // as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape, so decoded text is not decoded
        // again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    // An encoded plus ("%2B") took the branch above, so it stays a '+' even in a query.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Calls `fn(key, value)` for each "key=value" pair of a raw query, both decoded; stops when
// `fn` returns true.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The pair is cut off before anything is decoded, so an encoded '&' or '=' stays inside its
    // key or value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while a bare "a" gives an empty
    // value.
    size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    if (fn(key, value)) return;
  }
}

// Joins with one slash at the seam: "/api/" and "users" give "/api/users". Only the prefix loses
// trailing slashes, so "/users/" and "/users" remain different routes. Two empty parts give "/".
std::string JoinPath(std::string_view prefix, std::string_view subpath) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!subpath.empty() && subpath.front() != '/') out.push_back('/');
  out.append(subpath);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::string DecodeRequestPath(std::string_view raw_path, bool* ok) {
  *ok = true;
  // The whole path is checked before any of it is decoded, so a malformed escape returns the raw
  // text and never a half-decoded one.
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    if (i + 2 >= raw_path.size() || HexValue(raw_path[i + 1]) < 0 ||
        HexValue(raw_path[i + 2]) < 0) {
      *ok = false;
      return std::string(raw_path);
    }
  }
  return Unescape(raw_path, false);
}

std::string ServerRequest::Header(std::string_view name) const {
  // The lookup relies on the map's keys being canonical already; only the name asked for is
  // converted here.
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string ServerRequest::QueryValue(std::string_view name) const {
  std::string found;
  ForEachQueryPair(query, [&](const std::string& key, const std::string& value) {
    if (key != name) return false;
    found = value;
    return true;
  });
  return found;
}

// Tells a parameter that is present but empty ("?x" or "?x=") from an absent one; QueryValue
// returns "" for both.
bool ServerRequest::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(query, [&](const std::string& key, const std::string&) {
    found = key == name;
    return found;
  });
  return found;
}

void ServerResponse::SetHeader(std::string_view name, std::string value) {
  // Every entry of that name goes, in whatever letter case, and the new one is added at the end,
  // so replacing a header can change its place in the written order.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string ServerResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

void ServerResponse::SetJson(int status_code, std::string json_body) {
  status = status_code;
  SetHeader("Content-Type", "application/json; charset=utf-8");
  body = std::move(json_body);
}

void ServerResponse::SetText(int status_code, std::string text) {
  status = status_code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  body = std::move(text);
}

// ---- Router ----

struct Router::Table {
  struct Route {
    std::string method;
    std::string path;
    std::vector<Middleware> chain;
    Handler handler;
    RunOn run_on;
  };
  std::vector<Route> routes;
  // Holds positions, not pointers, so the entries stay valid when `routes` grows and reallocates.
  std::map<std::string, size_t, std::less<>> index;  // "METHOD path" -> routes[i]
  Handler not_found;
};

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;

Router& Router::Handle(std::string_view method, std::string_view path, Handler handler,
                       RunOn run_on) {
  Add(method, JoinPath("", path), {}, std::move(handler), run_on);
  return *this;
}

RouteGroup Router::Group(std::string_view prefix, Middleware middleware) {
  std::vector<Middleware> chain;
  if (middleware) chain.push_back(std::move(middleware));
  return RouteGroup(this, JoinPath("", prefix), std::move(chain));
}

Router& Router::SetNotFound(Handler handler) {
  table_->not_found = std::move(handler);
  return *this;
}

void Router::Add(std::string_view method, std::string path, std::vector<Middleware> chain,
                 Handler handler, RunOn run_on) {
  // The key has to be built before `path` is moved into the route below.
  std::string key = std::string(method) + " " + path;
  Table::Route route{std::string(method), std::move(path), std::move(chain), std::move(handler),
                     run_on};
  auto it = table_->index.find(key);
  if (it != table_->index.end()) {
    // A replacement takes over chain, handler and `run_on` together and keeps the old position, so
    // the index and the order of Routes() do not change.
    table_->routes[it->second] = std::move(route);
    return;
  }
  // The size before the push is the position the new route is about to get.
  table_->index.emplace(std::move(key), table_->routes.size());
  table_->routes.push_back(std::move(route));
}

namespace {

// Runs `fn`; a throw is answered 500 (whatever was written is dropped) and reported on
// standard error, and the server goes on.
template <class Fn>
void Recover(const ServerRequest& request, ServerResponse& response, Fn fn) {
  std::string failure;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  std::fprintf(stderr, "[Recovery] handler of %s %s failed: %s\n", request.method.c_str(),
               request.path.c_str(), failure.c_str());
  std::fflush(stderr);
  // A fresh response also clears `takeover` and `continue_on_pool`, so a failed handler neither
  // hands the connection over nor leaves work behind.
  response = ServerResponse();
  response.SetText(500, "500 Internal Server Error");
}

// What a handler left for the pool, taken out of the response.
Router::PoolWork TakeContinuation(ServerResponse& response) {
  if (!response.continue_on_pool) return nullptr;
  // The exchange empties the field as it takes the function. The loop in FinishOnPool ends only
  // because of this: it goes round again only if the work just run set a new continuation.
  return [rest = std::exchange(response.continue_on_pool, nullptr)](const ServerRequest&,
                                                                    ServerResponse& r) { rest(r); };
}

}  // namespace

void Router::Dispatch(const ServerRequest& request, ServerResponse& response) const {
  if (PoolWork work = DispatchOnIoThread(request, response)) {
    FinishOnPool(work, request, response);
  }
}

Router::HeadCheck Router::CheckHead(const ServerRequest& request, ServerResponse& response) const {
  HeadCheck check;
  auto it = table_->index.find(request.method + " " + request.path);
  if (it == table_->index.end()) {
    if (!table_->not_found) {
      response.SetText(404, std::string(kNotFoundBody));
      check.answered = true;
    }
    // With a not-found handler set, nothing is answered yet and all three flags stay false;
    // DispatchOnIoThread returns that handler later.
    return check;
  }
  const Table::Route& route = table_->routes[it->second];
  // A route without middlewares goes on, but is not marked authenticated, since nothing has
  // vouched for the request.
  if (route.chain.empty()) return check;
  // Becomes true only after the last middleware agreed. A refusal and a throw both leave it false,
  // so a failing check counts as refused, with the 500 from Recover as its answer.
  bool passed = false;
  Recover(request, response, [&] {
    for (const Middleware& middleware : route.chain) {
      if (!middleware(request, response)) return;
    }
    passed = true;
  });
  check.answered = check.refused = !passed;
  check.authenticated = passed;
  return check;
}

Router::PoolWork Router::DispatchOnIoThread(const ServerRequest& request, ServerResponse& response,
                                            bool head_checked) const {
  std::string key = request.method + " " + request.path;
  auto it = table_->index.find(key);
  if (it == table_->index.end()) {
    if (!table_->not_found) {
      response.SetText(404, std::string(kNotFoundBody));
      return nullptr;
    }
    // No middleware runs for an unknown path; the handler is left for the pool.
    return table_->not_found;
  }
  const Table::Route& route = table_->routes[it->second];
  // Stays empty when a middleware stops the request, the route has no handler or something throws;
  // the caller then takes the response as complete.
  PoolWork rest;
  Recover(request, response, [&] {
    if (!head_checked) {
      for (const Middleware& middleware : route.chain) {
        if (!middleware(request, response)) return;
      }
    }
    if (!route.handler) return;
    if (route.run_on == RunOn::kPool) {
      // The handler is copied out, not run: it may block, and this is the I/O thread.
      rest = route.handler;
      return;
    }
    route.handler(request, response);
    // Reached only if the handler returned normally, so a continuation set before a throw is not
    // run.
    rest = TakeContinuation(response);
  });
  return rest;
}

void Router::FinishOnPool(const PoolWork& work, const ServerRequest& request,
                          ServerResponse& response) {
  // One recovery covers the work and all it defers: a throw in a later step also discards what the
  // earlier ones wrote.
  Recover(request, response, [&] {
    work(request, response);
    // A pool handler that defers runs its rest here, on the same thread.
    while (PoolWork rest = TakeContinuation(response)) rest(request, response);
  });
}

std::vector<std::string> Router::Routes() const {
  std::vector<std::string> out;
  out.reserve(table_->routes.size());
  for (const auto& route : table_->routes) out.push_back(route.method + " " + route.path);
  return out;
}

RouteGroup::RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares)
    : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

// Affects only routes and subgroups made afterwards, because Handle and Group copy the list as it
// is at that moment. An empty middleware is ignored.
RouteGroup& RouteGroup::Use(Middleware middleware) {
  if (middleware) middlewares_.push_back(std::move(middleware));
  return *this;
}

RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view subpath, Handler handler,
                               RunOn run_on) {
  router_->Add(method, JoinPath(prefix_, subpath), middlewares_, std::move(handler), run_on);
  return *this;
}

RouteGroup RouteGroup::Group(std::string_view subprefix, Middleware middleware) {
  // The subgroup starts from a copy, so its own middlewares run after the inherited ones and later
  // changes to either group do not reach the other.
  std::vector<Middleware> chain = middlewares_;
  if (middleware) chain.push_back(std::move(middleware));
  return RouteGroup(router_, JoinPath(prefix_, subprefix), std::move(chain));
}

}  // namespace vardel::net
