// workbook.cgi run as a child process, the way a web server runs it: whatever
// its arguments, environment and standard input, and whatever becomes of its
// standard output, it writes the golden response, says nothing and exits 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../read_file.h"

namespace {

enum class Input { dev_null, closed, big_file, unread_pipe };
enum class Output { pipe, closed, dev_full, reader_gone };

struct Invocation {
  std::vector<std::string> args;
  std::vector<std::string> env;
  Input input = Input::dev_null;
  Output output = Output::pipe;
  std::size_t input_size = 0;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  bool input_untouched = false;
};

// The command that runs the program: the program itself, or, for a foreign
// target, its emulator (qemu-user) in front of it. The emulator's words are
// separated by spaces.
std::vector<std::string> program_command() {
  std::istringstream emulator(WORKBOOK_EMULATOR);
  std::vector<std::string> words;
  for (std::string word; emulator >> word;) words.push_back(word);
  words.emplace_back(WORKBOOK_PROGRAM);
  return words;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Opens what the child reads as standard input; -1 means none at all.
int open_input(Input input, std::size_t size, int &pipe_writer) {
  switch (input) {
    case Input::dev_null:
      return open("/dev/null", O_RDONLY);
    case Input::closed:
      return -1;
    case Input::big_file: {
      std::FILE *file = std::tmpfile();
      const std::string block(size, 'x');
      std::fwrite(block.data(), 1, block.size(), file);
      std::fflush(file);
      const int fd = dup(fileno(file));
      std::fclose(file);
      lseek(fd, 0, SEEK_SET);
      return fd;
    }
    case Input::unread_pipe: {
      // The child must not inherit the write end: a program that reads
      // its input to the end would never see end of file.
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return -1;
      const std::string body(size, 'b');
      if (write(fds[1], body.data(), body.size()) !=
          static_cast<ssize_t>(body.size())) {
        return -1;
      }
      pipe_writer = fds[1];
      return fds[0];
    }
  }
  return -1;
}

// The input was left unread if a file's offset is still 0 or a pipe still
// holds the whole body.
bool input_untouched(Input input, std::size_t size, int fd) {
  if (input == Input::big_file) return lseek(fd, 0, SEEK_CUR) == 0;
  if (input == Input::unread_pipe) {
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 &&
           static_cast<std::size_t>(pending) == size;
  }
  return true;
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result run_program(Invocation run) {
  Result result;
  int pipe_writer = -1;
  const int in = open_input(run.input, run.input_size, pipe_writer);
  int out[2] = {-1, -1};
  if (run.output == Output::pipe || run.output == Output::reader_gone) {
    if (pipe(out) != 0) return result;
  } else if (run.output == Output::dev_full) {
    out[1] = open("/dev/full", O_WRONLY);
  }
  if (run.output == Output::reader_gone) {
    close(out[0]);
    out[0] = -1;
  }
  std::FILE *err = std::tmpfile();

  const std::vector<std::string> command = program_command();
  run.args.insert(run.args.begin(), command.begin(), command.end());
  std::vector<char *> argv = c_strings(run.args);
  std::vector<char *> envp = c_strings(run.env);
  const pid_t pid = fork();
  if (pid == 0) {
    // A server may hand SIGPIPE on at its default action and unblocked.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in >= 0)
      dup2(in, STDIN_FILENO);
    else
      close(STDIN_FILENO);
    if (out[1] >= 0)
      dup2(out[1], STDOUT_FILENO);
    else
      close(STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The body stays in the pipe for the check below; the write end goes now,
  // so a program that reads its input sees end of file, not a hang.
  if (pipe_writer >= 0) close(pipe_writer);
  if (out[1] >= 0) close(out[1]);
  if (out[0] >= 0) {
    result.out = read_all(out[0]);
    close(out[0]);
  }
  waitpid(pid, &result.status, 0);
  result.input_untouched = input_untouched(run.input, run.input_size, in);
  if (in >= 0) close(in);
  std::rewind(err);
  result.err = read_all(fileno(err));
  std::fclose(err);
  return result;
}

const std::string golden = read_file(WORKBOOK_GOLDEN);

void expect_clean_exit(const Result &result, const char *name) {
  EXPECT_TRUE(WIFEXITED(result.status))
      << name << ": ended by signal "
      << (WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0);
  EXPECT_EQ(WEXITSTATUS(result.status), 0) << name;
  EXPECT_EQ(result.err, "") << name << ": wrote to standard error";
}

struct Case {
  std::string name;
  Invocation run;
};

// The invocation table every platform's host test reads (its format heads
// the file).
std::vector<Case> read_invocations(const char *path) {
  const std::map<std::string, Input> inputs = {
      {"dev_null", Input::dev_null},
      {"closed", Input::closed},
      {"big_file", Input::big_file},
      {"unread_pipe", Input::unread_pipe}};
  std::ifstream file(path);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<Case> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "case") {
      cases.push_back({rest, {}});
      continue;
    }
    if (cases.empty()) throw std::runtime_error(path + (": " + line));
    Invocation &run = cases.back().run;
    std::istringstream fields(rest);
    if (word == "arg") {
      run.args.push_back(rest);
    } else if (word == "arg-repeat") {
      char c = 0;
      std::size_t count = 0;
      fields >> c >> count;
      run.args.emplace_back(count, c);
    } else if (word == "env") {
      run.env.push_back(rest);
    } else if (word == "like") {
      for (const Case &earlier : cases) {
        if (earlier.name == rest) run.env = earlier.run.env;
      }
    } else if (word == "input") {
      std::string kind;
      fields >> kind >> run.input_size;
      run.input = inputs.at(kind);
    } else {
      throw std::runtime_error(path + (": " + line));
    }
  }
  return cases;
}

const std::vector<Case> &invocations() {
  static const std::vector<Case> cases = read_invocations(WORKBOOK_INVOCATIONS);
  return cases;
}

TEST(Program, SameResponseWhateverItIsGiven) {
  ASSERT_FALSE(invocations().empty()) << WORKBOOK_INVOCATIONS;
  for (const Case &c : invocations()) {
    const Result result = run_program(c.run);
    expect_clean_exit(result, c.name.c_str());
    EXPECT_EQ(result.out, golden) << c.name;
    EXPECT_TRUE(result.input_untouched) << c.name << ": read its input";
  }
}

// The GET case's environment, for the tests below.
const std::vector<std::string> &cgi_get() {
  for (const Case &c : invocations()) {
    if (c.name == "CGI GET with a query string") return c.run.env;
  }
  throw std::runtime_error("no CGI GET case in " WORKBOOK_INVOCATIONS);
}

// What a CGI host checks before it relays the response: a header block ended
// by an empty line, with a Content-type, and the body after it.
TEST(Program, ResponseParsesAsCgi) {
  const Result result = run_program({{}, cgi_get()});
  const std::size_t end = result.out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << "no empty line ends the header block";
  EXPECT_EQ(result.out.substr(0, end),
            "Content-type: application/vnd.ms-excel");
  const std::string body = result.out.substr(end + 4);
  EXPECT_EQ(body.size(), 539u);
  EXPECT_EQ(body.rfind("<HTML>", 0), 0u);
}

TEST(Program, OutputFaultsAreNotReported) {
  const struct {
    const char *name;
    Output output;
  } cases[] = {
      {"standard output closed", Output::closed},
      {"standard output on a full device", Output::dev_full},
      {"pipe reader gone, SIGPIPE at default", Output::reader_gone},
  };
  for (const auto &c : cases) {
    expect_clean_exit(run_program({{}, cgi_get(), Input::dev_null, c.output}),
                      c.name);
  }
}

}  // namespace
