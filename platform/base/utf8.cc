#include "platform/base/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwick {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed sequence at the start of `s`, or 0
// (Unicode's table of well-formed byte sequences).
std::size_t SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlongs
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // no overlongs
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (!Continuation(b(i))) return 0;
  return n;
}

// Noncharacters (U+FDD0..U+FDEF, and the last two code points of every
// plane): well-formed, but a bus string holding one is refused (sd-bus
// checks for them), so they count as bad here. Each takes three bytes or four.
bool Noncharacter(std::string_view sequence) {
  if (sequence.size() < 3) return false;
  const char32_t c = Utf8CodePoint(sequence);
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) { return SequenceLength(text); }

char32_t Utf8CodePoint(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return 0xFFFD;
  }
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    // Plain ASCII needs no table.
    if (static_cast<unsigned char>(text[0]) - 1u < 0x7Fu) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = text[0] == '\0' ? 0 : SequenceLength(text);
    if (n == 0 || Noncharacter(text.substr(0, n))) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string Utf8Shortened(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out: step back until it starts a
  // character, so that none is split.
  std::size_t cut = max_bytes;
  while (cut > 0 && Continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

bool IsWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    // ASCII 32 and 8 bytes at a time: most text of most lists is ASCII.
    if (text.size() >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, text.data(), 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) == 0) {
        text.remove_prefix(32);
        continue;
      }
    }
    std::uint64_t word;
    if (text.size() >= 8 && (std::memcpy(&word, text.data(), 8), (word & 0x8080808080808080u) == 0)) {
      text.remove_prefix(8);
      continue;
    }
    if (static_cast<unsigned char>(text[0]) < 0x80u) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t n = SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string WellFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = SequenceLength(text);
    if (n == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // A bus string ends at the first NUL: it is replaced like a bad byte.
    const std::size_t n = text[0] == '\0' ? 0 : SequenceLength(text);
    if (n == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else if (Noncharacter(text.substr(0, n))) {
      out += kReplacement;  // one for the whole character
      text.remove_prefix(n);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace tarnwick
