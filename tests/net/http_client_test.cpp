#include "net/http_client.h"

#include <gtest/gtest.h>

#include "net/http_loop.h"
#include "support/no_free_descriptors.h"

namespace vardel::net {
namespace {

// A connection that cannot get a descriptor is the agent's lack of resources, not the peer's
// failure.
TEST(HttpClientTest, NoDescriptorForTheConnectionIsOutOfResources) {
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";  // nothing listens: refused at once
  HttpClient client;
  HttpLoop loop;
  Result<HttpResponse> blocking;
  {
    testing::NoFreeDescriptors starved;
    ASSERT_TRUE(starved.active());
    blocking = client.Do(req);
  }
  ASSERT_TRUE(blocking.err);
  EXPECT_TRUE(blocking.err.out_of_resources()) << blocking.err.message();
  // A refused connection is the peer's answer.
  Result<HttpResponse> refused = client.Do(req);
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.err.out_of_resources()) << refused.err.message();
  EXPECT_FALSE(loop.Do(req, {}).err.out_of_resources());
}

}  // namespace
}  // namespace vardel::net
