// Tests that go through a real proxy need the page's name resolved by the
// system and the sandbox on port 80: they rerun themselves in a user, network
// and mount namespace of their own, bring its loopback up, bind a hosts file
// of their own over /etc/hosts, and start tinyproxy there. Nothing on the
// machine changes.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tinyproxy.h"

namespace tolvane::testing {

inline constexpr const char* kInNamespace = "TOLVANE_PROXY_TEST_NAMESPACE";

inline bool in_private_namespace() {
    return std::getenv(kInNamespace) != nullptr;
}

// Reruns the tests matching `filter` of this executable in a private namespace
// and checks that all `count` of them passed there; skips when namespaces are
// not allowed here.
inline void rerun_in_private_namespace(const std::string& filter, int count) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kInNamespace) + "=1 unshare --user --map-root-user --net --mount '" + self +
                                "' --gtest_filter=" + filter + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (output.find("unshare: ") != std::string::npos) {
        GTEST_SKIP() << "no private namespaces here: " << output;
    }
    EXPECT_EQ(status, 0) << output;
    const std::string passed = "[  PASSED  ] " + std::to_string(count) + (count == 1 ? " test" : " tests");
    EXPECT_NE(output.find(passed), std::string::npos) << output;
}

inline bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return up;
}

// Inside the namespace: the loopback up and `names` resolving to 127.0.0.1.
inline void map_names_to_loopback(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    ASSERT_TRUE(bring_loopback_up());
    const auto hosts = folder / "hosts";
    std::ofstream file(hosts);
    file << "127.0.0.1 localhost\n";
    for (const auto& name : names) {
        file << "127.0.0.1 " << name << "\n";
    }
    file.close();
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

}  // namespace tolvane::testing
