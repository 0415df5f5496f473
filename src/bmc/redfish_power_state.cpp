#include "bmc/redfish_power_state.h"

#include <cstddef>
#include <exception>
#include <string_view>

#include "bmc/bmc_manager.h"
#include "bmc/redfish_client.h"

namespace vardel::bmc {

namespace {

constexpr std::string_view kMember = "PowerState";

// Follows nlohmann's SAX events up to the root object's member. Anything this reader does not
// take as a plain answer (a parse error, a bound passed, a root that is not an object) hands
// the answer to the full decoder, so that such answers keep their errors and repairs as
// before.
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
  bool binary(Json::binary_t& /*value*/) { return decodeWhole(); }
  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    want_ = depth_ == 1 && name == kMember;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const std::exception& /*error*/) {
    return decodeWhole();
  }

  Outcome outcome() const { return outcome_; }
  std::string& found() { return found_; }

 private:
  bool counted() { return ++values_ <= kRedfishJsonLimits.max_values; }
  bool decodeWhole() {
    outcome_ = Outcome::kDecodeWhole;
    return false;
  }
  bool take(std::string* text) {
    outcome_ = Outcome::kFound;
    found_ = text != nullptr ? std::move(*text) : std::string(kPowerUnknown);
    return false;
  }
  bool scalar(std::string* text) {
    if (!counted() || depth_ == 0) return decodeWhole();
    return want_ ? take(text) : true;
  }
  bool open(bool object) {
    if (!counted() || (depth_ == 0 && !object)) return decodeWhole();
    if (want_) return take(nullptr);
    if (++depth_ > kRedfishJsonLimits.max_depth) return decodeWhole();
    return true;
  }
  bool close() {
    --depth_;
    want_ = false;
    return true;
  }

  size_t depth_ = 0;
  size_t values_ = 0;
  bool want_ = false;
  Outcome outcome_ = Outcome::kDocumentEnded;
  std::string found_;
};

}  // namespace

Result<std::string> PowerStateFromAnswer(const net::HttpResponse& response) {
  if (response.status == 200 && !response.body_err) {
    PowerStateReader reader;
    bool ended = false;
    try {
      ended = Json::sax_parse(response.body.begin(), response.body.end(), &reader);
    } catch (const std::exception&) {
      ended = false;
    }
    if (ended && reader.outcome() == PowerStateReader::Outcome::kDocumentEnded) {
      return {kPowerUnknown, {}};
    }
    if (reader.outcome() == PowerStateReader::Outcome::kFound) {
      return {std::move(reader.found()), {}};
    }
  }
  auto [system, err] = DecodeResponse(response);
  if (err) return {"", err};
  auto it = system.find(kMember);
  if (it == system.end() || !it->is_string()) return {kPowerUnknown, {}};
  return {it->get<std::string>(), {}};
}

}  // namespace vardel::bmc
