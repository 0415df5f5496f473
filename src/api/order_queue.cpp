#include "api/order_queue.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"

namespace vardel::api {

namespace {

std::string DurationText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

std::string OrderKey(std::string_view address) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!address.empty() && space(address.front())) address.remove_prefix(1);
  while (!address.empty() && space(address.back())) address.remove_suffix(1);
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  std::string key(address);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A port follows the last colon of "host:port" or "[v6]:port"; a bare IPv6 address has
  // several colons and no port.
  const size_t colon = key.rfind(':');
  const bool bracketed = !key.empty() && key.front() == '[';
  const bool has_port = colon != std::string::npos &&
                        (bracketed ? colon > 0 && key[colon - 1] == ']' : key.find(':') == colon);
  if (has_port) {
    std::string_view port = std::string_view(key).substr(colon + 1);
    if (port == "443" || port == "623") key.resize(colon);
  }
  return key;
}

OrderQueue::Turn& OrderQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Release();
    queue_ = std::exchange(other.queue_, nullptr);
    key_ = std::move(other.key_);
    ticket_ = other.ticket_;
  }
  return *this;
}

void OrderQueue::Turn::Release() {
  if (queue_ == nullptr) return;
  std::exchange(queue_, nullptr)->release(key_, ticket_);
}

Result<OrderQueue::Turn> OrderQueue::Take(const std::string& address,
                                          std::chrono::milliseconds wait) {
  std::string key = OrderKey(address);
  std::unique_lock lock(mu_);
  Line& line = lines_[key];
  if (line.tickets.size() > max_waiting_) {
    return {Turn(), NewError("BMC %s is busy with another order and %d more are waiting", address,
                             static_cast<int64_t>(line.tickets.size() - 1))};
  }
  const uint64_t ticket = ++next_ticket_;
  line.tickets.push_back(ticket);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!line.cv.wait_until(lock, deadline, [&] { return line.tickets.front() == ticket; })) {
    // Not first, so the line keeps its running order and nobody else moves up.
    line.tickets.erase(std::find(line.tickets.begin(), line.tickets.end(), ticket));
    return {Turn(), NewError("BMC %s is busy with another order; gave up after waiting %s", address,
                             DurationText(wait))};
  }
  return {Turn(this, std::move(key), ticket), Error()};
}

void OrderQueue::release(const std::string& key, uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  if (it == lines_.end()) return;
  Line& line = it->second;
  if (line.tickets.empty() || line.tickets.front() != ticket) return;
  line.tickets.pop_front();
  if (line.tickets.empty()) {
    lines_.erase(it);
  } else {
    line.cv.notify_all();
  }
}

}  // namespace vardel::api
