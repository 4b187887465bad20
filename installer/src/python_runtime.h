// Finding or installing the Python interpreter that runs the Monitor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "status.h"

namespace tavro {

inline constexpr char kPythonInstallerUrl[] =
    "https://www.python.org/ftp/python/3.11.9/python-3.11.9-amd64.exe";
inline constexpr char kPythonInstallerFileName[] = "tavro-python-installer.exe";
inline constexpr std::chrono::seconds kDownloadTimeLimit{600};
inline constexpr int kPythonSearchAttempts = 20;
inline constexpr std::chrono::seconds kPythonSearchPause{2};
inline constexpr char kPythonNotFoundAfterInstall[] =
    "Python não foi encontrado após a instalação";

inline constexpr char kProxyAuthenticationRequired[] =
    "o proxy da rede exige usuário e senha (HTTP 407). Peça ao responsável "
    "pela rede que libere o acesso a www.python.org e pypi.org para este "
    "computador, ou instale o Python 3.11 e execute o instalador de novo";

struct PythonPaths {
  std::string interpreter;             // python.exe; empty when none found
  std::string windowless_interpreter;  // pythonw.exe, or the interpreter
};

// Looks for an interpreter already present: the lines where.exe prints for
// python.exe, then the per-user folders of Python 3.11, 3.12 and 3.13. Never
// fails (empty paths when none is found).
PythonPaths findPython(Env& env);

// where.exe's output as UTF-8: taken as it is when it is valid UTF-8,
// otherwise read in the OEM code page, in which console programs write to a
// pipe.
std::string DecodeWhereOutput(Env& env, std::string_view bytes);

// Fetches `url` into the file `dest` (see Env::HttpGetToFile); a final status
// outside 200..299 is the error "download HTTP <status>", except 407 (a
// proxy asking for credentials), which gets a text of its own.
Status download(Env& env, const std::string& url, const std::string& dest);

// findPython, else download, verify and run the Python installer silently for
// the current user and wait for the interpreter to show up.
Status ensurePython(Env& env, PythonPaths* paths);

}  // namespace tavro
