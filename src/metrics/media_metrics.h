#pragma once

// The virtual-media series: slots holding media the agent inserted (by whether an eject is
// owed), and failed inserts and ejects by cause.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <cstddef>
#include <string_view>

namespace vardel::metrics {

class MediaSeries {
 public:
  explicit MediaSeries(prometheus::Registry& registry);
  void SetHeld(size_t held, size_t eject_due);
  // `cause` one of MediaCauseName's words; others count as "other".
  void CountFailure(std::string_view cause);

 private:
  prometheus::Gauge& held_;
  prometheus::Gauge& due_;
  prometheus::Family<prometheus::Counter>& failures_;
};

}  // namespace vardel::metrics
