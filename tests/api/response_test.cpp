/*
 * Checks both directions of the API's JSON: the exact bytes written to a response, and the records
 * that request bodies decode to. The envelope test runs each writer on an empty response and
 * compares status, body and content type. The decoding tests pass a body and a record to
 * DecodeRequest, then look at the returned error and the record's members. The last test flattens
 * error and members into one string per body, so one row of input and expected text covers a whole
 * record.
 */
#include "api/response.h"

#include <gtest/gtest.h>

#include "api/net_status.h"
#include "api/power.h"
#include "api/provision.h"
#include "api/state_server.h"

namespace vardel::api {
namespace {

// The indented and the compact writer must both set this exact value, charset included.
constexpr char kJsonType[] = "application/json; charset=utf-8";

// Bodies are compared as whole strings, so the four-space indent, the member order and the absence
// of a final newline are all part of the check.
TEST(EnvelopeTest, RenderedByteForByte) {
  struct Case {
    const char* name;
    // Each row brings its own call because the writers take different arguments: a fixed text, a
    // format with values, or a record already turned into JSON.
    std::function<void(net::ServerResponse&)> write;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"ok without message", [](net::ServerResponse& r) { ResponseOK(r, "OK"); }, 200,
       "{\n    \"Status\": \"OK\",\n    \"Message\": \"\"\n}"},
      {"ok with formatted message",
       [](net::ServerResponse& r) { ResponseOK(r, "Success", "Status is %s", "Finished"); }, 200,
       "{\n    \"Status\": \"Success\",\n    \"Message\": \"Status is Finished\"\n}"},
      {"error escapes html characters",
       [](net::ServerResponse& r) { ResponseError(r, "Cannot find server %s", "a<b>&c"); }, 400,
       "{\n    \"Message\": \"Cannot find server a\\u003cb\\u003e\\u0026c\"\n}"},
      {"error with an error value",
       [](net::ServerResponse& r) { ResponseError(r, "got error: %v", Error("boom")); }, 400,
       "{\n    \"Message\": \"got error: boom\"\n}"},
      {"compact error",
       [](net::ServerResponse& r) { WriteCompactJson(r, 403, ToJson(NewErrorResponse("Nope"))); },
       403, "{\"Message\":\"Nope\"}"},
      {"status query answer",
       [](net::ServerResponse& r) {
         // The answer spells the key imageID, while the update request further down names it
         // imageId. Output is compared letter by letter, so the two spellings cannot be swapped
         // here.
         WriteIndentedJson(r, 200, ToJson(GetNetCreateImageStatusResponse{"SN1", "img", "Done"}));
       },
       200, "{\n    \"sn\": \"SN1\",\n    \"imageID\": \"img\",\n    \"status\": \"Done\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::ServerResponse res;
    c.write(res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), kJsonType);
  }
}

// A body has to be a JSON object or null, and a known key has to hold text or null. Null leaves
// the member empty instead of failing, SN is read as sn, and the unknown key extra is skipped
// although it holds an array.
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
    // A new record for each row, so an expected empty text means the decoder set nothing, not that
    // an earlier row was overwritten.
    UpdateNetInstallStatusRequest r;
    Error err = DecodeRequest(c.body, &r);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    // After a failure the members are left unchecked: with sn "A" and a boolean status, the row's
    // empty sn is only a filler and says nothing about what was stored before the error.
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
  // The record still holds node1 from the call above, so only the error is looked at here.
  EXPECT_FALSE(DecodeRequest(R"({"name":1})", &report).ok());
}

TEST(DecodeRequestTest, EveryRecordReadsItsKeysAndNamesItsErrors) {
  // Each request record decoded from a body: the error text (empty when it decodes) and the
  // members read, so a lost key, a renamed record or a changed member type shows.
  auto bmc = [](const PhysicalServerParameter& p) {
    // Empty members still leave their commas, so a default record gives three commas and a value
    // that lands in the wrong member changes the text.
    return p.Address + "," + p.Username + "," + p.Password + "," + p.Manufacturer;
  };
  // The map iterates in key order, not body order: {"y":null,"x":"1"} prints as x=1;y=; with the
  // null read as empty text.
  auto metadata = [](const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + v + ";";
    return out;
  };
  auto power = [&](std::string_view body) {
    ChangePowerStateRequest r;
    // Decoding is a statement of its own because the order in which the operands of + are
    // evaluated is not fixed; r must be filled before it is printed.
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + bmc(r.BMC) + "," + r.RestartMode;
  };
  auto info = [&](std::string_view body) {
    GetServerInfoRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + bmc(r.BMC) + "," + (r.BasicInfo ? "basic" : "full");
  };
  auto install = [&](std::string_view body) {
    NetInstallRequest r;
    Error e = DecodeRequest(body, &r);
    std::string out = e.message() + "|" + bmc(r.BMC) + "," + r.RootPassword + "," + r.PublicKey +
                      "," + r.SerialNumber + "," + r.Image + "," + r.RestartMode + "," +
                      r.InstanceID + "," + metadata(r.Metadata);
    // One bracket per list element, after the ten commas of the other members. A null element
    // still yields a default entry, printed as [,,,,,], while the rows with a bad element expect
    // no bracket at all.
    for (const IPConfig& ip : r.IPs) {
      out += "[" + ip.MAC + "," + ip.IP + "," + ip.Netmask + "," + ip.Gateway + "," + ip.Family +
             "," + (ip.PrimaryIP ? "primary" : "") + "]";
    }
    return out;
  };
  auto discard = [&](std::string_view body) {
    NetDiscardRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + bmc(r.BMC) + "," + r.SerialNumber + "," + r.RestartMode + "," +
           metadata(r.Metadata);
  };
  auto image = [&](std::string_view body) {
    CreateImageRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + bmc(r.BMC) + "," + r.SerialNumber + "," + r.RestartMode + "," +
           r.ImageID + "," + r.ImageVersion + "," + metadata(r.Metadata);
  };
  auto query = [](std::string_view body) {
    GetNetInstallStatusRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + r.SerialNumber;
  };
  auto image_update = [](std::string_view body) {
    UpdateNetCreateImageStatusRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + r.SerialNumber + "," + r.ImageID + "," + r.Status;
  };
  auto report = [](std::string_view body) {
    ReportServerInfoRequest r;
    Error e = DecodeRequest(body, &r);
    return e.message() + "|" + r.Name;
  };
  struct Case {
    std::string got;
    std::string want;
  };
  // Errors name the record and the key as the record spells it: a body with NAME reports
  // ReportServerInfoRequest.name. When two members are wrong, one is reported, and it is
  // bmc_password even though restart_mode comes first in the body. A wrong list element is
  // reported against IPConfig as a value, but a wrong member inside one against
  // IPConfig.primaryIP.
  const Case cases[] = {
      {power(R"({"BMC_ADDRESS":"https://b","bmc_username":"u","bmc_password":"p",)"
             R"("manufacturer":"ipmi","restart_mode":"UEFI"})"),
       "|https://b,u,p,ipmi,UEFI"},
      {power(R"({"restart_mode":1,"bmc_password":2})"),
       "json: cannot unmarshal number into field ChangePowerStateRequest.bmc_password of type "
       "string|,,,,"},
      {power("[1]"), "request body is not a JSON object|,,,,"},
      {info(R"({"bmc_address":"a","basic_info":true})"), "|a,,,,basic"},
      {info(R"({"basic_info":"yes"})"),
       "json: cannot unmarshal string into field GetServerInfoRequest.basic_info of type bool|"
       ",,,,full"},
      {install(R"({"bmc_address":"a","password":"pw","public_key":"k","sn":"S","image":"img",)"
               R"("restart_mode":"None","instance_id":"i","metadata":{"y":null,"x":"1"},)"
               R"("ips":[{"MAC":"m","ip":"1.2.3.4","netmask":"255.0.0.0","gateway":"1.1.1.1",)"
               R"("family":"ipv4","primaryIP":true},null]})"),
       "|a,,,,pw,k,S,img,None,i,x=1;y=;[m,1.2.3.4,255.0.0.0,1.1.1.1,ipv4,primary][,,,,,]"},
      {install(R"({"ips":[{"primaryIP":"yes"}]})"),
       "json: cannot unmarshal string into field IPConfig.primaryIP of type bool|,,,,,,,,,,"},
      {install(R"({"ips":[5]})"),
       "json: cannot unmarshal number into value of type IPConfig|,,,,,,,,,,"},
      {install(R"({"ips":{}})"),
       "json: cannot unmarshal object into field NetInstallRequest.ips of type array|,,,,,,,,,,"},
      {install(R"({"metadata":{"a":1}})"),
       "json: cannot unmarshal number into field NetInstallRequest.metadata of type string|"
       ",,,,,,,,,,"},
      {discard(R"({"SN":"S","restart_mode":"UEFI","metadata":{"k":"v"},"bmc_username":"u"})"),
       "|,u,,,S,UEFI,k=v;"},
      {discard(R"({"metadata":[]})"),
       "json: cannot unmarshal array into field NetDiscardRequest.metadata of type "
       "map[string]string|,,,,,,"},
      {image(R"({"sn":"S","image_id":"i","image_version":"v","metadata":{"k":"v"}})"),
       "|,,,,S,,i,v,k=v;"},
      {image(R"({"image_version":7})"),
       "json: cannot unmarshal number into field CreateImageRequest.image_version of type "
       "string|,,,,,,,,"},
      {query(R"({"Sn":"S"})"), "|S"},
      {query(R"({"sn":false})"),
       "json: cannot unmarshal bool into field GetNetInstallStatusRequest.sn of type string|"},
      {image_update(R"({"sn":"S","IMAGEID":"i","status":"Done"})"), "|S,i,Done"},
      {image_update(R"({"imageId":1})"),
       "json: cannot unmarshal number into field UpdateNetCreateImageStatusRequest.imageId of "
       "type string|,,"},
      {report(R"({"NAME":1})"),
       "json: cannot unmarshal number into field ReportServerInfoRequest.name of type string|"},
  };
  // The strings were all computed while the array was built; a mismatch prints both texts and the
  // loop goes on to the next row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vardel::api
