// Reads a CA bundle file as OpenSSL's file lookup does (PemPieces), within a
// deadline and in bounded memory, whatever the path names: a regular file of
// any size, a FIFO no one writes to, a device, a directory.
//
// The file is opened without blocking (open(2) of a FIFO would wait for a
// writer), and every read of anything but a regular file waits in poll(2)
// for what is left of the deadline; the deadline is checked between reads.
#pragma once

#include <cstddef>
#include <string>

#include "net/deadline.hpp"

namespace trvx::tls {

// The most a bundle file's blocks may hold: about 2,800 certificates, twenty
// times the system's bundle. OpenSSL would read a larger one whole, but its
// certificates would not fit in the memory a run may take.
inline constexpr size_t kMaxTrustFileBlocks = 4 * 1024 * 1024;

struct TrustFileText {
  enum Status {
    kRead,      // text: what OpenSSL takes the file's certificates from
    kTimedOut,  // the deadline passed before OpenSSL's reading would end
    kTooLarge,  // the blocks hold more than kMaxTrustFileBlocks bytes
  };
  Status status;
  std::string text;
};

// Reads path. A file that cannot be opened reads as empty, as OpenSSL takes
// nothing from it; a read error ends the file, as it ends OpenSSL's reading.
// deadline may be null: no time limit.
TrustFileText readTrustFile(const std::string& path, const net::Deadline* deadline,
                            size_t maxBlocks = kMaxTrustFileBlocks);

}  // namespace trvx::tls
