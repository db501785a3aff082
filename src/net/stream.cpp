#include "net/stream.hpp"

namespace trvx::net {

Stream::~Stream() = default;

}  // namespace trvx::net
