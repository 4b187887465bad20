// The error value every installer step returns: ok, or failed with the text
// that the user reads after the step's fixed prefix.
#pragma once

#include <string>
#include <utility>

namespace tavro {

class [[nodiscard]] Status {
 public:
  Status() = default;

  static Status OK() { return Status(); }
  static Status Error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  // Empty for an ok status.
  const std::string& text() const { return text_; }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

}  // namespace tavro
