/*
 * Tracks the virtual media the agent inserted until they are ejected. Remember adds an entry to
 * the ledger, a successful Eject removes it and a failed one marks it due. JobEnded and the retry
 * task's RetryDue both go through ejectOwed, which groups entries by BMC, finds a login and calls
 * Eject, inside the BMC's turn when a runner is set. The ledger is the shared state: after
 * changing it, methods call kick, which decides from its content whether the retry task has work.
 */
#include "api/media_keeper.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "base/format.h"
#include "logs/logs.h"
#include "metrics/metrics.h"

namespace vardel::api {

// `retry_` is declared last, so the members its callback uses are built before it and destroyed
// after it. Keep that order when adding members.
MediaKeeper::MediaKeeper(std::shared_ptr<MediaLedger> ledger, DriverFactory factory,
                         LoginLookup managed, WaitClock& clock, std::chrono::milliseconds pause,
                         std::chrono::seconds job_limit)
    : ledger_(std::move(ledger)),
      factory_(std::move(factory)),
      managed_(std::move(managed)),
      job_limit_(job_limit),
      retry_(clock, pause, [this] { RetryDue(); }) {}

MediaKeeper::~MediaKeeper() { Stop(); }

void MediaKeeper::Start() { kick(); }

void MediaKeeper::Stop() { retry_.Stop(); }

// The task runs while an eject is owed, and while a job's media may outlive their limit.
void MediaKeeper::kick() {
  // Job entries count even when nothing is owed yet, because only RetryDue notices that they
  // passed the limit. An API order's entry counts only once it is due.
  const std::vector<HeldMedia> all = ledger_->All();
  retry_.SetPending(std::any_of(all.begin(), all.end(),
                                [](const HeldMedia& m) { return m.eject_due || !m.job.empty(); }));
}

namespace {
// Wall-clock time, because `since` may be compared after a restart, when a steady clock's readings
// need not be comparable.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Error MediaKeeper::Remember(const std::string& address, const BmcLogin& login,
                            const bmc::MediaSlot& slot, const std::string& image,
                            const std::string& job) {
  // Stored before the entry, so that a retry finding the entry also finds a login for it.
  ledger_->SetLogin(address, login);
  HeldMedia held;
  held.address = address;
  held.manufacturer = login.manufacturer;
  held.slot = slot.path;
  held.image = image;
  held.job = job;
  held.since = NowSeconds();
  // A failed Add is handed back to the caller, but the retry task is still brought up to date
  // first.
  Error err = ledger_->Add(std::move(held));
  kick();
  return err;
}

bmc::MediaResult MediaKeeper::Eject(bmc::BMCManager& driver, const std::string& address,
                                    const std::vector<std::string>& slot_paths) {
  bmc::MediaResult result = driver.EjectVirtualMedia(slot_paths);
  // What the agent holds for the BMC and this eject covered.
  std::vector<HeldMedia> covered;
  for (HeldMedia& m : ledger_->Held(address)) {
    if (slot_paths.empty() ||
        std::find(slot_paths.begin(), slot_paths.end(), m.slot) != slot_paths.end()) {
      covered.push_back(std::move(m));
    }
  }
  if (result.err) {
    metrics::Default().CountVirtualMediaFailure(bmc::MediaCauseName(result.cause));
    logs::Errorf("Eject virtual media of BMC %s got error: %v", address, result.err);
    // The driver reports one error for the whole call, so each covered slot is marked owed and
    // asked for again later.
    for (const HeldMedia& m : covered) ledger_->SetDue(address, m.slot, true);
  } else {
    for (const HeldMedia& m : covered) ledger_->Remove(address, m.slot);
  }
  kick();
  return result;
}

void MediaKeeper::JobEnded(const std::string& sn) {
  const std::vector<HeldMedia> owed = ledger_->EndJob(sn);
  if (owed.empty()) return;
  ejectOwed(owed);
  kick();
}

void MediaKeeper::RetryDue() {
  const int64_t now = NowSeconds();
  for (const HeldMedia& m : ledger_->All()) {
    // Skips API orders, entries already owed and jobs within the limit. With 43200 s, an entry
    // 43199 s old stays and one 43200 s old is ejected.
    if (m.job.empty() || m.eject_due || now - m.since < job_limit_.count()) continue;
    logs::Errorf("Virtual media of job %s on BMC %s held past %d s: ejecting", m.job, m.address,
                 static_cast<int64_t>(job_limit_.count()));
    ledger_->SetDue(m.address, m.slot, true);
  }
  // Read after the marking above, so media that just passed the limit are ejected in this same
  // pass.
  ejectOwed(ledger_->Due());
  kick();
}

void MediaKeeper::ejectOwed(const std::vector<HeldMedia>& owed) {
  std::map<std::string, std::vector<std::string>> by_bmc;
  // Grouping gives each BMC one driver, one turn and one eject call for all its slots.
  for (const HeldMedia& m : owed) by_bmc[m.address].push_back(m.slot);
  for (const auto& entry : by_bmc) {
    const std::string& address = entry.first;
    const std::vector<std::string>& slots = entry.second;
    std::optional<BmcLogin> login = ledger_->Login(address);
    // The login stored with the insert comes first; the lookup of managed BMCs is the fallback and
    // may itself be unset.
    if (!login && managed_) login = managed_(address);
    if (!login) {
      logs::Errorf("Eject virtual media of BMC %s: no credentials known for it, kept for later",
                   address);
      continue;
    }
    // Captures this iteration's locals by reference, so a runner must finish the work before it
    // returns and must not keep it.
    auto eject = [&] {
      bmc::BMCManagerPtr driver =
          factory_(address, login->username, login->password, login->manufacturer);
      // Leaves the ledger untouched, so the entries stay for a later pass.
      if (!driver) return;
      (void)Eject(*driver, address, slots);
      (void)driver->Close();
    };
    // Held through the whole eject, so the work must not call SetTurnRunner or ejectOwed: the
    // mutex is not recursive.
    std::lock_guard lock(turn_mu_);
    if (!turns_) {
      eject();
      continue;
    }
    if (Error busy = turns_(address, eject)) {
      logs::Infof("Eject virtual media of BMC %s kept for later: %v", address, busy);
    }
  }
}

void MediaKeeper::SetTurnRunner(TurnRunner runner) {
  std::lock_guard lock(turn_mu_);
  turns_ = std::move(runner);
}

std::string ImageForLog(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return EscapeForLog(url);
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return EscapeForLog(url);
  return EscapeForLog(url.substr(0, start) + "***" + url.substr(at));
}

}  // namespace vardel::api
