// devsim --socket PATH --scenario FILE [--verbose]: the simulator as a program of its own.
#include "simulator.h"

#include <csignal>
#include <cstring>
#include <iostream>

namespace {

int usage() {
    std::cerr << "usage: devsim --socket PATH --scenario FILE [--verbose]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string socket_path;
    std::string scenario_path;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (arg == "--scenario" && i + 1 < argc) {
            scenario_path = argv[++i];
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usage();
        }
    }
    if (socket_path.empty() || scenario_path.empty()) {
        return usage();
    }
    // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait. Blocked before any thread starts, so that only sigwait below receives them.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        devsim::Simulator simulator(devsim::load_scenario(scenario_path));
        simulator.set_verbose(verbose);
        simulator.start(socket_path);
        std::cout << "ready" << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        simulator.stop();
    } catch (const std::exception &error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
