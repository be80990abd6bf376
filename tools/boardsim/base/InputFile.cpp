/*
 * Checks the files a run writes and loads the files it reads, turning each failure into an
 * InputError that names the file's role and its escaped path. Both entry points settle the file's
 * type with fstat on the opened descriptor, because a path can come to name another file between
 * two calls. Printable serves both of them and escapes text for messages elsewhere.
 */
#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boardsim {
namespace {

// Meant for modes that have already failed S_ISREG; a regular file would fall through to the last
// text.
const char *FileKind(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

// Closes the descriptor when the scope ends, also when an InputError is thrown. Don't copy one:
// each copy would close the same descriptor.
struct Descriptor {
  int Fd;
  ~Descriptor() {
    if (Fd >= 0) close(Fd);
  }
};

}  // namespace

void CheckOutputFile(const std::string &Path, const std::string &What, const std::vector<NamedInput> &Inputs) {
  std::string Name = What + " " + Printable(Path);
  struct stat S {};
  // A failing stat is no error here, since a new output file does not exist yet. An existing FIFO
  // or device is refused before anything opens it.
  if (stat(Path.c_str(), &S) == 0 && !S_ISREG(S.st_mode))
    throw InputError(Name + " is " + FileKind(S.st_mode) + ", not a regular file");
  // The same file is the same device and inode, whatever links lead to it.
  if (stat(Path.c_str(), &S) == 0)
    for (const NamedInput &In : Inputs) {
      struct stat I {};
      if (!In.Path.empty() && stat(In.Path.c_str(), &I) == 0 && I.st_dev == S.st_dev && I.st_ino == S.st_ino)
        throw InputError(Name + " is " + In.What + " " + Printable(In.Path) + ", an input of the run");
    }
  // There is no O_TRUNC, so the check leaves the content of an existing file as it is.
  Descriptor F{open(Path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644)};
  if (F.Fd < 0) throw InputError("cannot write " + Name + ": " + std::strerror(errno));
  if (fstat(F.Fd, &S) != 0 || !S_ISREG(S.st_mode)) throw InputError(Name + " is not a regular file");
}

std::vector<uint8_t> ReadInputFile(const std::string &Path, const std::string &What, uint64_t Limit) {
  std::string Name = What + " " + Printable(Path);
  // Non-blocking, so that opening a FIFO cannot wait for a writer; regular files ignore it.
  Descriptor F{open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (F.Fd < 0) throw InputError("cannot open " + Name + ": " + std::strerror(errno));
  struct stat S {};
  if (fstat(F.Fd, &S) != 0) throw InputError("cannot open " + Name + ": " + std::strerror(errno));
  if (!S_ISREG(S.st_mode)) throw InputError(Name + " is " + FileKind(S.st_mode) + ", not a regular file");
  auto TooLarge = [&] {
    return InputError(Name + " is larger than the " + std::to_string(Limit) + " bytes boardsim reads");
  };
  if ((uint64_t)S.st_size > Limit) throw TooLarge();
  // Read at most one byte more than the limit: a file that grows meanwhile is still refused.
  std::vector<uint8_t> Data((size_t)S.st_size + 1);
  size_t Used = 0;
  for (;;) {
    // The spare byte lets read report the end without growing the buffer: a 100-byte file gets 101
    // bytes, fills 100, and the next read returns 0. A full buffer means the file outgrew its stat
    // size.
    if (Used == Data.size()) {
      if (Data.size() > Limit) throw TooLarge();
      Data.resize(std::min<uint64_t>(Limit + 1, Data.size() * 2 + 4096));
    }
    ssize_t N = read(F.Fd, Data.data() + Used, Data.size() - Used);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw InputError("cannot read " + Name + ": " + std::strerror(errno));
    if (N == 0) break;
    Used += (size_t)N;
  }
  if (Used > Limit) throw TooLarge();
  Data.resize(Used);
  return Data;
}

std::string Printable(const std::string &Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (unsigned char C : Text) {
    // Doubling the backslash keeps a newline (\n) distinct from a typed backslash and n (\\n).
    // Other bytes become hex, such as \x1B for 0x1B.
    if (C == '\n')
      Out += "\\n";
    else if (C == '\r')
      Out += "\\r";
    else if (C == '\t')
      Out += "\\t";
    else if (C == '\\')
      Out += "\\\\";
    else if (C >= 0x20 && C < 0x7F)
      Out += (char)C;
    else {
      char T[8];
      std::snprintf(T, sizeof T, "\\x%02X", C);
      Out += T;
    }
  }
  return Out;
}

}  // namespace boardsim
