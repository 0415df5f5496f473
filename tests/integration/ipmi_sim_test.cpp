// The IPMI driver against the real ipmitool and OpenIPMI's BMC simulator (ipmi_sim) on
// loopback. Skipped when either program is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "bmc/ipmi_manager.h"
#include "command/bmc_diagnostics.h"
#include "command/dispatch.h"
#include "support/test_util.h"

namespace vardel::bmc {
namespace {

using vardel::testing::BackgroundProcess;
using vardel::testing::ReadFileOrEmpty;
using vardel::testing::TempDir;

// A simulated machine is built from files in a temporary directory: a FRU image gives its
// identity, a shell script keeps its power and boot state, and two config files tie both to a free
// UDP port. The driver runs ipmitool through a wrapper script, ipmitool talks to ipmi_sim over
// loopback, and ipmi_sim calls the shell script, which logs each request. Tests compare what the
// driver returns with what that log says was asked. The files must exist before the simulator
// starts, and the tests may run only once it holds its port.
constexpr const char* kSimulator = "/usr/bin/ipmi_sim";
constexpr const char* kTool = "/usr/bin/ipmitool";
// The guid from lan.conf with its 16 bytes in reverse order: a1 23 45 ... cd ef there becomes ef
// cd ab ... 23 a1 here. A change to one needs the same change to the other.
constexpr const char* kGuid = "efcdab89-6745-23a1-efcd-ab89674523a1";

// Binds a UDP port on loopback (0: one the system picks) and returns it; `free_now` tells
// whether the bind succeeded, that is whether nobody else holds the port.
int UdpPort(int port, bool* free_now = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (free_now != nullptr) *free_now = ok;
  // Replaces the requested port with the one actually bound, which is how a request for port 0
  // learns its number. After a failed bind the result is not the requested port, so such callers
  // should look at `free_now` only. The socket is closed before returning, so the caller gets a
  // number, not a reservation.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A product-info FRU area: maker, name, part, version, serial.
std::string FruImage() {
  // The top two bits mark 8-bit text and the low six hold the length, so "Acme Corp" with 9
  // characters starts with 0xC9. A text may have at most 63 characters, and not exactly one,
  // because 0xC1 is the end marker.
  auto field = [](const std::string& s) {
    return std::string(1, static_cast<char>(0xC0 | s.size())) + s;
  };
  // The explicit length 3 keeps the zero bytes, at which a plain C string would end. The second
  // byte is a placeholder for the area length. The two empty fields keep the places of the asset
  // tag and file ID before the end marker.
  std::string area = std::string("\x01\x00\x00", 3) + field("Acme Corp") + field("Rack 9000") +
                     field("PN-1") + field("v1") + field("SN12345") + field("") + field("") +
                     "\xC1";
  while ((area.size() + 1) % 8 != 0) area.push_back('\0');
  // The length counts units of 8 bytes, including the checksum still to come: 42 bytes are padded
  // to 47, the checksum makes 48, and 6 is stored. It must be set before the checksum, which
  // covers it.
  area[1] = static_cast<char>((area.size() + 1) / 8);
  // Picks the byte that brings the sum of all bytes to 0 modulo 256. The first seven header bytes
  // sum to 2, giving 0xFE; the outer mask turns 0x100 into 0 when the sum is already a multiple of
  // 256.
  auto checksum = [](const std::string& bytes) {
    unsigned sum = 0;
    for (unsigned char c : bytes) sum += c;
    return static_cast<char>((0x100 - (sum & 0xff)) & 0xff);
  };
  area.push_back(checksum(area));
  // The fifth byte is the offset of the product area in units of 8 bytes, so 1 places it right
  // after this 8-byte header. The zeros mean that the other areas are absent.
  std::string header("\x01\x00\x00\x00\x01\x00\x00", 7);
  header.push_back(checksum(header));
  return header + area;
}

// Power, reset and boot device of the simulated machine, kept as files and logged.
const char kChassisControl[] = R"sh(#!/bin/sh
dir=$1; shift; op=$1; shift
echo "$op $*" >> "$dir/chassis.log"
case $op in
  get)
    for p in "$@"; do
      case $p in
        power) echo "power:$(cat "$dir/power" 2>/dev/null || echo 0)" ;;
        boot) echo "boot:$(cat "$dir/boot" 2>/dev/null || echo default)" ;;
        *) echo "Invalid parameter: $p"; exit 1 ;;
      esac
    done ;;
  set)
    while [ $# -ge 2 ]; do
      case $1 in
        power) echo "$2" > "$dir/power" ;;
        reset) ;;
        boot) echo "$2" > "$dir/boot" ;;
        identify) shift ;;
        *) echo "Invalid parameter: $1"; exit 1 ;;
      esac
      shift 2
    done ;;
  *) exit 1 ;;
esac
)sh";

class IPMISimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSimulator, X_OK) != 0 || ::access(kTool, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kSimulator << " and " << kTool;
    }
    port_ = UdpPort(0);
    const std::string chassis = dir_.WriteFile("chassis.sh", kChassisControl, 0755);
    const std::string fru = dir_.WriteFile("fru.bin", FruImage());
    // The directory follows the script path in chassis_control and arrives as the script's first
    // argument, so its log lands where ChassisLog reads it. The user and password must match the
    // defaults in Driver.
    const std::string lan = dir_.WriteFile(
        "lan.conf",
        "name \"vardelsim\"\n"
        "set_working_mc 0x20\n"
        "  startlan 1\n"
        "    addr 127.0.0.1 " +
            std::to_string(port_) +
            "\n"
            "    priv_limit admin\n"
            "    allowed_auths_callback none md2 md5 straight\n"
            "    allowed_auths_user none md2 md5 straight\n"
            "    allowed_auths_operator none md2 md5 straight\n"
            "    allowed_auths_admin none md2 md5 straight\n"
            "    guid a123456789abcdefa123456789abcdef\n"
            "  endlan\n"
            "  chassis_control \"" +
            chassis + " " + dir_.path() +
            "\"\n"
            "  user 2 true \"admin\" \"s3cret-pw!\" admin 10 none md2 md5 straight\n");
    const std::string emu =
        dir_.WriteFile("sim.emu",
                       "mc_setbmc 0x20\n"
                       "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\n"
                       "mc_add_fru_data 0x20 0 0x100 file 0 \"" +
                           fru +
                           "\"\n"
                           "mc_enable 0x20\n");
    ::mkdir(dir_.File("state").c_str(), 0755);
    ASSERT_EQ(sim_.Start(kSimulator, {"-c", lan, "-f", emu, "-s", dir_.File("state"), "-n"}), "");
    // Up once it holds its port.
    bool free_now = true;
    // Each round tries to bind the port and, if that works, waits 10 ms for the simulator, so the
    // limit is about 5 seconds. An early exit fails at once instead of using up that time.
    for (int i = 0; i < 500 && free_now; ++i) {
      UdpPort(port_, &free_now);
      if (!free_now) break;
      int status = sim_.Wait(std::chrono::milliseconds(10));
      ASSERT_EQ(status, BackgroundProcess::kStillRunning) << "ipmi_sim ended early";
    }
    ASSERT_FALSE(free_now) << "ipmi_sim did not bind 127.0.0.1:" << port_;

    // The driver always uses the default port; the simulator cannot serve it, so a wrapper
    // adds the port. It also names cipher suite 3, which the simulator cannot announce
    // (discovery would cost ~10 s per run).
    tool_ = dir_.WriteFile(
        "ipmitool",
        "#!/bin/sh\nexec " + std::string(kTool) + " -p " + std::to_string(port_) + " -C 3 \"$@\"\n",
        0755);
  }

  BMCManagerPtr Driver(const std::string& password = "s3cret-pw!") {
    return createIPMIManager("127.0.0.1", "admin", password, "ipmi", 20, {tool_});
  }
  std::string ChassisLog() const { return ReadFileOrEmpty(dir_.File("chassis.log")); }

  TempDir dir_{"ipmi-sim"};
  BackgroundProcess sim_;
  int port_ = 0;
  std::string tool_;
};

TEST_F(IPMISimTest, InventoryAndPowerState) {
  auto info = Driver()->CollectServerBasicInfo();
  ASSERT_FALSE(info.err) << info.err.message();
  ServerInfo want;
  want.Manufacturer = "Acme Corp";
  want.Model = "Rack 9000";
  want.SerialNumber = "SN12345";
  want.UUID = kGuid;
  // No power file exists yet, so the script answers 0.
  want.PowerState = "Off";
  EXPECT_EQ(*info.value, want);
}

TEST_F(IPMISimTest, PowerAndBootOperations) {
  // One driver and one machine serve all the steps, so their order matters: each starts from the
  // power state the step before left behind.
  BMCManagerPtr d = Driver();
  struct Step {
    const char* name;
    std::function<Error()> op;
    std::string log;    // what the simulated chassis was asked to do
    std::string power;  // the state read back afterwards
  };
  // The expected logs also fix the order of requests: the boot device is set before the power or
  // reset that uses it. A reset leaves the power file alone, so the restarts still read "On" from
  // the 1 that PowerOn wrote.
  const Step steps[] = {
      {"PowerOn", [&] { return d->PowerOn(); }, "set boot default\nset power 1\n", "On"},
      {"RestartFromPxe", [&] { return d->RestartFromPxe("UEFI"); }, "set boot pxe\nset reset 1\n",
       "On"},
      {"RestartFromCD", [&] { return d->RestartFromCD(""); }, "set boot cdrom\nset reset 1\n",
       "On"},
      {"RestartFromHDD", [&] { return d->RestartFromHDD(""); }, "set boot default\nset reset 1\n",
       "On"},
      {"PowerOff", [&] { return d->PowerOff(); }, "set power 0\n", "Off"},
      {"StartFromPxe", [&] { return d->StartFromPxe("Legacy"); }, "set boot pxe\nset power 1\n",
       "On"},
      {"Shutdown", [&] { return d->Shutdown(); }, "set power 0\n", "Off"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // The log grows over the whole test, so its length before the step marks where this step's
    // lines begin.
    const std::string before = ChassisLog();
    EXPECT_FALSE(s.op());
    std::string asked;
    std::istringstream lines(ChassisLog().substr(before.size()));
    for (std::string line; std::getline(lines, line);) {
      // Lines for `get` are dropped, so the number of state reads during an operation does not
      // matter.
      if (line.rfind("set ", 0) == 0) asked += line + "\n";
    }
    EXPECT_EQ(asked, s.log);
    Result<std::string> power = d->CollectPowerState();
    EXPECT_FALSE(power.err);
    EXPECT_EQ(power.value, s.power);
  }
}

TEST_F(IPMISimTest, WrongPasswordFails) {
  // ipmitool's own reason, not only its exit status.
  const std::string refused =
      "ipmitool: Error: Unable to establish IPMI v2 / RMCP+ session (exit status 1)";
  BMCManagerPtr d = Driver("wrong");
  Result<std::string> power = d->CollectPowerState();
  // The value is set even on failure, so it has to be checked along with the error.
  EXPECT_EQ(power.value, "Unknown");
  EXPECT_EQ(power.err.message(), refused);
  EXPECT_EQ(d->CollectServerInfo().err.message(), refused);
  EXPECT_EQ(d->PowerOn().message(), refused);
  // PowerOn was tried too, so this shows that the refused session changed nothing on the chassis.
  // Logged `get` lines would not fail the check.
  EXPECT_EQ(ChassisLog().find("set "), std::string::npos);
}

TEST_F(IPMISimTest, CommandLinePowerInfo) {
  std::ostringstream out, err;
  // Supplies a factory that builds the manager with the wrapper, as Driver does; without it the
  // command would not reach the simulator's port.
  command::DiagnosticEnv env{
      [&](const std::string& a, const std::string& u, const std::string& p, const std::string& m,
          int64_t t) { return createIPMIManager(a, u, p, m, t, {tool_}); },
      &out};
  command::Operations ops = command::DefaultOperations();
  // Only this operation is replaced. The lambda holds env by reference, so env must outlive the
  // Dispatch call.
  ops.collectBMCPowerInfo = [&](auto& a, auto& u, auto& p, auto& m) {
    return command::collectBMCPowerInfo(a, u, p, m, env);
  };
  EXPECT_EQ(
      command::Dispatch({"-I", "-M", "IPMI", "-A", "127.0.0.1", "-U", "admin", "-P", "s3cret-pw!"},
                        "agent", ops, out, err),
      0);
  // The environment and Dispatch write to the same stream, so the heading and the JSON are
  // compared as one text. Fields that the simulated machine does not supply appear as empty
  // strings or 0 and are not left out.
  EXPECT_EQ(out.str(), std::string("vardel-agent collect BMC power info\n"
                                   "{\n"
                                   "\t\"manufacturer\": \"Acme Corp\",\n"
                                   "\t\"model\": \"Rack 9000\",\n"
                                   "\t\"serialNumber\": \"SN12345\",\n"
                                   "\t\"uuid\": \"") +
                           kGuid +
                           "\",\n"
                           "\t\"biosVersion\": \"\",\n"
                           "\t\"powerState\": \"Off\",\n"
                           "\t\"memorySizeGiB\": 0,\n"
                           "\t\"totalCores\": 0,\n"
                           "\t\"totalThreads\": 0\n"
                           "}\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vardel::bmc
