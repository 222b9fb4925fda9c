/*
 * Sends bytes through the "device" transport, to pseudo-terminals and to paths that are not
 * devices, and checks both the reported outcome and what really arrived. The fixture holds an
 * io_context and a temporary directory; its deliver() parses a target and runs send() on that
 * context until there is an outcome. A test that needs a device builds a Pty, checks ok(),
 * delivers to its path and then reads the master side.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "run_util.hpp"
#include "tavlo/devices/transport.hpp"
#include "transports.hpp"

namespace tavlo::devices::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pseudo-terminal stands in for a printer device: what the hub writes to its slave side comes
// out of the master side.
class Pty {
public:
    // An early return leaves slave_ at -1, so ok() is false and the tests stop before using the
    // path. The slave can be opened only after grantpt and unlockpt.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        // Raw, so that the line discipline passes the bytes unchanged; held open so that the master
        // keeps reading after the printer side is closed.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    const std::string& path() const { return path_; }

    // The master is non-blocking, so read gives -1 once nothing is waiting, and that ends the
    // loop. Bytes are consumed: a second call returns only what arrived since.
    Bytes read_all() const {
        Bytes out;
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return out;
            out.insert(out.end(), buf, buf + n);
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

class DeviceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/tavlo-device-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The parse result is dereferenced directly, so the path must be one that parse accepts.
    Outcome deliver(const std::string& path, const Bytes& bytes, std::chrono::milliseconds limit = 3s) {
        return test::run(io_, send(*Target::parse("device", path), bytes, limit));
    }

    asio::io_context io_;
    fs::path dir_;
};

// Holds a line feed and ends in 0x00, so newline translation or treating the data as a C string
// would show up in the comparison.
const Bytes kTicket{0x1b, 0x40, 0x1b, 0x74, 0x10, '#',  '7',  0x0a, '1',  ' ',  'x', ' ',
                    'T',  'e',  'a',  0x0a, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x42, 0x00};

TEST_F(DeviceFileTest, CharacterDeviceReceivesTheBytes) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const auto outcome = deliver(pty.path(), kTicket);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(pty.read_all(), kTicket);
    EXPECT_TRUE(test::run(io_, probe(*Target::parse("device", pty.path()), 1s)));
}

TEST_F(DeviceFileTest, AnythingButACharacterDeviceIsRefusedUntouched) {
    const fs::path regular = dir_ / "tavlo.db";
    std::ofstream(regular) << "SQLite format 3";
    // The name looks like a printer's, but the type that counts is that of the file the link leads
    // to.
    const fs::path link = dir_ / "lp0";
    fs::create_symlink(regular, link);
    const fs::path directory = dir_ / "usb";
    fs::create_directory(directory);
    const fs::path missing = dir_ / "ttyUSB9";

    struct Case {
        const char* what;
        fs::path path;
        std::string message;
    };
    // The last two messages end in the system's texts for EISDIR and ENOENT; the first two name
    // the device type instead.
    const Case cases[] = {
        {"regular file", regular, "couldn't reach the printer: not a character device"},
        {"link to a regular file", link, "couldn't reach the printer: not a character device"},
        {"directory", directory, "couldn't reach the printer: Is a directory"},
        {"missing path", missing, "couldn't reach the printer: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = deliver(c.path, kTicket);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code(), "unreachable");
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_FALSE(test::run(io_, probe(*Target::parse("device", c.path.string()), 1s)));
    }
    // A refusal must also leave no trace: nothing appended or truncated, no file created at the
    // missing path.
    std::ifstream in(regular);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SQLite format 3");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_empty(directory));
}

TEST_F(DeviceFileTest, PathWithANulByteIsNotCutShort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The length 12 is the NUL plus the 11 characters after it; without it the string would end at
    // the NUL and add nothing. Cut at the NUL, the path would name the working terminal and the
    // delivery would succeed.
    const auto outcome = deliver(pty.path() + std::string("\0/etc/passwd", 12), kTicket);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().os_error(), std::errc::invalid_argument);
    EXPECT_TRUE(pty.read_all().empty());
}

TEST_F(DeviceFileTest, DeviceThatStopsTakingBytesTimesOut) {
    Pty pty;  // nobody reads the master: the terminal's buffer fills up
    ASSERT_TRUE(pty.ok());
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = deliver(pty.path(), Bytes(4 * 1024 * 1024, 'x'), 300ms);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), PrintError::timeout());
    // Shows that the time limit was used up, not that the write failed early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

// A session leader without a controlling terminal that opens a terminal would get it as its own,
// with its hang-up and job-control signals. (Recent kernels also refuse this to a write-only open.)
TEST_F(DeviceFileTest, TerminalNeverBecomesTheControllingTerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();  // a session leader with no controlling terminal
        const auto outcome = detail::append_to_device(pty.path(), kTicket, std::chrono::steady_clock::now() + 3s);
        // Opening /dev/tty fails when the process has no controlling terminal, so a failed open is
        // the wanted result. The child reports through its exit status, since a gtest failure
        // recorded there would not reach the parent.
        const bool no_ctty = ::open("/dev/tty", O_RDWR | O_NOCTTY) < 0;
        ::_exit(outcome.has_value() && no_ctty ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(pty.read_all(), kTicket);
}

}  // namespace
}  // namespace tavlo::devices::transport
