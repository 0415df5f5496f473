#include "api/response.h"

#include <gtest/gtest.h>

#include "api/net_status.h"
#include "api/state_server.h"

namespace vardel::api {
namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";

TEST(EnvelopeTest, RenderedByteForByte) {
  struct Case {
    const char* name;
    std::function<void(ServerResponse&)> write;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"ok without message", [](ServerResponse& r) { ResponseOK(r, "OK"); }, 200,
       "{\n    \"Status\": \"OK\",\n    \"Message\": \"\"\n}"},
      {"ok with formatted message",
       [](ServerResponse& r) { ResponseOK(r, "Success", "Status is %s", "Finished"); }, 200,
       "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is Finished\"\n}"},
      {"error escapes html characters",
       [](ServerResponse& r) { ResponseError(r, "Cannot find server %s", "a<b>&c"); }, 400,
       "{\n    \"Message\": \"Cannot find server a\\u003cb\\u003e\\u0026c\"\n}"},
      {"error with an error value",
       [](ServerResponse& r) { ResponseError(r, "got error: %v", Error("boom")); }, 400,
       "{\n    \"Message\": \"got error: boom\"\n}"},
      {"compact error",
       [](ServerResponse& r) { WriteCompactJson(r, 403, ToJson(NewErrorResponse("Nope"))); }, 403,
       "{\"Message\":\"Nope\"}"},
      {"status query answer",
       [](ServerResponse& r) {
         WriteIndentedJson(r, 200, ToJson(GetNetCreateImageStatusResponse{"SN1", "img", "Done"}));
       },
       200, "{\n    \"sn\": \"SN1\",\n    \"imageID\": \"img\",\n    \"status\": \"Done\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerResponse res;
    c.write(res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), kJsonType);
  }
}

TEST(DecodeRequestTest, BodiesThatAreNotAnObjectOfTextsFail) {
  struct Case {
    const char* body;
    bool ok;
    const char* sn;
    const char* status;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"not json", false, "", ""},
      {"{\"sn\": \"A\"", false, "", ""},
      {"[]", false, "", ""},
      {"\"text\"", false, "", ""},
      {"{\"sn\": 5}", false, "", ""},
      {"{\"sn\": \"A\", \"status\": true}", false, "", ""},
      {"{\"sn\": \"A\", \"status\": \"Done\"}", true, "A", "Done"},
      {"{\"SN\": \"A\", \"Status\": \"x\", \"extra\": [1]}", true, "A", "x"},
      {"{\"sn\": null}", true, "", ""},
      {"null", true, "", ""},
      {"{}", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    UpdateNetInstallStatusRequest r;
    Error err = DecodeRequest(c.body, &r);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(r.SerialNumber, c.sn);
      EXPECT_EQ(r.Status, c.status);
    }
  }
}

TEST(DecodeRequestTest, ImageUpdateReadsImageId) {
  UpdateNetCreateImageStatusRequest r;
  ASSERT_TRUE(DecodeRequest(R"({"sn":"A","imageId":"img-1","status":"Done"})", &r).ok());
  EXPECT_EQ(r.ImageID, "img-1");
  ReportServerInfoRequest report;
  ASSERT_TRUE(DecodeRequest(R"({"name":"node1"})", &report).ok());
  EXPECT_EQ(report.Name, "node1");
  EXPECT_FALSE(DecodeRequest(R"({"name":1})", &report).ok());
}

}  // namespace
}  // namespace vardel::api
