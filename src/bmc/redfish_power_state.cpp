#include "bmc/redfish_power_state.h"

#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"
#include "bmc/redfish_health_decode.h"

namespace vardel::bmc {

namespace {

// Follows nlohmann's SAX events through the root object's "PowerState" and "Status" and
// stops once both are read. Anything this reader does not take as a plain answer before the
// power state (a parse error, a bound passed, a root that is not an object) hands the
// answer to the full decoder, so that such answers keep their errors and repairs as before.
class PowerStateReader {
 public:
  enum class Outcome { kDocumentEnded, kFound, kDecodeWhole };

  bool null() { return scalar(nullptr); }
  bool boolean(bool /*value*/) { return scalar(nullptr); }
  bool number_integer(Json::number_integer_t /*value*/) { return scalar(nullptr); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return scalar(nullptr); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) {
    return scalar(nullptr);
  }
  bool string(Json::string_t& value) { return scalar(&value); }
  bool binary(Json::binary_t& /*value*/) { return stop(); }
  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (frames_.size() == 1) {
      next_ = Next::kNone;
      if (!power_found_ && name == "PowerState") next_ = Next::kPower;
      if (!status_seen_ && name == "Status") next_ = Next::kStatus;
      return true;
    }
    Frame& top = frames_.back();
    top.key = Key::kOther;
    switch (top.role) {
      case Role::kStatus:
        if (name == "Health") top.key = Key::kHealth;
        if (name == "HealthRollup") top.key = Key::kRollup;
        if (name == "Conditions") top.key = Key::kConditions;
        break;
      case Role::kCondition:
        if (name == "MessageId") top.key = Key::kMessageId;
        if (name == "Severity") top.key = Key::kSeverity;
        if (name == "Message") top.key = Key::kMessage;
        if (name == "OriginOfCondition") top.key = Key::kOrigin;
        break;
      case Role::kOrigin:
        if (name == "@odata.id") top.key = Key::kLink;
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const std::exception& /*error*/) {
    return stop();
  }

  Outcome outcome() const { return outcome_; }
  // Whether the stream ended at something it does not take before the status was read
  // (the full decoder may still read it: it repairs what the stream stops at).
  bool statusCutShort() const { return cut_short_ && !status_done_; }
  std::string& found() { return found_; }
  // The status, when the whole of it was read.
  std::optional<StatusHealth> status() {
    if (!status_done_) return std::nullopt;
    return std::move(status_);
  }

 private:
  enum class Next { kNone, kPower, kStatus };
  enum class Role { kRoot, kStatus, kConditions, kCondition, kOrigin, kOther };
  enum class Key {
    kOther,
    kHealth,
    kRollup,
    kConditions,
    kMessageId,
    kSeverity,
    kMessage,
    kOrigin,
    kLink
  };
  struct Frame {
    Role role;
    Key key = Key::kOther;
  };

  bool counted() { return ++values_ <= kRedfishJsonLimits.max_values; }
  // The reading ends here: with the power state when it was read, else by the full decoder.
  bool stop() {
    outcome_ = power_found_ ? Outcome::kFound : Outcome::kDecodeWhole;
    cut_short_ = true;
    return false;
  }
  // Whether to read on once a member's value has been taken.
  bool goOn() {
    if (power_found_ && status_done_) {
      outcome_ = Outcome::kFound;
      return false;
    }
    return true;
  }
  void takePower(std::string* text) {
    power_found_ = true;
    outcome_ = Outcome::kFound;
    found_ = text != nullptr ? std::move(*text) : std::string(kPowerUnknown);
  }
  HealthCondition* condition() {
    if (frames_.back().role != Role::kCondition || !in_kept_condition_) return nullptr;
    return &status_->conditions.back();
  }
  bool scalar(std::string* text) {
    if (!counted() || frames_.empty()) return stop();
    if (frames_.size() == 1) {
      const Next next = std::exchange(next_, Next::kNone);
      if (next == Next::kPower) {
        takePower(text);
        return goOn();
      }
      if (next == Next::kStatus) {
        status_seen_ = true;
        status_done_ = true;  // not an object: no status
        return goOn();
      }
      return true;
    }
    if (text == nullptr) return true;
    const Frame& top = frames_.back();
    if (top.role == Role::kStatus && top.key == Key::kHealth) {
      status_->health = HealthLevelFrom(*text);
    } else if (top.role == Role::kStatus && top.key == Key::kRollup) {
      status_->rollup = HealthLevelFrom(*text);
    } else if (HealthCondition* c = condition()) {
      if (top.key == Key::kMessageId) c->message_id = CutText(*text, kMaxHealthWordBytes);
      if (top.key == Key::kSeverity) c->severity = HealthLevelFrom(*text);
      if (top.key == Key::kMessage) c->message = CutText(*text, kMaxHealthMessageBytes);
    } else if (top.role == Role::kOrigin && top.key == Key::kLink && in_kept_condition_) {
      status_->conditions.back().origin = CutText(*text, kMaxHealthWordBytes);
    }
    return true;
  }
  bool open(bool object) {
    if (!counted() || (frames_.empty() && !object)) return stop();
    if (frames_.size() >= kRedfishJsonLimits.max_depth) return stop();
    Role role = Role::kOther;
    if (frames_.empty()) {
      role = Role::kRoot;
    } else if (frames_.size() == 1) {
      const Next next = std::exchange(next_, Next::kNone);
      if (next == Next::kPower) takePower(nullptr);
      if (next == Next::kStatus) {
        status_seen_ = true;
        if (object) {
          role = Role::kStatus;
          status_.emplace();
        } else {
          status_done_ = true;
        }
      }
    } else {
      const Frame& top = frames_.back();
      if (top.role == Role::kStatus && top.key == Key::kConditions && !object) {
        role = Role::kConditions;
      } else if (top.role == Role::kConditions && object) {
        role = Role::kCondition;
        in_kept_condition_ = status_->conditions.size() < kMaxHealthConditions;
        if (in_kept_condition_) status_->conditions.emplace_back();
      } else if (top.role == Role::kCondition && top.key == Key::kOrigin && object) {
        role = Role::kOrigin;
      }
    }
    frames_.push_back(Frame{role});
    return true;
  }
  bool close() {
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::kCondition) in_kept_condition_ = false;
    if (role == Role::kStatus) status_done_ = true;
    if (frames_.size() == 1) return goOn();
    return true;
  }

  std::vector<Frame> frames_;
  size_t values_ = 0;
  Next next_ = Next::kNone;
  bool power_found_ = false;
  bool status_seen_ = false;
  bool status_done_ = false;
  bool in_kept_condition_ = false;
  bool cut_short_ = false;
  std::optional<StatusHealth> status_;
  Outcome outcome_ = Outcome::kDocumentEnded;
  std::string found_;
};

}  // namespace

Result<PowerReading> PowerReadingFromAnswer(const net::HttpResponse& response) {
  using Out = Result<PowerReading>;
  if (response.status == 200 && !response.body_err) {
    PowerStateReader reader;
    bool ended = false;
    try {
      ended = Json::sax_parse(response.body.begin(), response.body.end(), &reader);
    } catch (const std::exception&) {
      ended = false;
    }
    if (ended && reader.outcome() == PowerStateReader::Outcome::kDocumentEnded) {
      return Out{PowerReading{std::string(kPowerUnknown), reader.status()}, {}};
    }
    if (reader.outcome() == PowerStateReader::Outcome::kFound) {
      PowerReading out{std::move(reader.found()), reader.status()};
      if (reader.statusCutShort()) {
        // Bytes the stream stops at (Latin-1 in a name, say) after the power state: the
        // whole document, as repaired, for the status; none where it fails too.
        if (auto [system, err] = DecodeResponse(response); !err) out.status = StatusFrom(system);
      }
      return Out{std::move(out), {}};
    }
  }
  auto [system, err] = DecodeResponse(response);
  if (err) return Out{{}, err};
  PowerReading out;
  auto it = system.find("PowerState");
  out.state =
      it == system.end() || !it->is_string() ? std::string(kPowerUnknown) : it->get<std::string>();
  out.status = StatusFrom(system);
  return Out{std::move(out), {}};
}

Result<std::string> PowerStateFromAnswer(const net::HttpResponse& response) {
  auto [reading, err] = PowerReadingFromAnswer(response);
  if (err) return {"", err};
  return {std::move(reading.state), {}};
}

}  // namespace vardel::bmc
