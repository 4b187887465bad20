#include "install_log.h"

#include <cstdio>

namespace tavro {

namespace {

// The entry name as stored, with control characters spelled out so that a
// crafted name cannot forge lines of the log.
std::string Printable(const std::string& name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ExtractionLogText(const std::string& install_dir,
                              const ExtractReport& report,
                              const std::string& failure) {
  std::string text = "\xEF\xBB\xBF";
  text += "Extração do pacote em " + install_dir + "\r\n";
  text += "Arquivos gravados: " + std::to_string(report.files_written) + "\r\n";
  for (const SkippedEntry& s : report.skipped) {
    text += "Ignorado por segurança: \"" + Printable(s.name) + "\" (" +
            s.reason + ")\r\n";
  }
  if (!failure.empty()) text += Printable(failure) + "\r\n";
  return text;
}

std::string SkippedNotice(const ExtractReport& report,
                          const std::string& log_path, bool logged) {
  const size_t n = report.skipped.size();
  if (n == 0) return "";
  std::string text = "\n\nAtenção: ";
  text += n == 1 ? "1 arquivo do pacote foi ignorado"
                 : std::to_string(n) + " arquivos do pacote foram ignorados";
  text += " por segurança (nome que o Windows não aceita ou que sairia da "
          "pasta de instalação).";
  if (logged) text += " A lista está em " + log_path;
  return text;
}

}  // namespace tavro
