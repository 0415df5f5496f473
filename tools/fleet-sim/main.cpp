// fleet-sim: a simulated fleet on loopback for trying out and testing the agent.
//
//   fleet-sim [--state-dir=DIR] [--modules=a,b] [--stdin-eof-exit] [--access-log]
//             [--keep-state] [module options --key=value ...]
//   fleet-sim SUBCOMMAND args...
//
// Starts every registered module (or those --modules names) in priority order, prints one
// "ENDPOINT <name> <url>" line per published endpoint, "STATE_DIR <dir>" and "READY", and
// serves until SIGINT/SIGTERM, or until standard input ends with --stdin-eof-exit.

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim_module.h"

namespace vardel::fleetsim {
namespace {

// Goes to stdout for --help and to stderr after a usage error, so a script reading stdout does not
// take it for endpoint lines.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: fleet-sim [--state-dir=DIR] [--modules=a,b] [--stdin-eof-exit] "
               "[--access-log] [--keep-state] [--key=value ...]\n"
               "       fleet-sim SUBCOMMAND [args...]\n\nmodules (start order):\n");
  for (const auto& m : Modules())
    std::fprintf(out, "  %-20s priority %d\n", m.name.c_str(), m.priority);
  std::fprintf(out, "subcommands:\n");
  for (const auto& s : Subcommands()) {
    std::fprintf(out, "  %-20s %s\n", s.name.c_str(), s.summary.c_str());
  }
}

// Serves what the simulator itself knows: its health, endpoints and shared data.
Error StartSimInfo(SimContext& ctx) {
  auto router = std::make_shared<net::Router>();
  router->Handle("GET", "/health", [](const net::ServerRequest&, net::ServerResponse& r) {
    r.SetJson(200, R"({"Status":"OK"})");
  });
  router->Handle("GET", "/endpoints", [&ctx](const net::ServerRequest&, net::ServerResponse& r) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [name, url] : ctx.Endpoints()) out[name] = url;
    r.SetJson(200, JsonMarshal(out, 4));
  });
  router->Handle("GET", "/shared", [&ctx](const net::ServerRequest& q, net::ServerResponse& r) {
    r.SetJson(200, JsonMarshal(ctx.Shared(q.QueryValue("key")), 4));
  });
  SimServerOptions options;
  options.tls = false;
  auto [url, err] = ctx.StartServer(router, options);
  if (err) return err;
  ctx.Publish("sim", url);
  return Error();
}

Error WriteEndpointsFile(const SimContext& ctx) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, url] : ctx.Endpoints()) out[name] = url;
  std::string path = ctx.state_dir() + "/endpoints.json";
  // The temporary file sits in the same directory because a rename is atomic only within one file
  // system.
  std::string tmp = path + ".tmp";
  {
    // The enclosing scope closes the stream, and so flushes it, before the rename.
    std::ofstream file(tmp, std::ios::trunc);
    file << JsonMarshal(out, 4) << "\n";
    if (!file) return Error("write " + tmp + ": " + std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);  // readers never see half a file
  if (ec) return Error("rename " + tmp + ": " + ec.message());
  return Error();
}

// Blocks until SIGINT/SIGTERM (already blocked in every thread) or, when asked, the end
// of standard input.
void WaitForStop(const sigset_t& signals, bool stdin_eof_exit) {
  // Relies on Run() having blocked these signals; an unblocked SIGINT or SIGTERM would take its
  // default action and end the process without the cleanup.
  int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
  pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  // With a count of 1, poll ignores the standard input entry. Otherwise a run started with its
  // input closed or at /dev/null would see it as ready all the time.
  nfds_t count = stdin_eof_exit ? 2 : 1;
  for (;;) {
    int r = poll(fds, count, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      const ssize_t got = read(sfd, &info, sizeof info);
      std::fprintf(stderr, "fleet-sim: signal %u, stopping\n", got > 0 ? info.ssi_signo : 0U);
      break;
    }
    // Tests for any event, not just POLLIN, since the far end closing a pipe can be reported as
    // POLLHUP alone.
    if (count == 2 && fds[1].revents != 0) {
      char buf[4096];
      // The input itself is thrown away; it has to be read so that poll does not return for the
      // same bytes again and the end of input can be reached.
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        std::fprintf(stderr, "fleet-sim: standard input closed, stopping\n");
        break;
      }
    }
  }
  close(sfd);
}

int Run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0].rfind("--", 0) != 0) {
    for (const auto& sub : Subcommands()) {
      if (sub.name == args[0]) return sub.run({args.begin() + 1, args.end()});
    }
    std::fprintf(stderr, "fleet-sim: unknown subcommand %s\n", args[0].c_str());
    PrintUsage(stderr);
    return 2;
  }
  auto [options, parse_err] = SimOptions::Parse(args);
  if (parse_err) {
    std::fprintf(stderr, "fleet-sim: %s\n", parse_err.message().c_str());
    PrintUsage(stderr);
    return 2;
  }
  if (options.Has("help")) {
    PrintUsage(stdout);
    return 0;
  }
  auto [stdin_eof_exit, e1] = options.Bool("stdin-eof-exit", false);
  auto [access_log, e2] = options.Bool("access-log", false);
  auto [keep_state, e3] = options.Bool("keep-state", false);
  for (const Error* e : {&e1, &e2, &e3}) {
    if (*e) {
      std::fprintf(stderr, "fleet-sim: %s\n", e->message().c_str());
      return 2;
    }
  }

  // A misspelt module would otherwise just be left out, and a script waits for its endpoint.
  std::vector<std::string> wanted = options.List("modules");
  for (const std::string& name : wanted) {
    const auto modules = Modules();
    if (std::none_of(modules.begin(), modules.end(),
                     [&](const ModuleInfo& m) { return m.name == name; })) {
      std::fprintf(stderr, "fleet-sim: unknown module %s\n", name.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }

  // Signals are taken by WaitForStop only; block them before any thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string state_dir = options.Str("state-dir");
  bool own_state_dir = state_dir.empty();
  if (own_state_dir) {
    char pattern[] = "/tmp/fleet-sim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::fprintf(stderr, "fleet-sim: mkdtemp: %s\n", std::strerror(errno));
      return 1;
    }
    state_dir = pattern;
  }
  auto [certs, cert_err] = vardel::testing::GenerateCertificates(state_dir);
  if (cert_err) {
    std::fprintf(stderr, "fleet-sim: %s\n", cert_err.message().c_str());
    return 1;
  }

  int status = 0;
  {
    SimContext ctx(options, state_dir, certs, access_log);
    for (const auto& module : Modules()) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), module.name) == wanted.end()) {
        continue;
      }
      if (Error err = module.start(ctx)) {
        std::fprintf(stderr, "fleet-sim: module %s: %s\n", module.name.c_str(),
                     err.message().c_str());
        status = 1;
        break;
      }
    }
    if (status == 0) {
      if (Error err = WriteEndpointsFile(ctx)) {
        std::fprintf(stderr, "fleet-sim: %s\n", err.message().c_str());
        status = 1;
      }
    }
    if (status == 0) {
      for (const auto& [name, url] : ctx.Endpoints()) {
        std::printf("ENDPOINT %s %s\n", name.c_str(), url.c_str());
      }
      std::printf("STATE_DIR %s\nREADY\n", state_dir.c_str());
      std::fflush(stdout);
      WaitForStop(signals, stdin_eof_exit);
    }
  }  // servers stop here
  if (own_state_dir && !keep_state) {
    std::error_code ec;
    std::filesystem::remove_all(state_dir, ec);
  }
  return status;
}

}  // namespace

FLEET_SIM_MODULE(sim, kPriorityLast, StartSimInfo);

}  // namespace vardel::fleetsim

int main(int argc, char** argv) {
  // Catching here makes sure the stack unwinds, so an exception from Run() still destroys the
  // context and stops its servers; the process then exits with 1.
  try {
    return vardel::fleetsim::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet-sim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fleet-sim: unknown exception\n");
  }
  return 1;
}
