#pragma once

// A private D-Bus daemon and the child processes that stand in for services on it, for the tests of
// the BlueZ backend.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace tavlo::devices::test {

// A child process of the test, ended by its own pid.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int stdout_fd = -1) {
        std::vector<std::string> env(extra_env);
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> out;
            for (auto& s : v)
                out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto args = pointers(argv);
        auto envp = pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Debian's Python, which has python3-dbus, python3-gi and python3-dbusmock.
inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// One line from fd, waiting up to five seconds for it.
inline std::string read_line(int fd) {
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// Starts a private bus daemon as `bus`; its address, or empty when it did not start.
inline std::string start_bus(Child& bus) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const bool started =
        bus.spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, fds[1]);
    ::close(fds[1]);
    std::string address = started ? read_line(fds[0]) : std::string();
    ::close(fds[0]);
    return address;
}

}  // namespace tavlo::devices::test
