/*
 * Runs a ChunkedDecoder over small hand-written bodies and checks that the result does not depend
 * on how the bytes are cut up. A helper feeds the pieces to one decoder and renders the outcome as
 * a string, so a table row needs only an input and the expected text. The table rows go through
 * that helper whole, cut in two at each offset, byte by byte and in random pieces. Separate tests
 * cover the size line limit, the trailer limit and a one-megabyte chunk.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using trvx::http::ChunkedDecoder;
using trvx::http::kMaxChunkLineBytes;
using trvx::http::kMaxTrailerBytes;
using namespace std::string_literals;

// Feeds input in pieces ending at the given cut offsets and renders the
// outcome: "done" with the data and the bytes left after the body, "open"
// with the data so far, or "error" with the message.
std::string decodeInPieces(std::string_view input, const std::vector<std::size_t>& cuts) {
  // One decoder and one output string serve all the pieces, so state carried between feeds is what
  // gets tested. The cuts must ascend and stay within the input: a descending pair would wrap the
  // unsigned end - start.
  ChunkedDecoder decoder;
  std::string out;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  // The input's end closes the last piece, so an empty list of cuts means one feed of everything.
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    const auto r = decoder.feed(input.substr(start, end - start), out);
    if (!r) {
      // Errors stick.
      std::string again;
      // These bytes are a complete empty body to a fresh decoder, so a decoder that reset itself
      // after the error would accept them and be noticed.
      const auto r2 = decoder.feed("0\r\n\r\n", again);
      EXPECT_FALSE(r2.ok());
      // EXPECT_FALSE does not stop the function, so error() is read only when there is one.
      if (!r2.ok()) {
        EXPECT_EQ(r2.error().message, r.error().message);
      }
      return "error " + r.error().message;
    }
    if (decoder.done()) {
      // The count may fall short of the piece here, because bytes after the body are left to the
      // caller.
      EXPECT_LE(r.value(), end - start);
      // Nothing more is taken once the last chunk and trailer are read.
      const auto r2 = decoder.feed("5\r\nhello\r\n", out);
      EXPECT_TRUE(r2.ok() && r2.value() == 0);
      // The remainder is taken from the whole input, not just the current piece. With the 15-byte
      // body of leaves_what_follows cut at 17, the feed reports 15 and the rest starts at offset
      // 15.
      return "done [" + out + "] rest=[" + std::string(input.substr(start + r.value())) + "]";
    }
    // An unfinished decoder has to take the whole piece, since the next one starts at end and
    // leftover bytes would never be fed again.
    EXPECT_EQ(r.value(), end - start);
    start = end;
  }
  return "open [" + out + "]";
}

struct ChunkedCase {
  const char* name;
  // A std::string rather than a char pointer, so that rows can hold NUL bytes; those rows use the
  // s suffix, which keeps the literal's full length.
  std::string input;
  std::string expected;  // as decodeInPieces renders it
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class ChunkedTest : public testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedTest, SameResultHoweverSplit) {
  const ChunkedCase& c = GetParam();
  ASSERT_EQ(decodeInPieces(c.input, {}), c.expected) << "whole input";
  // Offsets 0 and size() are included on purpose: they make the first or the last piece empty,
  // which must change nothing.
  for (std::size_t i = 0; i <= c.input.size(); ++i) {
    ASSERT_EQ(decodeInPieces(c.input, {i}), c.expected) << "split at " << i;
  }
  std::vector<std::size_t> everyByte;
  // Stops before size() because decodeInPieces adds the final end itself.
  for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
  ASSERT_EQ(decodeInPieces(c.input, everyByte), c.expected) << "one byte at a time";
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(424242);
  std::uniform_int_distribution<std::size_t> piece(1, 7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    // Steps of 1 to 7 keep the cuts strictly ascending and below the input's size.
    for (std::size_t at = piece(rng); at < c.input.size(); at += piece(rng)) cuts.push_back(at);
    ASSERT_EQ(decodeInPieces(c.input, cuts), c.expected) << "random pieces, round " << round;
  }
}

// The word "error" and its space come from decodeInPieces; the rest is the start of the decoder's
// own message.
const std::string kErr = "error malformed chunked encoding: ";

// Accepted bodies, including unfinished ones that render as "open". leading_zeros has more than 16
// digits, so the value and not the digit count decides overflow. largest_size_accepted is 2^64 -
// 1, and its three data bytes come out before the chunk is complete.
INSTANTIATE_TEST_SUITE_P(
    Good, ChunkedTest,
    testing::Values(
        ChunkedCase{"one_chunk", "5\r\nhello\r\n0\r\n\r\n", "done [hello] rest=[]"},
        ChunkedCase{"leaves_what_follows", "5\r\nhello\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n",
                    "done [hello] rest=[HTTP/1.1 200 OK\r\n]"},
        ChunkedCase{"several_chunks_hex_cases",
                    "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n",
                    "done [abc0123456789ABCDEFGHIJK] rest=[]"},
        ChunkedCase{"leading_zeros", "00000000000000000000003\r\nabc\r\n000\r\n\r\n",
                    "done [abc] rest=[]"},
        ChunkedCase{"data_holding_line_ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n",
                    "done [\r\n\r\n] rest=[]"},
        ChunkedCase{"binary_data", "3\r\n\0\xff\n\r\n0\r\n\r\n"s, "done [\0\xff\n] rest=[]"s},
        ChunkedCase{"extensions_ignored",
                    "5;name=value\r\nhello\r\n1 ; a=\"b;c\"\r\n!\r\n0;last\r\n\r\n",
                    "done [hello!] rest=[]"},
        ChunkedCase{"blanks_after_size", "2 \t\r\nhi\r\n0 \r\n\r\n", "done [hi] rest=[]"},
        ChunkedCase{"bare_lf_line_ends", "2\nhi\n0\n\n", "done [hi] rest=[]"},
        ChunkedCase{"trailers_dropped", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\nnext",
                    "done [hi] rest=[next]"},
        ChunkedCase{"folded_trailers_dropped",
                    "2\r\nhi\r\n0\r\nX-Sum: 1\r\n 2\r\n\t\r\nY: a\n  b\n\nnext",
                    "done [hi] rest=[next]"},
        ChunkedCase{"empty_body", "0\r\n\r\n", "done [] rest=[]"},
        ChunkedCase{"largest_size_accepted", "ffffffffffffffff\r\nabc", "open [abc]"},
        ChunkedCase{"cut_in_data", "5\r\nhel", "open [hel]"},
        ChunkedCase{"cut_after_last_chunk", "2\r\nhi\r\n0\r\n", "open [hi]"},
        ChunkedCase{"cut_in_trailer", "2\r\nhi\r\n0\r\nX: 1\r\n", "open [hi]"},
        ChunkedCase{"nothing", "", "open []"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rejected bodies with their exact reasons, which must also be the same for every split.
// size_overflows_64_bits is 2^64, one above the largest accepted size. In data_longer_than_size
// the chunk ends after "hel", so the next "l" stands where a line end is due. Trailer messages
// quote the offending line with control bytes escaped.
INSTANTIATE_TEST_SUITE_P(
    Bad, ChunkedTest,
    testing::Values(ChunkedCase{"empty_size_line", "\r\nhello\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"not_hex", "g\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"hex_prefix", "0x5\r\nhello\r\n0\r\n\r\n",
                                kErr + "invalid chunk size"},
                    ChunkedCase{"negative", "-5\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"plus_sign", "+5\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"leading_blank", " 5\r\nhello\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"extension_without_size", ";x\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"blank_inside_size", "1 2\r\n", kErr + "invalid chunk size"},
                    ChunkedCase{"size_overflows_64_bits", "10000000000000000\r\n",
                                kErr + "chunk size does not fit in 64 bits"},
                    ChunkedCase{"cr_without_lf_after_size", "5\rhello\r\n",
                                kErr + "invalid chunk size line end"},
                    ChunkedCase{"nul_in_extension", "5;a\0b\r\nhello\r\n0\r\n\r\n"s,
                                kErr + "invalid chunk extension"},
                    ChunkedCase{"data_longer_than_size", "3\r\nhello\r\n0\r\n\r\n",
                                kErr + "missing line end after chunk data"},
                    ChunkedCase{"cr_without_lf_after_data", "2\r\nhi\rX0\r\n\r\n",
                                kErr + "missing line end after chunk data"},
                    ChunkedCase{"trailer_without_colon", "0\r\nnot a field\r\n\r\n",
                                kErr + "invalid trailer line \"not a field\""},
                    ChunkedCase{"trailer_fold_before_any_field", "0\r\n 2\r\nX: 1\r\n\r\n",
                                kErr + "invalid trailer line \" 2\""},
                    ChunkedCase{"trailer_fold_with_nul", "0\r\nX: 1\r\n\t2\0\r\n\r\n"s,
                                kErr + "invalid trailer line \"\\t2\\x00\""},
                    ChunkedCase{"trailer_bare_cr", "0\r\nX: 1\r2\r\n\r\n",
                                kErr + "invalid trailer line \"X: 1\\r2\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedLimits, SizeLineAtAndOverLimit) {
  // Extensions may fill a size line up to the limit, line end included.
  const std::string head = "1;";
  // The 2 stands for the closing CR LF: with a limit of 4096, 2 + 4092 + 2 bytes fill the line
  // exactly.
  const std::string atLimit =
      head + std::string(kMaxChunkLineBytes - head.size() - 2, 'e') + "\r\n";
  ASSERT_EQ(atLimit.size(), kMaxChunkLineBytes);
  EXPECT_EQ(decodeInPieces(atLimit + "x\r\n0\r\n\r\n", {}), "done [x] rest=[]");
  // One more filler byte makes 4097, the smallest line that must fail.
  const std::string overLimit =
      head + std::string(kMaxChunkLineBytes - head.size() - 1, 'e') + "\r\n";
  EXPECT_EQ(decodeInPieces(overLimit + "x\r\n0\r\n\r\n", {}),
            kErr + "chunk size line longer than 4096 bytes");
  // The count starts afresh on every size line.
  EXPECT_EQ(decodeInPieces(atLimit + "x\r\n" + atLimit + "y\r\n0\r\n\r\n", {}),
            "done [xy] rest=[]");
}

TEST(ChunkedLimits, TrailerSectionAtAndOverLimit) {
  // The 7 fixed bytes are 3 + 2 + 2, so bytes must be at least 7 or the unsigned subtraction
  // wraps. A limit of 65536 gives a value of 65529 bytes.
  auto trailerOf = [](std::size_t bytes) {
    // "X: " + value + "\r\n" + "\r\n" is the whole trailer section.
    return "X: " + std::string(bytes - 7, 'v') + "\r\n\r\n";
  };
  const std::string atLimit = "2\r\nhi\r\n0\r\n" + trailerOf(kMaxTrailerBytes);
  EXPECT_EQ(decodeInPieces(atLimit, {}), "done [hi] rest=[]");
  // Holding back the last LF shows that a section of exactly the limit still passes when it ends
  // in a later feed.
  EXPECT_EQ(decodeInPieces(atLimit, {atLimit.size() - 1}), "done [hi] rest=[]");
  const std::string overLimit = "2\r\nhi\r\n0\r\n" + trailerOf(kMaxTrailerBytes + 1);
  EXPECT_EQ(decodeInPieces(overLimit, {}), kErr + "trailer section exceeds 65536 bytes");
  // The first piece already carries 65536 trailer bytes without ending the section, so the count
  // has to survive from one feed to the next.
  EXPECT_EQ(decodeInPieces(overLimit, {overLimit.size() - 1}),
            kErr + "trailer section exceeds 65536 bytes");
}

TEST(ChunkedLarge, BigChunkFedInPieces) {
  std::string data(1 << 20, '\0');
  // The pattern includes line end bytes, such as LF at index 38 (266 mod 256 is 10) and CR at 75.
  // The i / 251 term keeps it from simply repeating every 256 bytes, so misplaced pieces show up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  // The size is hexadecimal: 100000 is 1 << 20, the length of data, and the two must change
  // together.
  const std::string input = "100000\r\n" + data + "\r\n0\r\n\r\n";
  ChunkedDecoder decoder;
  std::string out;
  // 4093 does not divide the chunk evenly, so cuts drift through the data; substr shortens the
  // last piece.
  for (std::size_t at = 0; at < input.size(); at += 4093) {
    const auto r = decoder.feed(std::string_view(input).substr(at, 4093), out);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  EXPECT_TRUE(decoder.done());
  EXPECT_EQ(out, data);
}

}  // namespace
