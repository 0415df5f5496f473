/*
 * Pins down how the server inventory record is written to JSON, read back and printed as text, and
 * which driver the factory functions build for a manufacturer word. One filled-in record serves
 * both the writing and the round-trip test, while the decoding tests feed small hand-written
 * documents and compare the errors. The factory test constructs real drivers and checks both their
 * description and their concrete type.
 */
#include "bmc/bmc_manager.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "bmc/ipmi_manager.h"
#include "bmc/redfish_manager.h"

namespace vardel::bmc {
namespace {

// The totals agree with the parts: 2 x 8 cores, 2 x 16 threads and 2 x 32768 MiB = 64 GiB. DIMM2
// has no serial number on purpose, to show what the JSON does with an empty one.
ServerInfo Full() {
  ServerInfo s;
  s.Manufacturer = "Dell";
  s.Model = "R640";
  s.SerialNumber = "ABC";
  s.UUID = "u-1";
  s.BiosVersion = "2.1";
  s.PowerState = "On";
  s.MemorySizeGiB = 64;
  s.TotalCores = 16;
  s.TotalThreads = 32;
  s.Processors = {{"Intel", "Xeon", 8, 16, "", ""}, {"Intel", "Xeon", 8, 16, "", ""}};
  s.Memory = {{"DIMM1", "Samsung", "DDR4", "S1", 32768, 2666, ""},
              {"DIMM2", "Samsung", "DDR4", "", 32768, 2666, ""}};
  return s;
}

TEST(ServerInfoJsonTest, KeysInFieldOrderWithEmptyListsAndSerialsLeftOut) {
  ServerInfo bare;
  bare.PowerState = "Unknown";
  // Empty strings and zeros of the server itself keep their keys, serialNumber included; only the
  // empty lists disappear.
  EXPECT_EQ(JsonMarshal(ToJson(bare)),
            R"({"manufacturer":"","model":"","serialNumber":"","uuid":"","biosVersion":"",)"
            R"("powerState":"Unknown","memorySizeGiB":0,"totalCores":0,"totalThreads":0})");
  // Within a memory module an empty serial drops its key, as DIMM2 shows, unlike the server's own
  // serial.
  EXPECT_EQ(JsonMarshal(ToJson(Full())),
            R"({"manufacturer":"Dell","model":"R640","serialNumber":"ABC","uuid":"u-1",)"
            R"("biosVersion":"2.1","powerState":"On","memorySizeGiB":64,"totalCores":16,)"
            R"("totalThreads":32,"processors":[{"manufacturer":"Intel","model":"Xeon",)"
            R"("cores":8,"threads":16},{"manufacturer":"Intel","model":"Xeon","cores":8,)"
            R"("threads":16}],"memory":[{"name":"DIMM1","manufacturer":"Samsung",)"
            R"("deviceType":"DDR4","serialNumber":"S1","capacityMiB":32768,)"
            R"("operatingSpeed":2666},{"name":"DIMM2","manufacturer":"Samsung",)"
            R"("deviceType":"DDR4","capacityMiB":32768,"operatingSpeed":2666}]})");
}

TEST(ServerInfoJsonTest, ReadsBackWhatItWritesAndToleratesCaseAndUnknownMembers) {
  ServerInfo back;
  // Equality after the round trip also needs DIMM2's absent serialNumber to come back as an empty
  // string.
  Result<Json> parsed = JsonParse(JsonMarshal(ToJson(Full())));
  ASSERT_FALSE(parsed.err);
  // FromJson returns an error, so false means the record was decoded.
  EXPECT_FALSE(FromJson(parsed.value, &back));
  EXPECT_EQ(back, Full());

  ServerInfo s;
  // Keys match whatever their case, in the nested record too, and "extra" is skipped without an
  // error.
  Result<Json> odd = JsonParse(
      R"({"MANUFACTURER":"HPE","SerialNumber":"X","extra":1,"Memory":[{"Name":"A","CapacityMiB":4}]})");
  ASSERT_FALSE(odd.err);
  EXPECT_FALSE(FromJson(odd.value, &s));
  EXPECT_EQ(s.Manufacturer, "HPE");
  EXPECT_EQ(s.SerialNumber, "X");
  ASSERT_EQ(s.Memory.size(), 1u);
  EXPECT_EQ(s.Memory[0].Name, "A");
  EXPECT_EQ(s.Memory[0].CapacityMiB, 4);
}

TEST(ServerInfoJsonTest, WrongTypesAreErrors) {
  // Each text is well-formed JSON, so parsing succeeds and the failure has to come from FromJson.
  const char* cases[] = {
      R"({"totalCores":"8"})", R"({"model":5})",
      R"({"processors":{}})",  R"({"processors":[{"cores":"x"}]})",
      R"({"memory":["x"]})",   R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Json> parsed = JsonParse(text);
    ASSERT_FALSE(parsed.err);
    ServerInfo s;
    EXPECT_TRUE(FromJson(parsed.value, &s));
  }
}

TEST(ServerInfoJsonTest, DecodeErrorsNameTheRecordAndTheListedKey) {
  // The first failing member in field order wins, whatever the document's order; nested
  // records report under their own name.
  struct Case {
    const char* text;
    const char* error;  // "" when the document decodes
  };
  // In the first case uuid comes first in the text, yet model is reported because it precedes uuid
  // in the record. TOTALCORES is reported as totalCores, the listed spelling rather than the
  // document's. Null is accepted as a member's value, but not as a list element or as the whole
  // document.
  const Case cases[] = {
      {R"({"uuid":6,"model":5})",
       "json: cannot unmarshal number into field ServerInfo.model of type string"},
      {R"({"TOTALCORES":1.5})",
       "json: cannot unmarshal number 1.5 into field ServerInfo.totalCores of type int64"},
      {R"({"powerState":true})",
       "json: cannot unmarshal bool into field ServerInfo.powerState of type string"},
      {R"({"processors":{}})",
       "json: cannot unmarshal object into field ServerInfo.processors of type array"},
      {R"({"processors":[{"cores":"x"}]})",
       "json: cannot unmarshal string into field ProcessorInfo.cores of type int64"},
      {R"({"memory":[{"serialNumber":1}]})",
       "json: cannot unmarshal number into field MemoryInfo.serialNumber of type string"},
      {R"({"memory":["x"]})", "json: cannot unmarshal string into value of type MemoryInfo"},
      {R"({"memory":[null]})", "json: cannot unmarshal null into value of type MemoryInfo"},
      {R"([])", "json: cannot unmarshal array into value of type ServerInfo"},
      {R"(null)", "json: cannot unmarshal null into value of type ServerInfo"},
      {R"({"model":null,"processors":null,"memory":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Json> parsed = JsonParse(c.text);
    ASSERT_FALSE(parsed.err);
    ServerInfo s;
    // A successful decode has an empty message, so the "" case goes through the same comparison.
    EXPECT_EQ(FromJson(parsed.value, &s).message(), c.error);
  }
}

TEST(ServerInfoFmtTest, FieldNames) {
  ProcessorInfo p{"AMD", "EPYC", 4, 8, "", ""};
  EXPECT_EQ(Sprintf("%+v", p), "{Manufacturer:AMD Model:EPYC Cores:4 Threads:8}");
  // The empty serial still takes its place in the text, hence the two spaces after DDR5, while the
  // empty last field prints nothing.
  MemoryInfo m{"D1", "Micron", "DDR5", "", 16384, 4800, ""};
  EXPECT_EQ(Sprintf("%v", m), "{D1 Micron DDR5  16384 4800}");
  ServerInfo s;
  s.PowerState = "Off";
  EXPECT_EQ(Sprintf("%+v", s),
            "{Manufacturer: Model: SerialNumber: UUID: BiosVersion: PowerState:Off "
            "MemorySizeGiB:0 TotalCores:0 TotalThreads:0 Processors:[] Memory:[]}");
}

TEST(FactoryTest, ManufacturerWordPicksTheDriver) {
  struct Case {
    std::string manufacturer;
    std::string driver;
  };
  // Case is ignored but the whole word must match: a trailing space or a suffix such as "-2" falls
  // through to Redfish, as do the empty and unknown words.
  const Case cases[] = {
      {"ipmi", "ipmi"},       {"IPMI", "ipmi"},       {"Gooxin", "ipmi"},
      {"GOOXIN", "ipmi"},     {"ipmi ", "redfish"},   {"", "redfish"},
      {"default", "redfish"}, {"nettrix", "redfish"}, {"gooxin-2", "redfish"},
  };
  for (const auto& c : cases) {
    // Both factory functions must pick the same driver for a word; they differ in whether the
    // Redfish client serves an order.
    for (bool order : {false, true}) {
      SCOPED_TRACE("'" + c.manufacturer + (order ? "', an order's" : "'"));
      // Port 1 on loopback refuses at once, so the Redfish driver's discovery fails fast.
      BMCManagerPtr d = (order ? NewOrderBMCManager : NewBMCManager)("https://127.0.0.1:1", "u",
                                                                     "p", c.manufacturer, 2);
      ASSERT_NE(d, nullptr);
      DescribeMap desc = d->Describe();
      // The key is looked up exactly as the description spells it; any other spelling would yield
      // an empty string here.
      EXPECT_EQ(desc["dirver"], c.driver);
      // The description keeps the caller's spelling, so "IPMI" stays in capitals even though it
      // was matched without regard to case.
      EXPECT_EQ(desc["manufacturer"], c.manufacturer);
      // Checks the object's real type, so a description that merely claims the right driver does
      // not pass.
      EXPECT_EQ(dynamic_cast<IPMIManager*>(d.get()) != nullptr, c.driver == "ipmi");
      // The cast gives null for an IPMI driver, which skips the order check.
      if (auto* redfish = dynamic_cast<RedfishManager*>(d.get())) {
        EXPECT_EQ(redfish->client().ServesOrder(), order);
      }
    }
  }
}

}  // namespace
}  // namespace vardel::bmc
