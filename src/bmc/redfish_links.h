#pragma once

// The links a Redfish service gives ("@odata.id", "Members@odata.nextLink", action targets),
// resolved the way RFC 3986 resolves a reference, and checked to stay on the BMC: a link to
// another scheme, host or port is refused, never followed (it would carry the credentials).
// Also the bounded reading of the lists a service publishes (allowable values).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vardel::bmc {

// Links longer than this are refused: real ones are well under 200 bytes.
inline constexpr size_t kMaxLinkBytes = 2048;
// Words kept from one published list (allowable values): more than any service lists.
inline constexpr size_t kMaxAllowableValues = 64;
// One word of such a list, or a SystemType, longer than this is not a word of the standard.
inline constexpr size_t kMaxWordBytes = 64;

// The request path (with its query) that `link` names on the BMC at `origin`
// ("https://host[:port]"): an absolute path, a path relative to the service root
// ("Systems/1"), or an absolute URL (or "//host/...") on the BMC's own scheme, host and port.
// Dot segments are removed, a fragment is dropped. Refused: another origin, user
// information, white space or control characters, an empty or over-long link.
Result<std::string> ResolveLink(std::string_view origin, std::string_view link);

// The "@odata.id" string of object[key] ("" when it has none): {"Memory": {"@odata.id": ...}}.
std::string LinkOf(const Json& object, std::string_view key);
// The "@odata.id" of the first member of the array object[key] (Links.Chassis, ...).
std::string FirstLinkOf(const Json& object, std::string_view key);
// A string member of at most kMaxWordBytes; "" when missing, mistyped or longer.
std::string WordOf(const Json& object, std::string_view key);

// The strings of the array object[key]; nothing when the object has no such array. At most
// kMaxAllowableValues are kept; strings past kMaxWordBytes are skipped.
std::optional<std::vector<std::string>> WordList(const Json& object, std::string_view key);

// "a, b, c" (for the messages that say what a system allows).
std::string JoinWords(const std::vector<std::string>& words);

}  // namespace vardel::bmc
