// Starts http_fixture_server.py on loopback for one test and stops it when the
// object goes away (closing its standard input ends the server).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tavro::testing {

class HttpFixtureServer {
 public:
  enum class Scheme { kHttp, kHttpsSelfSigned };

  explicit HttpFixtureServer(Scheme scheme = Scheme::kHttp) : scheme_(scheme) {
    std::string here = __FILE__;
    std::string script =
        here.substr(0, here.rfind('/') + 1) + "http_fixture_server.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      const char* tls = scheme == Scheme::kHttpsSelfSigned ? "--tls" : nullptr;
      execlp("python3", "python3", script.c_str(), tls,
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (!f || !fgets(line, sizeof(line), f) ||
        sscanf(line, "PORT %d", &port_) != 1) {
      if (f) fclose(f);
      stop();
      throw std::runtime_error("the loopback HTTP server did not start");
    }
    fclose(f);
  }
  ~HttpFixtureServer() { stop(); }
  HttpFixtureServer(const HttpFixtureServer&) = delete;
  HttpFixtureServer& operator=(const HttpFixtureServer&) = delete;

  std::string url(const std::string& path) const {
    return std::string(scheme_ == Scheme::kHttp ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      // A handler may be asleep in a stalled reply; the server thread itself
      // exits on end of input, but do not wait on a stuck one.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  Scheme scheme_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tavro::testing
