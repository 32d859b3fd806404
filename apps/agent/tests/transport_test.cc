// The watch on outgoing frames that tells when a Pong has left in full.
#include "transport_impl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A masked client frame with the given opcode and payload size.
std::string frame(unsigned char opcode, std::size_t payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload < 126) {
    out += static_cast<char>(0x80 | payload);
  } else if (payload < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload >> 8);
    out += static_cast<char>(payload & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload >> shift) & 0xFF);
  }
  out += std::string(4, '\x5A');           // mask
  out += std::string(payload, '\x8A');     // payload bytes that look like a Pong header
  return out;
}

// Feeds `bytes` in pieces of `step`; gives the offsets (one past the byte)
// at which a Pong was reported done.
std::vector<std::size_t> pong_ends(const std::string& bytes, std::size_t step) {
  transport::OutgoingFrames frames;
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t size = std::min(step, bytes.size() - at);
    if (frames.consume(reinterpret_cast<const unsigned char*>(bytes.data() + at), size)) {
      ends.push_back(at + size);
    }
  }
  return ends;
}

TEST(OutgoingFramesTest, APongIsDoneAtItsLastByteWhateverTheWritesLookLike) {
  const std::string text_short = frame(0x1, 5);
  const std::string text_medium = frame(0x1, 300);
  const std::string text_long = frame(0x1, 70000);
  const std::string pong = frame(0xA, 14);
  const std::string empty_pong = frame(0xA, 0);
  const std::string stream = text_short + pong + text_medium + empty_pong + text_long + pong;
  const std::vector<std::size_t> expected = {
      text_short.size() + pong.size(),
      text_short.size() + pong.size() + text_medium.size() + empty_pong.size(),
      stream.size()};
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    const auto ends = pong_ends(stream, step);
    if (step == 1) {
      EXPECT_EQ(ends, expected) << "byte by byte";
    } else {
      // Larger writes report at the end of the write that held the last byte.
      ASSERT_EQ(ends.size(), step == stream.size() ? 1u : 3u) << step;
      EXPECT_EQ(ends.back(), stream.size()) << step;
    }
  }
}

}  // namespace
