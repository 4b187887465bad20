// Finding or installing the Python interpreter that runs the Monitor.
//
// Owned by the Python-provisioning work (branch installer-python); the
// bodies in python_runtime.cc are placeholders until that lands.
#pragma once

#include <string>

#include "platform/env.h"
#include "status.h"

namespace tavro {

struct PythonPaths {
  std::string interpreter;            // python.exe; empty when none found
  std::string windowless_interpreter; // pythonw.exe, or the interpreter
};

// Looks for an interpreter already present; never fails (empty paths when
// none is found).
PythonPaths findPython(Env& env);

// Fetches `url` into the file `dest`.
Status download(Env& env, const std::string& url, const std::string& dest);

// findPython, else download, verify and run the Python installer and wait for
// the interpreter to show up.
Status ensurePython(Env& env, PythonPaths* paths);

}  // namespace tavro
