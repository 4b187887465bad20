#include "platform/program_search.h"

namespace tavro {

std::vector<std::string> SplitPathExt(const std::string& pathext) {
  std::vector<std::string> extensions;
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t end = pathext.find(';', start);
    if (end == std::string::npos) end = pathext.size();
    std::string ext = pathext.substr(start, end - start);
    if (ext.size() > 1 && ext[0] == '.') extensions.push_back(ext);
    start = end + 1;
  }
  return extensions;
}

namespace {

// The first candidate in `dir` that is a program, or "".
std::string FindIn(const ProgramSearch& search, const std::string& dir,
                   const std::string& name,
                   const std::vector<std::string>& extensions) {
  const std::string base = JoinPath(search.style, {dir, name});
  if (search.is_program(base)) return base;
  for (const std::string& ext : extensions) {
    if (search.is_program(base + ext)) return base + ext;
  }
  return std::string();
}

}  // namespace

Status SearchProgram(const ProgramSearch& search, const std::string& name,
                     std::string* path) {
  const std::vector<std::string> extensions = SplitPathExt(search.pathext);
  std::string found;
  size_t start = 0;
  while (found.empty() && start <= search.path_list.size()) {
    size_t end = search.path_list.find(search.list_separator, start);
    if (end == std::string::npos) end = search.path_list.size();
    std::string dir = search.path_list.substr(start, end - start);
    start = end + 1;
    if (search.style == PathStyle::kWindows && dir.size() >= 2 &&
        dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty() || !IsAbsolutePath(search.style, dir)) continue;
    found = FindIn(search, dir, name, extensions);
  }

  const std::string in_current_dir =
      FindIn(search, search.current_dir, name, extensions);
  if (!in_current_dir.empty() &&
      (found.empty() || !search.same_file(found, in_current_dir))) {
    return Status::Error("programa \"" + name +
                         "\" recusado: encontrado na pasta atual (" +
                         in_current_dir + ")");
  }
  if (found.empty()) {
    return Status::Error("programa \"" + name + "\" não encontrado no PATH");
  }
  *path = found;
  return Status::OK();
}

}  // namespace tavro
