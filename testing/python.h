// The Python that tests run as an outside oracle.
#pragma once

namespace testkit {

// The system's Python 3 (scripts/setup.sh installs it), named by its path: a
// version manager's shim that comes first on PATH costs a second or more of
// CPU at every start.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace testkit
