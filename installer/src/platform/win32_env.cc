#include "platform/win32_env.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cwctype>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/program_search.h"
#include "platform/win32_utf16.h"

namespace tavro {

namespace {

// Closes a kernel handle on every path out of a scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

Status Win32Error(const std::string& what, const std::string& path,
                  DWORD code) {
  return Status::Error(what + (path.empty() ? "" : " " + path) + ": " +
                       Win32ErrorText(code));
}

class Win32WritableFile : public WritableFile {
 public:
  Win32WritableFile(std::string path, HANDLE h)
      : path_(std::move(path)), handle_(h) {}
  ~Win32WritableFile() override { (void)Close(); }

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(
          data.size() > 0x40000000 ? 0x40000000 : data.size());
      DWORD written = 0;
      if (!WriteFile(handle_.get(), data.data(), chunk, &written, nullptr)) {
        return Win32Error("não foi possível gravar", path_, GetLastError());
      }
      data.remove_prefix(written);
    }
    return Status::OK();
  }

  Status Close() override {
    if (!handle_.valid()) return Status::OK();
    HANDLE h = handle_.release();
    if (!CloseHandle(h)) {
      return Win32Error("não foi possível fechar", path_, GetLastError());
    }
    return Status::OK();
  }

 private:
  std::string path_;
  Handle handle_;
};

bool IsBareName(const std::string& program) {
  return program.find_first_of("\\/:") == std::string::npos;
}

bool IsProgramFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SameFile(const std::string& a, const std::string& b) {
  auto open = [](const std::string& path) {
    return CreateFileW(ToWide(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
  };
  Handle ha(open(a)), hb(open(b));
  if (!ha.valid() || !hb.valid()) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!GetFileInformationByHandle(ha.get(), &ia) ||
      !GetFileInformationByHandle(hb.get(), &ib)) {
    return false;
  }
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string CurrentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return ToUtf8(dir);
}

// An inheritable handle on the null device for a child's standard stream.
HANDLE OpenNullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     OPEN_EXISTING, 0, nullptr);
}

// Frees a string that the shell allocated for the caller.
class TaskMemString {
 public:
  TaskMemString() = default;
  ~TaskMemString() { CoTaskMemFree(p_); }
  TaskMemString(const TaskMemString&) = delete;
  TaskMemString& operator=(const TaskMemString&) = delete;
  PWSTR* out() { return &p_; }
  PCWSTR get() const { return p_; }

 private:
  PWSTR p_ = nullptr;
};

// Hands the environment block back to the system at the end of a scope.
class EnvironmentStrings {
 public:
  EnvironmentStrings() : block_(GetEnvironmentStringsW()) {}
  ~EnvironmentStrings() {
    if (block_) FreeEnvironmentStringsW(block_);
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  const wchar_t* get() const { return block_; }

 private:
  wchar_t* block_;
};

std::wstring UpperName(std::wstring_view entry) {
  // "=C:=C:\dir" entries keep their leading '=' as part of the name.
  const size_t eq = entry.find(L'=', 1);
  std::wstring name(entry.substr(0, eq));
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The installer's environment with `overrides` set, as the sorted,
// double-NUL-terminated block CreateProcessW takes.
std::wstring EnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> replaced;
  for (const auto& [name, value] : overrides) {
    entries.push_back(ToWide(name) + L"=" + ToWide(value));
    replaced.push_back(UpperName(entries.back()));
  }
  EnvironmentStrings current;
  for (const wchar_t* p = current.get(); p != nullptr && *p != L'\0';
       p += wcslen(p) + 1) {
    const std::wstring_view entry(p);
    if (std::find(replaced.begin(), replaced.end(), UpperName(entry)) ==
        replaced.end())
      entries.emplace_back(entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const std::wstring& a, const std::wstring& b) {
              return UpperName(a) < UpperName(b);
            });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Env* Env::Default() {
  static Win32Env* env = new Win32Env();
  return env;
}

std::string Win32Env::GetEnv(const std::string& name) {
  const std::wstring wide_name = ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(
        wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::string();  // unset or empty
    if (n < value.size()) {
      value.resize(n);
      return ToUtf8(value);
    }
    value.resize(n);
  }
}

Status Win32Env::GetTempDir(std::string* dir) {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    return Win32Error("pasta temporária desconhecida", "", GetLastError());
  }
  *dir = CleanPath(PathStyle::kWindows, ToUtf8(std::wstring_view(buffer, n)));
  return Status::OK();
}

PathKind Win32Env::Stat(const std::string& path) {
  DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Follow the link. One that cannot be followed is nothing: a dangling
    // symbolic link, or an app execution alias such as the Microsoft Store's
    // python.exe stub, which where.exe lists on a fresh Windows.
    Handle target(CreateFileW(
        ToWide(path).c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!target.valid() || !GetFileInformationByHandle(target.get(), &info)) {
      return PathKind::kMissing;
    }
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory
                                                 : PathKind::kFile;
}

Status Win32Env::CreateDirs(const std::string& dir, int) {
  const std::string clean = CleanPath(PathStyle::kWindows, dir);
  size_t i = VolumePrefixLength(PathStyle::kWindows, clean);
  while (i < clean.size() && clean[i] == '\\') ++i;  // the root itself
  for (; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '\\') continue;
    const std::string prefix = clean.substr(0, i);
    if (CreateDirectoryW(ToWide(prefix).c_str(), nullptr)) continue;
    const DWORD err = GetLastError();
    if (Stat(prefix) == PathKind::kDirectory) continue;
    return Win32Error("não foi possível criar a pasta", prefix, err);
  }
  return Status::OK();
}

Status Win32Env::NewWritableFile(const std::string& path, int mode,
                                 std::unique_ptr<WritableFile>* file) {
  // Permission bits map onto the one thing Windows has: read-only when the
  // owner may not write.
  const DWORD attributes =
      (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // OPEN_ALWAYS and then truncating, rather than CREATE_ALWAYS, which
  // refuses to replace a file that carries the hidden or system attribute.
  HANDLE h = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Win32Error("não foi possível abrir", path, GetLastError());
  }
  auto opened = std::make_unique<Win32WritableFile>(path, h);
  if (!SetEndOfFile(h)) {
    return Win32Error("não foi possível truncar", path, GetLastError());
  }
  *file = std::move(opened);
  return Status::OK();
}

Status Win32Env::RemoveFile(const std::string& path) {
  if (!DeleteFileW(ToWide(path).c_str())) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return Status::OK();
    }
    return Win32Error("não foi possível apagar", path, err);
  }
  return Status::OK();
}

Status Win32Env::FindProgram(const std::string& name, std::string* path) {
  ProgramSearch search;
  search.style = PathStyle::kWindows;
  search.path_list = GetEnv("PATH");
  search.list_separator = ';';
  search.pathext = GetEnv("PATHEXT");
  search.current_dir = CurrentDirectory();
  search.is_program = IsProgramFile;
  search.same_file = SameFile;
  return SearchProgram(search, name, path);
}

Status Win32Env::StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                             std::string* output) {
  std::string program = cmd.program;
  if (IsBareName(program)) {
    if (Status s = FindProgram(cmd.program, &program); !s.ok()) return s;
  }

  Handle null_device(OpenNullDevice());
  if (!null_device.valid()) {
    return Win32Error("não foi possível abrir", "NUL", GetLastError());
  }
  Handle read_end, write_end;
  if (cmd.capture_output) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) {
      return Win32Error("não foi possível criar o canal de saída de", program,
                        GetLastError());
    }
    read_end.reset(r);
    write_end.reset(w);
    // Only the child's end may be inherited, or the pipe would never close.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = null_device.get();
  startup.hStdOutput =
      cmd.capture_output ? write_end.get() : null_device.get();
  startup.hStdError = null_device.get();

  std::wstring command_line =
      ToWide(BuildCommandLine(cmd.program, cmd.args));
  const std::wstring application = ToWide(program);
  const std::wstring working_dir = ToWide(cmd.working_dir);
  std::wstring environment;
  if (!cmd.env.empty()) environment = EnvironmentBlock(cmd.env);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr,
                      nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      environment.empty() ? nullptr : environment.data(),
                      cmd.working_dir.empty() ? nullptr : working_dir.c_str(),
                      &startup, &info)) {
    return Win32Error("não foi possível iniciar", program, GetLastError());
  }
  Handle process(info.hProcess), thread(info.hThread);
  write_end.reset();
  null_device.reset();

  if (cmd.capture_output) {
    std::string collected;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) &&
           n > 0) {
      collected.append(buffer, n);
    }
    if (output) *output = std::move(collected);
  }
  if (!cmd.wait) return Status::OK();

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Win32Error("falha ao aguardar", program, GetLastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return Win32Error("falha ao aguardar", program, GetLastError());
  }
  if (exit_status) *exit_status = code;
  return Status::OK();
}

Status Win32Env::ReadPayload(std::string_view* bytes) {
  HRSRC resource = FindResourceW(nullptr, L"payload.zip", RT_RCDATA);
  if (resource == nullptr) {
    return Win32Error("recurso não encontrado:", "payload.zip", GetLastError());
  }
  HGLOBAL loaded = LoadResource(nullptr, resource);
  const DWORD size = SizeofResource(nullptr, resource);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data == nullptr) {
    return Win32Error("recurso não encontrado:", "payload.zip", GetLastError());
  }
  *bytes = std::string_view(static_cast<const char*>(data), size);
  return Status::OK();
}

void Win32Env::SleepFor(std::chrono::milliseconds duration) {
  Sleep(static_cast<DWORD>(duration.count()));
}

Status Win32Env::GetKnownFolder(KnownFolder folder, std::string* path) {
  const KNOWNFOLDERID& id =
      folder == KnownFolder::kDesktop ? FOLDERID_Desktop : FOLDERID_Startup;
  TaskMemString found;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, found.out());
  if (FAILED(hr) || found.get() == nullptr || *found.get() == L'\0') {
    return Win32Error("pasta do usuário desconhecida", "",
                      static_cast<DWORD>(hr));
  }
  *path = ToUtf8(found.get());
  return Status::OK();
}

Status Win32Env::GetSystemDir(std::string* dir) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) {
    return Win32Error("pasta do sistema desconhecida", "", GetLastError());
  }
  *dir = ToUtf8(std::wstring_view(buffer, n));
  return Status::OK();
}

Status Win32Env::DecodeOemText(std::string_view bytes, std::string* utf8) {
  utf8->clear();
  if (bytes.empty()) return Status::OK();
  // Console programs write to a pipe in the OEM code page (850 on
  // Portuguese Windows), not in the ANSI one.
  const UINT code_page = GetOEMCP();
  const int size = static_cast<int>(bytes.size());
  const int n =
      MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return Win32Error("texto ilegível", "", GetLastError());
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), n);
  *utf8 = ToUtf8(wide);
  return Status::OK();
}

}  // namespace tavro
