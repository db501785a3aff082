#include "http/gzip.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoded_bodies.hpp"

namespace {

using trvx::http::GzipDecoder;
using trvx::http::kInflateChunkBytes;
using trvx::testbodies::gzip;

// Header fields beyond the fixed ten bytes: name, comment, extra field, CRC.
constexpr bool kExtras = true;

std::string withByte(std::string s, std::size_t at, unsigned char value) {
  s[at] = static_cast<char>(value);
  return s;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// Feeds input in pieces ending at the cut offsets, each feed allowed maxOut
// bytes of output, then finishes. Renders "ok [output]" or "error message".
std::string decodeInPieces(std::string_view input, const std::vector<std::size_t>& cuts,
                           std::size_t maxOut) {
  GzipDecoder decoder;
  std::string out;
  std::size_t start = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    std::string_view piece = input.substr(start, end - start);
    start = end;
    for (;;) {
      const std::size_t before = out.size();
      const auto r = decoder.feed(piece, out, maxOut);
      if (!r) {
        EXPECT_FALSE(decoder.done());
        return "error " + r.error().message;
      }
      const std::size_t grew = out.size() - before;
      EXPECT_LE(grew, maxOut);
      EXPECT_LE(r.value(), piece.size());
      piece.remove_prefix(r.value());
      if (grew < maxOut) {
        // Below the output limit all of the input must have been taken.
        EXPECT_TRUE(piece.empty());
        break;
      }
    }
  }
  const auto f = decoder.finish();
  if (!f) return "error " + f.error().message;
  EXPECT_TRUE(decoder.done());
  return "ok [" + out + "]";
}

struct GzipCase {
  const char* name;
  std::string (*input)();
  std::string expected;  // as decodeInPieces renders it
};

void PrintTo(const GzipCase& c, std::ostream* os) { *os << c.name; }

class GzipTest : public testing::TestWithParam<GzipCase> {};

TEST_P(GzipTest, SameResultHoweverSplit) {
  const GzipCase& c = GetParam();
  const std::string input = c.input();
  const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  ASSERT_EQ(decodeInPieces(input, {}, unlimited), c.expected) << "whole input";
  ASSERT_EQ(decodeInPieces(input, {}, 1), c.expected) << "one output byte per call";
  for (std::size_t i = 0; i <= input.size(); ++i) {
    ASSERT_EQ(decodeInPieces(input, {i}, unlimited), c.expected) << "split at " << i;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
  ASSERT_EQ(decodeInPieces(input, everyByte, unlimited), c.expected) << "one byte at a time";
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> piece(1, 40);
  std::uniform_int_distribution<std::size_t> outLimit(1, 3000);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = piece(rng); at < input.size(); at += piece(rng)) cuts.push_back(at);
    ASSERT_EQ(decodeInPieces(input, cuts, outLimit(rng)), c.expected)
        << "random pieces, round " << round;
  }
}

const std::string kText = "{\"status\":\"queued\",\"id\":42}";

INSTANTIATE_TEST_SUITE_P(
    Good, GzipTest,
    testing::Values(GzipCase{"one_member", [] { return gzip(kText); }, "ok [" + kText + "]"},
                    GzipCase{"no_input_is_empty_body", [] { return std::string(); }, "ok []"},
                    GzipCase{"member_of_nothing", [] { return gzip(""); }, "ok []"},
                    GzipCase{"header_with_name_comment_extra_crc",
                             [] { return gzip(kText, kExtras); }, "ok [" + kText + "]"},
                    GzipCase{"members_read_as_one_stream",
                             [] { return gzip("first,") + gzip("") + gzip("second", kExtras); },
                             "ok [first,second]"},
                    GzipCase{"gzip_inside_gzip_decoded_once", [] { return gzip(gzip(kText)); },
                             "ok [" + gzip(kText) + "]"},
                    GzipCase{"output_much_larger_than_input",
                             [] { return gzip(repeated("trvx relay ", 20000)); },
                             "ok [" + repeated("trvx relay ", 20000) + "]"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Damaged, GzipTest,
    testing::Values(GzipCase{"not_gzip", [] { return std::string("plain text, not compressed"); },
                             "error gzip: invalid header"},
                    GzipCase{"bad_magic", [] { return withByte(gzip(kText), 1, 0x8c); },
                             "error gzip: invalid header"},
                    GzipCase{"bad_method", [] { return withByte(gzip(kText), 2, 7); },
                             "error gzip: invalid header"},
                    GzipCase{"reserved_flag", [] { return withByte(gzip(kText), 3, 0xe0); },
                             "error gzip: invalid header"},
                    GzipCase{"header_crc_mismatch",
                             [] {
                               std::string s = gzip(kText, kExtras);
                               // The header CRC is the two bytes before the deflate data;
                               // find it by its place after the comment's NUL.
                               const std::size_t crc = s.find("made by the test") + 17;
                               return withByte(s, crc, static_cast<unsigned char>(s[crc] ^ 0x55));
                             },
                             "error gzip: invalid header"},
                    GzipCase{"invalid_block_type", [] { return withByte(gzip(kText), 10, 0x07); },
                             "error flate: corrupt input"},
                    GzipCase{"data_checksum_wrong",
                             [] {
                               std::string s = gzip(kText);
                               return withByte(s, s.size() - 8,
                                               static_cast<unsigned char>(s[s.size() - 8] ^ 1));
                             },
                             "error gzip: checksum error"},
                    GzipCase{"length_wrong",
                             [] {
                               std::string s = gzip(kText);
                               return withByte(s, s.size() - 1, 0x7f);
                             },
                             "error gzip: checksum error"},
                    GzipCase{"damaged_second_member",
                             [] { return gzip("first") + withByte(gzip("second"), 0, 0); },
                             "error gzip: invalid header"},
                    GzipCase{"garbage_after_member", [] { return gzip(kText) + "junk"; },
                             "error gzip: invalid header"},
                    GzipCase{"one_byte_after_member", [] { return gzip(kText) + "\n"; },
                             "error unexpected EOF"},
                    GzipCase{"zero_padding_after_member",
                             [] { return gzip(kText) + std::string(4, '\0'); },
                             "error gzip: invalid header"},
                    GzipCase{"cut_in_second_member_header", [] { return gzip(kText) + "\x1f\x8b"; },
                             "error unexpected EOF"},
                    GzipCase{"cut_before_trailer",
                             [] {
                               std::string s = gzip(kText);
                               return s.substr(0, s.size() - 8);
                             },
                             "error unexpected EOF"},
                    GzipCase{"cut_in_trailer",
                             [] {
                               std::string s = gzip(kText);
                               return s.substr(0, s.size() - 1);
                             },
                             "error unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GzipTruncated, EveryCutIsUnexpectedEof) {
  const std::string whole = gzip(kText, kExtras) + gzip(kText);
  const std::size_t firstEnd = gzip(kText, kExtras).size();
  for (std::size_t len = 1; len < whole.size(); ++len) {
    // Cutting exactly between the members leaves a complete stream.
    const std::string expected = len == firstEnd ? "ok [" + kText + "]" : "error unexpected EOF";
    EXPECT_EQ(decodeInPieces(whole.substr(0, len), {}, std::numeric_limits<std::size_t>::max()),
              expected)
        << "cut to " << len << " bytes";
  }
}

TEST(GzipOutputBound, StopsAtTheLimitAndResumes) {
  // 8 MiB of zeros deflate to a few kilobytes: one feed may not expand it all.
  const std::string plain(8 << 20, '\0');
  const std::string packed = gzip(plain);
  ASSERT_LT(packed.size(), 64u << 10);
  GzipDecoder decoder;
  std::string out;
  std::string_view rest = packed;
  std::size_t calls = 0;
  do {
    const std::size_t before = out.size();
    const auto r = decoder.feed(rest, out, kInflateChunkBytes);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_LE(out.size() - before, kInflateChunkBytes);
    rest.remove_prefix(r.value());
    ++calls;
  } while (!rest.empty() || !decoder.done());
  EXPECT_GE(calls, plain.size() / kInflateChunkBytes);
  EXPECT_TRUE(decoder.finish().ok());
  EXPECT_EQ(out.size(), plain.size());
  EXPECT_EQ(out, plain);
}

TEST(GzipErrors, StickAfterTheFirst) {
  GzipDecoder decoder;
  std::string out;
  const auto r = decoder.feed("not gzip", out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "gzip: invalid header");
  const auto again = decoder.feed(gzip("x"), out);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "gzip: invalid header");
  const auto f = decoder.finish();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "gzip: invalid header");
  EXPECT_TRUE(out.empty());
}

TEST(GzipMove, DecoderKeepsWorkingAfterAMove) {
  const std::string packed = gzip(kText);
  GzipDecoder first;
  std::string out;
  ASSERT_TRUE(first.feed(std::string_view(packed).substr(0, 12), out).ok());
  GzipDecoder second = std::move(first);
  ASSERT_TRUE(second.feed(std::string_view(packed).substr(12), out).ok());
  EXPECT_TRUE(second.finish().ok());
  EXPECT_EQ(out, kText);
}

}  // namespace
