// Redfish answers through path discovery and the inventory, the way the driver walks them:
// the input holds NUL-separated bodies (the Systems collection, the system, the processor
// collection, the memory collection, then one body per linked member, in order). The
// inventory is printed as -C prints it.

#include "base/json.h"
#include "bmc/redfish_manager.h"
#include "fuzz_util.h"

namespace {

using namespace vardel;
using namespace vardel::bmc;

Result<Json> Decode(const std::vector<std::string>& bodies, size_t* next) {
  net::HttpResponse response;
  response.status = 200;
  if (*next < bodies.size()) response.body = bodies[(*next)++];
  return DecodeResponse(response);
}

// The members of one collection, each decoded and added as the driver does; false when a
// resource fails to decode or the inventory grows past its bound.
template <class From, class Add>
bool Walk(const Json& collection, const std::vector<std::string>& bodies, size_t* next, From from,
          Add add) {
  for (const Json* member : CollectionMembers(collection)) {
    Json resource = Json::object();
    if (!MapGetGeneric(*member, "@odata.id").empty()) {
      auto [decoded, err] = Decode(bodies, next);
      if (err) return false;
      resource = std::move(decoded);
    }
    if (add(from(resource))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> bodies = fuzz::SplitAtNul(fuzz::AsText(data, size));
  size_t next = 0;
  auto [systems, systems_err] = Decode(bodies, &next);
  std::string self_id = "1";
  if (!systems_err) {
    if (auto [id, err] = SelfIDFromSystems(systems); !err) self_id = id;
  }
  GeneralPathGenerator paths(self_id);
  (void)paths.Systems("Processors");
  (void)paths.Managers("VncService");

  auto [system, system_err] = Decode(bodies, &next);
  if (system_err) return 0;
  std::unique_ptr<ServerInfo> info = BasicInfoFromSystem(system);
  std::string printed = JsonMarshal(ToJson(*info), 1, '\t');
  auto [processors, proc_err] = Decode(bodies, &next);
  auto [memory, mem_err] = Decode(bodies, &next);
  InventoryBuilder builder(std::move(info));
  if (!proc_err && !mem_err && !builder.Check() &&
      Walk(processors, bodies, &next, ProcessorInfoFrom,
           [&builder](ProcessorInfo p) { return builder.AddProcessor(std::move(p)); }) &&
      Walk(memory, bodies, &next, MemoryInfoFrom,
           [&builder](MemoryInfo m) { return builder.AddMemory(std::move(m)); })) {
    auto [inventory, err] = builder.Finish();
    if (!err) {
      printed = JsonMarshal(ToJson(*inventory), 1, '\t');
      // What the bound promises.
      if (InventoryBytes(*inventory) > kMaxInventoryBytes) __builtin_trap();
    }
  }
  // What the registry and the state server read back.
  auto [reread, reread_err] = JsonParse(printed);
  if (!reread_err) {
    ServerInfo copy;
    (void)FromJson(reread, &copy);
  }
  return 0;
}
