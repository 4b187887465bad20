#include "python_runtime.h"

#include <string_view>
#include <vector>

#include "hidden_command.h"
#include "text_encoding.h"

namespace tavro {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string DecodeWhereOutput(Env& env, std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string decoded;
  if (env.DecodeOemText(bytes, &decoded).ok()) return decoded;
  return std::string(bytes);
}

namespace {

// where.exe prints one match per line (CRLF on Windows).
std::vector<std::string> WhereCandidates(Env& env) {
  std::vector<std::string> found;
  std::string raw;
  if (!outputHidden(env, "where.exe", {"python.exe"}, &raw).ok())
    return found;
  const std::string output = DecodeWhereOutput(env, raw);
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    if (!line.empty()) found.emplace_back(line);
    rest =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return found;
}

std::string ParentDir(PathStyle style, const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsSeparator(style, path[i - 1])) --i;
  return path.substr(0, i);
}

}  // namespace

PythonPaths findPython(Env& env) {
  std::vector<std::string> candidates = WhereCandidates(env);
  const std::string local = env.GetEnv("LOCALAPPDATA");
  for (const char* version : {"Python311", "Python312", "Python313"})
    candidates.push_back(
        env.JoinPath({local, "Programs", "Python", version, "python.exe"}));

  for (const std::string& candidate : candidates) {
    if (env.Stat(candidate) != PathKind::kFile) continue;
    PythonPaths paths;
    paths.interpreter = candidate;
    const std::string windowless =
        env.JoinPath({ParentDir(env.path_style(), candidate), "pythonw.exe"});
    paths.windowless_interpreter =
        env.Stat(windowless) != PathKind::kMissing ? windowless : candidate;
    return paths;
  }
  return PythonPaths{};
}

Status download(Env& env, const std::string& url, const std::string& dest) {
  int http_status = 0;
  Status s =
      env.HttpGetToFile(url, dest, 0666, kDownloadTimeLimit, &http_status);
  if (!s.ok()) return s;
  if (http_status == 407) return Status::Error(kProxyAuthenticationRequired);
  if (http_status < 200 || http_status > 299)
    return Status::Error("download HTTP " + std::to_string(http_status));
  return Status::OK();
}

Status ensurePython(Env& env, PythonPaths* paths) {
  *paths = findPython(env);
  if (!paths->interpreter.empty()) return Status::OK();

  std::string temp_dir;
  if (Status s = env.GetTempDir(&temp_dir); !s.ok()) return s;
  const std::string installer =
      env.JoinPath({temp_dir, kPythonInstallerFileName});

  if (Status s = download(env, kPythonInstallerUrl, installer); !s.ok())
    return s;
  // Whatever arrived over the network runs only when its publisher is the
  // Python Software Foundation.
  if (Status s = env.VerifyInstallerSignature(installer); !s.ok()) return s;
  if (Status s =
          runHidden(env, installer,
                    {"/quiet", "InstallAllUsers=0", "PrependPath=1",
                     "Include_test=0", "Include_pip=1", "Include_tcltk=1"});
      !s.ok())
    return s;

  // The installer may return before its files are all in place.
  for (int attempt = 0; attempt < kPythonSearchAttempts; ++attempt) {
    *paths = findPython(env);
    if (!paths->interpreter.empty()) return Status::OK();
    env.SleepFor(kPythonSearchPause);
  }
  return Status::Error(kPythonNotFoundAfterInstall);
}

}  // namespace tavro
