/*
 * Finds a server's event logs and reads what they gained since the given marks, in coroutines that
 * await one GET at a time. DiscoverLogs walks from the system and its managers to their log
 * services and yields the path of each log with that of its entries. ReadLogEntries pages through
 * those entries with one LogReader per log and gathers the results in one report.
 * RedfishManager::readEventLog joins the two and keeps the discovered sources under system_mu_, so
 * a later read starts with the entries and repeats the discovery only when that fails.
 */
#include "bmc/redfish_event_log.h"

#include <set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "bmc/log_marks.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_links.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {

namespace {

// The first `max` bytes of a text, not cutting a UTF-8 character in two.
std::string Bounded(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string StringOf(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells an expanded member from a bare link: {"@odata.id": "..."} alone has no body, and one key
// outside the @odata. annotations is enough to count as one. Services then uses the member as
// listed and saves a GET.
bool HasBody(const Json& member) {
  // NOLINTNEXTLINE(readability-use-anyofallof): the keys are only seen through items()
  for (const auto& [key, value] : member.items()) {
    if (!key.starts_with("@odata.")) return true;
  }
  return false;
}

// "/Entries/42/?x=1" gives "42": the query goes first, or the trailing slash before it would not
// be seen. Without any slash rfind gives npos, npos + 1 wraps to 0, and the whole text comes back.
std::string LastSegment(std::string path) {
  path = path.substr(0, path.find('?'));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

std::optional<uint64_t> CountOf(const Json& collection) {
  auto it = collection.find("Members@odata.count");
  // A negative or fractional count is treated like a missing one.
  if (it == collection.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// One read of a server's logs: every GET counted.
struct LogRead {
  RedfishClient& client;
  bool expand;
  uint32_t requests = 0;

  Task<Result<Json>> Get(std::string path) {
    // Counted before the wait, so a GET that fails is in the total too.
    ++requests;
    co_return co_await GetResource(client, std::move(path));
  }

  // The log services of the collection at `path`, their bodies read where not listed.
  Task<Error> Services(std::string path, std::vector<std::pair<std::string, Json>>* out) {
    Result<Json> page{Json::object(), {}};
    // Expansion can deliver all the bodies in one GET. If that request fails for whatever reason,
    // the plain path is asked next, and its error is the one reported.
    if (expand) {
      page = co_await Get(path + (path.find('?') == std::string::npos ? "?" : "&") + kExpandQuery);
    }
    if (!expand || page.err) page = co_await Get(path);
    if (page.err) co_return std::move(page.err);
    size_t taken = 0;
    for (const Json* member : CollectionMembers(page.value)) {
      // Members without a link use up the cap too, since taken is raised before the link is looked
      // at. Reaching the cap ends the walk without an error.
      if (taken++ == kMaxLogServices) break;
      const std::string link = MapGetGeneric(*member, "@odata.id");
      if (link.empty()) continue;
      auto [target, err] = ResolveLink(client.Address, link);
      if (err) co_return err;
      if (HasBody(*member)) {
        out->emplace_back(target, *member);
        continue;
      }
      Result<Json> body = co_await Get(target);
      // One unreadable service fails the whole collection; DiscoverLogs then returns the error
      // instead of a partial list of logs.
      if (body.err) co_return std::move(body.err);
      out->emplace_back(target, std::move(body.value));
    }
    co_return Error();
  }

  // The entries of one log, to its last page or, newest first, to the marked one.
  Task<Result<LogAdvance>> Entries(std::string path, std::optional<LogMark> mark) {
    using Out = Result<LogAdvance>;
    LogReader reader(std::move(mark));
    // Holds the first page from the start, so a next link that leads straight back to it is caught
    // as well.
    std::set<std::string> seen = {path};
    std::optional<uint64_t> count;
    size_t listed = 0;
    Result<Json> page = co_await Get(path);
    for (size_t pages = 1;; ++pages) {
      if (page.err) co_return Out{{}, std::move(page.err)};
      // Later pages do not change the count; the first page's value is what reader.Finish gets.
      if (pages == 1) count = CountOf(page.value);
      for (const Json* member : CollectionMembers(page.value)) {
        // The comparison uses the value before the increment: 65536 entries pass and the next one
        // fails the read. Entries that LogEntryFrom turns down count as well.
        if (listed++ == kMaxLogEntriesListed) {
          co_return Out{{},
                        Error::Of(ErrorKind::kDecode, Sprintf("the log at %s lists more than %d "
                                                              "entries",
                                                              path, kMaxLogEntriesListed))};
        }
        if (std::optional<LogEntry> entry = LogEntryFrom(*member)) reader.Add(std::move(*entry));
      }
      // Asked once a page's entries have all been added, so a log listed newest first can end here
      // without fetching its older pages.
      if (reader.SeenAllNew()) break;
      const std::string next = MapGetGeneric(page.value, "Members@odata.nextLink");
      if (next.empty()) break;
      auto [next_path, next_err] = ResolveLink(client.Address, next);
      if (next_err) co_return Out{{}, next_err};
      // insert reports false for a page already visited. Without this check a cycle of links would
      // fetch the same pages again until a cap was hit.
      if (!seen.insert(next_path).second) {
        co_return Out{
            {},
            Error::Of(ErrorKind::kDecode,
                      Sprintf("the log at %s links back to its page %s", path, next_path))};
      }
      // Checked only when a further page is known to exist, so a log of exactly 256 pages is read
      // in full.
      if (pages == kMaxLogPages) {
        co_return Out{{},
                      Error::Of(ErrorKind::kDecode, Sprintf("the log at %s has more than %d "
                                                            "pages",
                                                            path, kMaxLogPages))};
      }
      page = co_await Get(next_path);
    }
    co_return Out{reader.Finish(count), {}};
  }
};

}  // namespace

bool ReadsLogService(const Json& service) {
  if (!service.is_object()) return false;
  // Only a boolean false switches a service off; a missing or null ServiceEnabled leaves it on.
  if (auto it = service.find("ServiceEnabled");
      it != service.end() && it->is_boolean() && !it->get<bool>()) {
    return false;
  }
  auto type = service.find("LogEntryType");
  if (type == service.end() || type->is_null()) return true;
  const std::string word = WordOf(service, "LogEntryType");
  return word == "SEL" || word == "Event" || word == "Multiple";
}

std::optional<LogEntry> LogEntryFrom(const Json& member) {
  if (!member.is_object()) return std::nullopt;
  // A missing or null EntryType lets the entry through, as a missing LogEntryType does for a
  // service.
  if (auto type = member.find("EntryType"); type != member.end() && !type->is_null()) {
    const std::string word = WordOf(member, "EntryType");
    if (word != "SEL" && word != "Event") return std::nullopt;
  }
  LogEntry e;
  e.id = StringOf(member, "Id");
  if (e.id.empty()) e.id = LastSegment(StringOf(member, "@odata.id"));
  // An id too long to be one cannot mark where the log was read to.
  if (e.id.empty() || e.id.size() > kMaxLogIdBytes) return std::nullopt;
  e.created = Bounded(StringOf(member, "Created"), kMaxLogIdBytes);
  e.severity = HealthLevelFrom(WordOf(member, "Severity"));
  e.message_id = Bounded(StringOf(member, "MessageId"), kMaxLogIdBytes);
  e.message = Bounded(StringOf(member, "Message"), kMaxLogMessageBytes);
  return e;
}

Task<Result<std::vector<LogSource>>> DiscoverLogs(RedfishClient& client, ServiceSystem system,
                                                  uint32_t* requests) {
  using Out = Result<std::vector<LogSource>>;
  LogRead read{client, system.expand};
  // Each co_return below passes through here exactly once, so the caller's total includes the GETs
  // of a failed discovery and none is added twice.
  auto counted = [&](Out out) {
    *requests += read.requests;
    return out;
  };
  Result<Json> body = co_await read.Get(system.path);
  if (body.err) co_return counted(Out{{}, std::move(body.err)});

  // The collections: the system's own, then each manager's.
  std::vector<std::string> collections;
  if (std::string link = LinkOf(body.value, "LogServices"); !link.empty()) {
    auto [path, err] = ResolveLink(client.Address, link);
    if (err) co_return counted(Out{{}, err});
    collections.push_back(path);
  }
  // Points into body.value, which therefore must not be moved or changed until the loop over the
  // managers has ended.
  const Json* managers = nullptr;
  if (auto links = body.value.find("Links"); links != body.value.end() && links->is_object()) {
    if (auto by = links->find("ManagedBy"); by != links->end() && by->is_array()) managers = &*by;
  }
  for (size_t i = 0; managers != nullptr && i < managers->size() && i < kMaxLogManagers; ++i) {
    const std::string link = MapGetGeneric((*managers)[i], "@odata.id");
    if (link.empty()) continue;
    auto [path, err] = ResolveLink(client.Address, link);
    if (err) co_return counted(Out{{}, err});
    Result<Json> manager = co_await read.Get(path);
    if (manager.err) co_return counted(Out{{}, std::move(manager.err)});
    if (std::string logs = LinkOf(manager.value, "LogServices"); !logs.empty()) {
      auto [logs_path, logs_err] = ResolveLink(client.Address, logs);
      if (logs_err) co_return counted(Out{{}, logs_err});
      collections.push_back(logs_path);
    }
  }

  std::vector<LogSource> sources;
  std::set<std::string> seen;
  for (const std::string& collection : collections) {
    std::vector<std::pair<std::string, Json>> services;
    if (Error e = co_await read.Services(collection, &services)) {
      co_return counted(Out{{}, std::move(e)});
    }
    for (const auto& [path, service] : services) {
      // The system and a manager may lead to the same log service; its resolved path is taken
      // once, at its first appearance. Otherwise its entries would be read and reported twice.
      if (!ReadsLogService(service) || !seen.insert(path).second) continue;
      const std::string entries = LinkOf(service, "Entries");
      if (entries.empty()) continue;
      auto [entries_path, err] = ResolveLink(client.Address, entries);
      if (err) co_return counted(Out{{}, err});
      sources.push_back({path, entries_path});
    }
  }
  co_return counted(Out{std::move(sources), {}});
}

Task<Result<EventLogReport>> ReadLogEntries(RedfishClient& client, std::vector<LogSource> sources,
                                            LogWatermarks marks) {
  using Out = Result<EventLogReport>;
  // Entries never looks at expand, so the value given here has no effect on the read.
  LogRead read{client, false};
  EventLogReport report;
  for (const LogSource& source : sources) {
    std::optional<LogMark> mark;
    if (auto it = marks.find(source.log); it != marks.end()) mark = it->second;
    Result<LogAdvance> advance = co_await read.Entries(source.entries, std::move(mark));
    if (advance.err) {
      EventLogReport failed;  // nothing of a read that failed counts, but its requests
      failed.requests = read.requests;
      co_return Out{std::move(failed), std::move(advance.err)};
    }
    AddToReport(std::move(advance.value), source.log, &report);
  }
  FinishReport(&report);
  report.requests = read.requests;
  co_return Out{std::move(report), {}};
}

Task<Result<EventLogReport>> ReadEventLogs(RedfishClient& client, ServiceSystem system,
                                           LogWatermarks marks) {
  uint32_t requests = 0;
  Result<std::vector<LogSource>> sources = co_await DiscoverLogs(client, system, &requests);
  if (sources.err) co_return Result<EventLogReport>{{}, std::move(sources.err)};
  Result<EventLogReport> read =
      co_await ReadLogEntries(client, std::move(sources.value), std::move(marks));
  // Added on failure too, since a failed ReadLogEntries still fills in its own requests.
  read.value.requests += requests;
  co_return read;
}

Task<Result<EventLogReport>> RedfishManager::readEventLog(LogWatermarks marks) {
  using Out = Result<EventLogReport>;
  auto [system, err] = co_await chosenSystem();
  if (err) co_return Out{{}, err};
  std::optional<std::vector<LogSource>> known;
  {
    // The sources are copied out and the lock released before the next co_await. A std::mutex must
    // be unlocked by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(system_mu_);
    known = log_sources_;
  }
  uint32_t requests = 0;
  if (known) {
    // The logs found before: only their entries. A BMC that moved them (a firmware
    // update) answers an error, and they are looked for again.
    Out read = co_await ReadLogEntries(*client_, *known, marks);
    if (!read.err) co_return read;
    // The failed attempt stays in the bill: 3 GETs there, 5 for the discovery and 4 for the second
    // read are reported as 12.
    requests = read.value.requests;
  }
  Result<std::vector<LogSource>> found = co_await DiscoverLogs(*client_, system, &requests);
  if (found.err) co_return Out{{}, std::move(found.err)};
  {
    std::lock_guard lock(system_mu_);
    // Copied, because the read below moves found.value away. The new list is kept even if that
    // read fails, so the next call tries it first.
    log_sources_ = found.value;
  }
  // The first attempt was given a copy of marks, so they are still whole here and can be moved.
  Out read = co_await ReadLogEntries(*client_, std::move(found.value), std::move(marks));
  read.value.requests += requests;
  co_return read;
}

void RedfishManager::CollectEventLogAsync(LogWatermarks marks, EventLogDone done) {
  // The coroutine uses the manager's members after its waits, so the manager has to outlive it.
  // lock() gives a shared pointer to it, or null when no shared_ptr owns it.
  Spawn(readEventLog(std::move(marks)), std::move(done), weak_from_this().lock());
}

}  // namespace vardel::bmc
