#include "tls/trust_file_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "net/unique_fd.hpp"
#include "tls/pem_pieces.hpp"

namespace trvx::tls {

namespace {

// Bytes asked of the file per read.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

TrustFileText readTrustFile(const std::string& path, const net::Deadline* deadline,
                            size_t maxBlocks) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return {TrustFileText::kRead, {}};
  const net::UniqueFd fd(raw);
  struct stat st {};
  // A regular file is always ready; anything else is waited for in poll.
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);

  PemPieces pieces(maxBlocks);
  const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  while (!pieces.done()) {
    if (deadline != nullptr && deadline->passed()) return {TrustFileText::kTimedOut, {}};
    if (!regular) {
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, deadline != nullptr ? deadline->remainingMs() : -1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;  // the deadline is checked again
    }
    const ssize_t got = ::read(fd.get(), buffer.get(), kReadChunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // the end of the file, or a read error: OpenSSL's reading ends too
    pieces.feed(std::string_view(buffer.get(), static_cast<size_t>(got)));
  }
  pieces.finish();
  if (pieces.tooLarge()) return {TrustFileText::kTooLarge, {}};
  return {TrustFileText::kRead, std::move(pieces).kept()};
}

}  // namespace trvx::tls
