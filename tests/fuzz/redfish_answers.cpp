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
  HttpResponse response;
  response.status = 200;
  if (*next < bodies.size()) response.body = bodies[(*next)++];
  return DecodeResponse(response);
}

template <class T, class From>
bool Walk(const Json& collection, const std::vector<std::string>& bodies, size_t* next, From from,
          std::vector<T>* out) {
  for (const Json* member : CollectionMembers(collection)) {
    if (MapGetGeneric(*member, "@odata.id").empty()) {
      out->push_back(T{});
      continue;
    }
    auto [resource, err] = Decode(bodies, next);
    if (err) return false;
    out->push_back(from(resource));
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
  auto [processors, proc_err] = Decode(bodies, &next);
  auto [memory, mem_err] = Decode(bodies, &next);
  std::vector<ProcessorInfo> cpus;
  std::vector<MemoryInfo> dimms;
  if (!proc_err && !mem_err && Walk(processors, bodies, &next, ProcessorInfoFrom, &cpus) &&
      Walk(memory, bodies, &next, MemoryInfoFrom, &dimms)) {
    SetInventory(info.get(), std::move(cpus), std::move(dimms));
  }
  std::string printed = JsonMarshal(ToJson(*info), 1, '\t');
  // What the registry and the state server read back.
  auto [reread, reread_err] = JsonParse(printed);
  if (!reread_err) {
    ServerInfo copy;
    (void)FromJson(reread, &copy);
  }
  return 0;
}
