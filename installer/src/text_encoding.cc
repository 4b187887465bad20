#include "text_encoding.h"

#include <cstdint>

namespace tavro {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at bytes[*i] and advances *i; false (advancing one
// byte) when the bytes there are not well-formed UTF-8.
bool NextCodePoint(std::string_view bytes, size_t* i, char32_t* cp) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  const unsigned char lead = byte(*i);
  if (lead < 0x80) {
    *cp = lead;
    ++*i;
    return true;
  }
  size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++*i;
    return false;
  }
  if (*i + length > bytes.size()) {
    ++*i;
    return false;
  }
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(*i + k);
    if ((next & 0xC0) != 0x80) {
      ++*i;
      return false;
    }
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    ++*i;
    return false;
  }
  *cp = value;
  *i += length;
  return true;
}

void AppendUnit(std::string& out, uint16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  char32_t cp;
  while (i < bytes.size()) {
    if (!NextCodePoint(bytes, &i, &cp)) return false;
  }
  return true;
}

std::string Utf16LeWithBom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  out.reserve(2 + utf8.size() * 2);
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!NextCodePoint(utf8, &i, &cp)) cp = kReplacement;
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      AppendUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      AppendUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      AppendUnit(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace tavro
