// A Redfish log's pages through the driver's reading of them: each NUL-separated body is a
// page of LogEntry members (or a LogService), read into the watermark of a log read before.
// Whatever the pages hold, the entries kept stay within their bounds.

#include "bmc/redfish_event_log.h"

#include "base/json.h"
#include "bmc/log_marks.h"
#include "bmc/redfish_decode.h"
#include "bmc/redfish_manager.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel;
  using namespace vardel::bmc;
  LogReader reader(LogMark{"40", "2027-01-05T10:00:40Z", 40});
  for (const std::string& body : fuzz::SplitAtNul(fuzz::AsText(data, size))) {
    net::HttpResponse response;
    response.status = 200;
    response.body = body;
    auto [page, err] = DecodeResponse(response);
    if (err) continue;
    (void)ReadsLogService(page);
    for (const Json* member : CollectionMembers(page)) {
      if (std::optional<LogEntry> e = LogEntryFrom(*member)) {
        if (e->message.size() > kMaxLogMessageBytes || e->id.size() > kMaxLogIdBytes) {
          __builtin_trap();
        }
        reader.Add(std::move(*e));
      }
    }
  }
  LogAdvance advance = reader.Finish(std::nullopt);
  if (advance.new_entries.size() > kMaxLogEntriesPerSweep) __builtin_trap();
  return 0;
}
