// Running boardsim from the end-to-end tests: the command, its exit status and output, board
// files written for one test, the JSON report.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../VirtualPlatform/ServiceNames.h"

namespace boardsim_test {

using nlohmann::json;

struct Result {
  int Exit = -1;
  std::string Out, Err;
};

// One shell word, whatever the text holds.
inline std::string Quote(const std::string &S) {
  std::string Out = "'";
  for (char C : S) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

inline std::string ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string &Path, const std::string &Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out << Bytes;
}

// The files a test process writes (boards, images, captured stderr) lie in a folder of its own,
// so that processes running at once never share one, and the folder goes when the process ends:
// the test command starts these programs hundreds of times, and each left its files behind. A
// forked child that ends the normal way leaves the folder to its parent.
inline const std::string &TempFolder() {
  static const struct Folder {
    std::string Path;
    pid_t Owner = getpid();
    Folder() {
      std::string Pattern = testing::TempDir() + "boardsim_XXXXXX";
      if (!mkdtemp(Pattern.data())) {
        std::perror(Pattern.c_str());
        std::abort();
      }
      Path = Pattern + "/";
    }
    ~Folder() {
      std::error_code Ignored;
      if (getpid() == Owner) std::filesystem::remove_all(Path, Ignored);
    }
  } F;
  return F.Path;
}

inline std::string Temp(const std::string &Name) { return TempFolder() + Name; }

inline Result Boardsim(const std::vector<std::string> &Args) {
  std::string Command = Quote(BOARDSIM_EXE);
  for (const std::string &A : Args) Command += " " + Quote(A);
  std::string ErrFile = Temp("stderr.txt");
  Command += " 2>" + Quote(ErrFile) + " </dev/null";
  Result R;
  FILE *P = popen(Command.c_str(), "r");
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof Buffer, P)) > 0) R.Out.append(Buffer, N);
  int Status = pclose(P);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  R.Err = ReadAll(ErrFile);
  return R;
}

// Runs boardsim (stdout discarded) and gives, beside its exit status and stderr, the most host
// memory it held at once (KiB): what the limits promise of any input.
inline Result Measured(const std::vector<std::string> &Args, long *PeakKib) {
  std::string ErrFile = Temp("measured-stderr.txt");
  pid_t Child = fork();
  if (Child == 0) {
    int Err = open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), Null = open("/dev/null", O_RDWR);
    dup2(Null, 0);
    dup2(Null, 1);
    dup2(Err, 2);
    std::vector<char *> Argv{const_cast<char *>(BOARDSIM_EXE)};
    for (const std::string &A : Args) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execv(BOARDSIM_EXE, Argv.data());
    _exit(127);
  }
  int Status = 0;
  rusage Usage{};
  wait4(Child, &Status, 0, &Usage);
  *PeakKib = Usage.ru_maxrss;
  Result R;
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  R.Err = ReadAll(ErrFile);
  return R;
}

inline std::string Board(const std::string &Name) { return std::string(BOARDSIM_BOARDS) + "/" + Name; }

// Runs the release image (or another) on a board file and returns the JSON report.
inline json RunBoard(const std::string &BoardFile, const std::string &Image = BOARDSIM_IMAGE,
                     const std::string &Map = BOARDSIM_MAP, int ExpectedExit = 0) {
  std::vector<std::string> Args = {Image, "--map", Map, "--json"};
  if (!BoardFile.empty()) Args.insert(Args.begin() + 1, {"--board", BoardFile});
  Result R = Boardsim(Args);
  EXPECT_EQ(R.Exit, ExpectedExit) << R.Err;
  json J = json::parse(R.Out, nullptr, false);
  EXPECT_FALSE(J.is_discarded()) << R.Out.substr(0, 400) << R.Err;
  return J;
}

// A board file written from JSON text for one test.
inline std::string BoardFromText(const std::string &Name, const std::string &Text) {
  std::string Path = Temp(Name + ".json");
  WriteAll(Path, Text);
  return Path;
}

// A service's name as the report gives it, from the platform's table of services.
inline std::string Named(vp::Service S) { return std::string(vp::ServiceName(S)); }

inline std::vector<std::string> Services(const json &Report, const std::string &Step = "") {
  std::vector<std::string> Names;
  for (const json &C : Report["services"])
    if (Step.empty() || C["step"] == Step) Names.push_back(C["service"]);
  return Names;
}

}  // namespace boardsim_test
