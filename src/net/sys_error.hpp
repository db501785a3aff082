// The wording of system errors in our causes: the C library's description
// with its first letter in lower case ("connection refused"), so it reads as
// the tail of a sentence such as "dial tcp 127.0.0.1:8083: connect: ...".
#pragma once

#include <string>

namespace trvx::net {

// Description of an errno value; "errno N" for a value the C library does not know.
std::string errnoText(int err);

}  // namespace trvx::net
