#include "shell_bridge.h"

#include "hidden_command.h"

namespace tavro {

namespace {

// U+2018..U+201B in UTF-8: E2 80 98 .. E2 80 9B.
size_t TypographicQuoteLength(std::string_view s, size_t i) {
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char last = static_cast<unsigned char>(s[i + 2]);
    if (last >= 0x98 && last <= 0x9B) return 3;
  }
  return 0;
}

// Replaces each "%s" of `tmpl`, left to right, by the next value.
std::string Fill(std::string_view tmpl,
                 std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.compare(i, 2, "%s") == 0 && value != values.end()) {
      out += *value++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

std::vector<std::string> PowerShellArgs(std::string script) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
          std::move(script)};
}

constexpr char kPowerShell[] = "powershell.exe";

}  // namespace

std::string QuoteDouble(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '\'') {
      out += "''";
      ++i;
    } else if (size_t n = TypographicQuoteLength(value, i); n > 0) {
      out.append(value.substr(i, n));
      out.append(value.substr(i, n));
      i += n;
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::string MessageBoxScript(std::string_view title, std::string_view text) {
  return Fill(
      "Add-Type -AssemblyName PresentationFramework;"
      "[System.Windows.MessageBox]::Show('%s','%s') | Out-Null",
      {QuoteDouble(text), QuoteDouble(title)});
}

std::string ShortcutScript(std::string_view shortcut_path,
                           std::string_view target_path,
                           std::string_view working_dir,
                           std::string_view description,
                           std::string_view arguments) {
  if (arguments.empty()) {
    return Fill(
        "$w=New-Object -ComObject WScript.Shell;"
        "$s=$w.CreateShortcut('%s');$s.TargetPath='%s';"
        "$s.WorkingDirectory='%s';$s.Description='%s';$s.Save()",
        {QuoteDouble(shortcut_path), QuoteDouble(target_path),
         QuoteDouble(working_dir), QuoteDouble(description)});
  }
  return Fill(
      "$w=New-Object -ComObject WScript.Shell;"
      "$s=$w.CreateShortcut('%s');$s.TargetPath='%s';$s.Arguments='%s';"
      "$s.WorkingDirectory='%s';$s.Description='%s';$s.Save()",
      {QuoteDouble(shortcut_path), QuoteDouble(target_path),
       QuoteDouble(arguments), QuoteDouble(working_dir),
       QuoteDouble(description)});
}

void msg(Env& env, const std::string& title, const std::string& text) {
  (void)runHidden(env, kPowerShell, PowerShellArgs(MessageBoxScript(title, text)));
}

Status createShortcut(Env& env, const std::string& shortcut_path,
                      const std::string& target_path,
                      const std::string& working_dir,
                      const std::string& description,
                      const std::string& arguments) {
  return runHidden(env, kPowerShell,
                   PowerShellArgs(ShortcutScript(shortcut_path, target_path,
                                                 working_dir, description,
                                                 arguments)));
}

}  // namespace tavro
