// The version the build wrote (cmake/VersionHeader.cmake); only this file sees the header,
// so a new commit recompiles one file.

#include "command/dispatch.h"
#include "vardel_version.h"

namespace vardel::command {

const char* const kPackageVersion = VARDEL_VERSION;
const char* const kCommit = VARDEL_COMMIT;
const char* const kVersion = VARDEL_VERSION " (commit " VARDEL_COMMIT ")";

}  // namespace vardel::command
