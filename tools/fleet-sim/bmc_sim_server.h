#pragma once

// Serves many simulated BMCs, each on its own loopback HTTPS port, from one small set of
// I/O threads. Connections are coroutines; latency and hanging are timers, so a BMC costs
// an acceptor and whatever connections are open, never a thread.

#include <memory>
#include <string>

#include "base/error.h"
#include "bmc_sim_core.h"

namespace vardel::fleetsim {

struct BmcServerOptions {
  std::string cert_file;
  std::string key_file;
  int io_threads = 2;
  // Like an old BMC: TLS 1.2 at most, only the RSA key-exchange suite AES128-SHA.
  bool legacy_tls = false;
};

class BmcServerFarm {
 public:
  static Result<std::unique_ptr<BmcServerFarm>> Create(const BmcServerOptions& options);
  ~BmcServerFarm();  // Stop()
  BmcServerFarm(const BmcServerFarm&) = delete;
  BmcServerFarm& operator=(const BmcServerFarm&) = delete;

  // Listens on 127.0.0.1 with a port the system picks and serves `bmc` there at once.
  // Returns "https://127.0.0.1:PORT".
  Result<std::string> Serve(std::shared_ptr<SimBmc> bmc);

  // Closes every listener and connection and joins the threads. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit BmcServerFarm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vardel::fleetsim
