// zorva-host as a child process: started with arguments, watched through its log and standard
// error, signalled and reaped within a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace host_test {

class server_process {
 public:
  // Starts PROGRAM ARGS... in folder `cwd` with standard output and error into `output`.
  server_process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd, const std::string& output);
  ~server_process();  // kills a child still running
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `file` holds `text`, or the process ended, or the time is up.
  bool wait_for_text(const std::string& file, const std::string& text,
                     std::chrono::milliseconds limit);
  void signal(int sig);
  // Waits for the exit; answers false when the process still runs after `limit`. The status is
  // the exit code, or 128 + the signal that killed it.
  bool wait_exit(std::chrono::milliseconds limit, int* status);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Sets an environment variable for the children started while it lives; puts back what was there.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

std::string read_file(const std::string& path);

// Runs PROGRAM ARGS... to completion (killed after `limit`): its exit status (as above, -1 when
// it had to be killed) and what it printed on both streams.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd, std::string* output,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace host_test
