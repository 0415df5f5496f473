#pragma once

// TCP sockets on 127.0.0.1 for tests: listeners on a port the system picks, connections to
// them, and a port that is free. Every descriptor is close-on-exec; the caller closes it.

namespace vardel::testing {

// A socket listening on 127.0.0.1:`port` (0: one the system picks) with SO_REUSEADDR, so a
// port just given up can be taken again; -1 when it cannot listen.
int ListenLoopback(int port = 0, int backlog = 64);

// The local port of a bound socket, or 0.
int LocalPort(int fd);

// A blocking connection to 127.0.0.1:`port`; -1 when it fails.
int ConnectLoopback(int port);

// A port the system chose just now: bound, never listened on, and closed again, so nothing
// answers there until someone takes it.
int PickFreePort();

}  // namespace vardel::testing
