// PLACEHOLDER owned by the Python-provisioning work (branch installer-python).
// Interpreter discovery, the download and the silent install are not written
// yet; every call says so honestly instead of pretending to have worked.
#include "python_runtime.h"

namespace tavro {

PythonPaths findPython(Env&) { return PythonPaths{}; }

Status download(Env&, const std::string&, const std::string&) {
  return Status::Error("download ainda não implementado");
}

Status ensurePython(Env&, PythonPaths*) {
  return Status::Error("preparação do Python ainda não implementada");
}

}  // namespace tavro
