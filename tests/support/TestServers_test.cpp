// The test servers start, answer as documented and stop by PID.
#include "support/TestServers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "net/InternetConnection.h"

using namespace UpdateNew;

using namespace TestServers;

namespace {

size_t Collect(char* data, size_t size, size_t count, void* context) {
    static_cast<std::string*>(context)->append(data, size * count);
    return size * count;
}

// One GET through the production connection; returns its code and the response status.
struct Fetch {
    unsigned rc = 0;
    long status = 0;
    std::string body;
};

Fetch Get(const std::string& url, const std::string& proxy = std::string(),
          const std::string& proxyUser = std::string()) {
    Fetch f;
    InternetConnection c;
    EXPECT_EQ(0u, c.Initialize(nullptr));
    c.SetStringOption(ConnectionOptions::URL, std::wstring(url.begin(), url.end()));
    if (!proxy.empty())
        c.SetStringOption(ConnectionOptions::PROXY_HOST_PORT,
                          std::wstring(proxy.begin(), proxy.end()));
    if (!proxyUser.empty())
        c.SetStringOption(ConnectionOptions::PROXY_USER_PASS,
                          std::wstring(proxyUser.begin(), proxyUser.end()));
    c.SetPointerOption(ConnectionOptions::WRITE_FUNCTION, reinterpret_cast<void*>(&Collect));
    c.SetPointerOption(ConnectionOptions::WRITE_DATA, &f.body);
    f.rc = c.Perform();
    c.GetResponseCode(&f.status);
    return f;
}

}  // namespace

TEST(TestServers, NginxServesEveryDocumentedLocation) {
    TempDir www;
    WriteFile(www.file("a.txt"), "alpha");
    Nginx nginx({www.path()});
    EXPECT_EQ("alpha", Get(nginx.url() + "/a.txt").body);
    EXPECT_EQ(404, Get(nginx.url() + "/missing").status);
    EXPECT_EQ(401, Get(nginx.url() + "/private/a.txt").status);
    EXPECT_EQ("alpha",
              Get("http://user:secret@127.0.0.1:" + std::to_string(nginx.port()) + "/private/a.txt")
                  .body);
    EXPECT_EQ(503, Get(nginx.url() + "/unavailable/a.txt").status);
    EXPECT_EQ("alpha", Get(nginx.url() + "/moved/a.txt").body);
}

TEST(TestServers, ProxiesForwardToNginx) {
    TempDir www;
    WriteFile(www.file("a.txt"), "alpha");
    Nginx nginx({www.path()});
    TinyProxy open;
    EXPECT_EQ("alpha",
              Get(nginx.url() + "/a.txt", "127.0.0.1:" + std::to_string(open.port())).body);
    TinyProxy guarded("puser", "ppass");
    std::string proxy = "127.0.0.1:" + std::to_string(guarded.port());
    EXPECT_EQ(407, Get(nginx.url() + "/a.txt", proxy).status);
    EXPECT_EQ("alpha", Get(nginx.url() + "/a.txt", proxy, "puser:ppass").body);
    MicroSocks socks;
    EXPECT_EQ(
        "alpha",
        Get(nginx.url() + "/a.txt", "socks5://127.0.0.1:" + std::to_string(socks.port())).body);
}

TEST(TestServers, StopEndsTheProcessByPid) {
    TempDir www;
    Nginx nginx({www.path()});
    pid_t pid = nginx.pid();
    ASSERT_GT(pid, 0);
    nginx.Stop();
    errno = 0;
    EXPECT_EQ(-1, ::kill(pid, 0));  // reaped: no such process
    EXPECT_EQ(ESRCH, errno);
    EXPECT_FALSE(WaitForPort(nginx.port(), 100));
}

TEST(TestServers, FreePortsDiffer) {
    // Two servers at once never share a port.
    TempDir www;
    Nginx a({www.path()});
    Nginx b({www.path()});
    EXPECT_NE(a.port(), b.port());
}
