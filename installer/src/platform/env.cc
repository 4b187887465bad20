#include "platform/env.h"

namespace tavro {

Status WriteStringToFile(Env& env, const std::string& path,
                         std::string_view data, int mode) {
  std::unique_ptr<WritableFile> file;
  Status s = env.NewWritableFile(path, mode, &file);
  if (!s.ok()) return s;
  s = file->Append(data);
  Status closed = file->Close();
  return s.ok() ? closed : s;
}

}  // namespace tavro
