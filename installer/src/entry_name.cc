#include "entry_name.h"

#include <cstdint>

#include "platform/path.h"

namespace tavro {

namespace {

constexpr char kClimbsOut[] = "caminho começa com \"..\"";
constexpr char kAbsolute[] = "caminho absoluto";
constexpr char kColon[] = "dois-pontos no nome (unidade ou fluxo alternativo)";
constexpr char kDevice[] = "nome reservado pelo Windows";
constexpr char kTrailingDotOrSpace[] = "nome termina em ponto ou espaço";

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The names Windows gives to devices: a file of that name, with any
// extension, opens the device instead. The superscript digits are UTF-8.
bool IsReservedDeviceName(std::string_view component) {
  // Windows ignores everything from the first dot, and spaces before it.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(base, name)) return true;
  }
  for (const char* prefix : {"COM", "LPT"}) {
    if (base.size() < 4 || !EqualsIgnoringAsciiCase(base.substr(0, 3), prefix))
      continue;
    const std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9')
      return true;
    for (const char* superscript : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
      if (number == superscript) return true;
    }
  }
  return false;
}

// Why Windows would not store `component` under that name: a device name,
// or a trailing dot or space (Windows drops them, so the file would land
// under another name).
const char* UnsafeComponentReason(std::string_view component) {
  if (IsReservedDeviceName(component)) return kDevice;
  if (!component.empty() &&
      (component.back() == '.' || component.back() == ' ')) {
    return kTrailingDotOrSpace;
  }
  return nullptr;
}

// The lower-case partner of a Latin-1 or Latin Extended-A capital, or the
// code point itself.
uint32_t FoldLatin(uint32_t cp) {
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp == 0x178) return 0xFF;  // Ÿ
  // Pairs: capital on even code points, then on odd ones between U+0139
  // and U+0148 and from U+0179. U+0130 and U+0131 (dotted and dotless I)
  // have no partner in Windows' table.
  const bool even_capitals = (cp >= 0x100 && cp <= 0x12F) ||
                             (cp >= 0x132 && cp <= 0x137) ||
                             (cp >= 0x14A && cp <= 0x177);
  const bool odd_capitals =
      (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
  if ((even_capitals && cp % 2 == 0) || (odd_capitals && cp % 2 == 1)) {
    return cp + 1;
  }
  return cp;
}

}  // namespace

EntryName CleanEntryName(std::string_view name) {
  EntryName out{CleanPath(PathStyle::kWindows, name)};
  const std::string& cleaned = out.path;
  if (cleaned.size() >= 2 && cleaned[0] == '.' && cleaned[1] == '.') {
    out.skip_reason = kClimbsOut;
  } else if (IsAbsolutePath(PathStyle::kWindows, cleaned)) {
    out.skip_reason = kAbsolute;
  } else if (cleaned.find(':') != std::string::npos) {
    out.skip_reason = kColon;
  } else if (cleaned != ".") {  // "." is the install folder itself
    std::string_view rest = cleaned;
    while (!rest.empty() && out.kept()) {
      const size_t sep = rest.find('\\');
      out.skip_reason = UnsafeComponentReason(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return out;
}

std::string CaseFoldKey(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    // Two-byte UTF-8 sequences cover U+0080 to U+07FF, where every folded
    // letter lies; their lead byte is never a continuation byte, so longer
    // sequences pass through untouched.
    const bool two_byte = b >= 0xC2 && b <= 0xDF && i + 1 < path.size() &&
                          (static_cast<unsigned char>(path[i + 1]) & 0xC0) ==
                              0x80;
    if (!two_byte) {
      key += LowerAscii(path[i]);
      continue;
    }
    const uint32_t cp = FoldLatin(
        ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(path[++i]) & 0x3Fu));
    key += static_cast<char>(0xC0 | (cp >> 6));
    key += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return key;
}

}  // namespace tavro
