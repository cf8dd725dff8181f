#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace host_test {

server_process::server_process(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const std::string& output) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: the test runs a machine's threads, and
  // in the child only the calls safe after a fork of a threaded process are made (an allocation
  // there can wait for ever on a lock another thread held at the fork).
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* dir = cwd.c_str();
  const char* out = output.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    // The test may run with SIGINT or SIGTERM blocked; the server must see the default.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir) != 0) _exit(126);
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
}

server_process::~server_process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

scoped_env::scoped_env(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

scoped_env::~scoped_env() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool server_process::running() {
  if (reaped_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool server_process::wait_for_text(const std::string& file, const std::string& text,
                                   std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(file).find(text) != std::string::npos) return true;
    if (!running()) return read_file(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void server_process::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool server_process::wait_exit(std::chrono::milliseconds limit, int* status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *status = status_;
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* output, std::chrono::milliseconds limit) {
  char tmpl[] = "/tmp/zorva-run-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  int status = -1;
  {
    server_process p(program, args, cwd, tmpl);
    if (!p.wait_exit(limit, &status)) status = -1;
  }
  *output = read_file(tmpl);
  unlink(tmpl);
  return status;
}

}  // namespace host_test
