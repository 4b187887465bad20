// The download through the POSIX platform layer (libcurl) against a real
// HTTP server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "http_fixture.h"
#include "platform/posix_env.h"
#include "python_runtime.h"
#include "test_support.h"

namespace tavro {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

using testing::ScopedEnvVar;

class DownloadTest : public ::testing::Test {
 protected:
  // No proxy set in the developer's or CI's shell may reach the loopback.
  ScopedEnvVar no_http_proxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnvVar no_http_proxy_lower_{"http_proxy", std::nullopt};
  ScopedEnvVar no_all_proxy_{"ALL_PROXY", std::nullopt};
  testing::HttpFixtureServer server_;
  testing::TempDir dir_;
  PosixEnv env_;
  std::string dest_ = dir_.path() + "/tavro-python-installer.exe";
};

TEST_F(DownloadTest, StreamsABodyOfSeveralMegabytesToTheFileExactly) {
  const size_t size = 5 * 1024 * 1024 + 7;
  ASSERT_TRUE(
      download(env_, server_.url("/ok/" + std::to_string(size)), dest_).ok());
  EXPECT_EQ(testing::ReadFileOrDie(dest_), Pattern(size));
}

TEST_F(DownloadTest, ReplacesAnOlderFileAndCreatesNewOnesWithMode0666) {
  std::ofstream(dest_) << std::string(1000, 'x');
  ASSERT_TRUE(download(env_, server_.url("/ok/10"), dest_).ok());
  EXPECT_EQ(testing::ReadFileOrDie(dest_), Pattern(10));

  const std::string fresh = dir_.path() + "/fresh.exe";
  const mode_t old_mask = umask(0);
  Status s = download(env_, server_.url("/ok/1"), fresh);
  umask(old_mask);
  ASSERT_TRUE(s.ok()) << s.text();
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(DownloadTest, AnEmptyBodyStillLeavesAnEmptyFile) {
  ASSERT_TRUE(download(env_, server_.url("/empty"), dest_).ok());
  ASSERT_TRUE(Exists(dest_));
  EXPECT_EQ(testing::ReadFileOrDie(dest_), "");
}

TEST_F(DownloadTest, FollowsARedirect) {
  ASSERT_TRUE(download(env_, server_.url("/redirect/300"), dest_).ok());
  EXPECT_EQ(testing::ReadFileOrDie(dest_), Pattern(300));
}

TEST_F(DownloadTest, AStatusOutside2xxIsTheDownloadErrorAndWritesNothing) {
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case& c : {Case{"/missing", "download HTTP 404"},
                        Case{"/error", "download HTTP 500"}}) {
    SCOPED_TRACE(c.path);
    Status s = download(env_, server_.url(c.path), dest_);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.text(), c.text);
    EXPECT_FALSE(Exists(dest_));
  }
  // An installer from an earlier run is neither truncated nor overwritten.
  std::ofstream(dest_) << "older installer";
  EXPECT_EQ(download(env_, server_.url("/missing"), dest_).text(),
            "download HTTP 404");
  EXPECT_EQ(testing::ReadFileOrDie(dest_), "older installer");
}

TEST_F(DownloadTest, EndlessRedirectsEndInAnError) {
  Status s = download(env_, server_.url("/loop"), dest_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.text().rfind("download: ", 0), 0u) << s.text();
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, AServerThatNeverAnswersHitsTheTimeLimit) {
  int status = 0;
  Status s = env_.HttpGetToFile(server_.url("/stall"), dest_, 0666,
                                std::chrono::seconds(1), &status);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("timed out"), std::string::npos) << s.text();
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, TheLimitCoversAChainOfRedirects) {
  // Nine hops of a second each: every hop is quick, the chain is not.
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  Status s = env_.HttpGetToFile(server_.url("/slow/8"), dest_, 0666,
                                std::chrono::seconds(2), &status);
  EXPECT_FALSE(s.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, TheLimitCoversTheBodyAndWhatArrivedIsAlreadyOnDisk) {
  int status = 0;
  Status s = env_.HttpGetToFile(server_.url("/partial/70000"), dest_, 0666,
                                std::chrono::seconds(1), &status);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(testing::ReadFileOrDie(dest_), Pattern(70000));
}

TEST_F(DownloadTest, AFileThatCannotBeCreatedIsAnError) {
  Status s = download(env_, server_.url("/ok/10"),
                      dir_.path() + "/no/such/folder/x.exe");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("no/such/folder"), std::string::npos) << s.text();
}

TEST_F(DownloadTest, AServerCertificateOutsideTheSystemRootsIsRefused) {
  testing::HttpFixtureServer https(
      testing::HttpFixtureServer::Scheme::kHttpsSelfSigned);
  Status s = download(env_, https.url("/ok/10"), dest_);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("certificate"), std::string::npos) << s.text();
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest,
       ThePythonAddressGoesThroughHttpsProxyAndItsCertificateIsChecked) {
  // The loopback server, as the proxy, opens the tunnel and then presents a
  // self-signed certificate for www.python.org.
  ScopedEnvVar proxy("HTTPS_PROXY", server_.url(""));
  Status s = download(env_, kPythonInstallerUrl, dest_);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.text().find("certificate"), std::string::npos) << s.text();
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloadTest, TheProxyComesFromHttpProxyAndNoProxyOnly) {
  // A name under .invalid never resolves: the download can only work through
  // the proxy, which here is the loopback server itself.
  const std::string far = "http://tavro-download-test.invalid/ok/20";
  const std::string proxy = server_.url("");
  {
    ScopedEnvVar all("ALL_PROXY", proxy);
    EXPECT_FALSE(download(env_, far, dest_).ok())
        << "ALL_PROXY must be ignored";
  }
  {
    ScopedEnvVar http("HTTP_PROXY", proxy);
    Status s = download(env_, far, dest_);
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_EQ(testing::ReadFileOrDie(dest_), Pattern(20));
    ::unlink(dest_.c_str());
    ScopedEnvVar bypass("NO_PROXY", "example.org,tavro-download-test.invalid");
    EXPECT_FALSE(download(env_, far, dest_).ok());
    EXPECT_FALSE(Exists(dest_));
  }
}

}  // namespace
}  // namespace tavro
