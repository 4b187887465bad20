#include "memory_env.h"

#include "platform/path.h"

namespace tavro::fuzzing {

class MemoryEnv::MemoryFile : public WritableFile {
 public:
  MemoryFile(MemoryEnv* env, std::string key)
      : env_(env), key_(std::move(key)) {}
  ~MemoryFile() override { (void)Close(); }

  Status Append(std::string_view data) override {
    if (closed_) return Status::Error("arquivo já fechado: " + key_);
    if (env_->NextOperationFails()) return Status::Error("disco cheio");
    env_->files_[key_].size += data.size();
    env_->bytes_held_ += data.size();
    return Status::OK();
  }

  Status Close() override {
    if (closed_) return Status::OK();
    closed_ = true;
    env_->files_[key_].open = false;
    if (env_->NextOperationFails()) return Status::Error("falha ao fechar");
    return Status::OK();
  }

 private:
  MemoryEnv* env_;
  std::string key_;
  bool closed_ = false;
};

MemoryEnv::MemoryEnv() : EnvWrapper(Env::Default()) {}

std::string MemoryEnv::Key(const std::string& path) {
  std::string key = CleanPath(PathStyle::kWindows, path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool MemoryEnv::NextOperationFails() {
  if (++operations_ != fail_at_) return false;
  failed_ = true;
  return true;
}

PathKind MemoryEnv::Stat(const std::string& path) {
  const std::string key = Key(path);
  if (files_.count(key)) return PathKind::kFile;
  if (folders_.count(key)) return PathKind::kDirectory;
  return PathKind::kMissing;
}

Status MemoryEnv::CreateDirs(const std::string& dir, int) {
  const std::string key = Key(dir);
  size_t i = VolumePrefixLength(PathStyle::kWindows, key);
  while (i < key.size() && key[i] == '\\') ++i;  // the root itself
  for (; i <= key.size(); ++i) {
    if (i != key.size() && key[i] != '\\') continue;
    const std::string prefix = key.substr(0, i);
    if (files_.count(prefix)) {
      return Status::Error("não foi possível criar a pasta " + prefix +
                           ": é um arquivo");
    }
    folders_.insert(prefix);
  }
  return Status::OK();
}

Status MemoryEnv::NewWritableFile(const std::string& path, int,
                                  std::unique_ptr<WritableFile>* file) {
  const std::string key = Key(path);
  if (!folders_.count(Key(JoinPath({path, ".."})))) {
    return Status::Error("não foi possível abrir " + path + ": pasta ausente");
  }
  if (folders_.count(key)) {
    return Status::Error("não foi possível abrir " + path + ": é uma pasta");
  }
  File& f = files_[key];
  if (f.open) return Status::Error("não foi possível abrir " + path + ": aberto");
  bytes_held_ -= f.size;
  f.size = 0;
  f.open = true;
  ++f.times_opened;
  *file = std::make_unique<MemoryFile>(this, key);
  return Status::OK();
}

Status MemoryEnv::RemoveFile(const std::string& path) {
  const std::string key = Key(path);
  auto it = files_.find(key);
  if (it == files_.end()) {
    if (folders_.count(key)) {
      return Status::Error("não foi possível apagar " + path + ": é uma pasta");
    }
    return Status::OK();
  }
  if (it->second.open) {
    return Status::Error("não foi possível apagar " + path + ": aberto");
  }
  bytes_held_ -= it->second.size;
  files_.erase(it);
  return Status::OK();
}

}  // namespace tavro::fuzzing
