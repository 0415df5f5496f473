// A BMC's answer read by the BMC transport's reader: whatever the bytes, the reader never
// keeps a body over its bound, and reading them in two pieces (cut where the input's first
// byte says) or byte by byte gives the same outcome as reading them whole: the same answer,
// or a failure. The reason of a failure may differ: a broken head that comes a little at a
// time can be found broken only once more of it (or its end) came.

#include <string>

#include "fuzz_util.h"
#include "net/bmc_wire.h"

namespace {

struct Outcome {
  vardel::net::BmcResponseReader::State state;
  int status = 0;
  std::string body;
  std::string why;
};

constexpr size_t kMaxBody = 4096;

Outcome Read(std::string_view wire, size_t step) {
  using State = vardel::net::BmcResponseReader::State;
  vardel::net::BmcResponseReader reader(kMaxBody, false);
  State state = State::kMore;
  for (size_t at = 0; at < wire.size() && state == State::kMore; at += step) {
    state = reader.Put(wire.substr(at, step));
  }
  if (state == State::kMore) state = reader.PutEof();
  Outcome out;
  out.state = state;
  if (state == State::kDone) {
    vardel::net::HttpResponse r = reader.Take();
    out.status = r.status;
    out.body = std::move(r.body);
  } else if (state == State::kFailed) {
    out.why = reader.Why();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vardel;
  if (size == 0) return 0;
  const std::string_view wire = fuzz::AsText(data + 1, size - 1);
  const Outcome whole = Read(wire, wire.size() + 1);
  if (whole.body.size() > kMaxBody) fuzz::Fail("bmc_response", "body over its bound");
  const size_t cut = 1 + data[0] % (wire.size() + 1);
  for (size_t step : {cut, size_t{1}}) {
    if (step == 1 && wire.size() > 2048) continue;
    const Outcome pieces = Read(wire, step);
    if (pieces.state != whole.state || pieces.status != whole.status || pieces.body != whole.body) {
      fuzz::Fail("bmc_response", "read in pieces of " + std::to_string(step) + ": \"" + pieces.why +
                                     "\" against \"" + whole.why + "\"");
    }
  }
  return 0;
}
