// Checks of Win32Env against the real Windows API (run under Wine by the
// end-to-end test): arguments through CreateProcessW and back through
// CommandLineToArgvW, exit statuses, captured output, working folders, the
// PATH/PATHEXT search and its refusal of the current folder, files and
// folders with non-ASCII names.
//
//   win32_env_check.exe FAKE_PROGRAM SCRATCH_DIR
//
// Prints one line per failed check and exits with the number of failures.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hidden_command.h"
#include "python_runtime.h"
#include "platform/win32_env.h"
#include "platform/win32_utf16.h"

namespace tavro {
namespace {

int g_failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    ++g_failures;
    std::fwrite("FAIL: ", 1, 6, stdout);
    std::fwrite(what.data(), 1, what.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

std::string Read(const std::string& path) {
  std::ifstream in(ToWide(path).c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(ToWide(path).c_str(), std::ios::binary | std::ios::trunc);
  out << data;
}

void SetVar(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(ToWide(name).c_str(),
                          value.empty() ? nullptr : ToWide(value).c_str());
}

void Copy(const std::string& from, const std::string& to) {
  CopyFileW(ToWide(from).c_str(), ToWide(to).c_str(), FALSE);
}

// Removes every recorded call so the next one is number 0001.
void ClearRecords(const std::string& records) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(ToWide(records + "\\*.call").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    DeleteFileW(ToWide(records + "\\" + ToUtf8(found.cFileName)).c_str());
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

// The fields of the first recorded call, which must be of `name`.
std::vector<std::string> Recorded(const std::string& records,
                                  const std::string& name) {
  const std::string record = Read(records + "\\0001.call");
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = record.find('\0', start)) != std::string::npos;
       start = end + 1) {
    fields.push_back(record.substr(start, end - start));
  }
  if (fields.empty() || fields[0] != name) return {};
  return fields;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "[" + s + "]";
  return out;
}

void Run(const std::string& fake, const std::string& scratch) {
  Win32Env env;
  const std::string bin = scratch + "\\bin";
  const std::string records = scratch + "\\records";
  const std::string cwd = scratch + "\\cwd";
  Check(env.CreateDirs(bin, 0755).ok(), "CreateDirs bin");
  Check(env.CreateDirs(records, 0755).ok(), "CreateDirs records");
  Check(env.CreateDirs(cwd, 0755).ok(), "CreateDirs cwd");
  Copy(fake, bin + "\\where.exe");
  Copy(fake, bin + "\\tool.exe");
  Copy(fake, cwd + "\\tool.exe");
  Copy(fake, cwd + "\\onlyhere.exe");
  SetVar("PATH", bin);
  SetVar("PATHEXT", ".COM;.EXE");
  SetVar("FAKE_RECORD_DIR", records);
  SetCurrentDirectoryW(ToWide(cwd).c_str());

  // Arguments arrive one by one, byte for byte.
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "quote\"inside",
      "trailing\\", "C:\\my dir\\", "a\\\\\"b c", "\\\\server\\share",
      "Não é 'ok'\n\nlinha", "D\u2019\u2019Ávila", "%PATH%", "a&b|c^d"};
  ClearRecords(records);
  uint32_t status = 99;
  Status s = env.StartHidden({.program = "where.exe", .args = args}, &status,
                             nullptr);
  Check(s.ok() && status == 0, "start where.exe: " + s.text());
  std::vector<std::string> fields = Recorded(records, "where.exe");
  Check(fields.size() == args.size() + 2 &&
            std::vector<std::string>(fields.begin() + 2, fields.end()) == args,
        "arguments recorded as " + Join(fields));

  // Exit status and captured, untouched output.
  ClearRecords(records);
  Write(records + "\\where.exe.exit", "7");
  Write(records + "\\where.exe.stdout", "C:\\a\\python.exe\r\nC:\\b\r\n");
  std::string output;
  s = outputHidden(env, "where.exe", {"python.exe"}, &output);
  Check(s.text() == "exit status 7", "exit status text: " + s.text());
  Check(output == "C:\\a\\python.exe\r\nC:\\b", "captured output: " + output);
  DeleteFileW(ToWide(records + "\\where.exe.exit").c_str());
  DeleteFileW(ToWide(records + "\\where.exe.stdout").c_str());

  // Working folder given, or inherited.
  const std::string work = scratch + "\\trabalho ção";
  Check(env.CreateDirs(work, 0755).ok(), "CreateDirs work");
  ClearRecords(records);
  s = runCommand(env, {.program = "where.exe", .working_dir = work});
  fields = Recorded(records, "where.exe");
  Check(s.ok() && fields.size() >= 2 && fields[1] == work,
        "working folder: " + Join(fields));

  // PATHEXT completes a bare name; the current folder is never used.
  std::string found;
  Check(env.FindProgram("where", &found).ok() &&
            found == bin + "\\where.EXE",
        "PATHEXT lookup: " + found);
  s = env.FindProgram("onlyhere.exe", &found);
  Check(!s.ok(), "program only in the current folder must be refused");
  s = env.FindProgram("tool.exe", &found);
  Check(!s.ok(), "current-folder copy shadowing PATH must be refused");
  ClearRecords(records);
  s = runHidden(env, "onlyhere.exe", {});
  Check(!s.ok(), "start of a current-folder program must fail");
  SetVar("PATH", cwd);
  Check(env.FindProgram("tool.exe", &found).ok(),
        "current folder that is also the PATH folder: " + found);
  SetVar("PATH", bin);

  // Files and folders with non-ASCII names; Stat; GetEnv; temp folder.
  const std::string deep = scratch + "\\Não\\ação\\x";
  Check(env.CreateDirs(deep, 0755).ok(), "CreateDirs non-ASCII");
  Check(env.CreateDirs(deep, 0755).ok(), "CreateDirs existing");
  Check(WriteStringToFile(env, deep + "\\é.txt", "dados", 0666).ok(),
        "write file");
  Check(Read(deep + "\\é.txt") == "dados", "file contents");
  Check(WriteStringToFile(env, deep + "\\é.txt", "d", 0644).ok(),
        "rewrite file");
  Check(Read(deep + "\\é.txt") == "d", "file truncated");
  SetFileAttributesW(ToWide(deep + "\\é.txt").c_str(),
                     FILE_ATTRIBUTE_HIDDEN);
  Check(WriteStringToFile(env, deep + "\\é.txt", "novo", 0666).ok() &&
            Read(deep + "\\é.txt") == "novo",
        "a hidden file is replaced too");
  Check(env.Stat(deep) == PathKind::kDirectory, "Stat folder");
  Check(env.Stat(deep + "\\é.txt") == PathKind::kFile, "Stat file");
  Check(env.Stat(deep + "\\none") == PathKind::kMissing, "Stat missing");
  Check(!env.CreateDirs(deep + "\\é.txt\\sub", 0755).ok(),
        "CreateDirs below a file must fail");
  Check(env.RemoveFile(deep + "\\é.txt").ok() &&
            env.Stat(deep + "\\é.txt") == PathKind::kMissing,
        "RemoveFile of a hidden file");
  Check(env.RemoveFile(deep + "\\é.txt").ok(), "RemoveFile of a missing file");
  Check(!env.RemoveFile(deep).ok(), "RemoveFile of a folder must fail");
  SetVar("TAVRO_EMPTY", "");
  Check(env.GetEnv("TAVRO_EMPTY").empty() && env.GetEnv("TAVRO_UNSET").empty(),
        "empty and unset variables");
  SetEnvironmentVariableW(L"TAVRO_LONG", std::wstring(1000, L'ç').c_str());
  Check(env.GetEnv("TAVRO_LONG").size() == 2000, "long variable");
  std::string temp;
  Check(env.GetTempDir(&temp).ok() && !temp.empty() && temp.back() != '\\',
        "temp folder without trailing separator: " + temp);

  // Variables set for one child only, on top of the installer's own: the
  // others reach it too, and a name given again in another case replaces
  // the old one.
  ClearRecords(records);
  SetVar("FAKE_RECORD_VARS", "HTTPS_PROXY;HTTP_PROXY;TAVRO_KEPT");
  SetVar("TAVRO_KEPT", "mantido ç");
  SetVar("HTTP_PROXY", "http://old:1");
  const std::string https_proxy_before = env.GetEnv("HTTPS_PROXY");
  s = runCommand(env, {.program = "where.exe",
                       .env = {{"HTTPS_PROXY", "http://proxy.corp:3128"},
                               {"http_proxy", "http://proxy.corp:3128"}}});
  const std::string vars = Read(records + "\\0001.vars");
  Check(s.ok() && vars == std::string("HTTPS_PROXY=http://proxy.corp:3128\0"
                                      "HTTP_PROXY=http://proxy.corp:3128\0"
                                      "TAVRO_KEPT=mantido ç\0",
                                      35 + 34 + 22),
        "child variables: " + vars);
  Check(env.GetEnv("HTTPS_PROXY") == https_proxy_before &&
            env.GetEnv("HTTP_PROXY") == "http://old:1",
        "the installer's own variables stay as they were");
  SetVar("FAKE_RECORD_VARS", "");
  SetVar("HTTP_PROXY", "");

  // The user's known folders and the system folder.
  std::string folder;
  Check(env.GetKnownFolder(KnownFolder::kDesktop, &folder).ok() &&
            env.Stat(folder) == PathKind::kDirectory,
        "Desktop known folder: " + folder);
  Check(env.GetKnownFolder(KnownFolder::kStartup, &folder).ok() &&
            env.Stat(folder) == PathKind::kDirectory,
        "Startup known folder: " + folder);
  std::string system;
  Check(env.GetSystemDir(&system).ok() &&
            env.Stat(system + "\\kernel32.dll") == PathKind::kFile,
        "system folder: " + system);

  // where.exe's output in the OEM code page comes back as UTF-8.
  // Letters that both 437 and 850, the usual OEM code pages, hold.
  const std::wstring name = L"C:\\Usuários\\Gonçalves Zé";
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name.data(),
                                    static_cast<int>(name.size()), nullptr, 0,
                                    nullptr, &lossy);
  std::string oem(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, name.data(),
                      static_cast<int>(name.size()), oem.data(), n, nullptr,
                      &lossy);
  std::string decoded;
  Check(env.DecodeOemText(oem, &decoded).ok(), "OEM decoding");
  Check(!lossy, "the OEM code page holds the test's letters");
  if (!lossy) {
    Check(oem != ToUtf8(name), "the OEM bytes differ from UTF-8");
    Check(decoded == ToUtf8(name), "OEM text round trip: " + decoded);
    Check(DecodeWhereOutput(env, oem) == ToUtf8(name),
          "where.exe output in the OEM code page: " + decoded);
  }
  Check(DecodeWhereOutput(env, ToUtf8(name)) == ToUtf8(name),
        "where.exe output in UTF-8 stays");

  // Started without waiting: returns at once.
  ClearRecords(records);
  s = env.StartHidden({.program = "where.exe", .args = {"x"}, .wait = false},
                      nullptr, nullptr);
  Check(s.ok(), "start without waiting: " + s.text());

  std::string_view payload;
  Check(!env.ReadPayload(&payload).ok(), "no payload in this program");
}

}  // namespace
}  // namespace tavro

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 100;
  tavro::Run(tavro::ToUtf8(argv[1]), tavro::ToUtf8(argv[2]));
  if (tavro::g_failures == 0) {
    std::printf("all checks passed\n");
  } else {
    std::printf("%d failed\n", tavro::g_failures);
  }
  return tavro::g_failures;
}
