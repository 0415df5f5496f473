#pragma once

// One simulated-BMC server farm (fleet-sim's, in-process, on loopback) shared by the cases of
// a test suite: a suite derives from SimBmcFarmTest and serves its BMCs through farm_.

#include <gtest/gtest.h>

#include "bmc_sim_server.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace vardel::bmc {

class SimBmcFarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vardel::testing::TempDir("vardel-sim-bmcs");
    vardel::testing::CertFiles certs = vardel::testing::EcCertificates(dir_->path());
    fleetsim::BmcServerOptions options;
    options.cert_file = certs.server_cert;
    options.key_file = certs.server_key;
    options.io_threads = 1;
    auto [farm, err] = fleetsim::BmcServerFarm::Create(options);
    ASSERT_FALSE(err) << err.message();
    farm_ = farm.release();
  }
  static void TearDownTestSuite() {
    delete farm_;
    farm_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static inline vardel::testing::TempDir* dir_ = nullptr;
  static inline fleetsim::BmcServerFarm* farm_ = nullptr;
};

}  // namespace vardel::bmc
