/*
 * Runs the simulator as a child process whose standard output is a pipe that the test reads. The
 * constructor returns once the child has printed READY, so a constructed object has its fields
 * filled, and it throws if that line doesn't come. Both reading paths, the line reader used at
 * start and the read to end of file in stop(), share pending_, so bytes that arrive together with
 * READY are not lost. Call stop() once at most, because it reaps the child; if it is not called,
 * or throws, the destructor kills and reaps instead.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A running kivo-cloud-sim child: started with arguments, read up to its
// "READY" line, stopped with a signal, its later output and exit status
// collected. The child's standard error goes to the test's.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& arguments) {
        // Everything the child needs is prepared before fork: the test process
        // has threads, so the child may only make plain system calls.
        std::string program = KIVO_CLOUD_SIM;
        // argv needs writable char pointers, so the arguments are copied. The copy is complete
        // before any pointer into it is taken and must not change until execv has run.
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Both the null device and the pipe are close-on-exec. dup2 clears that flag on its
        // copies, so the child program keeps them just as its standard input and output.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int fds[2];
        if (null < 0 || ::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        // If execv fails, _exit leaves without running the exit handlers or flushing the stdio
        // buffers copied from the test process. The parent then sees the pipe end and throws from
        // readLine.
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(null, STDIN_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(null);
        ::close(fds[1]);
        // The parent's write end is closed by now. Left open, it would keep the pipe alive and
        // stop() would never read end of file.
        out_ = fds[0];
        while (true) {
            // The 20 seconds apply to each line, not to the whole start.
            const std::string line = readLine(std::chrono::seconds(20));
            if (line == "READY")
                break;
            const auto space = line.find(' ');
            if (space == std::string::npos)
                throw std::runtime_error("sim said: " + line);
            fields_[line.substr(0, space)] = line.substr(space + 1);
        }
    }

    ~SimProcess() {
        // After stop() the pid may belong to another process, so it must not be signalled again.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // "URL", "CA", "LINK": the values the simulator printed before READY.
    std::string field(const std::string& name) const {
        // A name that was not printed gives an empty string, the same as a name printed with an
        // empty value.
        const auto it = fields_.find(name);
        return it == fields_.end() ? std::string() : it->second;
    }

    // A query item of the printed link, percent-decoded.
    std::string linkItem(const std::string& name) const {
        const std::string link = field("LINK");
        const auto query = link.find('?');
        if (query == std::string::npos)
            return {};
        std::size_t at = query + 1;
        // For "x?a=1&b=2" (9 characters) the items start at 2 and 6; the last one ends at 9, which
        // moves at to 10 and ends the loop. The first item with a matching name wins, and names
        // are compared without decoding.
        while (at <= link.size()) {
            const auto end = std::min(link.find('&', at), link.size());
            const std::string item = link.substr(at, end - at);
            const auto equals = item.find('=');
            if (item.substr(0, equals) == name)
                return decode(item.substr(equals + 1));
            at = end + 1;
        }
        return {};
    }

    struct Ending {
        std::string output;  // standard output after READY
        int exitStatus = -1;
    };

    // Sends the signal (0: none, wait for the simulator to stop by itself),
    // then reads to end of file and reaps the child.
    Ending stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (signal != 0)
            ::kill(pid_, signal);
        Ending ending;
        // Output that was read along with the READY line comes first.
        ending.output = pending_;
        pending_.clear();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (true) {
            // A timeout throws with reaped_ still false, so the destructor kills the child.
            if (!waitReadable(deadline))
                throw std::runtime_error("sim did not stop");
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            ending.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // A child ended by a signal has no exit status and is reported as -1.
        ending.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ending;
    }

  private:
    // Returns true also when the writer has closed the pipe, as poll reports a hangup too; the
    // read that follows then returns 0. False means the deadline has passed or poll failed.
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        while (true) {
            // Recomputed on each round, so a poll interrupted by a signal continues with the time
            // left instead of starting over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    // Returns one line without its newline and leaves whatever follows in pending_ for the next
    // call. One read may bring several lines or part of one, so the buffer is searched before each
    // read.
    std::string readLine(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (!waitReadable(deadline))
                throw std::runtime_error("sim not ready in time");
            char buffer[1024];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0)
                throw std::runtime_error("sim ended before READY");
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    static std::string decode(const std::string& text) {
        std::string result;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // "a%20b" becomes "a b": the two digits are skipped here and the percent sign by the
            // loop. A percent sign with fewer than two characters after it is copied as it is, and
            // a plus sign stays a plus sign.
            if (text[i] == '%' && i + 2 < text.size()) {
                result.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                result.push_back(text[i]);
            }
        }
        return result;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::map<std::string, std::string> fields_;
};
