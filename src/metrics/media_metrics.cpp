/*
 * Keeps two gauges for virtual media slots and a counter of failures by cause in the caller's
 * registry, and lets Metrics forward its two virtual-media calls to them; the members are
 * references into that registry, which must outlive them.
 */
#include "metrics/media_metrics.h"

#include <string>

#include "metrics/metrics.h"

namespace vardel::metrics {

namespace {

// A new cause has to be added here, or CountFailure counts it as "other".
constexpr std::string_view kCauses[] = {"image_unreachable", "slot_busy", "unsupported",
                                        "refused",           "not_kept",  "other"};

// The constructor calls this twice: registering the same name again returns the family already
// there, so both states land in one family.
prometheus::Family<prometheus::Gauge>& HeldFamily(prometheus::Registry& r) {
  return prometheus::BuildGauge()
      .Name("vardel_virtual_media_inserted_slots")
      .Help(
          "Virtual media slots holding media the agent inserted, by whether an eject is owed "
          "(eject_pending: it failed, or the order or job ended; retried).")
      .Register(r);
}

}  // namespace

MediaSeries::MediaSeries(prometheus::Registry& registry)
    : held_(HeldFamily(registry).Add({{"state", "held"}})),
      due_(HeldFamily(registry).Add({{"state", "eject_pending"}})),
      failures_(prometheus::BuildCounter()
                    .Name("vardel_virtual_media_failures_total")
                    .Help("Virtual media inserts and ejects that failed, by cause.")
                    .Register(registry)) {
  // Every cause starts at 0, so that increase() sees the first failure.
  for (std::string_view cause : kCauses) failures_.Add({{"cause", std::string(cause)}});
}

void MediaSeries::SetHeld(size_t held, size_t eject_due) {
  held_.Set(static_cast<double>(held));
  due_.Set(static_cast<double>(eject_due));
}

void MediaSeries::CountFailure(std::string_view cause) {
  bool known = false;
  for (std::string_view c : kCauses) known = known || c == cause;
  // Add returns the existing child for labels it has seen, so this raises a series the constructor
  // already made.
  failures_.Add({{"cause", std::string(known ? cause : "other")}}).Increment();
}

void Metrics::SetVirtualMediaHeld(size_t held, size_t eject_due) {
  media_->SetHeld(held, eject_due);
}
void Metrics::CountVirtualMediaFailure(std::string_view cause) { media_->CountFailure(cause); }

}  // namespace vardel::metrics
