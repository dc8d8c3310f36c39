// SPDX-License-Identifier: Apache-2.0
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testing_support {

// BEACONCAST_BIN_DIR comes from the build as a macro.
std::string BinaryPath(const std::string& name) { return std::string(BEACONCAST_BIN_DIR) + "/" + name; }

Process::Process(const std::vector<std::string>& argvIn, const ProcessOptions& options) {
  std::vector<std::string> args;
  // execv does no PATH search, so the namespace case goes through /usr/bin/env to find ip.
  if (!options.netns.empty()) args = {"/usr/bin/env", "ip", "netns", "exec", options.netns};
  args.insert(args.end(), argvIn.begin(), argvIn.end());

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the unused pipe ends out of the program. dup2 clears the flag on the copies at
  // 0, 1 and 2, so those survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Closed before the fork: no process holds the read end any more.
  if (options.outputUnread) close(out[0]);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies (a crash, a timeout's kill) takes its children along,
    // so that no sender keeps running in a test bed nobody removes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    // discardOutput wins over outputFile. An empty outputFile leaves standard output on the pipe.
    const char* outputFile = options.discardOutput ? "/dev/null" : options.outputFile.c_str();
    if (*outputFile != '\0') {
      const int file = open(outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Exit status 126 means the output file or working directory failed in the child, and 127
      // means exec failed. Both reach ProcessResult::exitStatus.
      if (file < 0) _exit(126);
      dup2(file, 1);
    }
    dup2(err[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes the child's ends so that the read ends report end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With outputUnread the descriptor stays -1, and poll skips negative descriptors in Drain.
  outFd_ = options.outputUnread ? -1 : out[0];
  errFd_ = err[0];
  // Standard input is small in every test; a write that fills the pipe is
  // not expected.
  if (!options.input.empty() && write(in[1], options.input.data(), options.input.size()) < 0) {
  }
  close(in[1]);
}

Process::~Process() {
  if (!ended_) Stop(SIGKILL);
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Waits up to `timeoutMs` for either pipe, then reads at most one 64 KiB chunk from each ready
// one. It returns true only if bytes arrived, and false on timeout or when both pipes are only at
// end of file.
bool Process::Drain(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return false;
  char buffer[65536];
  bool got = false;
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buffer, static_cast<size_t>(n));
      got = true;
    }
  }
  return got;
}

void Process::DrainToEnd() {
  // Ends once a 50 ms wait brings nothing, which also covers both pipes having closed.
  while (Drain(50)) {
  }
}

// A child can be reaped only once, so the first successful waitpid records the result and ended_
// answers every later call.
bool Process::Running() {
  if (ended_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
  }
  return true;
}

const std::string& Process::Output() {
  Drain(0);
  return result_.out;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each pass checks for the text, then the deadline, then drains for up to 20 ms. Once the child
  // has ended, the rest of its output is read before the last check.
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Drain(20);
    if (!Running()) {
      DrainToEnd();
      return result_.out.find(text) != std::string::npos;
    }
  }
  return true;
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // At the deadline the child is killed with SIGKILL, and the result holds the output collected
    // until then.
    if (std::chrono::steady_clock::now() >= deadline) return Stop(SIGKILL);
    Drain(20);
  }
  DrainToEnd();
  return result_;
}

ProcessResult Process::Stop(int signal) {
  if (Running()) {
    kill(pid_, signal);
    // "ip netns exec" runs the program in its own place (exec), so the
    // signal reaches the program itself.
    while (Running()) Drain(10);
  }
  DrainToEnd();
  return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                         std::chrono::milliseconds limit) {
  Process process(argv, options);
  return process.Wait(limit);
}

}  // namespace testing_support
