// Handles of WinHTTP, closed on every path out of a scope.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace tavro {

struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle = nullptr) : h(handle) {}
  ~Internet() {
    if (h) WinHttpCloseHandle(h);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
};

// A string that WinHTTP allocated for the caller with GlobalAlloc.
class GlobalString {
 public:
  GlobalString() = default;
  ~GlobalString() {
    if (p_) GlobalFree(p_);
  }
  GlobalString(const GlobalString&) = delete;
  GlobalString& operator=(const GlobalString&) = delete;
  // Takes over a string already handed out (may be null).
  void reset(LPWSTR p) {
    if (p_) GlobalFree(p_);
    p_ = p;
  }
  LPCWSTR get() const { return p_; }

 private:
  LPWSTR p_ = nullptr;
};

}  // namespace tavro
