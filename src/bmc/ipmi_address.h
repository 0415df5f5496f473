#pragma once

// The address forms a BMC may be given in, reduced to the bare host ipmitool takes.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vardel::bmc {

// Resolves "host:port" to an IP in its standard text form (ResolveTCPHostPort below).
using HostPortResolver = std::function<Result<std::string>(const std::string& hostport)>;

// The bare host the tool is given: URL-like addresses and host:port pairs become the
// resolved IP address; anything else stays as it is. `resolve` looks names up (tests and
// fuzzers pass one that never leaves the machine).
std::string NormalizeIPMIAddress(const std::string& address, const HostPortResolver& resolve);
std::string NormalizeIPMIAddress(const std::string& address);

// The port a bare "host:port" or "[v6]:port" names, when it is a number from 1 to 65535
// other than IPMI's own 623; empty otherwise (URLs included: their port is a web one).
std::string IPMIPortOf(const std::string& address);

// The host-and-port part of a URL reference ("" when it has no "//" authority), or an
// error for text that does not parse as one: a scheme-less reference whose first path
// segment holds a colon (192.0.2.10:623), a bad port after the host, bad escapes, control
// characters.
Result<std::string> URLHostPort(const std::string& raw);

// Resolves "host:port" (the port is required but may be empty or a service name; names are
// looked up through the system resolver, an IPv4 answer preferred) and returns the IP in
// its standard text form.
// With `numeric_only`, host names are not looked up (an error instead): nothing leaves the
// machine.
Result<std::string> ResolveTCPHostPort(const std::string& hostport, bool numeric_only = false);

// The standard text form of an IP literal (no brackets, no zone), or nothing.
std::optional<std::string> CanonicalIP(const std::string& text);

}  // namespace vardel::bmc
