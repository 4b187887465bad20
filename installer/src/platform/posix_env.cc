#include "platform/posix_env.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/program_search.h"

extern char** environ;

namespace tavro {

namespace {

Status PosixError(const std::string& what, const std::string& path, int err) {
  return Status::Error(what + (path.empty() ? "" : " " + path) + ": " +
                       std::strerror(err));
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd)
      : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override { (void)Close(); }

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("não foi possível gravar", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  Status Close() override {
    if (fd_ < 0) return Status::OK();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return PosixError("não foi possível fechar", path_, errno);
    }
    return Status::OK();
  }

 private:
  std::string path_;
  int fd_;
};

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Closes an iconv descriptor on every path out of a scope.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (valid()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// The child's environment: the installer's own with `overrides` replacing or
// adding variables.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced |= key == name;
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

bool IsBareName(const std::string& program) {
  return program.find('/') == std::string::npos;
}

}  // namespace

Env* Env::Default() {
  static PosixEnv* env = new PosixEnv();
  return env;
}

void PosixEnv::SetPayload(std::string bytes) {
  payload_ = std::move(bytes);
  has_payload_ = true;
}

std::string PosixEnv::GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

Status PosixEnv::GetTempDir(std::string* dir) {
  std::string tmp = GetEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  *dir = CleanPath(PathStyle::kPosix, tmp);
  return Status::OK();
}

PathKind PosixEnv::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

Status PosixEnv::CreateDirs(const std::string& dir, int mode) {
  const std::string clean = CleanPath(PathStyle::kPosix, dir);
  // Every prefix ending before a separator, then the whole path.
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    const std::string prefix = clean.substr(0, i);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST && Stat(prefix) == PathKind::kDirectory) continue;
    if (err == EEXIST) err = ENOTDIR;
    return PosixError("não foi possível criar a pasta", prefix, err);
  }
  return Status::OK();
}

Status PosixEnv::NewWritableFile(const std::string& path, int mode,
                                 std::unique_ptr<WritableFile>* file) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return PosixError("não foi possível abrir", path, errno);
  *file = std::make_unique<PosixWritableFile>(path, fd);
  return Status::OK();
}

Status PosixEnv::RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return PosixError("não foi possível apagar", path, errno);
  }
  return Status::OK();
}

Status PosixEnv::FindProgram(const std::string& name, std::string* path) {
  ProgramSearch search;
  search.style = PathStyle::kPosix;
  search.path_list = GetEnv("PATH");
  search.list_separator = ':';
  search.pathext = GetEnv("PATHEXT");
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return PosixError("pasta atual desconhecida", "", errno);
  }
  search.current_dir = cwd;
  search.is_program = [](const std::string& candidate) {
    struct stat st;
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  search.same_file = [](const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  };
  return SearchProgram(search, name, path);
}

Status PosixEnv::StartHidden(const HiddenCommand& cmd, uint32_t* exit_status,
                             std::string* output) {
  std::string program = cmd.program;
  if (IsBareName(program)) {
    Status s = FindProgram(cmd.program, &program);
    if (!s.ok()) return s;
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  Fd read_end, write_end;
  if (cmd.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return PosixError("não foi possível criar o canal de saída de", program,
                        errno);
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY,
                                     0);
  }
  if (!cmd.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(),
                                         cmd.working_dir.c_str());
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& arg : cmd.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<std::string> child_env = ChildEnvironment(cmd.env);
  std::vector<char*> envp;
  for (std::string& entry : child_env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid;
  int err = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr,
                          argv.data(), envp.data());
  if (err != 0) return PosixError("não foi possível iniciar", program, err);
  write_end.reset();

  if (cmd.capture_output) {
    std::string collected;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        collected.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (output) *output = std::move(collected);
  }
  if (!cmd.wait) {
    // Nobody waits for this child; a detached reaper keeps it from lingering
    // as a zombie.
    std::thread([pid] {
      int ignored;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return Status::OK();
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return PosixError("falha ao aguardar", program, errno);
  }
  uint32_t code = 0;
  if (WIFEXITED(wstatus)) {
    code = static_cast<uint32_t>(WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    code = 128 + static_cast<uint32_t>(WTERMSIG(wstatus));
  }
  if (exit_status) *exit_status = code;
  return Status::OK();
}

Status PosixEnv::ReadPayload(std::string_view* bytes) {
  if (!has_payload_) return Status::Error("pacote da aplicação ausente");
  *bytes = payload_;
  return Status::OK();
}

void PosixEnv::SleepFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Status PosixEnv::GetKnownFolder(KnownFolder, std::string*) {
  return Status::Error("pastas conhecidas indisponíveis");
}

Status PosixEnv::GetSystemDir(std::string*) {
  return Status::Error("pasta do sistema indisponível");
}

Status PosixEnv::GetSystemProxy(const std::string&, std::string* proxy) {
  proxy->clear();
  return Status::OK();
}

Status PosixEnv::DecodeOemText(std::string_view bytes, std::string* utf8) {
  Iconv cd("UTF-8", "CP850");
  if (!cd.valid()) return PosixError("conversão de CP850", "", errno);
  std::string in(bytes);
  std::string out(in.size() * 3, '\0');  // every CP850 byte fits in 3
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  if (::iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left) ==
      static_cast<size_t>(-1)) {
    return PosixError("conversão de CP850", "", errno);
  }
  out.resize(out.size() - out_left);
  *utf8 = std::move(out);
  return Status::OK();
}

}  // namespace tavro
