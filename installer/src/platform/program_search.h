// The search for a bare program name on PATH/PATHEXT, shared by both hosts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "status.h"

namespace tavro {

struct ProgramSearch {
  PathStyle style = PathStyle::kWindows;
  std::string path_list;   // the value of PATH
  char list_separator = ';';
  std::string pathext;     // the value of PATHEXT (may be empty)
  std::string current_dir; // absolute
  // True for a file that could be started (exists, not a folder, and on
  // POSIX executable).
  std::function<bool(const std::string&)> is_program;
  // True when both paths name the very same file.
  std::function<bool(const std::string&, const std::string&)> same_file;
};

// The extensions to try after the bare name: PATHEXT's entries (each must
// start with a dot), or none when PATHEXT is empty.
std::vector<std::string> SplitPathExt(const std::string& pathext);

// Finds `name` in the folders of search.path_list; for each folder the name by
// itself, then with each PATHEXT extension. Relative and empty PATH entries
// are skipped because they would resolve against the current folder. Fails
// when nothing is found, or when the current folder holds a program of that
// name that is not the very file found on PATH.
Status SearchProgram(const ProgramSearch& search, const std::string& name,
                     std::string* path);

}  // namespace tavro
