// tolvane-sandbox: serves the sandbox until SIGINT or SIGTERM.
//   tolvane-sandbox [--port N] [--address A] [--scenario FILE.json]
// The scenario file holds the object that Sandbox's constructor takes, with
// the keys sandbox/sandbox.h describes; a key of the wrong shape ends the
// program with status 1 and a line saying which.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/console.h"
#include "sandbox/sandbox.h"

namespace {

struct Options {
    std::uint16_t port = 0;
    std::string address = "127.0.0.1";
    std::string scenario_path;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "tolvane-sandbox: " << problem << "\n"
              << "usage: tolvane-sandbox [--port N] [--address A] [--scenario FILE.json]\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            usage("missing value after " + std::string(arg));
        }
        const std::string value = argv[++i];
        if (arg == "--port") {
            std::size_t used = 0;
            unsigned long port = 0;
            try {
                port = std::stoul(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != value.size() || port > 65535) {
                usage("bad port: " + value);
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--address") {
            options.address = value;
        } else if (arg == "--scenario") {
            options.scenario_path = value;
        } else {
            usage("unknown option " + std::string(arg));
        }
    }
    return options;
}

tolvane::core::Json read_scenario(const std::string& path) {
    if (path.empty()) {
        return tolvane::core::Json::object();
    }
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot open scenario " + path);
    }
    try {
        return tolvane::core::Json::parse(file);
    } catch (const tolvane::core::Json::parse_error& e) {
        throw std::runtime_error("scenario " + path + " is not JSON: " + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals reach only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        tolvane::sandbox::Sandbox sandbox(read_scenario(options.scenario_path));
        const auto port = sandbox.start(options.port, options.address);
        tolvane::core::print("sandbox listening on " + options.address + ":" + std::to_string(port));
        int received = 0;
        sigwait(&signals, &received);
        sandbox.stop();
    } catch (const std::exception& e) {
        std::cerr << "tolvane-sandbox: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
