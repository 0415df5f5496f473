/*
 * Gives each order a ticket in its BMC's line, where the front ticket holds the turn. Take finds
 * the key, checks the bounds, adds a ticket and blocks until it is in front; the Turn it returns
 * hands the ticket back when released or destroyed. Finished orders and those that gave up both
 * leave through leaveLocked, which drops empty lines, so the number of lines is the number of
 * turns held. At shutdown Stop comes before WaitIdle, since new orders could otherwise keep the
 * lines from emptying.
 */
#include "api/order_queue.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace vardel::api {

namespace {

std::string DurationText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  // 30000 gives "30s", 1500 gives "1500ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

namespace {

// "host" or "[v6]", and ":port" unless it is a default one.
std::string KeyOf(const std::string& host, bool numeric, const net::PeerAddress& peer) {
  // Brackets keep an IPv6 address apart from its port: "::1" with port 8443 would otherwise read
  // "::1:8443", which is itself an address.
  std::string key = numeric && host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = !peer.port_written || peer.port == 443 || peer.port == 623 ||
                            (peer.scheme == "http" && peer.port == 80);
  if (!default_port) key.append(":").append(std::to_string(peer.port));
  return key;
}

Error Refused(std::string message) { return Error::Of(ErrorKind::kRefused, std::move(message)); }

}  // namespace

std::string OrderKey(std::string_view address) {
  net::PeerAddress peer = net::ParsePeer(address);
  return KeyOf(peer.host, peer.numeric, peer);
}

OrderLimits OrderLimits::ForPool(size_t handler_threads) {
  OrderLimits limits;
  // A pool of 32 gives 16 threads for orders, 8 of them for waiting. A pool of 1 gives 1 and 0, so
  // a second order is refused at once.
  limits.max_threads = std::max<size_t>(handler_threads / 2, 1);
  limits.max_waiting = limits.max_threads / 2;
  return limits;
}

void OrderQueue::SetLimits(OrderLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

std::string OrderQueue::resolvedKey(const std::string& address) const {
  net::PeerAddress peer = net::ParsePeer(address);
  if (peer.numeric || !resolver_ || peer.host.empty()) return KeyOf(peer.host, peer.numeric, peer);
  // Resolved once per order: its key is the address the name has now. A name that does not
  // resolve queues under itself (its order fails at the BMC, as it would have).
  auto [ip, err] = resolver_(peer.host, kResolveTimeout);
  // A resolved name is keyed as numeric, so it shares a line with orders that give the address
  // itself.
  return err ? KeyOf(peer.host, false, peer) : KeyOf(ip, true, peer);
}

OrderQueue::Turn& OrderQueue::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The turn held so far is given back first, or its line would stay blocked. Clearing
    // other.queue_ then leaves one owner of the ticket.
    Release();
    queue_ = std::exchange(other.queue_, nullptr);
    key_ = std::move(other.key_);
    ticket_ = other.ticket_;
  }
  return *this;
}

void OrderQueue::Turn::Release() {
  if (queue_ == nullptr) return;
  // queue_ is cleared first, so a second Release or the destructor does nothing. The queue must
  // outlive its turns.
  std::exchange(queue_, nullptr)->release(key_, ticket_);
}

Result<OrderQueue::Turn> OrderQueue::Take(const std::string& address,
                                          std::chrono::milliseconds wait) {
  // Done before locking, as a slow lookup would hold up the orders for all BMCs. Its time does not
  // count towards wait.
  std::string key = resolvedKey(address);
  std::unique_lock lock(mu_);
  if (stopping_) return {Turn(), Refused(std::string(kStopping))};
  auto found = lines_.find(key);
  const size_t ahead = found == lines_.end() ? 0 : found->second.tickets.size();
  // ahead includes the running order. With a bound of 8, an order finding 8 ahead becomes the
  // eighth waiting; one finding 9 is refused and told that 8 are waiting.
  if (ahead > limits_.max_waiting_per_bmc) {
    return {Turn(), Refused(Sprintf("BMC %s is busy with another order and %d more are waiting",
                                    address, static_cast<int64_t>(ahead - 1)))};
  }
  // Each line has one order running; the rest of what is held waits.
  const size_t waiting = held_ - lines_.size();
  // The waiting bound applies only to an order that would have to wait; one for an idle BMC needs
  // just a free place under max_threads.
  if (held_ >= limits_.max_threads || (ahead > 0 && waiting >= limits_.max_waiting)) {
    return {Turn(), Refused(Sprintf("BMC %s is not asked: %d orders to BMCs are running or "
                                    "waiting, as many as the agent takes at once",
                                    address, static_cast<int64_t>(held_)))};
  }
  // The reference stays valid through the wait: map nodes do not move, and a line is erased only
  // once it has no tickets, while this one is in it.
  Line& line = lines_[key];
  const uint64_t ticket = ++next_ticket_;
  line.tickets.push_back(ticket);
  ++held_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool first = line.cv.wait_until(
      lock, deadline, [&] { return stopping_ || line.tickets.front() == ticket; });
  if (first && !stopping_) return {Turn(this, std::move(key), ticket), Error()};
  // Stopping, or waited too long: this order leaves its line unsent.
  const bool stopping = stopping_;
  // May erase the line, so line must not be used from here on.
  leaveLocked(key, ticket);
  lock.unlock();
  if (stopping) return {Turn(), Refused(std::string(kStopping))};
  return {Turn(), Refused(Sprintf("BMC %s is busy with another order; gave up after waiting %s",
                                  address, DurationText(wait)))};
}

void OrderQueue::release(const std::string& key, uint64_t ticket) {
  std::lock_guard lock(mu_);
  leaveLocked(key, ticket);
}

void OrderQueue::leaveLocked(const std::string& key, uint64_t ticket) {
  auto it = lines_.find(key);
  if (it == lines_.end()) return;
  Line& line = it->second;
  auto pos = std::find(line.tickets.begin(), line.tickets.end(), ticket);
  if (pos == line.tickets.end()) return;
  const bool had_turn = pos == line.tickets.begin();
  line.tickets.erase(pos);
  --held_;
  if (line.tickets.empty()) {
    lines_.erase(it);
    if (lines_.empty()) idle_cv_.notify_all();
  } else if (had_turn) {
    // All are woken because the waiters share one condition variable and each checks for its own
    // ticket; notify_one could wake the wrong one and leave the next in turn asleep. A ticket
    // leaving from further back changes no turn, so it wakes nobody.
    line.cv.notify_all();
  }
}

size_t OrderQueue::Waiting() {
  std::lock_guard lock(mu_);
  return held_ - lines_.size();
}

void OrderQueue::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [key, line] : lines_) line.cv.notify_all();
}

bool OrderQueue::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  idle_cv_.wait_until(lock, deadline, [this] { return lines_.empty() || cut_; });
  // Checked afresh, so a wait ended by Cut or the deadline gives false while an order still runs.
  return lines_.empty();
}

void OrderQueue::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  idle_cv_.notify_all();
}

}  // namespace vardel::api
