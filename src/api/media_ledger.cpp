/*
 * Keeps the inserted media in a map by BMC address and slot, and mirrors it to a JSON file and a
 * gauge. A change to the map is made under one mutex and ends in publishLocked, which recounts the
 * gauge and rewrites the whole file before the lock goes, so the files follow the order of the
 * changes. Load must come before the first change, which would otherwise overwrite the earlier
 * run's file from a map without its entries. Logins sit in a second map under the same mutex and
 * are not written out.
 */
#include "api/media_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::api {

namespace {

OrderedJson ToJson(const HeldMedia& m) {
  OrderedJson j;
  j["address"] = m.address;
  j["manufacturer"] = m.manufacturer;
  j["slot"] = m.slot;
  j["image"] = m.image;
  if (!m.job.empty()) j["job"] = m.job;
  j["since"] = m.since;
  if (m.eject_due) j["eject_due"] = true;
  return j;
}

// A missing key or a value of another type gives "" instead of an exception from get, so one odd
// entry does not stop Load, which drops entries left without an address or slot.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> ReadBounded(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {"", Error(std::strerror(errno))};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int e = errno;
      ::close(fd);
      return {"", Error(std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a huge file costs at most the limit plus one buffer of memory;
    // a file of exactly kMaxMediaStateBytes still passes.
    if (out.size() > kMaxMediaStateBytes) {
      ::close(fd);
      return {"", NewError("larger than %d bytes", kMaxMediaStateBytes)};
    }
  }
  ::close(fd);
  return {std::move(out), Error()};
}

// Written whole beside the file, then renamed over it: a crash leaves the old or the new.
Error WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return NewError("open %s: %s", tmp, std::strerror(errno));
  // An older file of wider mode keeps its mode through O_TRUNC.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: if 4096 of 10000 bytes are taken, the next round goes
    // on at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return NewError("write %s: %s", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return NewError("write %s: %s", tmp, std::strerror(errno));
  }
  // Comes after the fsync: renaming first could, after a crash, leave the real name on a file
  // whose data never reached the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return NewError("rename %s: %s", path, std::strerror(e));
  }
  return Error();
}

}  // namespace

MediaLedger::MediaLedger(std::string path) : path_(std::move(path)) {}

Error MediaLedger::Load() {
  if (path_.empty()) return Error();
  struct stat st {};
  // Only a missing file ends quietly; other lstat errors go on to ReadBounded, whose open reports
  // them. lstat does not follow links, so a dangling link is reported there too and does not pass
  // for a missing file.
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return Error();
  auto [text, err] = ReadBounded(path_);
  if (err) return NewError("read %s: %v", path_, err);
  auto [doc, bad] = JsonParse(text);
  if (bad) return NewError("read %s: %v", path_, bad);
  if (!doc.is_object() || !doc.contains("media") || !doc["media"].is_array()) {
    return NewError("read %s: no \"media\" list", path_);
  }
  std::lock_guard lock(mu_);
  for (const Json& j : doc["media"]) {
    if (!j.is_object() || held_.size() >= kMaxHeldMedia) continue;
    HeldMedia m;
    m.address = Text(j, "address");
    m.manufacturer = Text(j, "manufacturer");
    m.slot = Text(j, "slot");
    m.image = Text(j, "image");
    m.job = Text(j, "job");
    if (auto it = j.find("since"); it != j.end() && it->is_number_integer()) {
      m.since = it->get<int64_t>();
    }
    auto due = j.find("eject_due");
    // An entry with a job becomes due whatever its stored flag says; one without a job keeps the
    // flag, and a missing flag means false.
    m.eject_due = (due != j.end() && due->is_boolean() && due->get<bool>()) || !m.job.empty();
    if (m.address.empty() || m.slot.empty()) continue;
    // The key is copied from m before the assignment moves m away. A later entry for the same
    // address and slot replaces the earlier one.
    held_[{m.address, m.slot}] = std::move(m);
  }
  // Saves the due marks set above at once.
  publishLocked();
  return Error();
}

Error MediaLedger::Add(HeldMedia media) {
  std::lock_guard lock(mu_);
  // Copied before media is moved into the map below.
  const auto key = std::make_pair(media.address, media.slot);
  // Replacing a slot already held does not grow the map, so it is allowed even at the limit: with
  // 1024 held, a new slot is refused and a known one is updated.
  if (!held_.contains(key) && held_.size() >= kMaxHeldMedia) {
    return NewError("more than %d virtual media slots held", kMaxHeldMedia);
  }
  held_[key] = std::move(media);
  publishLocked();
  return Error();
}

void MediaLedger::Remove(const std::string& address, const std::string& slot) {
  std::lock_guard lock(mu_);
  // Nothing erased means nothing changed, so the file write and its fsync are spared.
  if (held_.erase({address, slot}) == 0) return;
  publishLocked();
}

void MediaLedger::SetDue(const std::string& address, const std::string& slot, bool due) {
  std::lock_guard lock(mu_);
  auto it = held_.find({address, slot});
  if (it == held_.end() || it->second.eject_due == due) return;
  it->second.eject_due = due;
  publishLocked();
}

std::vector<HeldMedia> MediaLedger::EndJob(const std::string& sn) {
  std::vector<HeldMedia> out;
  // Media from API orders have an empty job, so an empty sn would match and mark all of them.
  if (sn.empty()) return out;
  std::lock_guard lock(mu_);
  for (auto& [key, m] : held_) {
    if (m.job != sn) continue;
    // Set before the copy, so the returned entries show eject_due as true. Slots that were due
    // already are returned as well.
    m.eject_due = true;
    out.push_back(m);
  }
  if (!out.empty()) publishLocked();
  return out;
}

std::vector<HeldMedia> MediaLedger::Held(const std::string& address) const {
  std::lock_guard lock(mu_);
  std::vector<HeldMedia> out;
  // Keys sort by address, then slot, and "" sorts before every other slot, so this starts at the
  // address's first entry and stops at the next address.
  for (auto it = held_.lower_bound({address, ""}); it != held_.end() && it->first.first == address;
       ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::vector<HeldMedia> MediaLedger::All() const {
  std::lock_guard lock(mu_);
  std::vector<HeldMedia> out;
  for (const auto& [key, m] : held_) out.push_back(m);
  return out;
}

std::vector<HeldMedia> MediaLedger::Due() const {
  std::lock_guard lock(mu_);
  std::vector<HeldMedia> out;
  for (const auto& [key, m] : held_) {
    if (m.eject_due) out.push_back(m);
  }
  return out;
}

void MediaLedger::SetLogin(const std::string& address, BmcLogin login) {
  std::lock_guard lock(mu_);
  // Bounded with the slots: a login is kept only while something may need it.
  if (logins_.size() >= kMaxHeldMedia && !logins_.contains(address)) logins_.erase(logins_.begin());
  logins_[address] = std::move(login);
}

// Gives nullopt for media loaded from an earlier run until SetLogin is called again for that BMC.
std::optional<BmcLogin> MediaLedger::Login(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = logins_.find(address);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

void MediaLedger::publishLocked() {
  size_t due = 0;
  for (const auto& [key, m] : held_) due += m.eject_due ? 1 : 0;
  // The two counts do not overlap: 5 held with 2 due are reported as 3 and 2. This precedes the
  // path check so that a memory-only ledger feeds the gauge too.
  metrics::Default().SetVirtualMediaHeld(held_.size() - due, due);
  if (path_.empty()) return;
  OrderedJson doc;
  doc["media"] = OrderedJson::array();
  for (const auto& [key, m] : held_) doc["media"].push_back(ToJson(m));
  // A failed write is logged; memory still holds the truth for this run.
  if (Error err = WriteAtomically(path_, JsonMarshal(doc, 2))) {
    logs::Errorf("Virtual media state not saved: %v", err);
  }
}

}  // namespace vardel::api
